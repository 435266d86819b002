// Parsing of the tool's option values that CLI11 does not check strictly
// enough: numbers are plain unsigned decimals, enumerations lower-case words.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quarn_profile/query.hpp"

namespace quarn_cli {

// A bad option value found after parsing (exit status 2).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Digits only, no sign, within `maximum`; nullopt otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t maximum);

// The value of a numeric option; throws UsageError naming `option` when the
// text is not a plain unsigned decimal up to `maximum`.
std::uint64_t number_option(std::string_view option, const std::string& text,
                            std::uint64_t maximum);

std::optional<quarn_profile::GroupBy> parse_group_by(std::string_view text);
std::optional<quarn_profile::SortBy> parse_sort_by(std::string_view text);
std::optional<quarn_package::profile::StepKind> parse_kind(std::string_view text);

// "NAME" or "NAME=VALUE", split at the first '='.
quarn_profile::MetadataFilter parse_metadata_filter(std::string_view text);

}  // namespace quarn_cli
