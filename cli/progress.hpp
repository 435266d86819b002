// Word on slow steps for a person watching standard error; nothing at all when
// standard error is a pipe or a file, so scripts see only results and errors.
#pragma once

#include <chrono>
#include <cstddef>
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

// A count of files done, for a command that reads many: "calibrating: 12 of
// 300 files" on one line of standard error, redrawn in place, when there are
// at least `many_files` and standard error is a terminal; nothing otherwise.
inline constexpr std::size_t many_files = 20;

class FileProgress {
  public:
    FileProgress(std::size_t total, std::string what);
    // Ends the line also when the command stops at a refused file, so that
    // its message starts a line of its own.
    ~FileProgress() { finish(); }
    FileProgress(const FileProgress&) = delete;
    FileProgress& operator=(const FileProgress&) = delete;

    // One more file done.
    void advance();
    // Ends the line.
    void finish();

  private:
    void draw();
    std::size_t total_ = 0;
    std::size_t done_ = 0;
    std::string what_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point drawn_;
};

}  // namespace quarn_cli
