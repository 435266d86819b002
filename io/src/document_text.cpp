/*
 * Finds and describes faults in JSON text for error messages. `JsonChecker` makes one strict
 * left-to-right pass, keeping a stack of open brackets instead of recursing, and reports the first
 * fault with its byte offset. The lighter scans (`first_control_character_in_string`,
 * `unclosed_string_start`, `end_of_top_level_value`, `first_mismatched_bracket`) all go through
 * `walk_strings`, which separates bytes inside string literals from bytes outside them.
 * `PositionCounter` and `position_of` turn byte offsets into line and column numbers. `printable`
 * and `describe_token` turn raw bytes into message text that stays readable.
 */
#include "document_text.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quarn_json_text/json_text.hpp"

namespace quarn_io::detail {

using quarn_json_text::append_byte_escape;
using quarn_json_text::is_utf8_continuation;
using quarn_json_text::utf8_sequence_length;

namespace {

// Cap on how many bytes of an offending token a message quotes; `describe_token` cuts longer
// tokens here and appends "...".
constexpr std::size_t longest_token_shown = 40;

bool is_json_whitespace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Calls `visit(offset, in_string)` for every byte outside escape sequences
// and returns the offset of the opening quote of a string still open at the
// end, if any. Stops early when `visit` returns true.
template <typename Visit>
std::optional<std::size_t> walk_strings(std::string_view text, Visit&& visit) {
    bool in_string = false;
    std::size_t string_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped byte so that \" does not close the string, and that byte is
                // never visited. A backslash as the last byte just ends the loop with the string
                // still open.
                ++i;
                continue;
            }
            if (c == '"') {
                in_string = false;
                continue;
            }
        } else if (c == '"') {
            // Neither the opening nor the closing quote is passed to `visit`.
            in_string = true;
            string_start = i;
            continue;
        }
        if (visit(i, in_string)) {
            // Stopping early yields nullopt even if a string is open at that point.
            return std::nullopt;
        }
    }
    return in_string ? std::optional<std::size_t>(string_start) : std::nullopt;
}

bool is_hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Characters that can continue a number or a literal word: a run of them is
// read as one token, so that "01", "1.e5" or "nul" are judged whole.
bool is_word_character(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '+' || c == '-' || c == '_';
}

// How far `token` follows the number grammar
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?: the token's size when it is
// a whole number; otherwise the offset of the first byte that breaks it, the
// token's size when it is a cut-off number such as "1." or "-".
struct NumberScan {
    std::size_t matched = 0;
    bool complete = false;
};

NumberScan scan_number(std::string_view token) noexcept {
    std::size_t i = 0;
    // Consumes a run of digits from `i` and reports whether there was at least one.
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < token.size() && is_digit(token[i])) {
            ++i;
        }
        return i > from;
    };
    if (i < token.size() && token[i] == '-') {
        ++i;
    }
    // A leading zero stands alone. For "01", matched is 1 and complete is false, because the '1'
    // is left over.
    if (i < token.size() && token[i] == '0') {
        ++i;
    } else if (!digits()) {
        return {i, false};
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        // For "1.", matched is 2, which equals the size, so `word_at` can treat it as cut short.
        // For "1.e5", matched is also 2 but the size is 4, so it is malformed.
        if (!digits()) {
            return {i, false};
        }
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
            ++i;
        }
        if (!digits()) {
            return {i, false};
        }
    }
    // Complete only when the grammar consumed the whole token. For "12a", matched is 2 of 3.
    return {i, i == token.size()};
}

// The strict check behind `find_json_fault`: a loop over the text with an
// explicit stack, so that no input makes it recurse.
class JsonChecker {
  public:
    explicit JsonChecker(std::string_view text) : text_(text) {}

    std::optional<JsonFault> run() {
        // A text that is empty or only whitespace is reported at its end.
        std::size_t i = skip_whitespace(text_, 0);
        if (i == text_.size()) {
            return JsonFault{text_.size(), "not valid JSON: the document is empty"};
        }
        // Value expects any value, Name a quoted member name, and AfterValue a comma or a closer.
        // `open_` holds the opener of each unclosed container.
        enum class Expect { Value, Name, AfterValue };
        Expect expect = Expect::Value;
        while (true) {
            i = skip_whitespace(text_, i);
            // Once a value completes with nothing open, only whitespace may follow, so "1 2" fails
            // at the '2'.
            if (expect == Expect::AfterValue && open_.empty()) {
                if (i < text_.size()) {
                    return JsonFault{
                        i, "not valid JSON: unexpected content after the top-level value"};
                }
                return std::nullopt;
            }
            if (i == text_.size()) {
                return ends_early();
            }
            const char c = text_[i];
            if (expect == Expect::AfterValue) {
                // `open_` is non-empty here, since AfterValue with an empty stack has already
                // returned above.
                const bool in_object = open_.back() == '{';
                if (c == ',') {
                    // A trailing comma, as in "[1,]", then fails on ']' as "expected a value".
                    expect = in_object ? Expect::Name : Expect::Value;
                    ++i;
                } else if (c == '}' || c == ']') {
                    // Catches a closer of the other kind, such as the '}' in "[1}".
                    if ((c == '}') != in_object) {
                        return JsonFault{i,
                                         "not valid JSON: a closing bracket or brace does not "
                                         "match its opening one"};
                    }
                    open_.pop_back();
                    ++i;
                } else {
                    return unexpected(i, in_object ? "',' or '}' after a member's value"
                                                   : "',' or ']' after an array element");
                }
                continue;
            }
            if (expect == Expect::Name) {
                if (c != '"') {
                    return unexpected(i, "a member name in double quotes");
                }
                if (auto fault = string_at(i)) {
                    return fault;
                }
                // `string_at` has already moved `i` past the closing quote.
                i = skip_whitespace(text_, i);
                if (i == text_.size()) {
                    return ends_early();
                }
                if (text_[i] != ':') {
                    return unexpected(i, "':' after a member name");
                }
                ++i;
                expect = Expect::Value;
                continue;
            }
            // A value.
            if (c == '{' || c == '[') {
                // Checking stops at the bound; `too_deep` then decides whether the text is merely
                // cut short or really nests too deep.
                if (open_.size() == deepest_checked_nesting) {
                    return too_deep(i);
                }
                open_.push_back(c);
                i = skip_whitespace(text_, i + 1);
                const char close = c == '{' ? '}' : ']';
                // An empty container, with or without whitespace inside, closes at once, so "{ }"
                // never expects a member name.
                if (i < text_.size() && text_[i] == close) {
                    open_.pop_back();
                    ++i;
                    expect = Expect::AfterValue;
                } else {
                    expect = c == '{' ? Expect::Name : Expect::Value;
                }
                continue;
            }
            if (c == '"') {
                if (auto fault = string_at(i)) {
                    return fault;
                }
            } else if (auto fault = word_at(i)) {
                return fault;
            }
            expect = Expect::AfterValue;
        }
    }

  private:
    // The offset is the text's size, which marks a fault at its very end.
    JsonFault ends_early() const { return JsonFault{text_.size(), std::string(ends_early_detail)}; }

    // What was expected at `at` (never the end of the text) and the token
    // found there instead.
    JsonFault unexpected(std::size_t at, std::string_view expected) const {
        // Quotes up to `longest_token_shown` word characters starting at the fault.
        std::size_t end = at;
        while (end < text_.size() && end - at < longest_token_shown &&
               is_word_character(text_[end])) {
            ++end;
        }
        // Show at least the one character that is wrong, whole, and never a
        // broken sequence: messages stay valid UTF-8.
        if (end == at) {
            // A non-word byte is shown as its whole UTF-8 sequence; a length of 0 means the bytes
            // there are not valid UTF-8.
            const std::size_t length = utf8_sequence_length(text_, at);
            if (length == 0) {
                return JsonFault{at, "the document is not valid UTF-8"};
            }
            end = at + length;
        }
        // `printable` escapes control bytes so the message stays on one line.
        std::string found = printable(text_.substr(at, end - at));
        // Spaces and joiners outside ASCII look like nothing in a message.
        if (static_cast<unsigned char>(text_[at]) >= 0x80U) {
            found += " (" + code_point_name(text_.substr(at, end - at)) + ")";
        }
        return JsonFault{at,
                         "not valid JSON: expected " + std::string(expected) + ", got " + found};
    }

    // "U+XXXX" for one well-formed UTF-8 sequence.
    static std::string code_point_name(std::string_view sequence) {
        static constexpr char hex[] = "0123456789ABCDEF";
        const auto byte = [&](std::size_t k) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(sequence[k]));
        };
        // Masks the lead byte by sequence length. For C2 A0: C2 & 0x1F = 2, then (2 << 6) | (A0 &
        // 0x3F) = 0xA0, which gives "U+00A0".
        std::uint32_t code = byte(0) & (0xFFU >> (sequence.size() + 1));
        for (std::size_t k = 1; k < sequence.size(); ++k) {
            code = (code << 6U) | (byte(k) & 0x3FU);
        }
        std::string name = "U+";
        // Code points above FFFF get six digits; 0x1F600 gives "U+01F600".
        const int digits = code > 0xFFFFU ? 6 : 4;
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
            name += hex[(code >> static_cast<unsigned>(shift)) & 0xFU];
        }
        return name;
    }

    // Past the nesting bound the stack is not followed; only whether the text
    // ends before closing everything is still told apart, so that a text
    // that is just cut short is reported as such.
    JsonFault too_deep(std::size_t at) const {
        // Counts every opener and closer from `at`, whatever their kind. `closed` is set once the
        // bracket at `at` is matched.
        std::size_t depth = 0;
        bool closed = false;
        walk_strings(text_.substr(at), [&](std::size_t k, bool in_string) {
            if (in_string) {
                return false;
            }
            const char c = text_[at + k];
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) {
                closed = true;
                return true;
            }
            return false;
        });
        if (!closed) {
            return ends_early();
        }
        return JsonFault{at,
                         "arrays and objects nest more than " +
                             std::to_string(deepest_checked_nesting) +
                             " levels deep, past what the reader checks",
                         true};
    }

    // Checks the string literal whose opening quote is at `i` and moves `i`
    // past its closing quote.
    std::optional<JsonFault> string_at(std::size_t& i) const {
        const std::size_t open = i;
        ++i;
        while (i < text_.size()) {
            const auto byte = static_cast<unsigned char>(text_[i]);
            if (byte == '"') {
                ++i;
                return std::nullopt;
            }
            // Raw bytes below 0x20 are faults; only their escaped forms are allowed.
            if (byte < 0x20U) {
                return JsonFault{
                    i, "not valid JSON: a control character inside a string must be escaped"};
            }
            if (byte == '\\') {
                if (auto fault = escape_at(i)) {
                    return fault;
                }
                continue;
            }
            // Every other byte must begin a well-formed UTF-8 sequence, and the whole sequence is
            // skipped.
            const std::size_t length = utf8_sequence_length(text_, i);
            if (length == 0) {
                return JsonFault{i, "the document is not valid UTF-8"};
            }
            i += length;
        }
        // The fault points at the opening quote, not at the end of the text.
        return JsonFault{open, "not valid JSON: a string is never closed"};
    }

    // Checks the escape sequence at `i` (a backslash) and moves past it. A
    // \u escape of a high surrogate must be followed by one of a low
    // surrogate.
    std::optional<JsonFault> escape_at(std::size_t& i) const {
        const std::size_t at = i;
        const auto bad = [&] {
            return JsonFault{
                at, "not valid JSON: a string has a bad escape sequence or an unpaired surrogate"};
        };
        // Setting `i` to the size ends `string_at`'s loop, which then reports the string as never
        // closed.
        if (i + 1 >= text_.size()) {
            // A backslash as the last byte: the string is never closed.
            i = text_.size();
            return std::nullopt;
        }
        const char kind = text_[i + 1];
        if (kind != 'u') {
            // The one-character escapes JSON allows.
            if (std::string_view("\"\\/bfnrt").find(kind) == std::string_view::npos) {
                return bad();
            }
            i += 2;
            return std::nullopt;
        }
        std::uint32_t unit = 0;
        if (!hex_unit(i + 2, unit)) {
            return bad();
        }
        i += 6;
        // A low surrogate with no high one before it is rejected.
        if (unit >= 0xDC00U && unit <= 0xDFFFU) {
            return bad();
        }
        if (unit >= 0xD800U && unit <= 0xDBFFU) {
            std::uint32_t low = 0;
            if (i + 1 >= text_.size() || text_[i] != '\\' || text_[i + 1] != 'u' ||
                !hex_unit(i + 2, low) || low < 0xDC00U || low > 0xDFFFU) {
                return bad();
            }
            i += 6;
        }
        return std::nullopt;
    }

    // Reads four hex digits at `from`, most significant first. "00e9" gives 0xE9; a short or
    // non-hex run gives false.
    bool hex_unit(std::size_t from, std::uint32_t& unit) const noexcept {
        if (from + 4 > text_.size()) {
            return false;
        }
        unit = 0;
        for (std::size_t k = from; k < from + 4; ++k) {
            const char c = text_[k];
            if (!is_hex_digit(c)) {
                return false;
            }
            const auto digit = static_cast<std::uint32_t>(
                c <= '9' ? c - '0' : (c <= 'F' ? c - 'A' + 10 : c - 'a' + 10));
            unit = unit * 16 + digit;
        }
        return true;
    }

    // Checks the number or literal word at `i` and moves past it.
    std::optional<JsonFault> word_at(std::size_t& i) const {
        const std::size_t start = i;
        std::size_t end = i;
        // The token is the run of word characters at `i`. It is empty when the byte there is not
        // one, for example ']' or '}'.
        while (end < text_.size() && is_word_character(text_[end])) {
            ++end;
        }
        const std::string_view token = text_.substr(start, end - start);
        const bool at_end = end == text_.size();
        // In range, because `run` only calls this with `i` before the end of the text.
        const char c = text_[start];
        if (c == '-' || is_digit(c)) {
            const NumberScan scan = scan_number(token);
            if (!scan.complete) {
                // A number prefix that reaches the end of the text, such as "-" or "1.", is
                // reported as cut short rather than malformed.
                if (at_end && scan.matched == token.size()) {
                    return ends_early();
                }
                return JsonFault{start, "not valid JSON: malformed number " +
                                            printable(token.substr(0, longest_token_shown)) +
                                            " (numbers are written -?digits[.digits][e[+-]digits], "
                                            "with no leading zero)"};
            }
        } else if (token != "true" && token != "false" && token != "null") {
            // "tru" at the very end counts as cut short, while "tru" followed by more text is an
            // unexpected token. An empty token is never cut short.
            for (const std::string_view word : {"true", "false", "null"}) {
                if (at_end && !token.empty() && word.starts_with(token)) {
                    return ends_early();
                }
            }
            return unexpected(start, "a value");
        }
        i = end;
        return std::nullopt;
    }

    std::string_view text_;
    // Stack of '{' and '[' characters, with the innermost at the back.
    std::string open_;
};

}  // namespace

std::optional<JsonFault> find_json_fault(std::string_view text) {
    return JsonChecker(text).run();
}

// Columns count code points: continuation bytes do not advance, so two-byte "é" moves one column.
// A newline moves to the next line and resets the column to 1, while '\r' counts as a column.
void PositionCounter::advance(std::string_view piece) noexcept {
    for (const char c : piece) {
        if (c == '\n') {
            ++position_.line;
            position_.column = 1;
        } else if (!is_utf8_continuation(static_cast<unsigned char>(c))) {
            ++position_.column;
        }
    }
}

TextPosition position_of(std::string_view text, std::size_t offset) noexcept {
    PositionCounter counter;
    // Offsets past the end are clamped, giving the position at the end of the text.
    counter.advance(text.substr(0, std::min(offset, text.size())));
    return counter.position();
}

std::optional<std::size_t> first_control_character_in_string(std::string_view text) noexcept {
    std::optional<std::size_t> found;
    // Escaped bytes are skipped by `walk_strings`, so only raw control bytes inside strings are
    // found.
    walk_strings(text, [&](std::size_t i, bool in_string) {
        if (in_string && static_cast<unsigned char>(text[i]) < 0x20U) {
            found = i;
            return true;
        }
        return false;
    });
    return found;
}

std::optional<std::size_t> unclosed_string_start(std::string_view text) noexcept {
    return walk_strings(text, [](std::size_t, bool) { return false; });
}

std::optional<std::size_t> end_of_top_level_value(std::string_view text,
                                                  std::size_t start) noexcept {
    std::size_t depth = 0;
    std::optional<std::size_t> end;
    // Offsets from the walk are relative to `start`. The result is just past the closer that
    // brings depth back to zero; closers before any opener are ignored and bracket kinds are not
    // compared.
    walk_strings(text.substr(start), [&](std::size_t i, bool in_string) {
        if (in_string) {
            return false;
        }
        const char c = text[start + i];
        if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) {
            end = start + i + 1;
            return true;
        }
        return false;
    });
    return end;
}

std::optional<std::size_t> first_mismatched_bracket(std::string_view text, std::size_t start) {
    std::vector<char> open;
    std::optional<std::size_t> mismatch;
    // The walk stops at the closer of the first container after `start`, since popping to empty
    // returns true. "[{]" gives the offset of ']'.
    walk_strings(text.substr(start), [&](std::size_t i, bool in_string) {
        if (in_string) {
            return false;
        }
        const char c = text[start + i];
        if (c == '{' || c == '[') {
            open.push_back(c);
        } else if ((c == '}' || c == ']') && !open.empty()) {
            if (open.back() != (c == '}' ? '{' : '[')) {
                mismatch = start + i;
                return true;
            }
            open.pop_back();
            return open.empty();
        }
        return false;
    });
    return mismatch;
}

std::size_t skip_whitespace(std::string_view text, std::size_t from) noexcept {
    while (from < text.size() && is_json_whitespace(text[from])) {
        ++from;
    }
    return from;
}

std::string printable(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Control bytes and DEL are escaped; bytes at or above 0x80 pass through unchanged.
        if (byte < 0x20U || byte == 0x7FU) {
            append_byte_escape(result, byte);
        } else {
            result += c;
        }
    }
    return result;
}

std::string describe_token(std::string_view token) {
    std::size_t end = token.size();
    // Trailing whitespace is dropped, so a token of only spaces becomes "nothing".
    while (end > 0 && is_json_whitespace(token[end - 1])) {
        --end;
    }
    token = token.substr(0, end);
    if (token.empty()) {
        return "nothing";
    }
    if (token.front() == '{') {
        return "an object";
    }
    if (token.front() == '[') {
        return "an array";
    }
    if (token.size() <= longest_token_shown) {
        return printable(token);
    }
    // Cut at a character boundary so the message stays valid UTF-8.
    std::size_t cut = longest_token_shown;
    // Steps back from a continuation byte to the lead byte it belongs to. If byte 40 is the second
    // byte of "é", the cut moves to 39 and "é" is left out whole.
    while (cut > 0 && is_utf8_continuation(static_cast<unsigned char>(token[cut]))) {
        --cut;
    }
    return printable(token.substr(0, cut)) + "...";
}

}  // namespace quarn_io::detail
