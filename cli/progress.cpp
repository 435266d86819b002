/*
 * Writes progress to standard error only when it is a terminal, so redirected output stays free of
 * it. It offers a one-line step message finished with its elapsed time, and a file counter redrawn
 * in place with a carriage return.
 */
#include "progress.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <utility>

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
    // The start time is recorded even when nothing is shown.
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
    // One decimal place, so 2.345 seconds prints as "2.3 s".
    std::snprintf(seconds, sizeof seconds, "%.1f", took.count());
    std::cerr << " done (" << seconds << " s)\n";
}

FileProgress::FileProgress(std::size_t total, std::string what)
    : total_(total),
      what_(std::move(what)),
      shown_(total >= many_files && isatty(STDERR_FILENO) == 1) {
    if (shown_) {
        draw();
    }
}

void FileProgress::advance() {
    ++done_;
    // A redraw a few times a second is enough for a person, and costs
    // nothing when the files are small and many.
    if (shown_ && (done_ == total_ ||
                   std::chrono::steady_clock::now() - drawn_ > std::chrono::milliseconds(100))) {
        // The last file always redraws, so the line ends at "N of N".
        draw();
    }
}

void FileProgress::finish() {
    if (shown_) {
        std::cerr << '\n' << std::flush;
        // Clearing the flag makes a second finish, and any later advance, print nothing.
        shown_ = false;
    }
}

void FileProgress::draw() {
    drawn_ = std::chrono::steady_clock::now();
    std::cerr << '\r' << what_ << ": " << done_ << " of " << total_ << " files" << std::flush;
}

}  // namespace quarn_cli
