#include "quarn_io/profile_writer.hpp"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "quarn_json_text/json_text.hpp"
#include "quarn_profile/compact.hpp"
#include "quarn_profile/time_base.hpp"

namespace quarn_io {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ExchangeActivityKind;
using quarn_package::profile::ProfileExchangeActivity;
using quarn_package::profile::ProfileStep;

namespace {

constexpr std::size_t flush_threshold = std::size_t{1} << 20;

std::string_view activity_kind_name(ExchangeActivityKind kind) noexcept {
    switch (kind) {
        case ExchangeActivityKind::Send:
            return "send";
        case ExchangeActivityKind::Receive:
            return "receive";
        case ExchangeActivityKind::PartnerBusy:
            return "partner_busy";
    }
    return {};
}

// A document the reader would refuse is never started.
void check_writable(const CompactProfile& profile) {
    if (const auto bad = quarn_profile::find_bad_step_index(profile)) {
        throw std::invalid_argument("tile " + std::to_string(bad->tile) + " sample " +
                                    std::to_string(bad->sample) +
                                    " names a step outside the steps table");
    }
    for (std::size_t i = 0; i < profile.steps.size(); ++i) {
        const ProfileStep& step = profile.steps[i];
        bool known = quarn_profile::kind_name(step.kind) != "unknown";
        for (const auto& activity : step.exchange_activities) {
            known = known && !activity_kind_name(activity.kind).empty();
        }
        if (!known) {
            throw std::invalid_argument("step " + std::to_string(i) +
                                        " has a kind code outside its enumeration");
        }
    }
}

// Builds the document in a buffer that is handed to the stream whenever it
// grows past a threshold.
class DocumentWriter {
  public:
    explicit DocumentWriter(std::ostream& out) : out_(out) { buffer_.reserve(2 * flush_threshold); }

    void write(const CompactProfile& profile) {
        text("{\"format_version\": 1, \"clock_hz\": ");
        number(profile.clock_hz);
        text(",\n\"steps\": [");
        for (std::size_t i = 0; i < profile.steps.size(); ++i) {
            text(i == 0 ? "\n" : ",\n");
            step(profile.steps[i]);
            maybe_flush();
        }
        text("],\n\"tiles\": [");
        for (std::size_t t = 0; t < profile.tiles.size(); ++t) {
            const auto& tile = profile.tiles[t];
            text(t == 0 ? "\n{\"physical_tile\": " : ",\n{\"physical_tile\": ");
            number(tile.physical_tile);
            text(", \"samples\": [");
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
        flush();
    }

  private:
    void text(std::string_view piece) { buffer_ += piece; }

    void number(std::uint64_t value) {
        char digits[20];
        const auto result = std::to_chars(digits, digits + sizeof digits, value);
        buffer_.append(digits, result.ptr);
    }

    void member(std::string_view name, std::uint64_t value) {
        text(", \"");
        text(name);
        text("\": ");
        number(value);
    }

    void member(std::string_view name, std::string_view value) {
        text(", \"");
        text(name);
        text("\": ");
        quarn_json_text::append_string_literal(buffer_, value);
    }

    void step(const ProfileStep& step) {
        text("{\"kind\": \"");
        text(quarn_profile::kind_name(step.kind));
        buffer_ += '"';
        member("local_index", step.local_index);
        member("phase", step.phase);
        member("epoch", step.epoch);
        member("operation", step.operation);
        member("kernel", step.kernel);
        text(", \"metadata\": [");
        for (std::size_t i = 0; i < step.metadata.size(); ++i) {
            text(i == 0 ? "{\"name\": " : ", {\"name\": ");
            quarn_json_text::append_string_literal(buffer_, step.metadata[i].name);
            text(", \"value\": ");
            quarn_json_text::append_string_literal(buffer_, step.metadata[i].value);
            buffer_ += '}';
        }
        text("], \"exchange_activities\": [");
        for (std::size_t i = 0; i < step.exchange_activities.size(); ++i) {
            text(i == 0 ? "" : ", ");
            activity(step.exchange_activities[i]);
        }
        buffer_ += ']';
        member("exchange_event_cycles", step.exchange_event_cycles);
        buffer_ += '}';
    }

    void activity(const ProfileExchangeActivity& activity) {
        text("{\"kind\": \"");
        text(activity_kind_name(activity.kind));
        buffer_ += '"';
        member("start_cycle", activity.start_cycle);
        member("end_cycle", activity.end_cycle);
        member("fanout", activity.fanout);
        text(activity.paired ? ", \"paired\": true}" : ", \"paired\": false}");
    }

    void maybe_flush() {
        if (buffer_.size() >= flush_threshold) {
            flush();
        }
    }

    void flush() {
        out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        buffer_.clear();
        if (!out_) {
            throw std::runtime_error("writing the profile document failed");
        }
    }

    std::ostream& out_;
    std::string buffer_;
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    quarn_json_text::append_string_literal(out, text);
}

void write_profile_json(std::ostream& out, const CompactProfile& profile) {
    check_writable(profile);
    DocumentWriter(out).write(profile);
}

void write_profile_json_file(const std::filesystem::path& path, const CompactProfile& profile) {
    check_writable(profile);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
    try {
        DocumentWriter(out).write(profile);
        out.close();
    } catch (const std::runtime_error&) {
        throw std::runtime_error("cannot write " + path.string());
    }
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace quarn_io
