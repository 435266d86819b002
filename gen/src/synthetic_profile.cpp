#include "quarn_synth/synthetic_profile.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn_package/metadata_names.hpp"

#include "random.hpp"

namespace quarn_synth {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::CompactSample;
using quarn_package::profile::CompactTile;
using quarn_package::profile::ExchangeActivityKind;
using quarn_package::profile::ProfileExchangeActivity;
using quarn_package::profile::ProfileMetadata;
using quarn_package::profile::ProfileStep;
using quarn_package::profile::StepKind;
namespace metadata = quarn_package::profile::metadata;

namespace {

using detail::Random;

constexpr std::uint32_t epochs = 4;
constexpr std::uint32_t average_samples_per_superstep = 4;
constexpr std::uint32_t activity_variants = 4;
constexpr std::uint32_t entry_window = 3000;
// The counter skew between tiles and the spread of their recording starts add
// up to less than `entry_window`: cutting off the stretch before the last tile
// started recording, as the analyses may, then never reaches a tile's first
// compute. The analyses read all counters as one clock, so a lasting skew
// larger than the compute jitter would make the same tile look last at every
// barrier; it stays at a few cycles and the tiles' first readings differ
// mostly by when each started recording.
constexpr std::uint32_t counter_skew = 16;
constexpr std::uint32_t recording_spread = 1000;
static_assert(counter_skew + recording_spread < entry_window);
constexpr std::uint32_t straggler_odds = 400;
constexpr std::uint32_t max_straggler_factor = 4;
constexpr std::uint64_t timeline_limit = (std::uint64_t{1} << 31) - (std::uint64_t{1} << 20);

struct KernelKind {
    const char* kernel;
    const char* operation;
    std::uint32_t min_cost;
    std::uint32_t max_cost;
    bool matrix;
};

constexpr std::array<KernelKind, 6> kernel_kinds{{
    {"gemm_block", "matmul", 2000, 6000, true},
    {"reduce_sum", "reduce", 500, 1500, false},
    {"elementwise_add", "add", 300, 900, false},
    {"softmax_rows", "softmax", 800, 2000, false},
    {"transpose_tile", "transpose", 400, 1200, true},
    {"scale_bias", "bias", 200, 600, false},
}};

// One compute slot of a phase: the same kernel in every epoch.
struct SlotPlan {
    std::size_t kind = 0;
    std::uint32_t cost = 0;
    std::uint32_t useful_percent = 0;
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    std::uint32_t invocations = 0;  // 0: a single call
    bool uniform = false;
    bool partial = false;  // every fifth tile has nothing to run
};

struct ActivityPlan {
    ExchangeActivityKind kind;
    std::uint32_t start_permille;
    std::uint32_t end_permille;
    std::uint16_t fanout;
    bool paired;
};

struct PhasePlan {
    std::vector<SlotPlan> slots;
    std::uint32_t barrier_latency = 0;
    std::uint32_t exchange_cycles = 0;
    bool described = true;
    // The phase ends at a barrier with nothing to exchange: a barrier
    // synchronization instead of an exchange.
    bool synchronization_only = false;
    std::array<std::vector<ActivityPlan>, activity_variants> variants;
};

std::uint32_t scaled(std::uint64_t cycles, std::uint64_t numerator, std::uint64_t denominator) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, cycles * numerator / denominator));
}

PhasePlan plan_phase(Random& random) {
    PhasePlan plan;
    const std::uint32_t slots = random.between(1, 3);
    for (std::uint32_t k = 0; k < slots; ++k) {
        SlotPlan slot;
        slot.kind = random.below(kernel_kinds.size());
        const KernelKind& kind = kernel_kinds[slot.kind];
        slot.cost = random.between(kind.min_cost, kind.max_cost);
        slot.useful_percent = random.between(60, 95);
        if (kind.matrix) {
            slot.rows = 32U << random.below(3);
            slot.cols = 64U << random.below(2);
        }
        if (random.below(5) == 0) {
            slot.invocations = random.between(2, 6);
            slot.uniform = random.below(3) != 0;
        }
        slot.partial = random.below(4) == 0;
        plan.slots.push_back(slot);
    }
    plan.barrier_latency = random.between(30, 60);
    plan.described = random.below(8) != 0;
    plan.synchronization_only = random.below(5) == 0;
    plan.exchange_cycles = plan.described ? random.between(300, 3000) : random.between(150, 400);
    if (plan.described) {
        for (auto& variant : plan.variants) {
            const std::uint32_t send_start = random.below(250);
            variant.push_back(
                {ExchangeActivityKind::Send, send_start, send_start + random.between(300, 700),
                 static_cast<std::uint16_t>(random.between(1, 8)), random.below(2) == 0});
            const std::uint32_t receive_start = random.between(100, 400);
            variant.push_back({ExchangeActivityKind::Receive, receive_start,
                               receive_start + random.between(300, 600),
                               static_cast<std::uint16_t>(random.between(1, 8)),
                               random.below(2) == 0});
            if (random.below(2) == 0) {
                const std::uint32_t busy_start = random.between(500, 800);
                variant.push_back({ExchangeActivityKind::PartnerBusy, busy_start,
                                   busy_start + random.between(50, 250), 0, false});
            }
        }
    }
    return plan;
}

// The most cycles one superstep can add to a tile's timeline, in two parts:
// `scalable` shrinks with the step lengths, `fixed` does not (the few cycles
// of gap and overhead between samples, and the cycle a shrunken length may
// round up to).
struct CycleBound {
    std::uint64_t scalable = 0;
    std::uint64_t fixed = 0;
};

CycleBound superstep_bound(const PhasePlan& plan) {
    CycleBound bound;
    // Barrier latency and exchange, each rounded up at most once; the
    // exchange's overhead (below 8) and the gap after it (below 3).
    bound.scalable = std::uint64_t{plan.barrier_latency} + plan.exchange_cycles;
    bound.fixed = 2 + 7 + 2;
    for (const SlotPlan& slot : plan.slots) {
        // A call of `cost` cycles, shrunk, takes up to 6% more with jitter
        // and up to `max_straggler_factor` times that as a straggler; the
        // shrunken cost may be one cycle above its exact share.
        const std::uint64_t calls = std::max<std::uint32_t>(slot.invocations, 1);
        const std::uint64_t stretch = 106 * max_straggler_factor;
        bound.scalable += (std::uint64_t{slot.cost} * calls * stretch + 99) / 100;
        bound.fixed += (calls * stretch + 99) / 100 + 1 + 3;
    }
    return bound;
}

ProfileStep compute_step(const SlotPlan& slot, std::uint32_t phase, std::uint32_t epoch,
                         std::uint32_t cost) {
    const KernelKind& kind = kernel_kinds[slot.kind];
    ProfileStep step;
    step.kind = StepKind::Compute;
    step.phase = phase;
    step.epoch = epoch;
    step.operation = "layer" + std::to_string(phase % 48) + "/" + kind.operation;
    step.kernel = kind.kernel;
    // Large profiles hold millions of these: one allocation each.
    step.metadata.reserve(std::size_t{2} + (slot.rows != 0 ? 2U : 0U) +
                          (slot.invocations != 0 ? 2U : 0U));
    if (slot.rows != 0) {
        step.metadata.push_back({"rows", std::to_string(slot.rows)});
        step.metadata.push_back({"cols", std::to_string(slot.cols)});
    }
    const std::uint64_t calls = std::max<std::uint32_t>(slot.invocations, 1);
    step.metadata.push_back({std::string(metadata::useful_cycles),
                             std::to_string(cost * calls * slot.useful_percent / 100)});
    step.metadata.push_back(
        {std::string(metadata::physical_work_cycles), std::to_string(cost * calls)});
    if (slot.invocations != 0) {
        step.metadata.push_back(
            {std::string(metadata::invocations), std::to_string(slot.invocations)});
        step.metadata.push_back({std::string(metadata::uniform_invocations),
                                 slot.uniform ? std::string(metadata::uniform_value) : "false"});
    }
    return step;
}

ProfileStep plain_step(StepKind kind, std::uint32_t phase, std::uint32_t epoch,
                       std::string operation) {
    ProfileStep step;
    step.kind = kind;
    step.phase = phase;
    step.epoch = epoch;
    step.operation = std::move(operation);
    return step;
}

// Where the steps of one superstep start in the table: its compute slots,
// then idle, barrier and one exchange step per activity variant.
struct SuperstepSteps {
    std::uint32_t first_compute = 0;
    std::uint32_t idle = 0;
    std::uint32_t barrier = 0;
    std::uint32_t first_exchange = 0;
    std::uint32_t exchange_variants = 1;
};

class Generator {
  public:
    Generator(const SyntheticShape& shape, std::optional<std::uint64_t> run)
        : shape_(shape), run_(run), random_(shape.seed) {}

    CompactProfile generate() {
        profile_.clock_hz = shape_.clock_hz;
        if (shape_.tiles == 0) {
            return std::move(profile_);
        }
        set_budgets();
        plan_program();
        build_steps();
        if (run_) {
            // Mixed through the generator once, so that neighbouring runs
            // and seeds start far apart in its sequence.
            random_ = Random(Random(*run_).next() ^ shape_.seed);
        }
        start_tiles();
        for (std::uint64_t s = 0; s < supersteps_; ++s) {
            run_superstep(s);
        }
        return std::move(profile_);
    }

  private:
    std::uint64_t budget(std::uint32_t tile) const {
        return shape_.samples / shape_.tiles + (tile < shape_.samples % shape_.tiles ? 1 : 0);
    }

    void set_budgets() {
        budgets_.resize(shape_.tiles);
        for (std::uint32_t t = 0; t < shape_.tiles; ++t) {
            budgets_[t] = budget(t);
        }
    }

    void plan_program() {
        const std::uint64_t largest_budget = budget(0);
        const std::uint64_t superstep_estimate = largest_budget / average_samples_per_superstep + 1;
        phases_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            (superstep_estimate + epochs - 1) / epochs, std::uint64_t{1} << 20));
        for (std::uint32_t p = 0; p < phases_; ++p) {
            plans_.push_back(plan_phase(random_));
        }
        // Enough supersteps for the largest budget after the entry sample.
        std::uint64_t covered = 1;
        CycleBound total{0, entry_window + 3};
        std::size_t steps = 1;
        while (covered < largest_budget) {
            const PhasePlan& plan = plans_[supersteps_ % phases_];
            covered += plan.slots.size() + 1;
            const CycleBound bound = superstep_bound(plan);
            total.scalable += bound.scalable;
            total.fixed += bound.fixed;
            steps += plan.slots.size() + 2 + (plan.described ? activity_variants : 1);
            ++supersteps_;
        }
        // Shrink the scalable part into what the fixed part leaves. Only a
        // tile with hundreds of millions of samples (far more than memory
        // holds) could have a fixed part above the limit; its steps then all
        // take one cycle.
        if (total.scalable + total.fixed > timeline_limit) {
            scale_numerator_ = total.fixed < timeline_limit ? timeline_limit - total.fixed : 0;
            scale_denominator_ = total.scalable;
        }
        profile_.steps.reserve(steps);
    }

    std::uint32_t scale(std::uint64_t cycles) const {
        return scaled(cycles, scale_numerator_, scale_denominator_);
    }

    void build_steps() {
        auto& steps = profile_.steps;
        steps.push_back(plain_step(StepKind::Idle, 0, 0, "startup"));
        for (std::uint64_t s = 0; s < supersteps_; ++s) {
            const auto phase = static_cast<std::uint32_t>(s % phases_);
            const auto epoch = static_cast<std::uint32_t>(s / phases_);
            const PhasePlan& plan = plans_[phase];
            SuperstepSteps layout;
            layout.first_compute = static_cast<std::uint32_t>(steps.size());
            for (const SlotPlan& slot : plan.slots) {
                steps.push_back(compute_step(slot, phase, epoch, scale(slot.cost)));
            }
            layout.idle = static_cast<std::uint32_t>(steps.size());
            steps.push_back(plain_step(StepKind::Idle, phase, epoch, ""));
            layout.barrier = static_cast<std::uint32_t>(steps.size());
            ProfileStep barrier = plain_step(StepKind::Synchronization, phase, epoch, "");
            barrier.metadata.push_back(
                {std::string(metadata::reason), std::string(metadata::exchange_barrier_reason)});
            steps.push_back(std::move(barrier));
            layout.first_exchange = static_cast<std::uint32_t>(steps.size());
            const std::string operation = "layer" + std::to_string(phase % 48) + "/exchange";
            if (!plan.described) {
                steps.push_back(plain_step(StepKind::Exchange, phase, epoch, operation));
            } else {
                layout.exchange_variants = activity_variants;
                const std::uint32_t cycles = scale(plan.exchange_cycles);
                for (const auto& variant : plan.variants) {
                    ProfileStep exchange = plain_step(StepKind::Exchange, phase, epoch, operation);
                    exchange.exchange_event_cycles = cycles;
                    for (const ActivityPlan& a : variant) {
                        ProfileExchangeActivity activity;
                        activity.kind = a.kind;
                        activity.start_cycle = static_cast<std::uint32_t>(std::uint64_t{cycles} *
                                                                          a.start_permille / 1000);
                        activity.end_cycle = static_cast<std::uint32_t>(std::uint64_t{cycles} *
                                                                        a.end_permille / 1000);
                        activity.fanout = a.fanout;
                        activity.paired = a.paired;
                        exchange.exchange_activities.push_back(activity);
                    }
                    steps.push_back(std::move(exchange));
                }
            }
            for (std::uint32_t i = layout.first_compute;
                 i < static_cast<std::uint32_t>(steps.size()); ++i) {
                steps[i].local_index = i;
            }
            layouts_.push_back(layout);
        }
    }

    // Counters start a little before the wrap, each tile skewed against the
    // others, and tiles begin recording at different times before their
    // entry samples end together.
    void start_tiles() {
        const std::uint32_t lead = random_.between(200'000, 250'000);
        profile_.tiles.resize(shape_.tiles);
        counter_base_.resize(shape_.tiles);
        cursor_.resize(shape_.tiles);
        arrival_.resize(shape_.tiles);
        for (std::uint32_t t = 0; t < shape_.tiles; ++t) {
            CompactTile& tile = profile_.tiles[t];
            tile.physical_tile = t;
            tile.samples.reserve(budgets_[t]);
            counter_base_[t] = 0U - lead + random_.below(counter_skew);
            const std::uint64_t entry_start = random_.below(recording_spread);
            emit(t, 0, entry_start, entry_window);
            cursor_[t] = entry_window + random_.below(4);
        }
    }

    void emit(std::uint32_t tile, std::uint32_t step, std::uint64_t start, std::uint64_t end) {
        auto& samples = profile_.tiles[tile].samples;
        if (samples.size() < budgets_[tile]) {
            // Readings wrap modulo 2^32, as the tile's counter does.
            samples.push_back(CompactSample{step,
                                            counter_base_[tile] + static_cast<std::uint32_t>(start),
                                            counter_base_[tile] + static_cast<std::uint32_t>(end)});
        }
    }

    std::uint64_t compute_cycles(const SlotPlan& slot) {
        const std::uint64_t calls = std::max<std::uint32_t>(slot.invocations, 1);
        std::uint64_t cycles = scale(slot.cost) * calls * random_.between(940, 1060) / 1000;
        if (random_.below(straggler_odds) == 0) {
            cycles *= random_.between(2, max_straggler_factor);
        }
        return std::max<std::uint64_t>(cycles, 1);
    }

    void run_superstep(std::uint64_t s) {
        const auto phase = static_cast<std::uint32_t>(s % phases_);
        const PhasePlan& plan = plans_[phase];
        const SuperstepSteps& layout = layouts_[s];
        std::uint64_t release = 0;
        for (std::uint32_t t = 0; t < shape_.tiles; ++t) {
            std::uint64_t cursor = cursor_[t];
            for (std::size_t k = 0; k < plan.slots.size(); ++k) {
                const SlotPlan& slot = plan.slots[k];
                std::uint64_t cycles = 0;
                std::uint32_t step = 0;
                if (slot.partial && t % 5 == 0) {
                    cycles = std::max<std::uint64_t>(scale(slot.cost) / 4, 1);
                    step = layout.idle;
                } else {
                    cycles = compute_cycles(slot);
                    step = layout.first_compute + static_cast<std::uint32_t>(k);
                }
                emit(t, step, cursor, cursor + cycles);
                cursor += cycles + random_.below(4);
            }
            arrival_[t] = cursor;
            release = std::max(release, cursor);
        }
        // Everyone leaves the barrier once the last tile has arrived. A tile
        // enters the exchange (or, with nothing to exchange, the barrier
        // synchronization) as it arrives and waits there; the exchange itself
        // is scheduled, so it takes the same time on every tile but for a few
        // cycles of overhead.
        release += scale(plan.barrier_latency);
        const std::uint64_t exchange = scale(plan.exchange_cycles);
        for (std::uint32_t t = 0; t < shape_.tiles; ++t) {
            if (plan.synchronization_only) {
                emit(t, layout.barrier, arrival_[t], release);
                cursor_[t] = release + random_.below(3);
                continue;
            }
            const std::uint32_t variant = (t * 7 + phase) % layout.exchange_variants;
            const std::uint64_t end = release + exchange + random_.below(8);
            emit(t, layout.first_exchange + variant, arrival_[t], end);
            cursor_[t] = end + random_.below(3);
        }
    }

    SyntheticShape shape_;
    std::optional<std::uint64_t> run_;
    Random random_;
    CompactProfile profile_;
    std::uint32_t phases_ = 1;
    std::uint64_t supersteps_ = 0;
    std::uint64_t scale_numerator_ = 1;
    std::uint64_t scale_denominator_ = 1;
    std::vector<PhasePlan> plans_;
    std::vector<SuperstepSteps> layouts_;
    std::vector<std::uint64_t> budgets_;
    std::vector<std::uint32_t> counter_base_;
    std::vector<std::uint64_t> cursor_;
    std::vector<std::uint64_t> arrival_;
};

}  // namespace

CompactProfile synthetic_profile(const SyntheticShape& shape) {
    return Generator(shape, std::nullopt).generate();
}

CompactProfile synthetic_profile(const SyntheticShape& shape, std::uint64_t run) {
    return Generator(shape, run).generate();
}

}  // namespace quarn_synth
