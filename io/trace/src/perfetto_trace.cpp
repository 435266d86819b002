/*
 * Writes a timeline plan as a protobuf trace: a stream of TracePacket messages, each appended to
 * the sink's text by PacketWriter as field 1 of the outer Trace, so the concatenation parses as
 * one Trace. The first packet clears incremental state on sequence 1 and interns the seven
 * category names and the three sample annotation names. Then come track descriptors for the
 * process, the three summary tracks, an active-tiles counter and one thread track per tile; then
 * begin and end events for supersteps, barriers and the critical path; and last each tile's sample
 * slices, whose names are interned as they first appear. Every event packet is flagged as needing
 * incremental state, so it must follow that first packet on the same sequence. One `body` string
 * holds the packet under construction throughout: each helper appends one packet to it and emit
 * clears it, so packets never interleave.
 */
#include "perfetto_trace.hpp"

#include <array>
#include <string_view>
#include <unordered_map>

#include "proto_wire.hpp"

namespace quarn_trace::detail {

namespace {

using quarn_profile::phases::PhaseWork;
using wire::append_bytes;
using wire::append_double;
using wire::append_uint;

// Field numbers of the published trace format.
namespace trace {
// Each packet is a length-delimited field 1 of the Trace message.
constexpr std::uint32_t packet = 1;
}
namespace packet {
constexpr std::uint32_t timestamp = 8;
constexpr std::uint32_t trusted_packet_sequence_id = 10;
constexpr std::uint32_t track_event = 11;
constexpr std::uint32_t interned_data = 12;
constexpr std::uint32_t sequence_flags = 13;
constexpr std::uint32_t track_descriptor = 60;
// Flag values for sequence_flags: the first packet clears state, and every event packet needs it.
constexpr std::uint64_t incremental_state_cleared = 1;
constexpr std::uint64_t needs_incremental_state = 2;
}  // namespace packet
namespace track_descriptor {
constexpr std::uint32_t uuid = 1;
constexpr std::uint32_t name = 2;
constexpr std::uint32_t process = 3;
constexpr std::uint32_t thread = 4;
constexpr std::uint32_t parent_uuid = 5;
constexpr std::uint32_t counter = 8;
}  // namespace track_descriptor
namespace process_descriptor {
constexpr std::uint32_t pid = 1;
constexpr std::uint32_t process_name = 6;
}  // namespace process_descriptor
namespace thread_descriptor {
constexpr std::uint32_t pid = 1;
constexpr std::uint32_t tid = 2;
constexpr std::uint32_t thread_name = 5;
}  // namespace thread_descriptor
namespace track_event {
constexpr std::uint32_t category_iids = 3;
constexpr std::uint32_t debug_annotations = 4;
constexpr std::uint32_t type = 9;
constexpr std::uint32_t name_iid = 10;
constexpr std::uint32_t track_uuid = 11;
constexpr std::uint32_t name = 23;
constexpr std::uint32_t counter_value = 30;
// TrackEvent type values: a slice is a begin event and a later end event on the same track, and
// counter events set a counter track's value.
constexpr std::uint64_t slice_begin = 1;
constexpr std::uint64_t slice_end = 2;
constexpr std::uint64_t counter = 4;
}  // namespace track_event
namespace debug_annotation {
constexpr std::uint32_t name_iid = 1;
constexpr std::uint32_t uint_value = 3;
constexpr std::uint32_t double_value = 5;
constexpr std::uint32_t string_value = 6;
constexpr std::uint32_t name = 10;
}  // namespace debug_annotation
namespace interned_data {
constexpr std::uint32_t event_categories = 1;
constexpr std::uint32_t event_names = 2;
constexpr std::uint32_t debug_annotation_names = 3;
}  // namespace interned_data
namespace interned_entry {  // EventCategory, EventName, DebugAnnotationName
constexpr std::uint32_t iid = 1;
constexpr std::uint32_t name = 2;
}  // namespace interned_entry

// One trusted sequence id is used for every packet, so interned ids set in one packet stay valid
// for later ones.
constexpr std::uint32_t sequence = 1;
constexpr std::uint64_t process_uuid = 1;
constexpr std::uint64_t superstep_uuid = 2;
constexpr std::uint64_t barrier_uuid = 3;
constexpr std::uint64_t active_tiles_uuid = 4;
constexpr std::uint64_t path_uuid = 5;
// Tile track i gets uuid 16 + i, leaving 1 to 5 to the process and summary tracks, and thread id 3
// + i.
constexpr std::uint64_t first_tile_uuid = 16;
constexpr std::uint64_t first_tile_tid = 3;

// Interned category ids: the four kinds by their code, then the two summary
// tracks'.
constexpr std::uint64_t superstep_category = 5;
constexpr std::uint64_t barrier_category = 6;
constexpr std::uint64_t path_category = 7;
// Interned debug annotation names of sample slices.
constexpr std::array<std::string_view, 3> annotation_names = {"epoch", "phase", "cycles"};

// Returns the position in this list plus one, so "compute" is 2 and matches the ids interned at
// the start; any other string gives 0, which no interned category has.
std::uint64_t category_of(std::string_view kind) {
    constexpr std::array<std::string_view, 4> kinds = {"exchange", "compute", "synchronization",
                                                       "idle"};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i] == kind) {
            return i + 1;
        }
    }
    return 0;
}

// Builds the body of one interned entry, its id then its name; the same layout serves categories,
// event names and annotation names.
std::string interned(std::uint64_t iid, std::string_view name) {
    std::string entry;
    append_uint(entry, interned_entry::iid, iid);
    append_bytes(entry, interned_entry::name, name);
    return entry;
}

// Wraps each finished packet into the sink's text.
class PacketWriter {
  public:
    explicit PacketWriter(TraceSink& sink) : sink_(&sink) {}

    // Emits `packet` as one entry of the trace and clears it for reuse.
    void emit(std::string& body) {
        append_bytes(sink_->text(), trace::packet, body);
        body.clear();
        // Checking for a flush only after a whole packet is appended means the sink's text never
        // ends inside a packet at that point.
        sink_->flushed_if_full();
    }

  private:
    TraceSink* sink_;
};

// Describes a track under the process track; with `counter`, an empty CounterDescriptor is added,
// which makes it a counter track.
void describe_track(PacketWriter& writer, std::string& body, std::uint64_t uuid,
                    std::string_view name, bool counter) {
    std::string track;
    append_uint(track, track_descriptor::uuid, uuid);
    append_uint(track, track_descriptor::parent_uuid, process_uuid);
    append_bytes(track, track_descriptor::name, name);
    if (counter) {
        append_bytes(track, track_descriptor::counter, {});
    }
    append_bytes(body, packet::track_descriptor, track);
    writer.emit(body);
}

// These annotations carry their names as strings rather than interned ids; only the sample slices
// use interned annotation names.
void uint_annotation(std::string& event, std::string_view name, std::uint64_t value) {
    std::string annotation;
    append_bytes(annotation, debug_annotation::name, name);
    append_uint(annotation, debug_annotation::uint_value, value);
    append_bytes(event, track_event::debug_annotations, annotation);
}

void double_annotation(std::string& event, std::string_view name, double value) {
    std::string annotation;
    append_bytes(annotation, debug_annotation::name, name);
    append_double(annotation, debug_annotation::double_value, value);
    append_bytes(event, track_event::debug_annotations, annotation);
}

void string_annotation(std::string& event, std::string_view name, std::string_view value) {
    std::string annotation;
    append_bytes(annotation, debug_annotation::name, name);
    append_bytes(annotation, debug_annotation::string_value, value);
    append_bytes(event, track_event::debug_annotations, annotation);
}

// The packet of one event on the sequence, which relies on its interned data.
void event_packet(std::string& body, std::uint64_t timestamp, const std::string& event,
                  const std::string& interned_data = {}) {
    append_uint(body, packet::timestamp, timestamp);
    append_uint(body, packet::trusted_packet_sequence_id, sequence);
    // Marks the packet as using interned ids, which are valid only after the packet that cleared
    // incremental state.
    append_uint(body, packet::sequence_flags, packet::needs_incremental_state);
    append_bytes(body, packet::track_event, event);
    // Empty for most events; otherwise it carries names interned for the first time, in the same
    // packet that first uses them.
    if (!interned_data.empty()) {
        append_bytes(body, packet::interned_data, interned_data);
    }
}

// `event` is scratch space, passed in so that a slice's end allocates nothing.
void end_slice(PacketWriter& writer, std::string& body, std::string& event, std::uint64_t uuid,
               std::uint64_t timestamp) {
    // Clears the caller's scratch, so the begin event it held must already be emitted.
    event.clear();
    append_uint(event, track_event::type, track_event::slice_end);
    append_uint(event, track_event::track_uuid, uuid);
    event_packet(body, timestamp, event);
    writer.emit(body);
}

std::string phase_name(const PhaseWork& phase) {
    return "epoch " + std::to_string(phase.epoch) +
           (phase.next_exchange_phase ? " phase " + std::to_string(*phase.next_exchange_phase)
                                      : std::string(" open phase"));
}

// Each superstep gives a begin and an end on its track, plus a counter event setting active tiles
// at its start.
void write_supersteps(PacketWriter& writer, std::string& body, const TimelinePlan& plan) {
    for (const auto& slice : plan.supersteps) {
        const PhaseWork& phase = *slice.record;
        std::string event;
        append_uint(event, track_event::type, track_event::slice_begin);
        append_uint(event, track_event::track_uuid, superstep_uuid);
        append_uint(event, track_event::category_iids, superstep_category);
        // The name is written inline as a string rather than through an interned id.
        append_bytes(event, track_event::name, phase_name(phase));
        uint_annotation(event, "span_cycles", phase.span_cycles);
        uint_annotation(event, "work_cycles", phase.work_cycles);
        uint_annotation(event, "active_tiles", phase.active_tiles);
        double_annotation(event, "occupancy", phase.occupancy);
        // Absent figures are left out, where the JSON form writes null.
        if (phase.exchange_occupancy) {
            double_annotation(event, "exchange_occupancy", *phase.exchange_occupancy);
        }
        if (phase.exchange) {
            uint_annotation(event, "last_arriving_tile", phase.exchange->last_arriving_tile);
        }
        event_packet(body, slice.start_ns, event);
        writer.emit(body);
        end_slice(writer, body, event, superstep_uuid, slice.end_ns);

        std::string counter;
        append_uint(counter, track_event::type, track_event::counter);
        append_uint(counter, track_event::track_uuid, active_tiles_uuid);
        append_uint(counter, track_event::counter_value, phase.active_tiles);
        event_packet(body, slice.start_ns, counter);
        writer.emit(body);
    }
    // Writes a last counter value of 0 at the end of the final superstep, so the active-tiles line
    // drops back to zero after the run.
    if (!plan.supersteps.empty()) {
        std::string counter;
        append_uint(counter, track_event::type, track_event::counter);
        append_uint(counter, track_event::track_uuid, active_tiles_uuid);
        append_uint(counter, track_event::counter_value, 0);
        event_packet(body, plan.supersteps.back().end_ns, counter);
        writer.emit(body);
    }
}

void write_barriers(PacketWriter& writer, std::string& body, const TimelinePlan& plan) {
    // One scratch event is shared by both loops; each slice clears it before building.
    std::string event;
    for (const auto& slice : plan.barriers) {
        const auto& barrier = *slice.record;
        event.clear();
        append_uint(event, track_event::type, track_event::slice_begin);
        append_uint(event, track_event::track_uuid, barrier_uuid);
        append_uint(event, track_event::category_iids, barrier_category);
        append_bytes(event, track_event::name, barrier_name(barrier));
        uint_annotation(event, "first_arrival", barrier.first_arrival);
        uint_annotation(event, "release", barrier.release);
        uint_annotation(event, "late_tile", barrier.late_tile);
        uint_annotation(event, "total_wait_cycles", barrier.total_wait_cycles);
        uint_annotation(event, "barrier_delay_cycles", barrier.barrier_delay_cycles);
        event_packet(body, slice.start_ns, event);
        writer.emit(body);
        end_slice(writer, body, event, barrier_uuid, slice.end_ns);
    }
    // The critical path goes on its own track with the same begin and end pattern.
    for (const auto& slice : plan.critical_path) {
        const auto& barrier = *slice.record;
        event.clear();
        append_uint(event, track_event::type, track_event::slice_begin);
        append_uint(event, track_event::track_uuid, path_uuid);
        append_uint(event, track_event::category_iids, path_category);
        append_bytes(event, track_event::name, path_name(barrier));
        uint_annotation(event, "late_tile", barrier.late_tile);
        uint_annotation(event, "superstep_start", barrier.superstep_start);
        uint_annotation(event, "release", barrier.release);
        event_packet(body, slice.start_ns, event);
        writer.emit(body);
        end_slice(writer, body, event, path_uuid, slice.end_ns);
    }
}

}  // namespace

void write_perfetto_trace(TraceSink& sink, const TimelinePlan& plan, TimelineStats& stats) {
    PacketWriter writer(sink);
    std::string body;

    // The sequence starts clean, with the names every event refers to.
    std::string names;
    // Interns categories 1 to 4 by kind, as category_of numbers them.
    for (const auto kind : {"exchange", "compute", "synchronization", "idle"}) {
        append_bytes(names, interned_data::event_categories, interned(category_of(kind), kind));
    }
    append_bytes(names, interned_data::event_categories, interned(superstep_category, "superstep"));
    append_bytes(names, interned_data::event_categories, interned(barrier_category, "barrier"));
    append_bytes(names, interned_data::event_categories, interned(path_category, "critical path"));
    // Annotation name ids 1 to 3 are epoch, phase and cycles, the ids the sample slices use below.
    for (std::size_t i = 0; i < annotation_names.size(); ++i) {
        append_bytes(names, interned_data::debug_annotation_names,
                     interned(i + 1, annotation_names[i]));
    }
    // The first packet has no timestamp and clears incremental state; it carries all interned
    // categories and annotation names.
    append_uint(body, packet::trusted_packet_sequence_id, sequence);
    append_uint(body, packet::sequence_flags, packet::incremental_state_cleared);
    append_bytes(body, packet::interned_data, names);
    writer.emit(body);

    // The process track, uuid 1 with pid 1, is the parent of every other track.
    std::string process;
    append_uint(process, process_descriptor::pid, 1);
    append_bytes(process, process_descriptor::process_name, plan.process_name);
    std::string process_track;
    append_uint(process_track, track_descriptor::uuid, process_uuid);
    append_bytes(process_track, track_descriptor::process, process);
    append_bytes(body, packet::track_descriptor, process_track);
    writer.emit(body);
    describe_track(writer, body, superstep_uuid, "supersteps", false);
    describe_track(writer, body, barrier_uuid, "barriers", false);
    describe_track(writer, body, path_uuid, "critical path", false);
    describe_track(writer, body, active_tiles_uuid, "active tiles", true);
    // A tile track carries both a uuid for events to refer to and a thread descriptor, so viewers
    // show it as a thread of process 1.
    for (std::size_t i = 0; i < plan.tiles.size(); ++i) {
        const std::string name = tile_track_name(plan, plan.tiles[i]);
        std::string thread;
        append_uint(thread, thread_descriptor::pid, 1);
        append_uint(thread, thread_descriptor::tid, first_tile_tid + i);
        append_bytes(thread, thread_descriptor::thread_name, name);
        std::string track;
        append_uint(track, track_descriptor::uuid, first_tile_uuid + i);
        append_uint(track, track_descriptor::parent_uuid, process_uuid);
        append_bytes(track, track_descriptor::name, name);
        append_bytes(track, track_descriptor::thread, thread);
        append_bytes(body, packet::track_descriptor, track);
        writer.emit(body);
    }

    // Summary tracks are written before any sample slice.
    write_supersteps(writer, body, plan);
    write_barriers(writer, body, plan);

    // Slice names are interned on first use: a step's name costs its bytes
    // once, every later slice a small id. What a step's begin events share
    // after their track is encoded once, on the step's first slice.
    std::unordered_map<std::string_view, std::uint64_t> name_ids;
    // Holds, per step index, the encoded fields every begin event of that step shares; each entry
    // stays empty until the step's first slice.
    std::vector<std::string> step_fields(plan.labels.size());
    std::string event;
    std::string annotation;
    // Holds the EventName entries interned since the last packet was emitted; they are sent with
    // the next begin event and then cleared.
    std::string fresh;
    for (std::size_t i = 0; i < plan.tiles.size(); ++i) {
        const std::uint64_t uuid = first_tile_uuid + i;
        for_each_sample_slice(plan, plan.tiles[i], [&](const SampleSlice& slice) {
            const std::uint32_t step_index = slice.sample->step;
            std::string& shared = step_fields[step_index];
            if (shared.empty()) {
                const StepLabel& label = plan.labels[step_index];
                // New names get ids 1, 2, 3 in order of first use, and steps with equal names
                // share one id; the keys view label names held by the plan for the whole export.
                const auto [found, inserted] =
                    name_ids.try_emplace(label.name, name_ids.size() + 1);
                if (inserted) {
                    append_bytes(fresh, interned_data::event_names,
                                 interned(found->second, label.name));
                }
                const auto& step = plan.profile->steps[step_index];
                // A category other than the four kinds gives 0.
                append_uint(shared, track_event::category_iids, category_of(label.category));
                append_uint(shared, track_event::name_iid, found->second);
                // Epoch and phase use interned annotation names 1 and 2.
                const std::array<std::uint64_t, 2> values = {step.epoch, step.phase};
                for (std::size_t a = 0; a < values.size(); ++a) {
                    annotation.clear();
                    append_uint(annotation, debug_annotation::name_iid, a + 1);
                    append_uint(annotation, debug_annotation::uint_value, values[a]);
                    append_bytes(shared, track_event::debug_annotations, annotation);
                }
                // The operation is added only when it is non-empty and not already the slice's
                // name.
                if (!step.operation.empty() && step.operation != label.name) {
                    string_annotation(shared, "operation", valid_utf8(step.operation));
                }
            }
            event.clear();
            append_uint(event, track_event::type, track_event::slice_begin);
            append_uint(event, track_event::track_uuid, uuid);
            // The shared fields follow type and track uuid; protobuf readers accept fields in any
            // order.
            event += shared;
            annotation.clear();
            // Cycles vary per slice, so they are added outside the shared fields, under annotation
            // name 3.
            append_uint(annotation, debug_annotation::name_iid, 3);
            append_uint(annotation, debug_annotation::uint_value, slice.cycles);
            append_bytes(event, track_event::debug_annotations, annotation);
            // Sending `fresh` with this begin event defines a new name in the same packet that
            // first refers to it.
            event_packet(body, slice.start_ns, event, fresh);
            fresh.clear();
            writer.emit(body);
            // The end packet reuses `event` as scratch, after the begin packet has been emitted.
            end_slice(writer, body, event, uuid, slice.end_ns);
            ++stats.slices;
        });
    }
}

}  // namespace quarn_trace::detail
