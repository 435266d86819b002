/*
 * Writes a CompactProfile as a JSON document to a stream or to a file. check_writable runs first
 * and throws std::invalid_argument before any byte is written, when a sample names a step outside
 * the steps table or when a step or activity kind has no name in its enumeration. DocumentWriter
 * then appends the root object, the steps table and the tiles with their samples to a string
 * buffer. It hands the buffer to the stream whenever it reaches the flush threshold, and once at
 * the end. A stream failure throws std::runtime_error. Member names and kind names are taken from
 * the format tables.
 */
#include "quarn_io/profile_writer.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>

#include "format_table.hpp"
#include "quarn_io/output_file.hpp"
#include "quarn_json_text/json_text.hpp"
#include "quarn_profile/compact.hpp"

namespace quarn_io {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileExchangeActivity;
using quarn_package::profile::ProfileStep;

namespace {

namespace format = detail::format;

// Buffer size, 1 MiB, at which maybe_flush hands the text to the stream. The size is checked only
// after a whole step or sample, so the buffer can pass it a little before it is flushed.
constexpr std::size_t flush_threshold = std::size_t{1} << 20;

// A document the reader would refuse is never started.
void check_writable(const CompactProfile& profile) {
    // find_bad_step_index reports the tile and sample of the bad reference, and both are put in
    // the message.
    if (const auto bad = quarn_profile::find_bad_step_index(profile)) {
        throw std::invalid_argument("tile " + std::to_string(bad->tile) + " sample " +
                                    std::to_string(bad->sample) +
                                    " names a step outside the steps table");
    }
    for (std::size_t i = 0; i < profile.steps.size(); ++i) {
        const ProfileStep& step = profile.steps[i];
        // An empty name from name_of marks a kind code without a name. A step is rejected if its
        // own kind, or the kind of any of its exchange activities, has none, and the message gives
        // the step's index.
        bool known = !format::step::kinds.name_of(step.kind).empty();
        for (const auto& activity : step.exchange_activities) {
            known = known && !format::activity::kinds.name_of(activity.kind).empty();
        }
        if (!known) {
            throw std::invalid_argument("step " + std::to_string(i) +
                                        " has a kind code outside its enumeration");
        }
    }
}

// Builds the document in a buffer that is handed to the stream whenever it
// grows past a threshold. Every member is written, required or not, so that
// the document shows each value; samples take the compact array form.
class DocumentWriter {
  public:
    // Twice the threshold is reserved because the buffer can pass the threshold before the next
    // check flushes it.
    explicit DocumentWriter(std::ostream& out) : out_(out) { buffer_.reserve(2 * flush_threshold); }

    void write(const CompactProfile& profile) {
        constexpr auto& root = format::root::rules.names;
        buffer_ += '{';
        name(root[format::root::FormatVersion]);
        // The format version is always written as 1.
        buffer_ += '1';
        next(root[format::root::ClockHz]);
        number(profile.clock_hz);
        // Each step and each tile starts on its own line. A tile's samples stay on the tile's
        // line.
        text(",\n");
        name(root[format::root::Steps]);
        buffer_ += '[';
        // A separator goes before each element except the first, giving "[\n{...},\n{...}]". An
        // empty steps table writes "[]".
        for (std::size_t i = 0; i < profile.steps.size(); ++i) {
            text(i == 0 ? "\n" : ",\n");
            step(profile.steps[i]);
            maybe_flush();
        }
        text("],\n");
        name(root[format::root::Tiles]);
        buffer_ += '[';
        constexpr auto& tile_names = format::tile::rules.names;
        for (std::size_t t = 0; t < profile.tiles.size(); ++t) {
            const auto& tile = profile.tiles[t];
            text(t == 0 ? "\n{" : ",\n{");
            name(tile_names[format::tile::PhysicalTile]);
            number(tile.physical_tile);
            next(tile_names[format::tile::Samples]);
            buffer_ += '[';
            // Each sample is written as a bare array [step, start_cycle, end_cycle]. For example,
            // step 2 from cycle 100 to 140 writes "[2,100,140]".
            for (std::size_t s = 0; s < tile.samples.size(); ++s) {
                const auto& sample = tile.samples[s];
                text(s == 0 ? "[" : ",[");
                number(sample.step);
                buffer_ += ',';
                number(sample.start_cycle);
                buffer_ += ',';
                number(sample.end_cycle);
                buffer_ += ']';
                maybe_flush();
            }
            text("]}");
        }
        text("]}\n");
        // The last flush writes whatever remains, including the closing brace and newline.
        flush();
    }

  private:
    void text(std::string_view piece) { buffer_ += piece; }

    // Twenty characters hold the longest 64-bit unsigned value in decimal, so to_chars always has
    // room and its result is not checked for an error.
    void number(std::uint64_t value) {
        char digits[20];
        const auto result = std::to_chars(digits, digits + sizeof digits, value);
        buffer_.append(digits, result.ptr);
    }

    // A member name and its colon; the format's names need no escapes.
    void name(std::string_view member) {
        buffer_ += '"';
        buffer_ += member;
        text("\": ");
    }

    // The same for a member after the first of its object.
    void next(std::string_view member) {
        text(", ");
        name(member);
    }

    // Quoting and escaping of values are left to the JSON text library. Member names, by contrast,
    // are written verbatim by name.
    void string(std::string_view value) { quarn_json_text::append_string_literal(buffer_, value); }

    void step(const ProfileStep& step) {
        constexpr auto& names = format::step::rules.names;
        buffer_ += '{';
        name(names[format::step::Kind]);
        string(format::step::kinds.name_of(step.kind));
        next(names[format::step::LocalIndex]);
        number(step.local_index);
        next(names[format::step::Phase]);
        number(step.phase);
        next(names[format::step::Epoch]);
        number(step.epoch);
        next(names[format::step::Operation]);
        string(step.operation);
        next(names[format::step::Kernel]);
        string(step.kernel);
        next(names[format::step::Metadata]);
        buffer_ += '[';
        constexpr auto& entry_names = format::metadata::rules.names;
        for (std::size_t i = 0; i < step.metadata.size(); ++i) {
            text(i == 0 ? "{" : ", {");
            name(entry_names[format::metadata::Name]);
            string(step.metadata[i].name);
            next(entry_names[format::metadata::Value]);
            string(step.metadata[i].value);
            buffer_ += '}';
        }
        buffer_ += ']';
        next(names[format::step::ExchangeActivities]);
        buffer_ += '[';
        for (std::size_t i = 0; i < step.exchange_activities.size(); ++i) {
            text(i == 0 ? "" : ", ");
            activity(step.exchange_activities[i]);
        }
        buffer_ += ']';
        next(names[format::step::ExchangeEventCycles]);
        number(step.exchange_event_cycles);
        buffer_ += '}';
    }

    // paired is written as a JSON boolean, in the same piece as the activity's closing brace.
    void activity(const ProfileExchangeActivity& activity) {
        constexpr auto& names = format::activity::rules.names;
        buffer_ += '{';
        name(names[format::activity::Kind]);
        string(format::activity::kinds.name_of(activity.kind));
        next(names[format::activity::StartCycle]);
        number(activity.start_cycle);
        next(names[format::activity::EndCycle]);
        number(activity.end_cycle);
        next(names[format::activity::Fanout]);
        number(activity.fanout);
        next(names[format::activity::Paired]);
        text(activity.paired ? "true}" : "false}");
    }

    void maybe_flush() {
        if (buffer_.size() >= flush_threshold) {
            flush();
        }
    }

    void flush() {
        // errno is cleared first so that a value left over from an earlier call is not reported as
        // this write's reason.
        errno = 0;
        out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        const int error = errno;
        // The buffer is emptied before the stream is checked, so it is also empty when the error
        // is thrown.
        buffer_.clear();
        if (!out_) {
            // The system's reason, when the stream's failure came from one.
            std::string message = "writing the profile document failed";
            if (error != 0) {
                message += ": ";
                message += std::strerror(error);
            }
            throw std::runtime_error(message);
        }
    }

    std::ostream& out_;
    std::string buffer_;
};

}  // namespace

// Uses the same JSON library call as the writer's string values, so callers get the same quoting
// and escaping.
void append_json_string(std::string& out, std::string_view text) {
    quarn_json_text::append_string_literal(out, text);
}

// The profile is checked before a writer exists, so nothing reaches the stream for a profile that
// is rejected.
void write_profile_json(std::ostream& out, const CompactProfile& profile) {
    check_writable(profile);
    DocumentWriter(out).write(profile);
}

void write_profile_json_file(const std::filesystem::path& path, const CompactProfile& profile) {
    check_writable(profile);
    // check_writable throws before write_file is reached. The writer then runs inside the
    // callback, on the stream that write_file supplies.
    write_file(path, [&](std::ostream& out) { DocumentWriter(out).write(profile); });
}

}  // namespace quarn_io
