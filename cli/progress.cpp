#include "progress.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace quarn_cli {

std::uint64_t sample_count(const quarn_package::profile::CompactProfile& profile) {
    std::uint64_t count = 0;
    for (const auto& tile : profile.tiles) {
        count += tile.samples.size();
    }
    return count;
}

ProgressStep begin_step(bool slow, const std::string& what) {
    ProgressStep step;
    step.shown = slow && isatty(STDERR_FILENO) == 1;
    step.started = std::chrono::steady_clock::now();
    if (step.shown) {
        std::cerr << what << "..." << std::flush;
    }
    return step;
}

void finish_step(const ProgressStep& step) {
    if (!step.shown) {
        return;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - step.started;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", took.count());
    std::cerr << " done (" << seconds << " s)\n";
}

}  // namespace quarn_cli
