/*
 * Numbers barriers by (epoch, phase) and kernels by name in the order they are first met, and
 * gives each step its path facts. A barrier step gets a barrier id and a compute step a kernel id.
 */
#include "critical_path/path_facts.hpp"

#include "phase_key.hpp"
#include "quarn_profile/exchange.hpp"
#include "step_role.hpp"

namespace quarn_profile::detail {

std::uint32_t PathNames::barrier_id(std::uint32_t epoch, std::uint32_t phase) {
    // The next free id is offered and kept only for a new key, so a repeated (epoch, phase)
    // returns its first id; the third distinct barrier gets 2.
    const auto [found, fresh] = barrier_ids_.try_emplace(
        packed_phase_key(epoch, phase), static_cast<std::uint32_t>(barriers_.size()));
    if (fresh) {
        barriers_.emplace_back(epoch, phase);
    }
    return found->second;
}

std::uint32_t PathNames::kernel_id(std::string_view kernel) {
    const auto [found, fresh] =
        kernel_ids_.try_emplace(kernel, static_cast<std::uint32_t>(kernels_.size()));
    if (fresh) {
        kernels_.push_back(kernel);
    }
    return found->second;
}

PathFacts path_facts(const quarn_package::profile::ProfileStep& step, PathNames& names) {
    PathFacts facts;
    const StepRole role = step_role(step);
    if (role == StepRole::Barrier) {
        facts.barrier = names.barrier_id(step.epoch, step.phase);
    } else if (role == StepRole::Compute) {
        facts.kernel = names.kernel_id(step.kernel);
    }
    // Set from the step's kind whatever its role.
    facts.exchange = step.kind == quarn_package::profile::StepKind::Exchange;
    return facts;
}

}  // namespace quarn_profile::detail
