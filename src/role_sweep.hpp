// The role sweep with a caller-owned event buffer, so that analyses sweeping
// many exchanges reuse one allocation.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quarn_profile/exchange.hpp"

namespace quarn_profile::detail {

struct RoleEvent {
    std::uint64_t time = 0;
    std::int32_t send = 0;
    std::int32_t receive = 0;
    std::int32_t partner_busy = 0;
};

// As `exchange_role_cycles`; `events` is cleared and reused as working space.
ExchangeRoleCycles sweep_roles(
    std::span<const quarn_package::profile::ProfileExchangeActivity> activities,
    std::uint64_t event_cycles, std::vector<RoleEvent>& events);

}  // namespace quarn_profile::detail
