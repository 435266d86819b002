/*
 * Writes a timeline plan as trace-event JSON into the sink's text. It writes a header naming the
 * time mode and clock, metadata events for the process and each track with its sort order, the
 * superstep, barrier and critical path slices, and then every tile's sample slices. Every event
 * after the first process-name event opens with ",\n", so the array never needs a trailing comma
 * removed. sink.flushed_if_full() is called only after a whole event, so the text ends at an event
 * boundary at each call. A step's shared fields are rendered once into a tail string and reused
 * for every sample slice of that step.
 */
#include "chrome_trace.hpp"

#include <charconv>

#include "quarn_json_text/json_text.hpp"

namespace quarn_trace::detail {

namespace {

using quarn_json_text::append_string_literal;
using quarn_profile::phases::PhaseWork;

// Thread ids: the two summary tracks first, then one per tile from here.
constexpr std::uint64_t superstep_tid = 1;
constexpr std::uint64_t barrier_tid = 2;
constexpr std::uint64_t path_tid = 3;
// Tile i of the plan gets tid 4 + i and sort index 3 + i, after the three summary tracks.
constexpr std::uint64_t first_tile_tid = 4;

void append_number(std::string& out, std::uint64_t value) {
    // 24 bytes hold the 20 digits of the largest 64-bit value, so the conversion cannot run out of
    // room.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

void append_number(std::string& out, double value) {
    // Leaves room for the shortest round-trip form of any finite double.
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// Microseconds, the unit of "ts" and "dur", with the nanoseconds exact.
void append_microseconds(std::string& out, std::uint64_t ns) {
    // Writes whole microseconds, then always three digits of nanoseconds: 1234567 ns becomes
    // 1234.567 and 5 ns becomes 0.005.
    append_number(out, ns / 1000);
    const auto fraction = static_cast<unsigned>(ns % 1000);
    out += '.';
    out += static_cast<char>('0' + fraction / 100);
    out += static_cast<char>('0' + fraction / 10 % 10);
    out += static_cast<char>('0' + fraction % 10);
}

void append_optional(std::string& out, const std::optional<std::uint64_t>& value) {
    if (value) {
        append_number(out, *value);
    } else {
        out += "null";
    }
}

// `{"ph":"X","pid":1,"tid":T,"ts":S,"dur":D` for a slice; the caller closes it.
void open_slice(std::string& out, std::uint64_t tid, std::uint64_t start_ns, std::uint64_t end_ns) {
    out += ",\n{\"ph\":\"X\",\"pid\":1,\"tid\":";
    append_number(out, tid);
    out += ",\"ts\":";
    append_microseconds(out, start_ns);
    out += ",\"dur\":";
    // Expects end_ns no smaller than start_ns, since the difference is unsigned.
    append_microseconds(out, end_ns - start_ns);
}

// Writes two metadata events per track, its name and its sort index, so viewers order tracks by
// sort_index rather than by tid.
void name_track(std::string& out, std::uint64_t tid, std::string_view name,
                std::uint64_t sort_index) {
    out += ",\n{\"ph\":\"M\",\"pid\":1,\"tid\":";
    append_number(out, tid);
    out += ",\"name\":\"thread_name\",\"args\":{\"name\":";
    append_string_literal(out, name);
    out += "}},\n{\"ph\":\"M\",\"pid\":1,\"tid\":";
    append_number(out, tid);
    out += ",\"name\":\"thread_sort_index\",\"args\":{\"sort_index\":";
    append_number(out, sort_index);
    out += "}}";
}

// What follows the timing of every slice of a step, ending where the
// sample's cycles go: rendered once per step.
std::string step_tail(const quarn_package::profile::ProfileStep& step, const StepLabel& label) {
    // Left open after "cycles": so the caller appends a sample's cycles and closes the args and
    // event objects with "}}".
    std::string tail = ",\"name\":";
    append_string_literal(tail, label.name);
    tail += ",\"cat\":\"";
    tail += label.category;
    tail += "\",\"args\":{\"epoch\":";
    append_number(tail, std::uint64_t{step.epoch});
    tail += ",\"phase\":";
    append_number(tail, std::uint64_t{step.phase});
    tail += ",\"operation\":";
    append_string_literal(tail, step.operation);
    tail += ",\"kernel\":";
    append_string_literal(tail, step.kernel);
    // Names may repeat within a step, so entries stay a list of "name=value".
    tail += ",\"metadata\":[";
    for (std::size_t i = 0; i < step.metadata.size(); ++i) {
        if (i > 0) {
            tail += ',';
        }
        // A metadata entry named "a" with value "1" becomes the single string "a=1".
        append_string_literal(tail, step.metadata[i].name + "=" + step.metadata[i].value);
    }
    tail += "],\"cycles\":";
    return tail;
}

// Epoch 2 with next exchange phase 5 is named "epoch 2 phase 5", and an epoch without one is named
// "epoch 2 open phase".
std::string phase_name(const PhaseWork& phase) {
    return "epoch " + std::to_string(phase.epoch) +
           (phase.next_exchange_phase ? " phase " + std::to_string(*phase.next_exchange_phase)
                                      : std::string(" open phase"));
}

// Writes one slice on the supersteps track; optional figures that are absent are written as null.
void write_superstep(std::string& out, const PhaseSlice& slice) {
    const PhaseWork& phase = *slice.record;
    open_slice(out, superstep_tid, slice.start_ns, slice.end_ns);
    out += ",\"name\":";
    append_string_literal(out, phase_name(phase));
    out += ",\"cat\":\"superstep\",\"args\":{\"epoch\":";
    append_number(out, std::uint64_t{phase.epoch});
    out += ",\"next_exchange_phase\":";
    append_optional(out, phase.next_exchange_phase);
    out += ",\"start\":";
    append_number(out, phase.start);
    out += ",\"end\":";
    append_number(out, phase.end);
    out += ",\"span_cycles\":";
    append_number(out, phase.span_cycles);
    out += ",\"work_cycles\":";
    append_number(out, phase.work_cycles);
    out += ",\"active_tiles\":";
    append_number(out, phase.active_tiles);
    out += ",\"occupancy\":";
    append_number(out, phase.occupancy);
    out += ",\"exchange_occupancy\":";
    if (phase.exchange_occupancy) {
        append_number(out, *phase.exchange_occupancy);
    } else {
        out += "null";
    }
    out += ",\"last_arriving_tile\":";
    // Written as null when the phase has no exchange.
    append_optional(out, phase.exchange
                             ? std::optional<std::uint64_t>(phase.exchange->last_arriving_tile)
                             : std::nullopt);
    out += "}}";
}

void write_barrier(std::string& out, const BarrierSlice& slice) {
    const auto& barrier = *slice.record;
    open_slice(out, barrier_tid, slice.start_ns, slice.end_ns);
    out += ",\"name\":";
    append_string_literal(out, barrier_name(barrier));
    out += ",\"cat\":\"barrier\",\"args\":{\"epoch\":";
    append_number(out, std::uint64_t{barrier.epoch});
    out += ",\"phase\":";
    append_number(out, std::uint64_t{barrier.phase});
    out += ",\"first_arrival\":";
    append_number(out, barrier.first_arrival);
    out += ",\"release\":";
    append_number(out, barrier.release);
    out += ",\"late_tile\":";
    append_number(out, std::uint64_t{barrier.late_tile});
    out += ",\"tiles\":";
    append_number(out, barrier.tiles);
    out += ",\"total_wait_cycles\":";
    append_number(out, barrier.total_wait_cycles);
    out += ",\"barrier_delay_cycles\":";
    append_number(out, barrier.barrier_delay_cycles);
    out += "}}";
}

void write_path_step(std::string& out, const BarrierSlice& slice) {
    const auto& barrier = *slice.record;
    open_slice(out, path_tid, slice.start_ns, slice.end_ns);
    out += ",\"name\":";
    append_string_literal(out, path_name(barrier));
    out += ",\"cat\":\"critical path\",\"args\":{\"epoch\":";
    append_number(out, std::uint64_t{barrier.epoch});
    out += ",\"phase\":";
    append_number(out, std::uint64_t{barrier.phase});
    out += ",\"late_tile\":";
    append_number(out, std::uint64_t{barrier.late_tile});
    out += ",\"superstep_start\":";
    append_number(out, barrier.superstep_start);
    out += ",\"release\":";
    append_number(out, barrier.release);
    out += "}}";
}

}  // namespace

void write_chrome_trace(TraceSink& sink, const TimelinePlan& plan, TimelineStats& stats) {
    std::string& out = sink.text();
    // Times stay microseconds in ts and dur; displayTimeUnit only sets how viewers display them.
    out += "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"time\":";
    out += plan.cycles_as_ns ? "\"one cycle per nanosecond\"" : "\"real time\"";
    out += ",\"clock_hz\":";
    append_number(out, plan.clock_hz);
    out +=
        "},\"traceEvents\":[\n{\"ph\":\"M\",\"pid\":1,\"name\":\"process_name\",\"args\":{"
        "\"name\":";
    append_string_literal(out, plan.process_name);
    out += "}}";
    // Sort indexes 0 to 2 keep the summary tracks above every tile track.
    name_track(out, superstep_tid, "supersteps", 0);
    name_track(out, barrier_tid, "barriers", 1);
    name_track(out, path_tid, "critical path", 2);
    for (std::size_t i = 0; i < plan.tiles.size(); ++i) {
        name_track(out, first_tile_tid + i, tile_track_name(plan, plan.tiles[i]), 3 + i);
    }
    // Summary slices go before any sample slice, all in the one traceEvents array.
    for (const auto& slice : plan.supersteps) {
        write_superstep(out, slice);
        sink.flushed_if_full();
    }
    for (const auto& slice : plan.barriers) {
        write_barrier(out, slice);
        sink.flushed_if_full();
    }
    for (const auto& slice : plan.critical_path) {
        write_path_step(out, slice);
        sink.flushed_if_full();
    }
    // Tails are indexed by step index, as slice.sample->step looks them up below.
    std::vector<std::string> tails;
    tails.reserve(plan.profile->steps.size());
    for (std::size_t s = 0; s < plan.profile->steps.size(); ++s) {
        tails.push_back(step_tail(plan.profile->steps[s], plan.labels[s]));
    }
    for (std::size_t i = 0; i < plan.tiles.size(); ++i) {
        const std::uint64_t tid = first_tile_tid + i;
        for_each_sample_slice(plan, plan.tiles[i], [&](const SampleSlice& slice) {
            open_slice(out, tid, slice.start_ns, slice.end_ns);
            // The step's pre-rendered tail, ending at "cycles":, supplies the name, category and
            // args.
            out += tails[slice.sample->step];
            append_number(out, std::uint64_t{slice.cycles});
            out += "}}";
            ++stats.slices;
            sink.flushed_if_full();
        });
    }
    // Closes the event array and the top-level object.
    out += "\n]}\n";
}

}  // namespace quarn_trace::detail
