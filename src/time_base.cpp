#include "quarn_profile/time_base.hpp"

#include <algorithm>

namespace quarn_profile {

using quarn_package::profile::CycleSample;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::StepKind;

std::uint32_t cycle_origin(const ProfileReport& report) noexcept {
    bool have_reference = false;
    std::uint32_t reference = 0;
    std::int32_t earliest_delta = 0;
    for (const auto& tile : report.tiles) {
        if (tile.samples.empty()) {
            continue;
        }
        const std::uint32_t entry = tile.samples.front().start_cycle;
        if (!have_reference) {
            have_reference = true;
            reference = entry;
        }
        // The wrapped difference read as two's complement orders entries that
        // lie within 2^31 cycles of the reference, across a counter wrap too.
        const auto delta = static_cast<std::int32_t>(counter_distance(reference, entry));
        earliest_delta = std::min(earliest_delta, delta);
    }
    return reference + static_cast<std::uint32_t>(earliest_delta);
}

std::uint64_t initial_sample_entry_span(const ProfileReport& report,
                                        std::uint32_t shared_base) noexcept {
    std::uint64_t span = 0;
    for (const auto& tile : report.tiles) {
        if (!tile.samples.empty()) {
            span = std::max<std::uint64_t>(
                span, counter_distance(shared_base, tile.samples.front().start_cycle));
        }
    }
    return span;
}

double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz) noexcept {
    if (clock_hz == 0) {
        return 0.0;
    }
    return static_cast<double>(cycles) * 1000.0 / static_cast<double>(clock_hz);
}

std::string_view kind_name(StepKind kind) noexcept {
    switch (kind) {
        case StepKind::Exchange:
            return "exchange";
        case StepKind::Compute:
            return "compute";
        case StepKind::Synchronization:
            return "synchronization";
        case StepKind::Idle:
            return "idle";
    }
    return "unknown";
}

std::string_view kind_name(const CycleSample& sample) noexcept {
    return kind_name(sample.step.kind);
}

}  // namespace quarn_profile
