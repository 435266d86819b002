// A small protobuf wire decoder for tests: fields of a message by number,
// written apart from the trace writer so that it checks the encoding rather
// than repeating it.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_test::proto {

struct Field {
    std::uint32_t number = 0;
    std::uint32_t type = 0;   // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
    std::uint64_t value = 0;  // varint and fixed values
    std::string_view bytes;   // length-delimited content
};

inline std::uint64_t read_varint(std::string_view data, std::size_t& at) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (at >= data.size()) {
            throw std::runtime_error("varint cut short");
        }
        const auto byte = static_cast<std::uint8_t>(data[at++]);
        value |= std::uint64_t{byte & 0x7FU} << shift;
        if ((byte & 0x80U) == 0) {
            return value;
        }
    }
    throw std::runtime_error("varint too long");
}

// Every field of `message`, in order; throws on malformed input.
inline std::vector<Field> fields(std::string_view message) {
    std::vector<Field> out;
    std::size_t at = 0;
    while (at < message.size()) {
        const std::uint64_t key = read_varint(message, at);
        Field field;
        field.number = static_cast<std::uint32_t>(key >> 3);
        field.type = static_cast<std::uint32_t>(key & 7U);
        if (field.type == 0) {
            field.value = read_varint(message, at);
        } else if (field.type == 1 || field.type == 5) {
            const std::size_t width = field.type == 1 ? 8 : 4;
            if (at + width > message.size()) {
                throw std::runtime_error("fixed value cut short");
            }
            for (std::size_t i = 0; i < width; ++i) {
                field.value |= std::uint64_t{static_cast<std::uint8_t>(message[at + i])} << (8 * i);
            }
            at += width;
        } else if (field.type == 2) {
            const std::uint64_t length = read_varint(message, at);
            if (length > message.size() - at) {
                throw std::runtime_error("length-delimited field cut short");
            }
            field.bytes = message.substr(at, length);
            at += length;
        } else {
            throw std::runtime_error("unknown wire type " + std::to_string(field.type));
        }
        out.push_back(field);
    }
    return out;
}

// The first field numbered `number`, or nullptr.
inline const Field* first(const std::vector<Field>& all, std::uint32_t number) {
    for (const auto& field : all) {
        if (field.number == number) {
            return &field;
        }
    }
    return nullptr;
}

}  // namespace quarn_test::proto
