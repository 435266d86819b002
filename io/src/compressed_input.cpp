/*
 * Detects a document's compression from its leading bytes and routes decoding to the matching
 * decoder. It also formats error detail strings. `decompressed_text` sends gzip to `gzip_text` and
 * every other value, `none` included, to `zstd_text`.
 */
#include "compressed_input.hpp"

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

// With label "run.json.gz" and what "bad" the result is "run.json.gz: bad"; an empty label gives
// just "bad".
std::string input_fault(const InputName& name, std::string_view what) {
    std::string detail = name.label;
    if (!detail.empty()) {
        detail += ": ";
    }
    detail += what;
    return detail;
}

}  // namespace quarn_io::detail
