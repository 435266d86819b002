// Compressed forms of a text, made in the test with the libraries the reader
// decompresses with, so that no binary fixture is kept.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn_test {

// `text` cut into `parts` nearly equal pieces, the last one taking the rest.
template <typename Each>
void in_parts(std::string_view text, std::size_t parts, Each&& each) {
    const std::size_t step = text.size() / parts;
    for (std::size_t i = 0; i < parts; ++i) {
        each(i + 1 == parts ? text.substr(i * step) : text.substr(i * step, step));
    }
}

// `text` as a gzip stream of `members` members, one after another.
inline std::string gzip(std::string_view text, std::size_t members = 1) {
    std::string out;
    in_parts(text, members, [&](std::string_view part) {
        z_stream stream{};
        if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("deflateInit2");
        }
        std::string member(deflateBound(&stream, part.size()), '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
        stream.avail_in = static_cast<uInt>(part.size());
        stream.next_out = reinterpret_cast<Bytef*>(member.data());
        stream.avail_out = static_cast<uInt>(member.size());
        const int status = deflate(&stream, Z_FINISH);
        member.resize(stream.total_out);
        deflateEnd(&stream);
        if (status != Z_STREAM_END) {
            throw std::runtime_error("deflate");
        }
        out += member;
    });
    return out;
}

// `text` as a zstd stream of `frames` frames, one after another.
inline std::string zstd(std::string_view text, std::size_t frames = 1) {
    std::string out;
    in_parts(text, frames, [&](std::string_view part) {
        std::string frame(ZSTD_compressBound(part.size()), '\0');
        const std::size_t size =
            ZSTD_compress(frame.data(), frame.size(), part.data(), part.size(), 3);
        if (ZSTD_isError(size) != 0U) {
            throw std::runtime_error("ZSTD_compress");
        }
        frame.resize(size);
        out += frame;
    });
    return out;
}

}  // namespace quarn_test
