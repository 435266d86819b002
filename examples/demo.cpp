// Builds a small two-superstep profile in memory and prints its exchange
// barriers and activity summary.
#include <cstdio>
#include <vector>

#include "quarn_package/profile.hpp"
#include "quarn_profile/exchange.hpp"

namespace {

using namespace quarn_package::profile;

// The kernel defaults to empty, which is how the exchange samples below are made.
CycleSample make_sample(StepKind kind, std::uint32_t start, std::uint32_t end, std::uint32_t phase,
                        const char* kernel = "") {
    CycleSample sample;
    sample.step.kind = kind;
    sample.step.phase = phase;
    sample.step.kernel = kernel;
    sample.start_cycle = start;
    sample.end_cycle = end;
    return sample;
}

CycleSample make_exchange(std::uint32_t start, std::uint32_t end, std::uint32_t phase,
                          std::uint32_t scheduled) {
    CycleSample sample = make_sample(StepKind::Exchange, start, end, phase);
    // The two activities take their last two numbers from scheduled. With scheduled 280, the send
    // gets 0 and 140 and the receive gets 70 and 280; with 90, they are 0 and 45, and 22 and 90.
    sample.step.exchange_event_cycles = scheduled;
    sample.step.exchange_activities = {
        {0, false, ExchangeActivityKind::Send, 0, scheduled / 2},
        {0, false, ExchangeActivityKind::Receive, scheduled / 4, scheduled}};
    return sample;
}

// Four tiles whose counters start just before the wrap; tile 3 straggles in
// the second compute phase.
ProfileReport build_profile() {
    ProfileReport report;
    // 1.33 GHz, the rate that turns cycle counts into time.
    report.clock_hz = 1'330'000'000;
    for (std::uint32_t t = 0; t < 4; ++t) {
        // 4294967000 is 296 below 2^32, so tiles start 7 apart at 4294967000 to 4294967021.
        // Because the counters are unsigned 32-bit, tile 0's first compute end, start + 900, wraps
        // to 604, and every later counter lies past the wrap.
        const std::uint32_t start = 4294967000U + t * 7;
        // Extra cycles in the second compute: 0, 13 and 26 for tiles 0 to 2, and 400 for tile 3.
        // So tile 3 enters the second exchange at start + 2400, the last of all, while every tile
        // leaves it at start + 2500.
        const std::uint32_t straggle = t == 3 ? 400 : t * 13;
        TileProfile tile;
        tile.physical_tile = t;
        // The samples run back to back, each starting where the previous one ends. The first
        // exchange of tile t ends 1200 + t after its start.
        tile.samples = {
            make_sample(StepKind::Compute, start, start + 900, 1, "matmul"),
            make_exchange(start + 900, start + 1200 + t, 1, 280),
            make_sample(StepKind::Compute, start + 1200 + t, start + 2000 + straggle, 2, "softmax"),
            make_exchange(start + 2000 + straggle, start + 2500, 2, 90),
        };
        report.tiles.push_back(tile);
    }
    return report;
}

}  // namespace

int main() {
    const ProfileReport report = build_profile();
    std::printf("%-6s %-6s %12s %12s %12s %10s %10s\n", "epoch", "phase", "first_entry",
                "last_entry", "last_exit", "spread", "last_tile");
    // Every field is cast to unsigned long long so it matches %llu whatever its declared width.
    for (const auto& b : quarn_profile::exchange_boundaries(report)) {
        std::printf("%-6u %-6u %12llu %12llu %12llu %10llu %10u\n", b.epoch, b.phase,
                    static_cast<unsigned long long>(b.first_entry),
                    static_cast<unsigned long long>(b.last_entry),
                    static_cast<unsigned long long>(b.last_exit),
                    static_cast<unsigned long long>(b.arrival_spread_cycles), b.last_arriving_tile);
    }
    const auto s = quarn_profile::exchange_activity_summary(report);
    std::printf("\nexchange samples %llu, described %llu\n",
                static_cast<unsigned long long>(s.exchange_samples),
                static_cast<unsigned long long>(s.described_samples));
    std::printf("send %llu, receive %llu, simultaneous %llu, idle %llu tile-cycles\n",
                static_cast<unsigned long long>(s.estimated_send_work_cycles),
                static_cast<unsigned long long>(s.estimated_receive_work_cycles),
                static_cast<unsigned long long>(s.estimated_simultaneous_work_cycles),
                static_cast<unsigned long long>(s.estimated_idle_work_cycles));
    // The labels differ from the field names: "after last arrival" shows measured_phase_cycles,
    // and "over schedule" shows phase_boundary_cycles.
    std::printf("arrival wait %llu, after last arrival %llu, scheduled %llu, over schedule %llu\n",
                static_cast<unsigned long long>(s.arrival_wait_cycles),
                static_cast<unsigned long long>(s.measured_phase_cycles),
                static_cast<unsigned long long>(s.scheduled_event_cycles),
                static_cast<unsigned long long>(s.phase_boundary_cycles));
    return 0;
}
