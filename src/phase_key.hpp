// One occurrence of a phase, (epoch, phase), packed into a single word for
// hash maps. Every pass that keys by phase occurrence packs it here, so that
// the keys of different passes agree.
#pragma once

#include <cstdint>

namespace quarn_profile::detail {

constexpr std::uint64_t packed_phase_key(std::uint32_t epoch, std::uint32_t phase) noexcept {
    return (std::uint64_t{epoch} << 32U) | phase;
}

}  // namespace quarn_profile::detail
