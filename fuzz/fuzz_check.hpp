// What the fuzzers share: a check that stops the run loudly, so that libFuzzer
// records the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace quarn_fuzz {

// Ends the process, saying which property failed, when `holds` is false.
inline void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property violated: %s\n", property);
        std::abort();
    }
}

}  // namespace quarn_fuzz
