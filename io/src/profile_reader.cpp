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

}  // namespace

CompactProfile parse_compact_profile(std::string_view document) {
    // Refused before the copy: it would double the memory only to be rejected.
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
    std::error_code size_error;
    const auto size_hint = std::filesystem::file_size(path, size_error);
    if (!size_error && size_hint > detail::largest_document) {
        too_large();
    }
    // A plain document in a regular file is read through a small window,
    // never held whole; anything else is read again from the start, whole,
    // by the full reader. Pipes and devices cannot be read twice.
    std::error_code kind_error;
    const bool rereadable = std::filesystem::is_regular_file(path, kind_error) && !kind_error;
    if (rereadable) {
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
    detail::PaddedText text;
    std::array<char, 1 << 16> chunk;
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
