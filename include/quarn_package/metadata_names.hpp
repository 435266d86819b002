// Metadata names and values with a fixed meaning to the analyses. A profile
// may carry any other name; these are the ones the library reads itself, so
// they are spelled here once for the analyses, the generator and callers.
#pragma once

#include <string_view>

namespace quarn_package::profile::metadata {

// Why a synchronization step exists; `exchange_barrier_reason` marks the
// barrier an exchange waits at.
inline constexpr std::string_view reason = "reason";
inline constexpr std::string_view exchange_barrier_reason = "ExchangeBarrier";

// `active` = `inactive_value` leaves a compute step out of the phase work.
inline constexpr std::string_view active = "active";
inline constexpr std::string_view inactive_value = "false";

// Work estimates of a compute step, in cycles, as decimal text.
inline constexpr std::string_view useful_cycles = "usefulCycles";
inline constexpr std::string_view physical_work_cycles = "physicalWorkCycles";
inline constexpr std::string_view work_estimate_basis = "workEstimateBasis";

// Call merging: one sample standing for `invocations` calls, of equal
// length when `uniform_invocations` = `uniform_value`.
inline constexpr std::string_view invocations = "invocations";
inline constexpr std::string_view uniform_invocations = "uniformInvocations";
inline constexpr std::string_view uniform_value = "true";

// A measured value carried by a step; never a configuration dimension.
inline constexpr std::string_view value = "value";

}  // namespace quarn_package::profile::metadata
