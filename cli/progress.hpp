// Word on slow steps for a person watching standard error; nothing at all when
// standard error is a pipe or a file, so scripts see only results and errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "quarn_package/profile.hpp"

namespace quarn_cli {

// Files larger than this take a noticeable moment to read.
inline constexpr std::uintmax_t slow_read_bytes = std::uintmax_t{32} << 20;
// Profiles with more samples take a noticeable moment to analyse.
inline constexpr std::uint64_t slow_analysis_samples = 2'000'000;

// The number of samples over all tiles, the measure of analysis time.
std::uint64_t sample_count(const quarn_package::profile::CompactProfile& profile);

struct ProgressStep {
    bool shown = false;
    std::chrono::steady_clock::time_point started;
};

// Writes "`what`..." to standard error when `slow` and standard error is a
// terminal.
ProgressStep begin_step(bool slow, const std::string& what);

// Completes the line of a shown step with the time it took.
void finish_step(const ProgressStep& step);

}  // namespace quarn_cli
