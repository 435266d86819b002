/*
 * Turns the shared window options into a quarn_profile::TimeWindow and applies it to a profile.
 * Each bound comes from either its cycle option or its millisecond option. Milliseconds are parsed
 * as an exact decimal and converted with 128-bit arithmetic at the profile's clock. windowed ties
 * the steps together: the timeline is taken from the whole profile before keep_window cuts it, so
 * positions stay the whole run's.
 */
#include "time_window.hpp"

#include <limits>
#include <sstream>
#include <utility>

#include "command_support.hpp"
#include "options.hpp"

namespace quarn_cli {

namespace {

// "N" becomes the range N-N, and "A-B" is split at the first dash; "3-7" gives {3, 7}, while "7-3"
// fails because A > B. Both ends are limited to u32_max before the casts below, so the casts
// cannot truncate.
quarn_profile::EpochRange parse_epochs(const std::string& text) {
    const auto dash = text.find('-');
    const auto first = parse_unsigned(std::string_view(text).substr(0, dash), u32_max);
    const auto last = dash == std::string::npos
                          ? first
                          : parse_unsigned(std::string_view(text).substr(dash + 1), u32_max);
    if (!first || !last || *first > *last) {
        throw UsageError("--epoch: expected N or A-B with A <= B (unsigned decimals up to " +
                         std::to_string(u32_max) + "), got '" + text + "'");
    }
    return {static_cast<std::uint32_t>(*first), static_cast<std::uint32_t>(*last)};
}

// A plain non-negative decimal such as 12 or 0.25, kept exact as
// `whole + fraction / 10^decimals` so that a bound written in milliseconds
// lands on the cycle it names, not one off through binary rounding.
struct Milliseconds {
    std::uint64_t whole = 0;
    std::uint64_t fraction = 0;
    // Counts the digits kept in `fraction` after trailing zeros are dropped; 0.25 holds whole 0,
    // fraction 25, decimals 2.
    unsigned decimals = 0;
};

// Keeps `fraction` below 10^12, so that fraction * clock_hz fits within the 128-bit arithmetic of
// cycles_at.
constexpr unsigned max_decimals = 12;

Milliseconds milliseconds_option(std::string_view option, const std::string& text) {
    const auto point = text.find('.');
    const std::string_view whole = std::string_view(text).substr(0, point);
    std::string_view fraction =
        point == std::string::npos ? std::string_view{} : std::string_view(text).substr(point + 1);
    // Trailing zeros are stripped before the decimals are counted, so 1.500000000000000 passes the
    // 12-decimal limit and means the same as 1.5.
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.remove_suffix(1);
    }
    const auto whole_value = parse_unsigned(whole, u64_max);
    const auto fraction_value =
        fraction.empty() ? std::optional<std::uint64_t>(0) : parse_unsigned(fraction, u64_max);
    if (!whole_value || !fraction_value || fraction.size() > max_decimals ||
        (point != std::string::npos && text.find('.', point + 1) != std::string::npos)) {
        throw UsageError(std::string(option) +
                         ": expected a non-negative decimal number of milliseconds with at most " +
                         std::to_string(max_decimals) + " decimals, got '" + text + "'");
    }
    return {*whole_value, *fraction_value, static_cast<unsigned>(fraction.size())};
}

// The cycle at `ms`; `round_up` for an end, so that the window never shrinks
// below what was asked for. Saturates at the largest position.
std::uint64_t cycles_at(const Milliseconds& ms, std::uint64_t clock_hz, bool round_up) {
    __extension__ using Wide = unsigned __int128;
    Wide scale = 1;
    for (unsigned i = 0; i < ms.decimals; ++i) {
        scale *= 10;
    }
    constexpr Wide top = std::numeric_limits<std::uint64_t>::max();
    // cycles = (whole * scale + fraction) * clock_hz / (1000 * scale); the
    // whole part alone decides saturation long before the product overflows.
    const Wide denominator = 1000 * scale;
    // Saturation is decided on the whole part alone: once whole * clock_hz / 1000 reaches the
    // largest 64-bit value, the fraction can only add to it.
    if (ms.whole != 0 && Wide{ms.whole} * clock_hz / 1000 >= top) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    const Wide whole_cycles = Wide{ms.whole} * clock_hz;  // below 2^64 * 1000
    // The whole part is divided by 1000 first, and its remainder, scaled by 10^decimals, is
    // carried into the fractional term. For 0.25 ms at 1 GHz the remainder is 0 * 100 + 25 * 10^9
    // = 2.5e10 and the denominator is 100000, giving 250000 cycles.
    const Wide numerator_high = whole_cycles / 1000;
    const Wide remainder = (whole_cycles % 1000) * scale + Wide{ms.fraction} * clock_hz;
    Wide cycles = numerator_high + remainder / denominator;
    // At 1000 Hz, 1.0005 ms gives 1 cycle plus a remainder of 5000 over 10^7. A start therefore
    // stays at 1, while an end rounds up to 2.
    if (round_up && remainder % denominator != 0) {
        ++cycles;
    }
    return cycles >= top ? std::numeric_limits<std::uint64_t>::max()
                         : static_cast<std::uint64_t>(cycles);
}

// Builds one bound of the window from a pair of options, using `command.count` to tell which of
// them the user actually gave. The cycle form is parsed up to u64_max. The millisecond form needs
// a non-zero clock_hz, checked only when milliseconds were given, so a profile with clock_hz 0
// still accepts cycle bounds.
std::optional<std::uint64_t> bound(const CLI::App& command, const std::string& cycle_option,
                                   const std::string& cycle_text, const std::string& ms_option,
                                   const std::string& ms_text, std::uint64_t clock_hz,
                                   bool round_up) {
    const bool cycles = command.count(cycle_option) > 0;
    const bool ms = command.count(ms_option) > 0;
    if (cycles && ms) {
        throw UsageError("give " + cycle_option + " or " + ms_option + ", not both");
    }
    if (cycles) {
        return number_option(cycle_option, cycle_text, u64_max);
    }
    if (!ms) {
        return std::nullopt;
    }
    const Milliseconds value = milliseconds_option(ms_option, ms_text);
    if (clock_hz == 0) {
        throw UsageError(ms_option +
                         " needs the profile's clock frequency, and its clock_hz is 0: give " +
                         cycle_option + " instead");
    }
    return cycles_at(value, clock_hz, round_up);
}

}  // namespace

void add_window_options(CLI::App& command, WindowOptions& window) {
    add_repeated_option(command, "--epoch", window.epochs, "N|A-B",
                        "Only samples of this epoch or range of epochs (repeatable)");
    add_number_option(command, "--from-cycle", window.from_cycle,
                      "Only samples that end after this timeline position (cycles)");
    add_number_option(command, "--to-cycle", window.to_cycle,
                      "Only samples that start before this timeline position (cycles)");
    command
        .add_option("--from-ms", window.from_ms,
                    "The same as --from-cycle, in milliseconds at the profile's clock")
        ->type_name("MS");
    command
        .add_option("--to-ms", window.to_ms,
                    "The same as --to-cycle, in milliseconds at the profile's clock")
        ->type_name("MS");
}

std::optional<quarn_profile::TimeWindow> chosen_window(const WindowOptions& options,
                                                       const CLI::App& command,
                                                       std::uint64_t clock_hz) {
    quarn_profile::TimeWindow window;
    for (const auto& text : options.epochs) {
        window.epochs.push_back(parse_epochs(text));
    }
    // The start rounds down and the end rounds up, so a millisecond window only ever widens to
    // whole cycles.
    window.from_cycle = bound(command, "--from-cycle", options.from_cycle, "--from-ms",
                              options.from_ms, clock_hz, false);
    window.to_cycle =
        bound(command, "--to-cycle", options.to_cycle, "--to-ms", options.to_ms, clock_hz, true);
    // A window without a start starts at the timeline's start, so an end at 0
    // leaves it as empty as an end at its start: refused alike. A start beyond
    // the last sample is not empty: the window stays open to the end, and
    // holds no samples as a window between two samples may.
    const std::uint64_t start = window.from_cycle.value_or(0);
    // --to-cycle 0 given alone means start 0 and end 0, which is refused; --from-cycle 10
    // --to-cycle 10 is refused the same way.
    if (window.to_cycle && start >= *window.to_cycle) {
        throw UsageError("the window is empty: its start (" + std::to_string(start) +
                         (window.from_cycle ? " cycles" : " cycles, the start of the timeline") +
                         ") must lie before its end (" + std::to_string(*window.to_cycle) +
                         " cycles)");
    }
    // No epochs and no bounds means the whole run, returned as nullopt so that keep_window leaves
    // the profile untouched.
    if (window.epochs.empty() && !window.from_cycle && !window.to_cycle) {
        return std::nullopt;
    }
    return window;
}

// Epoch 2 with start 100 and no end, on an uncropped timeline, reads "epoch 2; cycles [100, end)
// of the uncropped timeline; samples overlapping it count whole".
std::string describe_window(const quarn_profile::TimeWindow& window,
                            const quarn_profile::Timeline& timeline) {
    std::ostringstream text;
    if (!window.epochs.empty()) {
        // "epoch" is singular only for a single range holding one epoch; other ranges print as A-B
        // and are joined by commas.
        text << (window.epochs.size() == 1 && window.epochs[0].first == window.epochs[0].last
                     ? "epoch "
                     : "epochs ");
        const char* separator = "";
        for (const auto& range : window.epochs) {
            text << separator << range.first;
            if (range.last != range.first) {
                text << '-' << range.last;
            }
            separator = ",";
        }
    }
    if (window.from_cycle || window.to_cycle) {
        text << (window.epochs.empty() ? "" : "; ") << "cycles [" << window.from_cycle.value_or(0)
             << ", ";
        if (window.to_cycle) {
            text << *window.to_cycle;
        } else {
            text << "end";
        }
        text << ") of the ";
        if (timeline.crop == 0) {
            text << "uncropped timeline";
        } else {
            text << "timeline cropped by " << timeline.crop << " cycles";
        }
    }
    text << "; samples overlapping it count whole";
    return text.str();
}

void keep_window(quarn_package::profile::CompactProfile& profile,
                 const std::optional<quarn_profile::TimeWindow>& window,
                 const quarn_profile::Timeline& timeline) {
    if (window) {
        profile = quarn_profile::window_samples(profile, *window, timeline);
    }
}

// The order matters here. The window is chosen with profile.clock_hz, and the timeline is built
// from the whole profile before the profile is moved into the result and cut, so the analyses keep
// the whole run's positions.
WindowedProfile windowed(quarn_package::profile::CompactProfile profile,
                         const WindowOptions& options, const CLI::App& command, bool shared_clock) {
    WindowedProfile run;
    run.window = chosen_window(options, command, profile.clock_hz);
    run.timeline = quarn_profile::analysis_timeline(profile, shared_clock);
    run.profile = std::move(profile);
    keep_window(run.profile, run.window, run.timeline);
    return run;
}

}  // namespace quarn_cli
