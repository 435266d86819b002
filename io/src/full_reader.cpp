#include "full_reader.hpp"

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "document_text.hpp"
#include "format_table.hpp"
#include "json_pointer.hpp"
#include "padded_text.hpp"
#include "quarn_io/profile_reader.hpp"
#include "quarn_json_text/json_text.hpp"

namespace quarn_io::detail {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::CompactSample;
using quarn_package::profile::ProfileExchangeActivity;
using quarn_package::profile::ProfileMetadata;
using quarn_package::profile::ProfileStep;

namespace {

namespace od = simdjson::ondemand;

std::string quote_text(std::string_view text) {
    return "\"" + printable(text) + "\"";
}

// The integer fields of the format and their ranges.
struct UnsignedField {
    std::uint64_t max;
    const char* expected;
};
constexpr UnsignedField u16_field{std::numeric_limits<std::uint16_t>::max(),
                                  "an unsigned 16-bit integer"};
constexpr UnsignedField u32_field{std::numeric_limits<std::uint32_t>::max(),
                                  "an unsigned 32-bit integer"};
constexpr UnsignedField u64_field{std::numeric_limits<std::uint64_t>::max(),
                                  "an unsigned 64-bit integer"};
constexpr UnsignedField step_index_field{std::numeric_limits<std::uint32_t>::max(),
                                         "a step index (an unsigned 32-bit integer)"};

// Reads a plain unsigned decimal: digits only, no leading zero, nothing but
// whitespace after it. The parser's own number reading would let a sign, a
// fraction or an exponent through to a conversion, so the token is checked
// here byte by byte.
bool parse_plain_unsigned(std::string_view token, std::uint64_t max,
                          std::uint64_t& value) noexcept {
    std::size_t i = 0;
    std::uint64_t result = 0;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') {
        const auto digit = static_cast<std::uint64_t>(token[i] - '0');
        if (result > (max - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
        ++i;
    }
    if (i == 0 || (i > 1 && token[0] == '0')) {
        return false;
    }
    for (; i < token.size(); ++i) {
        const char c = token[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
    }
    value = result;
    return true;
}

std::string name_list(std::span<const std::string_view> names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            list += ", ";
        }
        list += quote_text(names[i]);
    }
    return list;
}

// Samples read before the steps table (the document may list `tiles` first)
// cannot be checked against it yet. Their inline steps wait in a list of
// their own, named by indices with this bit set, and the largest table index
// seen is checked once the table is known. No real table index has the bit:
// a document under 4 GiB cannot hold 2^31 steps.
constexpr std::uint32_t pending_step_bit = std::uint32_t{1} << 31;

struct DeferredIndexCheck {
    std::uint32_t index = 0;
    std::size_t tile = 0;
    std::size_t sample = 0;
    bool compact_form = false;
    const char* at = nullptr;
};

constexpr std::string_view truncated_detail = ends_early_detail;
constexpr std::string_view trailing_detail =
    "not valid JSON: unexpected content after the top-level value";

class DocumentReader {
  public:
    explicit DocumentReader(simdjson::padded_string_view text) : text_(text) {}

    CompactProfile read() {
        // Editors on some systems put a byte order mark before the text; it
        // is not JSON, and would otherwise be reported as an invisible token.
        if (text().starts_with("\xEF\xBB\xBF")) {
            throw ProfileReadError("", TextPosition{},
                                   "not valid JSON: the document starts with a byte order mark "
                                   "(U+FEFF); write it as UTF-8 without one");
        }
        const simdjson::error_code error = parser_.iterate(text_).get(document_);
        if (error) {
            fail_unparsable(error);
        }
        try {
            read_root();
            const char* after = nullptr;
            if (!document_.current_location().get(after)) {
                fail_malformed(after, "", std::string(trailing_detail));
            }
            settle_pending_steps();
        } catch (const ProfileReadError& refusal) {
            // The reader judges values by their shape as it meets them and
            // stops at the first wrong one, so text it never reached, or a
            // value it refused unopened, may not be JSON at all. A document
            // that is not JSON is reported as that, at its first fault,
            // whatever else is wrong with it: the check costs one more pass,
            // on rejected documents only.
            if (!found_malformed_) {
                fail_if_malformed(refusal);
            }
            throw;
        }
        return std::move(profile_);
    }

  private:
    std::string_view text() const noexcept { return {text_.data(), text_.size()}; }

    std::size_t offset_of(const char* at) const noexcept {
        if (at == nullptr || at < text_.data() || at > text_.data() + text_.size()) {
            return text_.size();
        }
        return static_cast<std::size_t>(at - text_.data());
    }

    // A fault found at the very end of the text is the document stopping
    // short, whatever the reader was looking for there; the parser marks the
    // end with empty tokens, on which every read fails.
    [[noreturn]] void fail(const char* at, std::string pointer, std::string detail) const {
        const std::size_t offset = offset_of(at);
        if (skip_whitespace(text(), offset) >= text_.size()) {
            found_malformed_ = true;
            throw ProfileReadError("", position_of(text(), text_.size()),
                                   std::string(truncated_detail));
        }
        refused_at_ = offset;
        throw ProfileReadError(std::move(pointer), position_of(text(), offset), std::move(detail));
    }

    // Called with a rejection of the reader's own, `error`: replaces it when
    // the text is not JSON. When the first fault of JSON is the very scalar
    // the reader refused (`+1`, `01`, `truex`), the reader's message stays,
    // marked as not JSON: it also says what belongs there. Past the nesting
    // the check follows, nothing is proved and the reader's message stands.
    void fail_if_malformed(const ProfileReadError& error) const {
        auto fault = find_json_fault(text());
        if (!fault || fault->too_deep) {
            return;
        }
        if (refused_at_ && *refused_at_ == fault->offset && text()[fault->offset] != '{' &&
            text()[fault->offset] != '[') {
            throw ProfileReadError(error.pointer(), error.position(),
                                   "not valid JSON: " + error.detail());
        }
        throw ProfileReadError("", position_of(text(), fault->offset), std::move(fault->detail));
    }

    // A fault that makes the text not JSON, found by the parser or the reader.
    [[noreturn]] void fail_malformed(const char* at, std::string pointer,
                                     std::string detail) const {
        found_malformed_ = true;
        fail(at, std::move(pointer), std::move(detail));
    }

    [[noreturn]] void fail_here(const char* at, std::string detail) const {
        fail(at, pointer_of(path_), std::move(detail));
    }

    [[noreturn]] void fail_expected(std::string_view token, const char* expected) const {
        fail_here(token.data(),
                  std::string("expected ") + expected + ", got " + describe_token(token));
    }

    // A fault that the parser found while moving through the document.
    [[noreturn]] void fail_syntax(simdjson::error_code error) {
        const char* at = nullptr;
        if (document_.current_location().get(at)) {
            at = text_.data() + text_.size();
        }
        std::string detail;
        switch (error) {
            case simdjson::TAPE_ERROR:
                detail =
                    "not valid JSON: a value, comma, colon, bracket or brace is missing or "
                    "out of place";
                break;
            case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
                detail = "not valid JSON: the document ends inside an object or array";
                break;
            case simdjson::STRING_ERROR:
                detail =
                    "not valid JSON: a string has a bad escape sequence or an unpaired "
                    "surrogate";
                break;
            default:
                detail = std::string("not valid JSON: ") + simdjson::error_message(error);
                break;
        }
        fail_malformed(at, pointer_of(path_), std::move(detail));
    }

    // A fault found before reading starts: the first pass over the whole text
    // checks its UTF-8, its strings and its size, and reports no place. The
    // strict check finds the first fault and its place; the scans below are
    // the fallback for what it does not reach (past its nesting bound).
    [[noreturn]] void fail_unparsable(simdjson::error_code error) const {
        const std::string_view all = text();
        switch (error) {
            case simdjson::EMPTY:
                throw ProfileReadError("", position_of(all, all.size()),
                                       "not valid JSON: the document is empty");
            case simdjson::CAPACITY:
                throw ProfileReadError("", std::nullopt, std::string(too_large_detail));
            case simdjson::MEMALLOC:
                // Not a fault of the document: the caller sees what any
                // other allocation that fails would throw.
                throw std::bad_alloc();
            default:
                break;
        }
        if (auto fault = find_json_fault(all); fault && !fault->too_deep) {
            throw ProfileReadError("", position_of(all, fault->offset), std::move(fault->detail));
        }
        std::optional<std::size_t> at;
        std::string detail;
        switch (error) {
            case simdjson::UTF8_ERROR:
                detail = "the document is not valid UTF-8";
                at = quarn_json_text::first_invalid_utf8(all);
                break;
            case simdjson::UNESCAPED_CHARS:
                detail = "not valid JSON: a control character inside a string must be escaped";
                at = first_control_character_in_string(all);
                break;
            case simdjson::UNCLOSED_STRING:
                detail = "not valid JSON: a string is never closed";
                at = unclosed_string_start(all);
                break;
            default:
                detail = std::string("not valid JSON: ") + simdjson::error_message(error);
                break;
        }
        std::optional<TextPosition> position;
        if (at) {
            position = position_of(all, *at);
        }
        throw ProfileReadError("", position, std::move(detail));
    }

    // The top-level value is refused before its members are read when the
    // text does not end with its closing brace; tell truncation from trailing
    // content.
    [[noreturn]] void fail_unbalanced_root(const char* root_start) const {
        const std::string_view all = text();
        const std::size_t start = offset_of(root_start);
        if (const auto mismatch = first_mismatched_bracket(all, start)) {
            fail_malformed(
                text_.data() + *mismatch, "",
                "not valid JSON: a closing bracket or brace does not match its opening one");
        }
        if (const auto end = end_of_top_level_value(all, start)) {
            const std::size_t extra = skip_whitespace(all, *end);
            if (extra < all.size()) {
                fail_malformed(text_.data() + extra, "", std::string(trailing_detail));
            }
        }
        fail_malformed(text_.data() + all.size(), "", std::string(truncated_detail));
    }

    void push_member(std::string_view name) { path_.push_back(PathSegment{name, 0}); }
    void push_index(std::size_t index) { path_.push_back(PathSegment{{}, index}); }
    void pop() { path_.pop_back(); }

    std::uint64_t read_unsigned(od::value& value, const UnsignedField& field) const {
        const std::string_view token = value.raw_json_token();
        std::uint64_t result = 0;
        if (!parse_plain_unsigned(token, field.max, result)) {
            fail_expected(token, field.expected);
        }
        return result;
    }

    std::uint32_t read_u32(od::value& value) const {
        return static_cast<std::uint32_t>(read_unsigned(value, u32_field));
    }

    std::string read_string(od::value& value) {
        const std::string_view token = value.raw_json_token();
        if (token.empty() || token.front() != '"') {
            fail_expected(token, "a string");
        }
        std::string_view text;
        if (const auto error = value.get_string().get(text)) {
            fail_syntax(error);
        }
        return std::string(text);
    }

    bool read_bool(od::value& value) const {
        const std::string_view token = value.raw_json_token();
        const std::string_view word = token.substr(0, token.find_first_of(" \t\n\r"));
        if (word == "true" || word == "false") {
            return word == "true";
        }
        fail_expected(token, "true or false");
    }

    template <typename Kind, std::size_t N>
    Kind read_kind(od::value& value, const format::KindNames<Kind, N>& table) {
        static_assert(N > 0);
        const char* at = value.raw_json_token().data();
        const std::string text = read_string(value);
        for (std::size_t i = 0; i < N; ++i) {
            if (text == table.names[i]) {
                return table.kinds[i];
            }
        }
        fail_here(
            at, "unknown kind " + quote_text(text) + "; expected one of " + name_list(table.names));
    }

    od::object open_object(od::value& value, const char* expected) {
        const std::string_view token = value.raw_json_token();
        if (token.empty() || token.front() != '{') {
            fail_expected(token, expected);
        }
        od::object object;
        if (const auto error = value.get_object().get(object)) {
            fail_syntax(error);
        }
        return object;
    }

    od::array open_array(od::value& value, const char* expected) {
        const std::string_view token = value.raw_json_token();
        if (token.empty() || token.front() != '[') {
            fail_expected(token, expected);
        }
        od::array array;
        if (const auto error = value.get_array().get(array)) {
            fail_syntax(error);
        }
        return array;
    }

    // The member's name, unescaped only when it holds an escape.
    std::string_view member_name(od::field& field) {
        const char* raw = field.key().raw();
        const char* end = raw;
        // The first pass has found the closing quote of every string.
        while (*end != '"' && *end != '\\') {
            ++end;
        }
        if (*end == '"') {
            return {raw, static_cast<std::size_t>(end - raw)};
        }
        std::string_view name;
        if (const auto error = field.unescaped_key().get(name)) {
            fail_syntax(error);
        }
        return name;
    }

    // Visits the members of `object` in document order, calling
    // `read_member(index, value)` with the member's index in `rules` and the
    // path extended by its name. Unknown and repeated names are refused, and
    // then, with `object_at` for the place, an object that lacks a required
    // member.
    template <std::size_t N, typename ReadMember>
    void read_members(od::object& object, const format::ObjectRules<N>& rules,
                      const char* object_at, ReadMember&& read_member) {
        const std::span<const std::string_view> names = rules.names;
        std::uint32_t seen = 0;
        for (auto member : object) {
            od::field field;
            if (const auto error = std::move(member).get(field)) {
                fail_syntax(error);
            }
            const char* name_at = field.key().raw() - 1;
            const std::string_view name = member_name(field);
            std::size_t index = 0;
            while (index < names.size() && names[index] != name) {
                ++index;
            }
            if (index == names.size()) {
                std::string pointer = pointer_of(path_);
                append_pointer_token(pointer, printable(name));
                fail(
                    name_at, std::move(pointer),
                    "unknown member " + quote_text(name) + "; expected one of " + name_list(names));
            }
            if ((seen & format::member_bit(index)) != 0) {
                std::string pointer = pointer_of(path_);
                append_pointer_token(pointer, name);
                fail(name_at, std::move(pointer), "member " + quote_text(name) + " appears twice");
            }
            seen |= format::member_bit(index);
            push_member(names[index]);
            read_member(index, field.value());
            pop();
        }
        // The first missing member in the table's order is the one reported.
        const std::uint32_t missing = rules.required & ~seen;
        if (missing != 0) {
            const auto first = static_cast<std::size_t>(__builtin_ctz(missing));
            fail_here(object_at, "missing required member " + quote_text(names[first]));
        }
    }

    void read_root() {
        std::string_view token;
        if (const auto error = document_.raw_json_token().get(token)) {
            fail_syntax(error);
        }
        if (token.empty() || token.front() != '{') {
            fail_expected(token, "a profile object");
        }
        // Opened from the document itself, not through a value, so that the
        // parser checks the text ends with the object's closing brace.
        od::object object;
        if (const auto error = document_.get_object().get(object)) {
            if (error == simdjson::INCOMPLETE_ARRAY_OR_OBJECT) {
                fail_unbalanced_root(token.data());
            }
            fail_syntax(error);
        }
        read_members(object, format::root::rules, token.data(),
                     [&](std::size_t member, od::value& value) {
                         switch (member) {
                             case format::root::FormatVersion:
                                 read_format_version(value);
                                 break;
                             case format::root::ClockHz:
                                 profile_.clock_hz = read_unsigned(value, u64_field);
                                 break;
                             case format::root::Steps:
                                 read_steps_table(value);
                                 break;
                             case format::root::Tiles:
                                 read_tiles(value);
                                 break;
                             default:
                                 break;
                         }
                     });
    }

    void read_format_version(od::value& value) {
        const std::string_view token = value.raw_json_token();
        std::uint64_t version = 0;
        if (!parse_plain_unsigned(token, u64_field.max, version)) {
            fail_expected(token, "the format version 1");
        }
        if (version != 1) {
            fail_here(token.data(), "unsupported format version " + std::to_string(version) +
                                        "; this reader reads version 1");
        }
    }

    void read_steps_table(od::value& value) {
        od::array array = open_array(value, "an array of step objects");
        push_index(0);
        std::size_t index = 0;
        for (auto element : array) {
            od::value step;
            path_.back().index = index;
            if (const auto error = std::move(element).get(step)) {
                fail_syntax(error);
            }
            profile_.steps.push_back(read_step(step));
            ++index;
        }
        pop();
        table_size_ = profile_.steps.size();
        table_read_ = true;
    }

    void read_tiles(od::value& value) {
        od::array array = open_array(value, "an array of tile objects");
        push_index(0);
        std::size_t index = 0;
        for (auto element : array) {
            od::value tile;
            path_.back().index = index;
            if (const auto error = std::move(element).get(tile)) {
                fail_syntax(error);
            }
            read_tile(tile);
            ++index;
        }
        pop();
    }

    void read_tile(od::value& value) {
        const char* at = value.raw_json_token().data();
        od::object object = open_object(value, "a tile object");
        profile_.tiles.emplace_back();
        read_members(object, format::tile::rules, at,
                     [&](std::size_t member, od::value& member_value) {
                         if (member == format::tile::PhysicalTile) {
                             profile_.tiles.back().physical_tile = read_u32(member_value);
                         } else {
                             read_samples(member_value);
                         }
                     });
    }

    void read_samples(od::value& value) {
        od::array array = open_array(value, "an array of samples");
        std::vector<CompactSample>& samples = profile_.tiles.back().samples;
        // Tiles of one capture hold similar numbers of samples; starting from
        // the previous tile's count saves most of the regrowth.
        samples.reserve(previous_sample_count_);
        push_index(0);
        for (auto element : array) {
            od::value sample;
            path_.back().index = samples.size();
            if (const auto error = std::move(element).get(sample)) {
                fail_syntax(error);
            }
            const std::string_view token = sample.raw_json_token();
            if (!token.empty() && token.front() == '[') {
                samples.push_back(read_compact_sample(sample, token.data()));
            } else if (!token.empty() && token.front() == '{') {
                samples.push_back(read_object_sample(sample, token.data()));
            } else {
                fail_expected(
                    token, "a sample: an object or a [step_index, start_cycle, end_cycle] array");
            }
        }
        pop();
        previous_sample_count_ = samples.size();
    }

    CompactSample read_compact_sample(od::value& value, const char* at) {
        od::array array;
        if (const auto error = value.get_array().get(array)) {
            fail_syntax(error);
        }
        std::array<std::uint32_t, 3> fields{};
        const char* index_at = nullptr;
        std::size_t count = 0;
        push_index(0);
        for (auto element : array) {
            od::value field;
            path_.back().index = count;
            if (const auto error = std::move(element).get(field)) {
                fail_syntax(error);
            }
            if (count == fields.size()) {
                pop();
                fail_here(field.raw_json_token().data(),
                          "a compact sample has exactly three elements [step_index, start_cycle, "
                          "end_cycle], this one has more");
            }
            if (count == 0) {
                index_at = field.raw_json_token().data();
                fields[0] = static_cast<std::uint32_t>(read_unsigned(field, step_index_field));
            } else {
                fields[count] = read_u32(field);
            }
            ++count;
        }
        pop();
        if (count != fields.size()) {
            fail_here(at,
                      "a compact sample has exactly three elements [step_index, start_cycle, "
                      "end_cycle], this one has " +
                          std::to_string(count));
        }
        return CompactSample{checked_step_index(fields[0], index_at, true), fields[1], fields[2]};
    }

    CompactSample read_object_sample(od::value& value, const char* at) {
        od::object object;
        if (const auto error = value.get_object().get(object)) {
            fail_syntax(error);
        }
        CompactSample sample;
        read_members(object, format::sample::rules, at,
                     [&](std::size_t member, od::value& member_value) {
                         switch (member) {
                             case format::sample::Step:
                                 sample.step = read_sample_step(member_value);
                                 break;
                             case format::sample::StartCycle:
                                 sample.start_cycle = read_u32(member_value);
                                 break;
                             case format::sample::EndCycle:
                                 sample.end_cycle = read_u32(member_value);
                                 break;
                             default:
                                 break;
                         }
                     });
        return sample;
    }

    std::uint32_t read_sample_step(od::value& value) {
        const std::string_view token = value.raw_json_token();
        if (!token.empty() && token.front() == '{') {
            ProfileStep step = read_step(value);
            if (table_read_) {
                profile_.steps.push_back(std::move(step));
                return static_cast<std::uint32_t>(profile_.steps.size() - 1);
            }
            pending_steps_.push_back(std::move(step));
            return static_cast<std::uint32_t>(pending_steps_.size() - 1) | pending_step_bit;
        }
        std::uint64_t index = 0;
        if (!parse_plain_unsigned(token, step_index_field.max, index)) {
            fail_expected(token, "a step object or a step index (an unsigned 32-bit integer)");
        }
        return checked_step_index(static_cast<std::uint32_t>(index), token.data(), false);
    }

    // `at` is the index's place in the text; `compact_form` says whether it is
    // the first element of an array sample or the `step` member of an object.
    std::uint32_t checked_step_index(std::uint32_t index, const char* at, bool compact_form) {
        if (table_read_) {
            if (index >= table_size_) {
                // An object sample's path already ends at its `step` member.
                std::string pointer = pointer_of(path_);
                if (compact_form) {
                    pointer += "/0";
                }
                fail(at, std::move(pointer), index_outside_table(index));
            }
        } else if (!deferred_check_ || index > deferred_check_->index) {
            deferred_check_ =
                DeferredIndexCheck{index, profile_.tiles.size() - 1,
                                   profile_.tiles.back().samples.size(), compact_form, at};
        }
        return index;
    }

    std::string index_outside_table(std::uint32_t index) const {
        return "step index " + std::to_string(index) + " is outside the steps table (" +
               std::to_string(table_size_) + (table_size_ == 1 ? " step)" : " steps)");
    }

    // Once the whole document is read: checks the indices of samples read
    // before the steps table, then moves their inline steps behind the table.
    void settle_pending_steps() {
        if (deferred_check_ && deferred_check_->index >= table_size_) {
            const DeferredIndexCheck& check = *deferred_check_;
            fail(check.at,
                 "/tiles/" + std::to_string(check.tile) + "/samples/" +
                     std::to_string(check.sample) + (check.compact_form ? "/0" : "/step"),
                 index_outside_table(check.index));
        }
        if (pending_steps_.empty()) {
            return;
        }
        const auto first_pending = static_cast<std::uint32_t>(profile_.steps.size());
        for (auto& tile : profile_.tiles) {
            for (auto& sample : tile.samples) {
                if ((sample.step & pending_step_bit) != 0) {
                    sample.step = first_pending + (sample.step & ~pending_step_bit);
                }
            }
        }
        for (auto& step : pending_steps_) {
            profile_.steps.push_back(std::move(step));
        }
        pending_steps_.clear();
    }

    ProfileStep read_step(od::value& value) {
        const char* at = value.raw_json_token().data();
        od::object object = open_object(value, "a step object");
        ProfileStep step;
        read_members(object, format::step::rules, at,
                     [&](std::size_t member, od::value& member_value) {
                         switch (member) {
                             case format::step::Kind:
                                 step.kind = read_kind(member_value, format::step::kinds);
                                 break;
                             case format::step::LocalIndex:
                                 step.local_index = read_u32(member_value);
                                 break;
                             case format::step::Phase:
                                 step.phase = read_u32(member_value);
                                 break;
                             case format::step::Epoch:
                                 step.epoch = read_u32(member_value);
                                 break;
                             case format::step::Operation:
                                 step.operation = read_string(member_value);
                                 break;
                             case format::step::Kernel:
                                 step.kernel = read_string(member_value);
                                 break;
                             case format::step::Metadata:
                                 read_metadata(member_value, step.metadata);
                                 break;
                             case format::step::ExchangeActivities:
                                 read_activities(member_value, step.exchange_activities);
                                 break;
                             case format::step::ExchangeEventCycles:
                                 step.exchange_event_cycles = read_u32(member_value);
                                 break;
                             default:
                                 break;
                         }
                     });
        return step;
    }

    void read_metadata(od::value& value, std::vector<ProfileMetadata>& metadata) {
        od::array array = open_array(value, "an array of {\"name\", \"value\"} objects");
        push_index(0);
        for (auto element : array) {
            od::value entry;
            path_.back().index = metadata.size();
            if (const auto error = std::move(element).get(entry)) {
                fail_syntax(error);
            }
            const char* at = entry.raw_json_token().data();
            od::object object = open_object(entry, "a {\"name\", \"value\"} object");
            ProfileMetadata item;
            read_members(object, format::metadata::rules, at,
                         [&](std::size_t member, od::value& member_value) {
                             (member == format::metadata::Name ? item.name : item.value) =
                                 read_string(member_value);
                         });
            metadata.push_back(std::move(item));
        }
        pop();
    }

    void read_activities(od::value& value, std::vector<ProfileExchangeActivity>& activities) {
        od::array array = open_array(value, "an array of activity objects");
        push_index(0);
        for (auto element : array) {
            od::value entry;
            path_.back().index = activities.size();
            if (const auto error = std::move(element).get(entry)) {
                fail_syntax(error);
            }
            const char* at = entry.raw_json_token().data();
            od::object object = open_object(entry, "an activity object");
            ProfileExchangeActivity activity;
            read_members(
                object, format::activity::rules, at,
                [&](std::size_t member, od::value& member_value) {
                    switch (member) {
                        case format::activity::Kind:
                            activity.kind = read_kind(member_value, format::activity::kinds);
                            break;
                        case format::activity::StartCycle:
                            activity.start_cycle = read_u32(member_value);
                            break;
                        case format::activity::EndCycle:
                            activity.end_cycle = read_u32(member_value);
                            break;
                        case format::activity::Fanout:
                            activity.fanout =
                                static_cast<std::uint16_t>(read_unsigned(member_value, u16_field));
                            break;
                        case format::activity::Paired:
                            activity.paired = read_bool(member_value);
                            break;
                        default:
                            break;
                    }
                });
            activities.push_back(activity);
        }
        pop();
    }

    simdjson::padded_string_view text_;
    od::parser parser_;
    od::document document_;
    std::vector<PathSegment> path_;
    CompactProfile profile_;
    bool table_read_ = false;
    std::size_t table_size_ = 0;
    std::vector<ProfileStep> pending_steps_;
    std::optional<DeferredIndexCheck> deferred_check_;
    std::size_t previous_sample_count_ = 0;
    // Set, even from the const paths that throw, once the fault being
    // reported is already one of JSON itself.
    mutable bool found_malformed_ = false;
    // Where the value the reader refused starts.
    mutable std::optional<std::size_t> refused_at_;
};

}  // namespace

CompactProfile read_profile_fully(PaddedText& text) {
    return DocumentReader(text.view()).read();
}

CompactProfile read_profile_fully(std::string_view text) {
    if (text.size() > largest_document) {
        throw ProfileReadError("", std::nullopt, std::string(too_large_detail));
    }
    PaddedText padded;
    padded.append(text.data(), text.size());
    return read_profile_fully(padded);
}

}  // namespace quarn_io::detail
