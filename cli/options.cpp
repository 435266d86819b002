/*
 * Converts option text into bounded numbers, enumerations and metadata filters, refusing anything
 * outside a narrow accepted form. Enumeration words must match exactly, so "Kernel" is not
 * "kernel".
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>

namespace quarn_cli {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t maximum) {
    // Only ASCII digits pass, so signs, spaces and empty text are refused; leading zeros are kept,
    // so "007" reads as 7.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value too large for 64 bits fails inside from_chars; a smaller one above `maximum` fails
    // here, e.g. "250" with maximum 100.
    if (error != std::errc{} || end != text.data() + text.size() || value > maximum) {
        return std::nullopt;
    }
    return value;
}

std::uint64_t number_option(std::string_view option, const std::string& text,
                            std::uint64_t maximum) {
    const auto value = parse_unsigned(text, maximum);
    if (!value) {
        // The message carries the option, the accepted range and the offending text, e.g.
        // "--limit: expected an unsigned decimal integer up to 100, got '-1'".
        throw UsageError(std::string(option) + ": expected an unsigned decimal integer up to " +
                         std::to_string(maximum) + ", got '" + text + "'");
    }
    return *value;
}

std::optional<quarn_profile::GroupBy> parse_group_by(std::string_view text) {
    using quarn_profile::GroupBy;
    if (text == "kind") {
        return GroupBy::Kind;
    }
    if (text == "kernel") {
        return GroupBy::Kernel;
    }
    if (text == "operation") {
        return GroupBy::Operation;
    }
    if (text == "phase") {
        return GroupBy::Phase;
    }
    if (text == "tile") {
        return GroupBy::Tile;
    }
    if (text == "metadata") {
        return GroupBy::Metadata;
    }
    return std::nullopt;
}

std::optional<quarn_profile::SortBy> parse_sort_by(std::string_view text) {
    using quarn_profile::SortBy;
    if (text == "phase-cycles") {
        return SortBy::PhaseCycles;
    }
    if (text == "work-cycles") {
        return SortBy::WorkCycles;
    }
    if (text == "maximum-cycles") {
        return SortBy::MaximumCycles;
    }
    if (text == "samples") {
        return SortBy::Samples;
    }
    if (text == "name") {
        return SortBy::Name;
    }
    if (text == "execution") {
        // The word "execution" orders by first offset.
        return SortBy::FirstOffset;
    }
    return std::nullopt;
}

std::optional<quarn_package::profile::StepKind> parse_kind(std::string_view text) {
    using quarn_package::profile::StepKind;
    if (text == "exchange") {
        return StepKind::Exchange;
    }
    if (text == "compute") {
        return StepKind::Compute;
    }
    if (text == "synchronization") {
        return StepKind::Synchronization;
    }
    if (text == "idle") {
        return StepKind::Idle;
    }
    return std::nullopt;
}

quarn_profile::MetadataFilter parse_metadata_filter(std::string_view text) {
    // Only the first '=' splits, so "a=b=c" names "a" with value "b=c"; text without '=' gives a
    // name and no value.
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
        return {std::string(text), std::nullopt};
    }
    return {std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

}  // namespace quarn_cli
