// The time-window options that the analysing commands share (`query`,
// `phases`, `boundaries`, `exchange-summary`, `diff` and others): which
// stretch of the run they analyse.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "quarn_package/profile.hpp"
#include "quarn_profile/time_window.hpp"

namespace quarn_cli {

// --epoch, --from-cycle/--to-cycle and --from-ms/--to-ms.
void add_window_options(CLI::App& command, WindowOptions& window);

// The window the options choose, in cycles of the timeline the command
// reports; nullopt when they choose the whole run. Milliseconds convert at
// `clock_hz`, widening the window to whole cycles. Throws UsageError for a bad
// value, a bound given both ways, an empty range (an end at or before the
// start, which is 0 when not given), or milliseconds without a clock
// frequency.
std::optional<quarn_profile::TimeWindow> chosen_window(const WindowOptions& options,
                                                       const CLI::App& command,
                                                       std::uint64_t clock_hz);

// One line for a table's header: what the window holds, on which timeline,
// and that samples overlapping it count whole.
std::string describe_window(const quarn_profile::TimeWindow& window,
                            const quarn_profile::Timeline& timeline);

// `profile` cut down to `window` on `timeline`, replacing it; nothing happens
// without a window. The analyses then take `timeline` so that positions stay
// the whole run's.
void keep_window(quarn_package::profile::CompactProfile& profile,
                 const std::optional<quarn_profile::TimeWindow>& window,
                 const quarn_profile::Timeline& timeline);

// A profile cut to the window the options choose (milliseconds at its own
// clock), with the timeline of the whole run it keeps its positions on and
// the window (nullopt without one).
struct WindowedProfile {
    quarn_package::profile::CompactProfile profile;
    quarn_profile::Timeline timeline;
    std::optional<quarn_profile::TimeWindow> window;
};

// `profile` on its analysis timeline (`shared_clock` as the analyses take
// it), cut to the window that `options` of `command` choose. Throws
// UsageError as `chosen_window`.
WindowedProfile windowed(quarn_package::profile::CompactProfile profile,
                         const WindowOptions& options, const CLI::App& command, bool shared_clock);

}  // namespace quarn_cli
