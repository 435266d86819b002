// Arbitrary bytes into the profile reader. A document is either read or
// refused with ProfileReadError; any other exception ends the run. A read
// profile writes back to a document that reads back equal. A refusal says
// "not JSON" exactly when the text is not JSON, as judged by an independent
// parser, and its message is printable and points inside the text. Accepted
// texts and the profiles read are those of a plain model of the format. The
// one-pass reader on several threads reads what it reads on one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "compressed_input.hpp"
#include "document_text.hpp"
#include "full_reader.hpp"
#include "fuzz_check.hpp"
#include "parallel_reader.hpp"
#include "plain_reader.hpp"
#include "profile_model.hpp"
#include "quarn_io/profile_reader.hpp"
#include "quarn_io/profile_writer.hpp"
#include "quarn_json_text/json_text.hpp"
#include "quarn_profile/compact.hpp"
#include "random_access_text.hpp"

namespace {

using quarn_fuzz::require;
using quarn_io::ProfileReadError;
using quarn_package::profile::CompactProfile;

struct Outcome {
    std::optional<CompactProfile> profile;
    std::string message;
    std::string detail;
    std::optional<quarn_io::TextPosition> position;
};

template <typename Read>
Outcome outcome_of(Read&& read) {
    Outcome outcome;
    try {
        outcome.profile = read();
    } catch (const ProfileReadError& error) {
        outcome.message = error.what();
        outcome.detail = error.detail();
        outcome.position = error.position();
    }
    return outcome;
}

bool says_not_json(const std::string& detail) {
    return detail.starts_with("not valid JSON") ||
           detail.starts_with("the document is not valid UTF-8");
}

// The independent parser's verdict; nullopt where it judges by rules of its
// own: a byte order mark it skips, numbers beyond a double it refuses.
std::optional<bool> independent_verdict(std::string_view original) {
    if (original.starts_with("\xEF\xBB\xBF")) {
        return std::nullopt;
    }
    // It also takes a zero byte for the end of the text. Any other control
    // byte is as wrong as that one, in a string or out of it.
    std::string text(original);
    std::replace(text.begin(), text.end(), '\0', '\x01');
    if (nlohmann::json::accept(text)) {
        return true;
    }
    try {
        const auto value = nlohmann::json::parse(text);
        static_cast<void>(value);
    } catch (const nlohmann::json::out_of_range&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
    }
    return false;
}

std::string written(const CompactProfile& profile) {
    std::ostringstream out;
    quarn_io::write_profile_json(out, profile);
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Outcome outcome = outcome_of([&] { return quarn_io::parse_compact_profile(text); });

    // The stream reader takes the same path to the same verdict.
    std::istringstream stream{std::string(text)};
    const Outcome streamed =
        outcome_of([&] { return quarn_io::read_compact_profile_stream(stream); });
    // A compressed document's faults name their source ("the input stream:
    // ... the input is truncated" against "... the document is truncated"),
    // so of those only the verdict must agree. What follows checks the
    // reading of JSON text, which for a compressed document is its
    // decompressed bytes, never seen here.
    if (quarn_io::detail::compression_of(text) != quarn_io::detail::Compression::none) {
        require(streamed.profile == outcome.profile &&
                    streamed.message.empty() == outcome.message.empty(),
                "the stream reader agrees with the memory reader on compressed input");
        return 0;
    }
    require(streamed.profile == outcome.profile && streamed.message == outcome.message,
            "the stream reader agrees with the memory reader");

    // The one-pass path for plain documents finds the full reader's profile
    // or gives up, and never takes a document the full reader rejects.
    const Outcome full = outcome_of([&] { return quarn_io::detail::read_profile_fully(text); });
    require(full.profile == outcome.profile && full.message == outcome.message,
            "the full reader agrees with the public reader");
    const auto plain = quarn_io::detail::read_plain_profile(text);
    require(!plain || plain == full.profile, "the one-pass path reads what the full reader reads");

    // Read in parts on 2 to 4 threads, the one-pass reader gives what it
    // gives on one, and gives up at the same byte, so that what follows (the
    // full reader's message, or past its limit the place) is the same.
    {
        const quarn_io::detail::TextInMemory whole(text);
        quarn_io::detail::TextRange range(whole, 0, whole.size());
        std::uint64_t stopped_alone = 0;
        const auto alone = quarn_io::detail::read_plain_profile(range, &stopped_alone);
        std::uint64_t stopped_in_parts = 0;
        const auto in_parts = quarn_io::detail::read_plain_profile_in_parts(
            whole, 2 + static_cast<unsigned>(size % 3), &stopped_in_parts);
        require(in_parts == alone && stopped_in_parts == stopped_alone,
                "the reader in parts reads what the reader on one thread reads");
        require(alone == plain, "the one-pass reader reads a text in memory as through a window");
    }

    // A second, plain reading of the format takes exactly the same texts and
    // finds the same profiles in them.
    const auto model = quarn_fuzz::model_profile(text);
    require(model.has_value() == outcome.profile.has_value(),
            "the reader accepts exactly what the model of the format accepts");
    require(!model || *model == *outcome.profile, "the reader reads what the model reads");

    const auto fault = quarn_io::detail::find_json_fault(text);
    const std::optional<bool> json = independent_verdict(text);
    const bool too_deep = fault && fault->too_deep;
    if (json && !too_deep) {
        require(fault.has_value() == !*json, "the JSON check agrees with the independent parser");
    }
    if (outcome.profile) {
        require(!fault.has_value(), "an accepted document passes the JSON check");
        require(json != false, "an accepted document is JSON to the independent parser");
        const std::string document = written(*outcome.profile);
        require(quarn_io::parse_compact_profile(document) == *outcome.profile,
                "a written profile reads back equal");
        require(written(quarn_io::parse_compact_profile(document)) == document,
                "writing is stable");
        const auto report = quarn_profile::expand(*outcome.profile);
        require(quarn_profile::expand(quarn_profile::compact(report)) == report,
                "compact and expand are inverse");
        return 0;
    }

    require(!quarn_json_text::first_invalid_utf8(outcome.message).has_value(),
            "messages are valid UTF-8");
    for (const char c : outcome.message) {
        require(static_cast<unsigned char>(c) >= 0x20U, "messages hold no control characters");
    }
    if (outcome.position) {
        const auto end = quarn_io::detail::position_of(text, text.size());
        require(outcome.position->line >= 1 && outcome.position->column >= 1 &&
                    (outcome.position->line < end.line || (outcome.position->line == end.line &&
                                                           outcome.position->column <= end.column)),
                "a position lies inside the text or at its end");
    }
    if (fault && !too_deep) {
        require(says_not_json(outcome.detail), "text with a JSON fault is refused as not JSON");
    }
    if (json == true) {
        require(!says_not_json(outcome.detail), "JSON is never refused as not JSON");
    } else if (json == false && !too_deep) {
        require(says_not_json(outcome.detail),
                "text the independent parser refuses is refused as not JSON");
    }
    return 0;
}
