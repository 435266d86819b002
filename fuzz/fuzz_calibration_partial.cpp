// Arbitrary bytes into the calibration partial reader. Bytes are either read
// or refused with ProfileReadError naming a byte offset within them; any
// other exception ends the run. The form is canonical, so a partial read
// writes back to exactly the bytes it was read from, and it merges and
// finishes like any partial.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "quarn_io/calibration_partial_file.hpp"
#include "quarn_profile/calibration_parts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quarn_fuzz::require;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<quarn_profile::CalibrationPartial> partial;
    try {
        partial = quarn_io::parse_calibration_partial(bytes);
    } catch (const quarn_io::ProfileReadError& error) {
        const std::string& detail = error.detail();
        const auto at = detail.rfind("(at byte ");
        require(at != std::string::npos, "a refusal names its byte offset");
        require(std::stoull(detail.substr(at + 9)) <= size, "the offset lies within the bytes");
        return 0;
    }
    require(quarn_io::calibration_partial_bytes(*partial) == bytes,
            "a partial read writes back to the same bytes");
    require(quarn_profile::merge_partials(*partial, {}) == *partial,
            "the empty partial merges as the identity");
    const auto result = quarn_profile::finish_calibration(*partial, "t", "b");
    require(result.has_value() == (partial->profiles > 0 && !partial->clocks_differ),
            "a partial finishes exactly when it has profiles of one clock");
    if (result.has_value()) {
        for (const auto& m : result.value().measurements) {
            require(m.samples >= 1 && m.minimum_cycles <= m.median_cycles &&
                        m.median_cycles <= m.p95_cycles && m.p95_cycles <= m.maximum_cycles,
                    "every measurement keeps its invariants");
        }
    }
    return 0;
}
