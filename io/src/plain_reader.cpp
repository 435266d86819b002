#include "plain_reader.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "format_table.hpp"
#include "quarn_memory_advice/memory_advice.hpp"

namespace quarn_io::detail {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::CompactSample;
using quarn_package::profile::ProfileExchangeActivity;
using quarn_package::profile::ProfileMetadata;
using quarn_package::profile::ProfileStep;

namespace {

// Thrown, and caught at the top, when the text holds anything but the plain
// forms; the full reader then decides, and explains.
struct GiveUp {};

[[noreturn]] void give_up() {
    throw GiveUp{};
}

constexpr std::uint64_t u16_max = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

constexpr bool is_whitespace(char c) noexcept {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

constexpr bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// A file's bytes, for the window. A read error is left to the full reader,
// which reports it.
class FileText final : public TextSource {
  public:
    explicit FileText(std::FILE* file) noexcept : file_(file) {}

    std::size_t read(char* into, std::size_t size) override {
        const std::size_t got = std::fread(into, 1, size, file_);
        if (got == 0 && std::ferror(file_) != 0) {
            give_up();
        }
        return got;
    }

  private:
    std::FILE* file_;
};

// The text is either all in memory or read from a file through a window that
// slides over it, so that a large document is never held whole.
class PlainReader {
  public:
    explicit PlainReader(std::string_view text) noexcept
        : begin_(text.data()), at_(text.data()), end_(text.data() + text.size()) {}

    // `begin` is the offset in the text of the source's first byte.
    explicit PlainReader(TextSource& source, std::uint64_t begin = 0, TileSplice* splice = nullptr)
        : source_(&source), window_(window_size), read_so_far_(begin), splice_(splice) {
        at_ = window_.data();
        end_ = at_;
        refill(1);
    }

    CompactProfile read() {
        read_root();
        skip_whitespace();
        if (at_ != end_) {
            give_up();
        }
        // Samples read before the steps table are checked against it now.
        if (largest_unchecked_index_ && *largest_unchecked_index_ >= profile_.steps.size()) {
            give_up();
        }
        return std::move(profile_);
    }

    // Tiles separated by commas, up to the end of the text after a comma or,
    // when `ends_array`, up to a closing bracket.
    TileRun read_tile_run(bool ends_array, const std::atomic<bool>& stop) {
        while (true) {
            if (stop.load(std::memory_order_relaxed)) {
                give_up();
            }
            read_tile();
            skip_whitespace();
            const char c = peek();
            if (c == ',' && at_ < end_) {
                ++at_;
                skip_whitespace();
                if (peek() == '\0' && at_ == end_) {
                    if (ends_array) {
                        give_up();
                    }
                    break;
                }
                continue;
            }
            if (c == ']' && at_ < end_ && ends_array) {
                break;
            }
            give_up();
        }
        return TileRun{std::move(profile_.tiles), largest_unchecked_index_, offset()};
    }

    // How many bytes of the text lie before the cursor: where the reader
    // stopped when it gave up.
    std::uint64_t offset() const noexcept {
        if (source_ == nullptr) {
            return static_cast<std::uint64_t>(at_ - begin_);
        }
        return read_so_far_ - static_cast<std::uint64_t>(end_ - at_);
    }

  private:
    // Large enough to stay in cache, and far larger than any token the loop
    // over samples reads without refilling.
    static constexpr std::size_t window_size = std::size_t{1} << 20;
    static constexpr std::size_t sample_lookahead = 256;

    // Makes at least `wanted` bytes (at most half the window) available at
    // the cursor, unless the text ends first; moves the unread bytes to the
    // front of the window, so every pointer into the window is stale after.
    void refill(std::size_t wanted) {
        if (source_ == nullptr || at_of_end_ || static_cast<std::size_t>(end_ - at_) >= wanted) {
            return;
        }
        const auto kept = static_cast<std::size_t>(end_ - at_);
        std::memmove(window_.data(), at_, kept);
        at_ = window_.data();
        end_ = at_ + kept;
        while (!at_of_end_ && static_cast<std::size_t>(end_ - at_) < wanted) {
            char* const free = window_.data() + (end_ - at_);
            const std::size_t got =
                source_->read(free, window_.size() - static_cast<std::size_t>(end_ - at_));
            end_ += got;
            read_so_far_ += got;
            if (got == 0) {
                at_of_end_ = true;
            }
        }
    }

    // The byte at the cursor; a zero byte, which no document may hold outside
    // a string, past the end.
    char peek() {
        if (at_ == end_) {
            refill(1);
        }
        return at_ < end_ ? *at_ : '\0';
    }

    void skip_whitespace() {
        while (true) {
            while (at_ < end_ && is_whitespace(*at_)) {
                ++at_;
            }
            if (at_ < end_ || source_ == nullptr || at_of_end_) {
                return;
            }
            refill(1);
        }
    }

    void expect(char c) {
        skip_whitespace();
        if (peek() != c) {
            give_up();
        }
        ++at_;
    }

    // Opens an array or object; false when it is empty (and already closed).
    bool open(char opening, char closing) {
        expect(opening);
        skip_whitespace();
        if (peek() == closing) {
            ++at_;
            return false;
        }
        return true;
    }

    // After an element: true when another follows, false at the closing
    // bracket or brace.
    bool another(char closing) {
        skip_whitespace();
        const char c = peek();
        if (c == ',') {
            ++at_;
            return true;
        }
        if (c != closing) {
            give_up();
        }
        ++at_;
        return false;
    }

    // A string of printable ASCII without escapes. The view is valid until the
    // next read: it points into the window, or, for a string the window did
    // not hold whole, into a buffer of the reader.
    std::string_view plain_string() {
        expect('"');
        const char* start = at_;
        bool pieced = false;
        while (true) {
            while (at_ < end_) {
                const auto c = static_cast<unsigned char>(*at_);
                if (c == '"') {
                    const std::string_view tail(start, static_cast<std::size_t>(at_ - start));
                    ++at_;
                    if (!pieced) {
                        return tail;
                    }
                    long_string_ += tail;
                    return long_string_;
                }
                if (c < 0x20 || c >= 0x80 || c == '\\') {
                    give_up();
                }
                ++at_;
            }
            if (source_ == nullptr || at_of_end_) {
                give_up();
            }
            if (!pieced) {
                long_string_.clear();
                pieced = true;
            }
            long_string_.append(start, static_cast<std::size_t>(at_ - start));
            refill(1);
            start = at_;
        }
    }

    // A plain unsigned decimal (no sign, leading zero, fraction or exponent)
    // of at most `max`. What follows it is checked by the caller's next read:
    // anything but whitespace, a comma or a closing bracket gives up there.
    template <std::uint64_t max>
    std::uint64_t unsigned_number() {
        skip_whitespace();
        // Longer numbers are out of range for every field.
        refill(24);
        if constexpr (max <= u32_max) {
            std::uint32_t value = 0;
            const char* const after = u32_digit_by_digit(at_, end_, value);
            if (after == nullptr || value > max) {
                give_up();
            }
            at_ = after;
            return value;
        } else {
            const char* const start = at_;
            std::uint64_t value = 0;
            while (at_ < end_ && is_digit(*at_)) {
                if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
                    __builtin_add_overflow(value, static_cast<std::uint64_t>(*at_ - '0'), &value)) {
                    give_up();
                }
                ++at_;
            }
            const auto digits = at_ - start;
            if (digits == 0 || (digits > 1 && *start == '0')) {
                give_up();
            }
            return value;
        }
    }

    std::uint32_t u32() { return static_cast<std::uint32_t>(unsigned_number<u32_max>()); }

    bool boolean() {
        skip_whitespace();
        refill(5);
        const auto left = static_cast<std::size_t>(end_ - at_);
        if (left >= 4 && std::string_view(at_, 4) == "true") {
            at_ += 4;
            return true;
        }
        if (left >= 5 && std::string_view(at_, 5) == "false") {
            at_ += 5;
            return false;
        }
        give_up();
    }

    template <typename Kind, std::size_t N>
    Kind kind(const format::KindNames<Kind, N>& table) {
        const std::string_view text = plain_string();
        for (std::size_t i = 0; i < N; ++i) {
            if (text == table.names[i]) {
                return table.kinds[i];
            }
        }
        give_up();
    }

    // Visits the members of an object, each once, each known to `rules`,
    // calling `read_member(index)` at its value, and gives up unless the
    // object has every required member.
    template <std::size_t N, typename ReadMember>
    void object(const format::ObjectRules<N>& rules, ReadMember&& read_member) {
        const std::span<const std::string_view> names = rules.names;
        std::uint32_t seen = 0;
        if (open('{', '}')) {
            do {
                const std::string_view name = plain_string();
                const auto found = std::find(names.begin(), names.end(), name);
                if (found == names.end()) {
                    give_up();
                }
                const auto index = static_cast<std::size_t>(found - names.begin());
                if ((seen & format::member_bit(index)) != 0) {
                    give_up();
                }
                seen |= format::member_bit(index);
                expect(':');
                read_member(index);
            } while (another('}'));
        }
        if ((seen & rules.required) != rules.required) {
            give_up();
        }
    }

    template <typename ReadElement>
    void array(ReadElement&& read_element) {
        if (open('[', ']')) {
            do {
                read_element();
            } while (another(']'));
        }
    }

    void read_root() {
        object(format::root::rules, [&](std::size_t member) {
            switch (member) {
                case format::root::FormatVersion:
                    if (unsigned_number<u64_max>() != 1) {
                        give_up();
                    }
                    break;
                case format::root::ClockHz:
                    profile_.clock_hz = unsigned_number<u64_max>();
                    break;
                case format::root::Steps:
                    array([&] { profile_.steps.push_back(read_step()); });
                    steps_read_ = true;
                    break;
                default:
                    read_tiles();
                    break;
            }
        });
    }

    void read_tiles() {
        if (splice_ == nullptr) {
            array([&] { read_tile(); });
            return;
        }
        if (!open('[', ']')) {
            return;
        }
        read_tile();
        while (another(']')) {
            skip_whitespace();
            auto run = splice_->at_tile(offset());
            // A step index outside a table already read is left for this
            // reader to meet where it lies, so that it stops where it would
            // have stopped reading alone.
            if (run && !(steps_read_ && run->largest_step_index &&
                         *run->largest_step_index >= profile_.steps.size())) {
                take(std::move(*run));
                expect(']');
                return;
            }
            read_tile();
        }
    }

    // Appends tiles read elsewhere and moves the cursor past them.
    void take(TileRun&& run) {
        for (auto& tile : run.tiles) {
            profile_.tiles.push_back(std::move(tile));
        }
        if (run.largest_step_index) {
            note_step_index(*run.largest_step_index);
        }
        if (source_ == nullptr || !source_->seek(run.end)) {
            give_up();
        }
        at_ = window_.data();
        end_ = at_;
        at_of_end_ = false;
        read_so_far_ = run.end;
        refill(1);
    }

    ProfileStep read_step() {
        ProfileStep step;
        object(format::step::rules, [&](std::size_t member) {
            switch (member) {
                case format::step::Kind:
                    step.kind = kind(format::step::kinds);
                    break;
                case format::step::LocalIndex:
                    step.local_index = u32();
                    break;
                case format::step::Phase:
                    step.phase = u32();
                    break;
                case format::step::Epoch:
                    step.epoch = u32();
                    break;
                case format::step::Operation:
                    step.operation = std::string(plain_string());
                    break;
                case format::step::Kernel:
                    step.kernel = std::string(plain_string());
                    break;
                case format::step::Metadata:
                    array([&] { step.metadata.push_back(read_metadata()); });
                    break;
                case format::step::ExchangeActivities:
                    array([&] { step.exchange_activities.push_back(read_activity()); });
                    break;
                default:
                    step.exchange_event_cycles = u32();
                    break;
            }
        });
        return step;
    }

    ProfileMetadata read_metadata() {
        ProfileMetadata entry;
        object(format::metadata::rules, [&](std::size_t member) {
            (member == format::metadata::Name ? entry.name : entry.value) =
                std::string(plain_string());
        });
        return entry;
    }

    ProfileExchangeActivity read_activity() {
        ProfileExchangeActivity activity;
        object(format::activity::rules, [&](std::size_t member) {
            switch (member) {
                case format::activity::Kind:
                    activity.kind = kind(format::activity::kinds);
                    break;
                case format::activity::StartCycle:
                    activity.start_cycle = u32();
                    break;
                case format::activity::EndCycle:
                    activity.end_cycle = u32();
                    break;
                case format::activity::Fanout:
                    activity.fanout = static_cast<std::uint16_t>(unsigned_number<u16_max>());
                    break;
                default:
                    activity.paired = boolean();
                    break;
            }
        });
        return activity;
    }

    void read_tile() {
        profile_.tiles.emplace_back();
        object(format::tile::rules, [&](std::size_t member) {
            if (member == format::tile::PhysicalTile) {
                profile_.tiles.back().physical_tile = u32();
            } else {
                read_samples(profile_.tiles.back().samples);
            }
        });
    }

    // A tile's samples are gathered in a buffer that stays in cache and then
    // copied into a block of their exact size, faulted in with one call:
    // growing each tile's block as it fills would leave up to half of it
    // unused, and on virtual machines every page fault costs microseconds.
    void read_samples(std::vector<CompactSample>& samples) {
        gathered_.clear();
        gather_samples(gathered_);
        samples.reserve(gathered_.size());
        quarn_memory_advice::populate_for_writing(samples.data(),
                                                  gathered_.size() * sizeof(CompactSample));
        samples.assign(gathered_.begin(), gathered_.end());
    }

    void gather_samples(std::vector<CompactSample>& samples) {
        if (!open('[', ']')) {
            return;
        }
        // The loop keeps its place in a local: stores into the samples would
        // otherwise make the compiler reload the cursor after each one.
        const char* at = at_;
        std::uint32_t largest_index = 0;
        while (true) {
            at = skip_whitespace(at, end_);
            if (static_cast<std::size_t>(end_ - at) < sample_lookahead) {
                at_ = at;
                refill(sample_lookahead);
                skip_whitespace();
                refill(sample_lookahead);
                at = at_;
            }
            if (at < end_ && *at == '[') {
                std::array<std::uint32_t, 3> fields{};
                // A compact sample spread over more than the lookahead is
                // left to the full reader.
                const char* const after = compact_sample(at + 1, end_, fields);
                if (after == nullptr) {
                    at_ = at;
                    give_up();
                }
                at = after;
                largest_index = std::max(largest_index, fields[0]);
                samples.push_back(CompactSample{fields[0], fields[1], fields[2]});
            } else {
                at_ = at;
                samples.push_back(read_object_sample());
                at = at_;
            }
            at = skip_whitespace(at, end_);
            if (at == end_) {
                at_ = at;
                skip_whitespace();
                at = at_;
            }
            if (at < end_ && *at == ',') {
                ++at;
                continue;
            }
            if (at < end_ && *at == ']') {
                ++at;
                break;
            }
            at_ = at;
            give_up();
        }
        at_ = at;
        note_step_index(largest_index);
    }

    static const char* skip_whitespace(const char* at, const char* end) noexcept {
        while (at < end && is_whitespace(*at)) {
            ++at;
        }
        return at;
    }

    // Reads `index, start, end]` from `at`, just past a compact sample's
    // opening bracket, and returns the place after it; nullptr when the text
    // there is anything else.
    static const char* compact_sample(const char* at, const char* end,
                                      std::array<std::uint32_t, 3>& fields) noexcept {
        for (std::size_t i = 0; i < 3; ++i) {
            at = skip_whitespace(at, end);
            at = end - at >= 16 ? u32_in_place(at, fields[i])
                                : u32_digit_by_digit(at, end, fields[i]);
            if (at == nullptr) {
                return nullptr;
            }
            at = skip_whitespace(at, end);
            if (at == end || *at != (i < 2 ? ',' : ']')) {
                return nullptr;
            }
            ++at;
        }
        return at;
    }

    // A plain unsigned decimal of 32 bits at `at`, with at least 16 bytes
    // readable there, taken eight bytes at a time; nullptr when there is none.
    static const char* u32_in_place(const char* at, std::uint32_t& value) noexcept {
        const std::uint64_t first = digit_values(at);
        const unsigned first_count = leading_digits(first);
        std::uint64_t result = 0;
        unsigned count = first_count;
        if (first_count < 8) {
            if (first_count == 0) {
                return nullptr;
            }
            result = digits_value(first, first_count);
        } else {
            const std::uint64_t second = digit_values(at + 8);
            const unsigned second_count = leading_digits(second);
            // Eleven digits or more are out of range.
            if (second_count > 2) {
                return nullptr;
            }
            result = digits_value(first, 8);
            if (second_count > 0) {
                result =
                    result * (second_count == 1 ? 10 : 100) + digits_value(second, second_count);
            }
            count += second_count;
        }
        if ((count > 1 && *at == '0') || result > u32_max) {
            return nullptr;
        }
        value = static_cast<std::uint32_t>(result);
        return at + count;
    }

    // The same one digit at a time, for numbers near the end of the text and
    // for every number outside compact samples.
    static const char* u32_digit_by_digit(const char* at, const char* end,
                                          std::uint32_t& value) noexcept {
        const char* const start = at;
        std::uint64_t result = 0;
        while (at < end && is_digit(*at) && at - start < 11) {
            result = result * 10 + static_cast<std::uint64_t>(*at - '0');
            ++at;
        }
        const auto digits = at - start;
        if (digits == 0 || (digits > 1 && *start == '0') || result > u32_max) {
            return nullptr;
        }
        value = static_cast<std::uint32_t>(result);
        return at;
    }

    // Eight bytes from `at` with every digit turned into its value (0 to 9);
    // other bytes become other values.
    static std::uint64_t digit_values(const char* at) noexcept {
        std::uint64_t bytes = 0;
        std::memcpy(&bytes, at, sizeof bytes);
        return bytes ^ 0x3030303030303030U;
    }

    // How many of the eight bytes, from the first, were digits. A digit's
    // value plus 6 stays below 16; any other byte sets a high bit of its
    // nibble pair, and the carries it makes only reach later bytes.
    static unsigned leading_digits(std::uint64_t values) noexcept {
        const std::uint64_t others =
            ((values + 0x0606060606060606U) | values) & 0xF0F0F0F0F0F0F0F0U;
        return others == 0 ? 8U : static_cast<unsigned>(__builtin_ctzll(others)) / 8U;
    }

    // The number that the first `count` (1 to 8) digit values spell: shifted
    // to the top of the word, with zeros in front, and combined in pairs,
    // fours and eights by multiplication.
    static std::uint64_t digits_value(std::uint64_t values, unsigned count) noexcept {
        values <<= 8U * (8U - count);
        values = values * 10 + (values >> 8);
        constexpr std::uint64_t mask = 0x000000FF000000FFU;
        constexpr std::uint64_t times_100_and_1000000 = 100 + (1000000ULL << 32);
        constexpr std::uint64_t times_1_and_10000 = 1 + (10000ULL << 32);
        return (((values & mask) * times_100_and_1000000) +
                (((values >> 16) & mask) * times_1_and_10000)) >>
               32;
    }

    CompactSample read_object_sample() {
        CompactSample sample;
        object(format::sample::rules, [&](std::size_t member) {
            switch (member) {
                case format::sample::Step:
                    // A step written inline is left to the full reader.
                    sample.step = step_index();
                    break;
                case format::sample::StartCycle:
                    sample.start_cycle = u32();
                    break;
                default:
                    sample.end_cycle = u32();
                    break;
            }
        });
        return sample;
    }

    std::uint32_t step_index() {
        const std::uint32_t index = u32();
        note_step_index(index);
        return index;
    }

    // Indices are checked against the steps table once it is known.
    void note_step_index(std::uint32_t index) {
        if (steps_read_) {
            if (index >= profile_.steps.size()) {
                give_up();
            }
        } else {
            largest_unchecked_index_ = std::max(largest_unchecked_index_.value_or(0), index);
        }
    }

    TextSource* source_ = nullptr;
    // The start of a text held in memory.
    const char* begin_ = nullptr;
    std::vector<char> window_;
    bool at_of_end_ = false;
    // Counted from the start of the text, which may lie before the source's.
    std::uint64_t read_so_far_ = 0;
    TileSplice* splice_ = nullptr;
    std::string long_string_;
    const char* at_ = nullptr;
    const char* end_ = nullptr;
    CompactProfile profile_;
    bool steps_read_ = false;
    std::optional<std::uint32_t> largest_unchecked_index_;
    std::vector<CompactSample> gathered_;
};

}  // namespace

namespace {

std::optional<CompactProfile> read_or_give_up(PlainReader& reader, std::uint64_t* stopped_at) {
    try {
        return reader.read();
    } catch (const GiveUp&) {
        if (stopped_at != nullptr) {
            *stopped_at = reader.offset();
        }
        return std::nullopt;
    }
}

std::optional<CompactProfile> read_from_source(TextSource& source, TileSplice* splice,
                                               std::uint64_t* stopped_at) {
    try {
        PlainReader reader(source, 0, splice);
        return read_or_give_up(reader, stopped_at);
    } catch (const GiveUp&) {
        // The first refill of the window failed.
        if (stopped_at != nullptr) {
            *stopped_at = 0;
        }
        return std::nullopt;
    }
}

}  // namespace

std::optional<CompactProfile> read_plain_profile(std::string_view text, std::uint64_t* stopped_at) {
    PlainReader reader(text);
    return read_or_give_up(reader, stopped_at);
}

std::optional<CompactProfile> read_plain_profile(std::FILE* file, std::uint64_t* stopped_at) {
    FileText text(file);
    return read_plain_profile(text, stopped_at);
}

std::optional<CompactProfile> read_plain_profile(TextSource& source, std::uint64_t* stopped_at) {
    return read_from_source(source, nullptr, stopped_at);
}

std::optional<CompactProfile> read_plain_profile(TextSource& source, TileSplice& splice,
                                                 std::uint64_t* stopped_at) {
    return read_from_source(source, &splice, stopped_at);
}

std::optional<TileRun> read_plain_tile_run(TextSource& source, std::uint64_t begin, bool ends_array,
                                           const std::atomic<bool>& stop) {
    try {
        PlainReader reader(source, begin);
        return reader.read_tile_run(ends_array, stop);
    } catch (const GiveUp&) {
        return std::nullopt;
    }
}

}  // namespace quarn_io::detail
