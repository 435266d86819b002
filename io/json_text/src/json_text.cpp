/*
 * Checks UTF-8 well-formedness byte by byte and writes byte strings as JSON string literals.
 * `utf8_sequence_length` is the one test of a sequence. `first_invalid_utf8` walks a text with it,
 * and `append_string_literal` uses it to copy valid multibyte sequences and replace the rest.
 * Control bytes are escaped through `append_byte_escape`, and no state is kept between calls.
 */
#include "quarn_json_text/json_text.hpp"

namespace quarn_json_text {

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80U) {
        return 1;
    }
    std::size_t length = 0;
    // The range of the second byte; it alone rules out overlong forms,
    // surrogates and code points past U+10FFFF.
    unsigned char low = 0x80U;
    unsigned char high = 0xBFU;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
    if (lead >= 0xC2U && lead <= 0xDFU) {
        length = 2;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
        length = 3;
        // E0 needs a second byte of at least A0 to avoid an overlong form, and ED at most 9F to
        // stay below the surrogates.
        if (lead == 0xE0U) {
            low = 0xA0U;
        } else if (lead == 0xEDU) {
            high = 0x9FU;
        }
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
        length = 4;
        // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF; F4 90
        // 80 80 would be U+110000.
        if (lead == 0xF0U) {
            low = 0x90U;
        } else if (lead == 0xF4U) {
            high = 0x8FU;
        }
    } else {
        return 0;
    }
    // The length test comes first so that a cut sequence is refused before any byte past the end
    // is read; since `at < text.size()`, the subtraction cannot wrap.
    if (length > text.size() - at || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    // The second byte already passed its tighter range, so only the third and fourth need the
    // plain continuation test.
    for (std::size_t k = 2; k < length; ++k) {
        if (!is_utf8_continuation(byte(at + k))) {
            return 0;
        }
    }
    return length;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = utf8_sequence_length(text, i);
        // Every accepted length is at least 1, so the walk always advances.
        if (length == 0) {
            return i;
        }
        i += length;
    }
    return std::nullopt;
}

void append_byte_escape(std::string& out, unsigned char byte) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u00";
    out += hex[byte >> 4U];
    out += hex[byte & 0xFU];
}

void append_string_literal(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of bytes that need no care are copied whole: names are mostly
        // plain ASCII.
        std::size_t plain = i;
        while (plain < text.size()) {
            const auto byte = static_cast<unsigned char>(text[plain]);
            if (byte < 0x20U || byte >= 0x80U || byte == '"' || byte == '\\') {
                break;
            }
            ++plain;
        }
        out.append(text.substr(i, plain - i));
        i = plain;
        if (i == text.size()) {
            break;
        }
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80U) {
            const std::size_t length = utf8_sequence_length(text, i);
            // Only one byte is replaced and skipped, so each following byte is judged afresh: E2
            // 82 41 gives two replacements and then A.
            if (length == 0) {
                out += replacement_character;
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                append_byte_escape(out, byte);
                break;
        }
        ++i;
    }
    out += '"';
}

}  // namespace quarn_json_text
