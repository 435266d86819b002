// The two ways `critical_path` measures a run, for tests that hold one
// against the other: in rounds, for a run whose tiles meet their barriers in
// one order with their samples in order (empty for any other run), and the
// general way, for any run. `critical_path` takes the first when it can.
#pragma once

#include <optional>

#include "quarn_package/profile.hpp"
#include "quarn_profile/critical_path.hpp"

namespace quarn_profile::detail {

std::optional<CriticalPathReport> critical_path_in_rounds(
    const quarn_package::profile::ProfileReport& report, const CriticalPathOptions& options);
std::optional<CriticalPathReport> critical_path_in_rounds(
    const quarn_package::profile::CompactProfile& profile, const CriticalPathOptions& options);

CriticalPathReport critical_path_in_general(const quarn_package::profile::ProfileReport& report,
                                            const CriticalPathOptions& options);
CriticalPathReport critical_path_in_general(const quarn_package::profile::CompactProfile& profile,
                                            const CriticalPathOptions& options);

}  // namespace quarn_profile::detail
