#include "compressed_input.hpp"

#include "full_reader.hpp"
#include "quarn_io/profile_reader.hpp"

namespace quarn_io::detail {

Compression compression_of(std::string_view first_bytes) noexcept {
    if (first_bytes.starts_with("\x1f\x8b")) {
        return Compression::gzip;
    }
    if (first_bytes.starts_with("\x28\xb5\x2f\xfd")) {
        return Compression::zstd;
    }
    return Compression::none;
}

std::unique_ptr<TextSource> decompressed_text(Compression compression, CompressedInput& input,
                                              const InputName& name) {
    return compression == Compression::gzip ? gzip_text(input, name) : zstd_text(input, name);
}

std::string input_fault(const InputName& name, std::string_view what) {
    std::string detail = name.label;
    if (!detail.empty()) {
        detail += ": ";
    }
    detail += what;
    return detail;
}

void count_decompressed(std::uint64_t& total, std::size_t produced, const InputName& name) {
    total += produced;
    // Checked as the text grows: a small stream can stand for an enormous
    // text, and the limit must hold before memory fills up.
    if (total > largest_document) {
        throw ProfileReadError(
            "", std::nullopt,
            input_fault(name,
                        "the decompressed document is too large: the reader takes "
                        "documents under 4 GiB"));
    }
}

}  // namespace quarn_io::detail
