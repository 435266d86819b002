// Reads a small profile document and measures its barriers, through nothing
// but the public headers and the exported targets. Exits 0 when the figures
// are the expected ones.
#include <cstdio>
#include <cstring>

#include "quarn_io/profile_reader.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/version.hpp"

static_assert(QUARN_PROFILE_VERSION >= 100, "built against a version before 0.1.0");

int main() {
    // Two tiles reach the barrier of phase 1; tile 1 arrives 10 cycles later.
    const char* document = R"({"clock_hz": 1000,
        "steps": [{"kind": "compute", "phase": 1, "kernel": "k"},
                  {"kind": "exchange", "phase": 1}],
        "tiles": [{"physical_tile": 0, "samples": [[0, 0, 10], [1, 10, 30]]},
                  {"physical_tile": 1, "samples": [[0, 0, 20], [1, 20, 30]]}]})";
    const auto profile = quarn_io::parse_compact_profile(document);
    const auto boundaries = quarn_profile::exchange_boundaries(profile);
    if (boundaries.size() != 1 || boundaries[0].last_arriving_tile != 1 ||
        boundaries[0].arrival_spread_cycles != 10) {
        std::fprintf(stderr, "consumer: unexpected barrier figures\n");
        return 1;
    }
    if (std::strcmp(quarn_profile::version_string, QUARN_PROFILE_VERSION_STRING) != 0) {
        std::fprintf(stderr, "consumer: version string mismatch\n");
        return 1;
    }
    std::printf("consumer: quarn-profile %s, barrier of phase %u measured\n",
                quarn_profile::version_string, boundaries[0].phase);
    return 0;
}
