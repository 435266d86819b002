/*
 * Forwards a sample's useful-work reading to the overload taking its step.
 */
#include "query/useful_work.hpp"

namespace quarn_profile::detail {

std::optional<UsefulWork> useful_work(const quarn_package::profile::CycleSample& sample) {
    return useful_work(sample.step);
}

}  // namespace quarn_profile::detail
