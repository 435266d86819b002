#include "parallel_reader.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "plain_reader.hpp"
#include "tile_starts.hpp"

namespace quarn_io::detail {

using quarn_package::profile::CompactProfile;

namespace {

// The parts between guessed tile starts, each read on a thread of its own as
// soon as the splice is made; handed to the first thread's reader when it
// reaches the first guess.
class PartsOnThreads final : public TileSplice {
  public:
    PartsOnThreads(const RandomAccessText& text, std::vector<std::uint64_t> starts)
        : text_(text), starts_(std::move(starts)), runs_(starts_.size()) {
        threads_.reserve(starts_.size());
        try {
            for (std::size_t k = 0; k < starts_.size(); ++k) {
                threads_.emplace_back([this, k] { read_part(k); });
            }
        } catch (const std::system_error&) {
            // No thread to be had: the first thread reads everything.
            stop();
            taken_ = true;
        }
    }

    PartsOnThreads(const PartsOnThreads&) = delete;
    PartsOnThreads& operator=(const PartsOnThreads&) = delete;

    ~PartsOnThreads() override { stop(); }

    std::optional<TileRun> at_tile(std::uint64_t offset) override {
        if (taken_ || offset < starts_.front()) {
            return std::nullopt;
        }
        taken_ = true;
        // Past the first guess without meeting it: the guess was no tile
        // start, and every part is wrong.
        if (offset != starts_.front()) {
            stop();
            return std::nullopt;
        }
        join();
        if (text_.failed() || std::any_of(runs_.begin(), runs_.end(),
                                          [](const auto& run) { return !run.has_value(); })) {
            return std::nullopt;
        }
        TileRun all;
        std::size_t tiles = 0;
        for (const auto& run : runs_) {
            tiles += run->tiles.size();
        }
        all.tiles.reserve(tiles);
        for (auto& run : runs_) {
            std::move(run->tiles.begin(), run->tiles.end(), std::back_inserter(all.tiles));
            if (run->largest_step_index) {
                all.largest_step_index =
                    std::max(all.largest_step_index.value_or(0), *run->largest_step_index);
            }
        }
        all.end = runs_.back()->end;
        return all;
    }

  private:
    void read_part(std::size_t k) {
        const bool last = k + 1 == starts_.size();
        TextRange range(text_, starts_[k], last ? text_.size() : starts_[k + 1]);
        try {
            runs_[k] = read_plain_tile_run(range, starts_[k], last, stopping_);
        } catch (...) {
            // Out of memory here: the first thread reads this part itself,
            // and meets the same fault if there is one.
            runs_[k].reset();
        }
    }

    void stop() {
        stopping_.store(true, std::memory_order_relaxed);
        join();
    }

    void join() {
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    const RandomAccessText& text_;
    std::vector<std::uint64_t> starts_;
    std::vector<std::optional<TileRun>> runs_;
    std::atomic<bool> stopping_ = false;
    bool taken_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

std::optional<CompactProfile> read_plain_profile_in_parts(const RandomAccessText& text,
                                                          unsigned threads,
                                                          std::uint64_t* stopped_at) {
    TextRange whole(text, 0, text.size());
    std::vector<std::uint64_t> starts = guess_tile_starts(text, threads);
    std::optional<CompactProfile> profile;
    if (starts.empty()) {
        profile = read_plain_profile(whole, stopped_at);
    } else {
        PartsOnThreads parts(text, std::move(starts));
        profile = read_plain_profile(whole, parts, stopped_at);
    }
    if (text.failed()) {
        return std::nullopt;
    }
    return profile;
}

}  // namespace quarn_io::detail
