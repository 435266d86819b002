/*
 * Guesses cut points for parallel reading by scanning the text in 64 KiB pieces for the first
 * brace that follows a comma and precedes "physical_tile" or "samples". guess_tile_starts aims at
 * evenly spaced offsets and asks first_tile_start for each, stopping at the first aim past which
 * nothing is found. One buffer of margin, piece and margin is reused for every read. Only the
 * middle piece is scanned, and the margins let starts_tile see a brace's comma and name across a
 * piece's edge.
 */
#include "tile_starts.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace quarn_io::detail {

namespace {

// Scanned at a time, with this much read around it on either side so that a
// brace's neighbours are seen whole.
constexpr std::size_t piece_size = std::size_t{1} << 16;
// A comma or member name more than 64 bytes from its brace, behind whitespace, is not seen.
constexpr std::size_t margin = 64;

bool is_whitespace(char c) noexcept {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Whether the brace at `at` of `bytes` follows a comma and precedes a tile's
// member name, as far as `bytes` shows.
bool starts_tile(std::string_view bytes, std::size_t at) noexcept {
    std::size_t before = at;
    while (before > 0 && is_whitespace(bytes[before - 1])) {
        --before;
    }
    if (before == 0 || bytes[before - 1] != ',') {
        return false;
    }
    std::size_t after = at + 1;
    while (after < bytes.size() && is_whitespace(bytes[after])) {
        ++after;
    }
    const std::string_view rest = bytes.substr(after);
    return rest.starts_with("\"physical_tile\"") || rest.starts_with("\"samples\"");
}

std::optional<std::uint64_t> first_tile_start(const RandomAccessText& text, std::uint64_t from,
                                              std::vector<char>& buffer) {
    for (std::uint64_t at = from; at < text.size(); at += piece_size) {
        const std::uint64_t behind = std::min<std::uint64_t>(at, margin);
        const std::size_t got = text.read_at(at - behind, buffer.data(), buffer.size());
        // Nothing was read at or past `at`, so the text has ended.
        if (got <= behind) {
            return std::nullopt;
        }
        const std::string_view bytes(buffer.data(), got);
        // A brace in the trailing margin is left to the next piece, which sees it with a full
        // margin behind.
        const std::size_t scan_end = std::min(got, static_cast<std::size_t>(behind) + piece_size);
        for (std::size_t i = static_cast<std::size_t>(behind); i < scan_end; ++i) {
            const void* brace = std::memchr(bytes.data() + i, '{', scan_end - i);
            if (brace == nullptr) {
                break;
            }
            i = static_cast<std::size_t>(static_cast<const char*>(brace) - bytes.data());
            if (starts_tile(bytes, i)) {
                return at - behind + i;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::uint64_t> guess_tile_starts(const RandomAccessText& text, unsigned parts) {
    std::vector<std::uint64_t> starts;
    std::vector<char> buffer(margin + piece_size + margin);
    for (unsigned k = 1; k < parts; ++k) {
        // A 1003-byte text in 4 parts aims at 250, 500 and 750.
        std::uint64_t from = text.size() / parts * k;
        if (!starts.empty()) {
            // Keeps the offsets strictly increasing when a guess ran past the next aim.
            from = std::max(from, starts.back() + 1);
        }
        const auto start = first_tile_start(text, from, buffer);
        if (!start) {
            break;
        }
        starts.push_back(*start);
    }
    return starts;
}

}  // namespace quarn_io::detail
