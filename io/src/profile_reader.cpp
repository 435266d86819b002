// The public readers: where the text comes from (memory, a file, a stream),
// how it is held, and which of the two readers reads it.
#include "quarn_io/profile_reader.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compressed_input.hpp"
#include "full_reader.hpp"
#include "padded_text.hpp"
#include "plain_reader.hpp"
#include "quarn_profile/compact.hpp"

namespace quarn_io {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileReport;

namespace {

// Documents in the plain forms a profiler writes are read in one pass without
// an index of the text; anything else, and every fault, goes to the full
// reader.
CompactProfile read_padded(detail::PaddedText& text) {
    const simdjson::padded_string_view view = text.view();
    if (auto plain = detail::read_plain_profile({view.data(), view.size()})) {
        return std::move(*plain);
    }
    return detail::read_profile_fully(text);
}

struct CloseFile {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

[[noreturn]] void fail_input(std::string detail) {
    throw ProfileReadError("", std::nullopt, std::move(detail));
}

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
// whole, from a fresh `input()`, for the full reader to decide and explain.
template <typename MakeInput>
CompactProfile read_compressed(detail::Compression compression, const detail::InputName& name,
                               MakeInput&& input) {
    {
        auto first = input();
        const auto text = detail::decompressed_text(compression, *first, name);
        if (auto plain = detail::read_plain_profile(*text)) {
            return std::move(*plain);
        }
    }
    auto second = input();
    const auto source = detail::decompressed_text(compression, *second, name);
    detail::PaddedText text;
    text.make_room(std::size_t{1} << 20);
    while (const std::size_t got = source->read(text.free_space(), text.free_size())) {
        text.grow(got);
        if (text.free_size() == 0) {
            text.make_room(text.size());
        }
    }
    return detail::read_profile_fully(text);
}

CompactProfile read_compressed_bytes(detail::Compression compression, std::string_view bytes,
                                     const detail::InputName& name) {
    return read_compressed(compression, name, [&] { return std::make_unique<MemoryInput>(bytes); });
}

// The first bytes of an input, enough to tell a compressed one.
struct Magic {
    std::array<char, detail::magic_size> bytes{};
    std::size_t size = 0;

    std::string_view view() const noexcept { return {bytes.data(), size}; }
    detail::Compression compression() const noexcept { return detail::compression_of(view()); }
};

}  // namespace

CompactProfile parse_compact_profile(std::string_view document) {
    // Refused before the copy: it would double the memory only to be rejected.
    if (const auto compression = detail::compression_of(document);
        compression != detail::Compression::none) {
        return read_compressed_bytes(compression, document, {"", "document"});
    }
    if (document.size() > detail::largest_document) {
        fail_input(std::string(detail::too_large_detail));
    }
    if (auto plain = detail::read_plain_profile(document)) {
        return std::move(*plain);
    }
    return detail::read_profile_fully(document);
}

CompactProfile read_compact_profile_file(const std::filesystem::path& path) {
    const auto cannot_read = [&](int error) {
        fail_input("cannot read " + path.string() + ": " + std::strerror(error));
    };
    // Refused before reading it all: a file of many gigabytes would fill the
    // memory only to be rejected.
    const auto too_large = [&] {
        fail_input(path.string() + ": " + std::string(detail::too_large_detail));
    };
    const std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
    if (file == nullptr) {
        cannot_read(errno);
    }
    std::error_code kind_error;
    const bool rereadable = std::filesystem::is_regular_file(path, kind_error) && !kind_error;
    Magic magic;
    magic.size = std::fread(magic.bytes.data(), 1, magic.bytes.size(), file.get());
    if (std::ferror(file.get()) != 0) {
        cannot_read(errno);
    }
    if (const auto compression = magic.compression(); compression != detail::Compression::none) {
        const detail::InputName name{path.string(), "file"};
        if (!rereadable) {
            // A pipe is read once: its compressed bytes are kept, far fewer
            // than the text they stand for.
            std::string bytes(magic.view());
            std::vector<char> chunk(std::size_t{1} << 16);
            while (const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get())) {
                bytes.append(chunk.data(), got);
            }
            if (std::ferror(file.get()) != 0) {
                cannot_read(errno);
            }
            return read_compressed_bytes(compression, bytes, name);
        }
        return read_compressed(compression, name, [&] {
            if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
                cannot_read(errno);
            }
            return std::make_unique<FileInput>(file.get(), path);
        });
    }
    std::error_code size_error;
    const auto size_hint = std::filesystem::file_size(path, size_error);
    if (!size_error && size_hint > detail::largest_document) {
        too_large();
    }
    // A plain document in a regular file is read through a small window,
    // never held whole; anything else is read again from the start, whole,
    // by the full reader. Pipes and devices cannot be read twice.
    if (rereadable) {
        if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
            cannot_read(errno);
        }
        if (auto plain = detail::read_plain_profile(file.get())) {
            return std::move(*plain);
        }
        std::clearerr(file.get());
        if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
            cannot_read(errno);
        }
    }
    // Read straight into the final buffer, sized from the file when it has a
    // size (pipes and devices grow it as they go).
    detail::PaddedText text;
    text.make_room(size_error ? std::size_t{1} << 16 : static_cast<std::size_t>(size_hint) + 1);
    if (!rereadable) {
        text.append(magic.bytes.data(), magic.size);
    }
    while (true) {
        const std::size_t wanted = text.free_size();
        const std::size_t got = std::fread(text.free_space(), 1, wanted, file.get());
        text.grow(got);
        if (text.size() > detail::largest_document) {
            too_large();
        }
        if (got < wanted) {
            break;
        }
        text.make_room(wanted);
    }
    if (std::ferror(file.get()) != 0) {
        cannot_read(errno);
    }
    if (rereadable) {
        return detail::read_profile_fully(text);
    }
    return read_padded(text);
}

CompactProfile read_compact_profile_stream(std::istream& in) {
    Magic magic;
    in.read(magic.bytes.data(), static_cast<std::streamsize>(magic.bytes.size()));
    magic.size = static_cast<std::size_t>(in.gcount());
    std::array<char, 1 << 16> chunk;
    if (const auto compression = magic.compression(); compression != detail::Compression::none) {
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
        return read_compressed_bytes(compression, bytes, {"the input stream", "input"});
    }
    detail::PaddedText text;
    text.append(magic.bytes.data(), magic.size);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
        if (text.size() > detail::largest_document) {
            fail_input("the input stream: " + std::string(detail::too_large_detail));
        }
    }
    if (in.bad()) {
        fail_input("cannot read the input stream");
    }
    return read_padded(text);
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
