/*
 * Gives both profile forms the same time base: the cycle origin, the span of the initial sample
 * entry measured from a base, and a Timeline built from the two. Each public overload defers to a
 * shared detail template, so the two forms agree. It also converts cycles to milliseconds and
 * names step kinds.
 */
#include "quarn_profile/time_base.hpp"

#include "profile_form.hpp"

namespace quarn_profile {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::CycleSample;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::StepKind;

std::uint32_t cycle_origin(const ProfileReport& report) noexcept {
    return detail::origin_of(report);
}

std::uint32_t cycle_origin(const CompactProfile& profile) noexcept {
    return detail::origin_of(profile);
}

std::uint64_t initial_sample_entry_span(const ProfileReport& report,
                                        std::uint32_t shared_base) noexcept {
    return detail::entry_span_of(report, shared_base);
}

std::uint64_t initial_sample_entry_span(const CompactProfile& profile,
                                        std::uint32_t shared_base) noexcept {
    return detail::entry_span_of(profile, shared_base);
}

namespace {

template <typename Profile>
Timeline timeline_of(const Profile& profile, bool shared_clock) noexcept {
    Timeline timeline;
    timeline.origin = detail::origin_of(profile);
    // The crop is measured from the origin set just above; with a shared clock, nothing is
    // cropped.
    timeline.crop = shared_clock ? 0 : detail::entry_span_of(profile, timeline.origin);
    return timeline;
}

}  // namespace

Timeline analysis_timeline(const ProfileReport& report, bool shared_clock) noexcept {
    return timeline_of(report, shared_clock);
}

Timeline analysis_timeline(const CompactProfile& profile, bool shared_clock) noexcept {
    return timeline_of(profile, shared_clock);
}

double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz) noexcept {
    // A clock of 0 yields 0 ms rather than a division by zero; otherwise 1,330,000 cycles at
    // 1,330,000,000 Hz gives 1 ms.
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
    // Reached for any value outside the four listed kinds.
    return "unknown";
}

std::string_view kind_name(const CycleSample& sample) noexcept {
    return kind_name(sample.step.kind);
}

}  // namespace quarn_profile
