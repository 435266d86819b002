// The protobuf wire format, as much of it as a trace writer needs: varints,
// fixed 64-bit doubles and length-delimited fields appended to a string.
// Written by hand because it is a handful of lines, where a protobuf library
// would bring a code generator and the trace format's whole schema.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_trace::detail::wire {

enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2 };

inline void append_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>(static_cast<std::uint8_t>(value) | 0x80U);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

inline void append_tag(std::string& out, std::uint32_t field, WireType type) {
    append_varint(out, (std::uint64_t{field} << 3) | static_cast<std::uint8_t>(type));
}

inline void append_uint(std::string& out, std::uint32_t field, std::uint64_t value) {
    append_tag(out, field, WireType::Varint);
    append_varint(out, value);
}

inline void append_double(std::string& out, std::uint32_t field, double value) {
    append_tag(out, field, WireType::Fixed64);
    auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        out += static_cast<char>(static_cast<std::uint8_t>(bits));
        bits >>= 8;
    }
}

// A string, bytes or an encoded message.
inline void append_bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
    append_tag(out, field, WireType::LengthDelimited);
    append_varint(out, bytes.size());
    out.append(bytes);
}

}  // namespace quarn_trace::detail::wire
