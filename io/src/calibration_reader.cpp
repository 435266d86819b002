/*
 * Parses the JSON calibration database. The text is first checked as JSON in general, and
 * `DatabaseReader` then walks it under the format's fixed shape. That shape is a top-level object
 * of five required members, an array of measurement objects of six required members, and a key
 * object holding a kernel string and an object of string-valued dimensions. As the reader
 * descends, `enter` and `leave` keep a JSON pointer to the value being read, and every error
 * carries that pointer and a text position. Beyond shape, it checks the value ranges, the ordering
 * of cycle statistics, and strictly ascending keys. The file and stream entry points read all the
 * text before parsing.
 */
#include "quarn_io/calibration_reader.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "document_text.hpp"
#include "json_pointer.hpp"

namespace quarn_io {

using quarn_profile::CalibrationDatabase;
using quarn_profile::CalibrationKey;
using quarn_profile::CalibrationMeasurement;

namespace {

std::string quote_text(std::string_view text) {
    return "\"" + detail::printable(text) + "\"";
}

// Joins the names quoted and separated by ", ", e.g. "a", "b".
std::string name_list(std::span<const std::string_view> names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        list += (i > 0 ? ", " : "") + quote_text(names[i]);
    }
    return list;
}

// Encodes one code point in 1 to 4 bytes by range. For example, U+00E9 becomes 0xC3 0xA9 (0xC0|3,
// then 0x80|0x29).
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Reads four hex digits at `at`, in either case, as one code unit, e.g. "00e9" gives 233. The
// digits must already be valid hex.
std::uint32_t hex4(std::string_view text, std::size_t at) {
    std::uint32_t code = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const std::uint32_t digit = c <= '9'   ? static_cast<std::uint32_t>(c - '0')
                                    : c <= 'F' ? static_cast<std::uint32_t>(c - 'A' + 10)
                                               : static_cast<std::uint32_t>(c - 'a' + 10);
        code = code * 16 + digit;
    }
    return code;
}

// Walks a text already known to be one JSON value (checked by
// `find_json_fault` first), so that only the format's own rules are left to
// judge. It enters only the containers the format defines, four levels deep,
// and refuses any other at its first byte, so it never recurses further.
class DatabaseReader {
  public:
    explicit DatabaseReader(std::string_view text) : text_(text) {}

    // The order of `names` gives the member indexes handled by the switch below.
    CalibrationDatabase read() {
        CalibrationDatabase database;
        static constexpr std::array<std::string_view, 5> names{
            "schema_version", "target", "build_id", "clock_hz", "measurements"};
        skip_space();
        read_object("a calibration database object", names, [&](std::size_t member) {
            switch (member) {
                case 0: {
                    // Any value other than 1 fails. Values that do not fit in 32 bits fail
                    // earlier, inside `read_unsigned`.
                    const std::size_t at = at_;
                    if (read_unsigned(u32_max, "an unsigned 32-bit integer") != 1) {
                        fail(at, "expected the schema version 1, got " + token_at(at));
                    }
                    database.schema_version = 1;
                    break;
                }
                case 1:
                    database.target = read_string();
                    break;
                case 2:
                    database.build_id = read_string();
                    break;
                case 3:
                    database.clock_hz = read_unsigned(u64_max, "an unsigned 64-bit integer");
                    break;
                // Index 4 is "measurements".
                default:
                    read_measurements(database.measurements);
                    break;
            }
        });
        return database;
    }

  private:
    static constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

    // `position_of` turns the byte offset into the position that the error reports.
    [[noreturn]] void fail_at_pointer(std::size_t at, std::string pointer,
                                      std::string detail) const {
        throw ProfileReadError(std::move(pointer), detail::position_of(text_, at),
                               std::move(detail));
    }
    [[noreturn]] void fail(std::size_t at, std::string detail) const {
        fail_at_pointer(at, pointer_, std::move(detail));
    }

    // The pointer of the value being read, one token per level entered.
    void enter(std::string_view name) {
        // `levels_` keeps the pointer's length before each token, so that `leave` cuts back
        // exactly one level. Every `enter` needs a matching `leave`.
        levels_.push_back(pointer_.size());
        detail::append_pointer_token(pointer_, detail::printable(name));
    }
    void enter(std::size_t index) {
        levels_.push_back(pointer_.size());
        pointer_ += "/" + std::to_string(index);
    }
    void leave() {
        pointer_.resize(levels_.back());
        levels_.pop_back();
    }
    // Gives the pointer of a member that has not been entered, so that faults in its name point at
    // it.
    std::string pointer_to(std::string_view name) const {
        std::string pointer = pointer_;
        detail::append_pointer_token(pointer, detail::printable(name));
        return pointer;
    }

    void skip_space() { at_ = detail::skip_whitespace(text_, at_); }

    // The end of the string literal that starts at `at`.
    std::size_t string_end(std::size_t at) const {
        // Skips escape pairs, so that \" does not end the string. The result is the index just
        // past the closing quote, and the string must be well formed.
        std::size_t i = at + 1;
        while (text_[i] != '"') {
            i += text_[i] == '\\' ? 2U : 1U;
        }
        return i + 1;
    }

    // The raw token at `at`: a whole string, a container's first byte, or a
    // scalar up to the next delimiter.
    std::string_view raw_token(std::size_t at) const {
        if (text_[at] == '"') {
            return text_.substr(at, string_end(at) - at);
        }
        if (text_[at] == '{' || text_[at] == '[') {
            return text_.substr(at, 1);
        }
        // A scalar ends at the first delimiter or blank, so "12.5," yields 12.5.
        std::size_t end = at;
        while (end < text_.size() &&
               std::string_view(",}] \t\r\n").find(text_[end]) == std::string_view::npos) {
            ++end;
        }
        return text_.substr(at, end - at);
    }
    std::string token_at(std::size_t at) const { return detail::describe_token(raw_token(at)); }

    [[noreturn]] void fail_expected(std::string_view expected) const {
        fail(at_, "expected " + std::string(expected) + ", got " + token_at(at_));
    }

    // Because the text has already been checked as JSON, only the escapes need handling here; the
    // quote and the escape digits are known to be present.
    std::string read_string() {
        if (text_[at_] != '"') {
            fail_expected("a string");
        }
        std::string value;
        std::size_t i = at_ + 1;
        while (text_[i] != '"') {
            if (text_[i] != '\\') {
                value += text_[i++];
                continue;
            }
            const char escape = text_[i + 1];
            i += 2;
            switch (escape) {
                case 'b':
                    value += '\b';
                    break;
                case 'f':
                    value += '\f';
                    break;
                case 'n':
                    value += '\n';
                    break;
                case 'r':
                    value += '\r';
                    break;
                case 't':
                    value += '\t';
                    break;
                case 'u': {
                    std::uint32_t code = hex4(text_, i);
                    i += 4;
                    // The text is JSON, so a high surrogate comes paired.
                    if (code >= 0xD800 && code < 0xDC00) {
                        code = 0x10000 + ((code - 0xD800) << 10) + (hex4(text_, i + 2) - 0xDC00);
                        i += 6;
                    }
                    append_utf8(value, code);
                    break;
                }
                default:  // '"', '\\', '/'
                    value += escape;
                    break;
            }
        }
        // Moves to just past the closing quote and skips whitespace, so the cursor rests on the
        // next token.
        at_ = i + 1;
        skip_space();
        return value;
    }

    std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) {
        const std::string_view token = raw_token(at_);
        std::uint64_t value = 0;
        // Rejects empty tokens and leading zeros such as 07, though 0 alone passes. Signs, points
        // and exponents fail as non-digits.
        bool plain = !token.empty() && !(token.size() > 1 && token[0] == '0');
        for (const char c : token) {
            if (c < '0' || c > '9') {
                plain = false;
                break;
            }
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // This test is value*10 + digit > max without overflow. For a 32-bit max, 429496729
            // followed by 6 fails, because (4294967295-6)/10 = 429496728, but followed by 5 it
            // gives 4294967295.
            if (value > (max - digit) / 10) {
                plain = false;
                break;
            }
            value = value * 10 + digit;
        }
        if (!plain) {
            fail_expected(expected);
        }
        at_ += token.size();
        skip_space();
        return value;
    }

    // Reads an object whose members are `names`, every one required, calling
    // `read_member(index)` with the reader at each value.
    template <std::size_t N, typename ReadMember>
    void read_object(std::string_view expected, const std::array<std::string_view, N>& names,
                     ReadMember&& read_member) {
        // Missing members are reported at the object's '{'.
        const std::size_t object_at = at_;
        std::array<bool, N> seen{};
        read_members(expected, [&](std::string_view name, std::size_t name_at) {
            std::size_t index = 0;
            while (index < N && names[index] != name) {
                ++index;
            }
            if (index == N) {
                fail_at_pointer(
                    name_at, pointer_to(name),
                    "unknown member " + quote_text(name) + "; expected one of " + name_list(names));
            }
            if (seen[index]) {
                fail_at_pointer(name_at, pointer_to(name),
                                "member " + quote_text(name) + " appears twice");
            }
            seen[index] = true;
            enter(name);
            read_member(index);
            leave();
        });
        // Only the first missing member in `names` order is reported.
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i]) {
                fail(object_at, "missing required member " + quote_text(names[i]));
            }
        }
    }

    // Walks an object's members, calling `read_member(name, name_at)` with
    // the reader at the value. The pointer is extended by the name only
    // while the value is read, so that a fault of the name itself (unknown,
    // repeated) is named by the caller.
    template <typename ReadMember>
    void read_members(std::string_view expected, ReadMember&& read_member) {
        // Only the opening byte is checked, since the earlier JSON check already fixes the rest of
        // the syntax. Each value reader skips the whitespace after itself, so after a member the
        // cursor is on ',' or '}'.
        if (text_[at_] != '{') {
            fail_expected(expected);
        }
        ++at_;
        skip_space();
        while (text_[at_] != '}') {
            const std::size_t name_at = at_;
            const std::string name = read_string();
            // `read_string` already skipped the whitespace after the name, so the cursor is on the
            // colon.
            ++at_;  // the colon
            skip_space();
            read_member(std::string_view(name), name_at);
            if (text_[at_] == ',') {
                ++at_;
                skip_space();
            }
        }
        ++at_;
        skip_space();
    }

    template <typename ReadElement>
    void read_array(std::string_view expected, ReadElement&& read_element) {
        // Each element is read with the pointer extended by its index, so faults inside it point
        // at /measurements/N.
        if (text_[at_] != '[') {
            fail_expected(expected);
        }
        ++at_;
        skip_space();
        std::size_t index = 0;
        while (text_[at_] != ']') {
            enter(index);
            read_element(index);
            leave();
            ++index;
            if (text_[at_] == ',') {
                ++at_;
                skip_space();
            }
        }
        ++at_;
        skip_space();
    }

    void read_measurements(std::vector<CalibrationMeasurement>& measurements) {
        static constexpr std::array<std::string_view, 6> names{
            "key", "samples", "minimum_cycles", "median_cycles", "p95_cycles", "maximum_cycles"};
        read_array("an array of measurements", [&](std::size_t) {
            // Errors about the measurement as a whole point at its '{'. `key_at` stays there too
            // until the key itself is read.
            const std::size_t measurement_at = at_;
            std::size_t key_at = at_;
            CalibrationMeasurement m;
            read_object("a measurement object", names, [&](std::size_t member) {
                switch (member) {
                    case 0:
                        key_at = at_;
                        m.key = read_key();
                        break;
                    case 1:
                        m.samples = read_unsigned(u64_max, "an unsigned 64-bit integer");
                        break;
                    // Members 2 to 5 are the four cycle statistics, and the conditional picks
                    // which field receives the value.
                    default: {
                        const auto cycles = static_cast<std::uint32_t>(
                            read_unsigned(u32_max, "an unsigned 32-bit integer"));
                        (member == 2   ? m.minimum_cycles
                         : member == 3 ? m.median_cycles
                         : member == 4 ? m.p95_cycles
                                       : m.maximum_cycles) = cycles;
                        break;
                    }
                }
            });
            // Runs after the whole object is read, so every member is present.
            check_measurement(m, measurements, measurement_at, key_at);
            measurements.push_back(std::move(m));
        });
    }

    void check_measurement(const CalibrationMeasurement& m,
                           const std::vector<CalibrationMeasurement>& before,
                           std::size_t measurement_at, std::size_t key_at) const {
        if (m.samples == 0) {
            fail(measurement_at, "expected \"samples\" of at least 1, got 0");
        }
        if (!(m.minimum_cycles <= m.median_cycles && m.median_cycles <= m.p95_cycles &&
              m.p95_cycles <= m.maximum_cycles)) {
            fail(measurement_at,
                 "expected minimum_cycles <= median_cycles <= p95_cycles <= maximum_cycles, got " +
                     std::to_string(m.minimum_cycles) + ", " + std::to_string(m.median_cycles) +
                     ", " + std::to_string(m.p95_cycles) + ", " + std::to_string(m.maximum_cycles));
        }
        // Comparing with the previous measurement alone is enough to keep the whole array strictly
        // ascending. A key equal to the previous one is reported as a repeat, and a smaller one as
        // out of order.
        if (!before.empty() && !(before.back().key < m.key)) {
            fail_at_pointer(key_at, pointer_to("key"),
                            before.back().key == m.key
                                ? "the same key as the measurement before it; each key is "
                                  "measured once"
                                : "a key before the one of the measurement before it; "
                                  "measurements are in ascending key order");
        }
    }

    // Unlike the binary partial format, dimension names may come in any order here, but each may
    // appear only once.
    CalibrationKey read_key() {
        static constexpr std::array<std::string_view, 2> names{"kernel", "dimensions"};
        CalibrationKey key;
        read_object("a key object", names, [&](std::size_t member) {
            if (member == 0) {
                key.kernel = read_string();
                return;
            }
            read_members("an object of dimensions",
                         [&](std::string_view name, std::size_t name_at) {
                             if (key.dimensions.contains(std::string(name))) {
                                 fail_at_pointer(name_at, pointer_to(name),
                                                 "member " + quote_text(name) + " appears twice");
                             }
                             // Faults in a value point at /dimensions/NAME.
                             enter(name);
                             std::string value = read_string();
                             leave();
                             key.dimensions.emplace(std::string(name), std::move(value));
                         });
        });
        return key;
    }

    // A view of the caller's text, which must outlive the reader. `at_` is the byte cursor, and it
    // always rests on the next token.
    std::string_view text_;
    std::size_t at_ = 0;
    std::string pointer_;
    std::vector<std::size_t> levels_;
};

}  // namespace

CalibrationDatabase parse_calibration_database(std::string_view document) {
    // Every JSON fault except excessive depth is reported as found. A document that is too deep
    // still reaches the reader, which refuses a container at its first byte wherever the format
    // defines none.
    if (auto fault = detail::find_json_fault(document); fault && !fault->too_deep) {
        throw ProfileReadError("", detail::position_of(document, fault->offset),
                               std::move(fault->detail));
    }
    return DatabaseReader(document).read();
}

CalibrationDatabase read_calibration_database_file(const std::filesystem::path& path) {
    // A file that fails to open and a stream error while reading both throw, each with the
    // system's message for errno.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ProfileReadError("", std::nullopt,
                               "cannot read " + path.string() + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        throw ProfileReadError("", std::nullopt,
                               "cannot read " + path.string() + ": " + std::strerror(errno));
    }
    return parse_calibration_database(text.str());
}

CalibrationDatabase read_calibration_database_stream(std::istream& in) {
    // Reads the stream to its end, and only a hard stream error counts as a failure.
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) {
        throw ProfileReadError("", std::nullopt, "cannot read the input stream");
    }
    return parse_calibration_database(text);
}

}  // namespace quarn_io
