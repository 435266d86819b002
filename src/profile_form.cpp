/*
 * Builds and throws the std::out_of_range for a compact profile whose sample indexes past its step
 * table, naming tile, sample, step and table size when `find_bad_step_index` locates one.
 */
#include "profile_form.hpp"

#include <stdexcept>
#include <string>

#include "quarn_profile/compact.hpp"

namespace quarn_profile::detail {

void throw_bad_step_index(const quarn_package::profile::CompactProfile& profile) {
    const auto bad = find_bad_step_index(profile);
    // With no sample located it still throws, with a generic message, as the [[noreturn]]
    // declaration requires.
    if (!bad) {
        throw std::out_of_range("a sample names a step beyond the step table");
    }
    const auto& sample = profile.tiles[bad->tile].samples[bad->sample];
    throw std::out_of_range("tile " + std::to_string(bad->tile) + " sample " +
                            std::to_string(bad->sample) + " names step " +
                            std::to_string(sample.step) + " of a table of " +
                            std::to_string(profile.steps.size()));
}

}  // namespace quarn_profile::detail
