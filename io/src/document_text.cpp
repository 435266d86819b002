#include "document_text.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quarn_io::detail {

namespace {

constexpr std::size_t longest_token_shown = 40;

bool is_json_whitespace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_continuation(unsigned char c) noexcept {
    return (c & 0xC0U) == 0x80U;
}

// The length of the well-formed UTF-8 sequence at `i`, 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80U) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80U;
    unsigned char high = 0xBFU;
    if (lead >= 0xC2U && lead <= 0xDFU) {
        length = 2;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
        length = 3;
        // No overlong forms and no UTF-16 surrogates.
        if (lead == 0xE0U) {
            low = 0xA0U;
        } else if (lead == 0xEDU) {
            high = 0x9FU;
        }
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
        length = 4;
        // No overlong forms and nothing above U+10FFFF.
        if (lead == 0xF0U) {
            low = 0x90U;
        } else if (lead == 0xF4U) {
            high = 0x8FU;
        }
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (!is_continuation(byte(i + k))) {
            return 0;
        }
    }
    return length;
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
                ++i;
                continue;
            }
            if (c == '"') {
                in_string = false;
                continue;
            }
        } else if (c == '"') {
            in_string = true;
            string_start = i;
            continue;
        }
        if (visit(i, in_string)) {
            return std::nullopt;
        }
    }
    return in_string ? std::optional<std::size_t>(string_start) : std::nullopt;
}

}  // namespace

TextPosition position_of(std::string_view text, std::size_t offset) noexcept {
    offset = std::min(offset, text.size());
    TextPosition position;
    for (std::size_t i = 0; i < offset; ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++position.line;
            position.column = 1;
        } else if (!is_continuation(static_cast<unsigned char>(c))) {
            ++position.column;
        }
    }
    return position;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            return i;
        }
        i += length;
    }
    return std::nullopt;
}

std::optional<std::size_t> first_control_character_in_string(std::string_view text) noexcept {
    std::optional<std::size_t> found;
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
    static constexpr char hex[] = "0123456789abcdef";
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20U || byte == 0x7FU) {
            result += "\\u00";
            result += hex[byte >> 4U];
            result += hex[byte & 0xFU];
        } else {
            result += c;
        }
    }
    return result;
}

std::string describe_token(std::string_view token) {
    std::size_t end = token.size();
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
    while (cut > 0 && is_continuation(static_cast<unsigned char>(token[cut]))) {
        --cut;
    }
    return printable(token.substr(0, cut)) + "...";
}

}  // namespace quarn_io::detail
