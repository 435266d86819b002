// The public readers: where the text comes from (memory, a file, a stream),
// how it is held, and which of the two readers reads it.
#include "quarn_io/profile_reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compressed_input.hpp"
#include "document_text.hpp"
#include "full_reader.hpp"
#include "padded_text.hpp"
#include "parallel_reader.hpp"
#include "plain_reader.hpp"
#include "quarn_profile/compact.hpp"
#include "random_access_text.hpp"

namespace quarn_io {

using detail::Compression;
using detail::FileAtOffsets;
using detail::InputName;
using detail::PaddedText;
using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileReport;

namespace {

constexpr std::uint64_t smallest_parallel_read = std::uint64_t{4} << 20;

static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t),
              "offsets, lines and columns of documents past 4 GiB need 64-bit sizes");

[[noreturn]] void fail_input(std::string detail) {
    throw ProfileReadError("", std::nullopt, std::move(detail));
}

// The one-pass reader gave up at byte `stopped_at` of a text past the full
// reader's limit; `read(into, size)` hands over the text again from its
// start, as a TextSource does, to find the line and column.
template <typename Read>
[[noreturn]] void fail_beyond_full_reader(std::string_view label, std::uint64_t stopped_at,
                                          Read&& read) {
    detail::PositionCounter counter;
    std::vector<char> piece(std::size_t{1} << 20);
    std::uint64_t left = stopped_at;
    while (left > 0) {
        const std::size_t got = read(piece.data(), std::min<std::uint64_t>(left, piece.size()));
        if (got == 0) {
            break;
        }
        counter.advance({piece.data(), got});
        left -= got;
    }
    throw ProfileReadError("", counter.position(), detail::beyond_full_reader(label, stopped_at));
}

// Documents in the plain forms a profiler writes are read in one pass without
// an index of the text; anything else, and every fault, goes to the full
// reader, which takes texts up to `limit` bytes.
CompactProfile read_held(std::string_view text, std::string_view label, std::uint64_t limit,
                         const std::function<CompactProfile()>& read_fully) {
    std::uint64_t stopped_at = 0;
    if (auto plain = detail::read_plain_profile(text, &stopped_at)) {
        return std::move(*plain);
    }
    if (text.size() > limit) {
        fail_beyond_full_reader(label, stopped_at,
                                [&, at = std::size_t{0}](char* into, std::size_t size) mutable {
                                    const std::string_view piece = text.substr(at, size);
                                    std::copy(piece.begin(), piece.end(), into);
                                    at += piece.size();
                                    return piece.size();
                                });
    }
    return read_fully();
}

struct CloseFile {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// Compressed bytes held in memory.
class MemoryInput final : public detail::CompressedInput {
  public:
    explicit MemoryInput(std::string_view bytes) noexcept : bytes_(bytes) {}

    std::string_view next() override { return std::exchange(bytes_, {}); }

  private:
    std::string_view bytes_;
};

// Compressed bytes read from a file, from its current position.
class FileInput final : public detail::CompressedInput {
  public:
    FileInput(std::FILE* file, const std::filesystem::path& path)
        : file_(file), path_(path), buffer_(std::size_t{1} << 17) {}

    std::string_view next() override {
        const std::size_t got = std::fread(buffer_.data(), 1, buffer_.size(), file_);
        if (got == 0 && std::ferror(file_) != 0) {
            fail_input("cannot read " + path_.string() + ": " + std::strerror(errno));
        }
        return {buffer_.data(), got};
    }

  private:
    std::FILE* file_;
    const std::filesystem::path& path_;
    std::vector<char> buffer_;
};

// A compressed document read twice when need be: first through the one-pass
// reader's window, never whole; when that reader gives up, decompressed
// whole, from a fresh `input()`, for the full reader to decide and explain,
// unless the text is longer than `limit`, what the full reader takes.
template <typename MakeInput>
CompactProfile read_compressed(detail::Compression compression, const detail::InputName& name,
                               std::uint64_t limit, MakeInput&& input) {
    std::uint64_t stopped_at = 0;
    {
        auto first = input();
        const auto text = detail::decompressed_text(compression, *first, name);
        if (auto plain = detail::read_plain_profile(*text, &stopped_at)) {
            return std::move(*plain);
        }
    }
    auto second = input();
    const auto source = detail::decompressed_text(compression, *second, name);
    detail::PaddedText text;
    text.make_room(std::size_t{1} << 20);
    while (const std::size_t got = source->read(text.free_space(), text.free_size())) {
        text.grow(got);
        if (text.size() > limit) {
            auto third = input();
            const auto again = detail::decompressed_text(compression, *third, name);
            fail_beyond_full_reader(name.label, stopped_at, [&](char* into, std::size_t size) {
                return again->read(into, size);
            });
        }
        if (text.free_size() == 0) {
            text.make_room(text.size());
        }
    }
    return detail::read_profile_fully(text);
}

CompactProfile read_compressed_bytes(detail::Compression compression, std::string_view bytes,
                                     const detail::InputName& name, std::uint64_t limit) {
    return read_compressed(compression, name, limit,
                           [&] { return std::make_unique<MemoryInput>(bytes); });
}

// The first bytes of an input, enough to tell a compressed one.
struct Magic {
    std::array<char, detail::magic_size> bytes{};
    std::size_t size = 0;

    std::string_view view() const noexcept { return {bytes.data(), size}; }
    detail::Compression compression() const noexcept { return detail::compression_of(view()); }
};

}  // namespace

namespace detail {

CompactProfile parse_compact_profile(std::string_view document, std::uint64_t full_reader_limit) {
    if (const auto compression = compression_of(document); compression != Compression::none) {
        return read_compressed_bytes(compression, document, {"", "document"}, full_reader_limit);
    }
    return read_held(document, "", full_reader_limit, [&] { return read_profile_fully(document); });
}

CompactProfile read_compact_profile_file(const std::filesystem::path& path,
                                         std::uint64_t full_reader_limit, unsigned threads) {
    const auto cannot_read = [&](int error) {
        fail_input("cannot read " + path.string() + ": " + std::strerror(error));
    };
    const std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
    if (file == nullptr) {
        cannot_read(errno);
    }
    const auto rewind = [&] {
        std::clearerr(file.get());
        if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
            cannot_read(errno);
        }
    };
    const auto read_some = [&](char* into, std::size_t size) {
        const std::size_t got = std::fread(into, 1, size, file.get());
        if (got == 0 && std::ferror(file.get()) != 0) {
            cannot_read(errno);
        }
        return got;
    };
    std::error_code kind_error;
    const bool rereadable = std::filesystem::is_regular_file(path, kind_error) && !kind_error;
    Magic magic;
    magic.size = read_some(magic.bytes.data(), magic.bytes.size());
    if (const auto compression = magic.compression(); compression != Compression::none) {
        const InputName name{path.string(), "file"};
        if (!rereadable) {
            // A pipe is read once: its compressed bytes are kept, far fewer
            // than the text they stand for.
            std::string bytes(magic.view());
            std::vector<char> chunk(std::size_t{1} << 16);
            while (const std::size_t got = read_some(chunk.data(), chunk.size())) {
                bytes.append(chunk.data(), got);
            }
            return read_compressed_bytes(compression, bytes, name, full_reader_limit);
        }
        return read_compressed(compression, name, full_reader_limit, [&] {
            rewind();
            return std::make_unique<FileInput>(file.get(), path);
        });
    }
    // A plain document in a regular file is read through a small window,
    // never held whole, whatever its size; anything else is read again from
    // the start, whole, by the full reader, if it can take it. Pipes and
    // devices cannot be read twice.
    if (rereadable) {
        rewind();
        std::uint64_t stopped_at = 0;
        std::error_code size_error;
        const auto size = std::filesystem::file_size(path, size_error);
        // Below a few windows' worth, starting threads costs more than it saves.
        std::optional<CompactProfile> plain;
        if (threads > 1 && !size_error && size >= smallest_parallel_read) {
            const FileAtOffsets text(::fileno(file.get()), size);
            plain = read_plain_profile_in_parts(text, threads, &stopped_at);
        } else {
            plain = read_plain_profile(file.get(), &stopped_at);
        }
        if (plain) {
            return std::move(*plain);
        }
        rewind();
        if (!size_error && size > full_reader_limit) {
            fail_beyond_full_reader(path.string(), stopped_at, read_some);
        }
    }
    // Read straight into the final buffer, sized from the file when it has a
    // size (pipes and devices grow it as they go).
    std::error_code size_error;
    const auto size_hint = std::filesystem::file_size(path, size_error);
    PaddedText text;
    text.make_room(size_error || size_hint > full_reader_limit
                       ? std::size_t{1} << 16
                       : static_cast<std::size_t>(size_hint) + 1);
    if (!rereadable) {
        text.append(magic.bytes.data(), magic.size);
    }
    while (true) {
        const std::size_t wanted = text.free_size();
        const std::size_t got = read_some(text.free_space(), wanted);
        text.grow(got);
        if (text.size() > full_reader_limit) {
            // A regular file that grew since its size was taken is as
            // unreadable whole as a pipe.
            fail_input(held_text_too_large(path.string()));
        }
        if (got < wanted) {
            break;
        }
        text.make_room(wanted);
    }
    if (rereadable) {
        return read_profile_fully(text);
    }
    return read_held(text.view(), path.string(), full_reader_limit,
                     [&] { return read_profile_fully(text); });
}

CompactProfile read_compact_profile_stream(std::istream& in, std::uint64_t full_reader_limit) {
    Magic magic;
    in.read(magic.bytes.data(), static_cast<std::streamsize>(magic.bytes.size()));
    magic.size = static_cast<std::size_t>(in.gcount());
    std::array<char, 1 << 16> chunk;
    if (const auto compression = magic.compression(); compression != Compression::none) {
        // Read once: its compressed bytes are kept, far fewer than the text
        // they stand for.
        std::string bytes(magic.view());
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) ||
               in.gcount() > 0) {
            bytes.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
        }
        if (in.bad()) {
            fail_input("cannot read the input stream");
        }
        return read_compressed_bytes(compression, bytes, {"the input stream", "input"},
                                     full_reader_limit);
    }
    PaddedText text;
    text.append(magic.bytes.data(), magic.size);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
        if (text.size() > full_reader_limit) {
            fail_input(held_text_too_large("the input stream"));
        }
    }
    if (in.bad()) {
        fail_input("cannot read the input stream");
    }
    return read_held(text.view(), "the input stream", full_reader_limit,
                     [&] { return read_profile_fully(text); });
}

}  // namespace detail

CompactProfile parse_compact_profile(std::string_view document) {
    return detail::parse_compact_profile(document, detail::largest_document);
}

CompactProfile read_compact_profile_file(const std::filesystem::path& path) {
    return detail::read_compact_profile_file(path, detail::largest_document);
}

CompactProfile read_compact_profile_file(const std::filesystem::path& path, unsigned threads) {
    return detail::read_compact_profile_file(path, detail::largest_document, threads);
}

CompactProfile read_compact_profile_stream(std::istream& in) {
    return detail::read_compact_profile_stream(in, detail::largest_document);
}

ProfileReport parse_profile(std::string_view document) {
    return quarn_profile::expand(parse_compact_profile(document));
}

ProfileReport read_profile_file(const std::filesystem::path& path) {
    return quarn_profile::expand(read_compact_profile_file(path));
}

ProfileReport read_profile_stream(std::istream& in) {
    return quarn_profile::expand(read_compact_profile_stream(in));
}

}  // namespace quarn_io
