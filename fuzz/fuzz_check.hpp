// What the fuzzers share: a check that stops the run loudly, so that libFuzzer
// records the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace quarn_fuzz {

// Ends the process, saying which property failed, when `holds` is false.
inline void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property violated: %s\n", property);
        std::abort();
    }
}

// Whether `operation` throws std::out_of_range, as every analysis does for a
// step index outside the table.
template <typename Operation>
bool throws_out_of_range(Operation&& operation) {
    try {
        static_cast<void>(operation());
    } catch (const std::out_of_range&) {
        return true;
    }
    return false;
}

}  // namespace quarn_fuzz
