// Arbitrary bytes into the calibration database reader. A document is either
// read or refused with ProfileReadError; any other exception ends the run. A
// refusal says "not JSON" exactly when an independent parser finds the text
// is not JSON. A database read agrees, value for value, with what the
// independent parser finds in the text, and writes back to a document that
// reads back equal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "document_text.hpp"
#include "fuzz_check.hpp"
#include "quarn_io/calibration_reader.hpp"
#include "quarn_output/results.hpp"

namespace {

using quarn_fuzz::require;
using quarn_profile::CalibrationDatabase;

// The independent parser's reading; nullopt where it judges by rules of its
// own (a byte order mark it skips, a zero byte it takes for the end, numbers
// beyond a double it refuses) or finds no JSON.
std::optional<nlohmann::json> independent_reading(std::string_view text, bool& judged) {
    judged = !text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos;
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::out_of_range&) {
        judged = false;
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

bool agrees(const CalibrationDatabase& database, const nlohmann::json& json) {
    if (json.at("target") != database.target || json.at("build_id") != database.build_id ||
        json.at("clock_hz") != database.clock_hz ||
        json.at("measurements").size() != database.measurements.size()) {
        return false;
    }
    for (std::size_t i = 0; i < database.measurements.size(); ++i) {
        const auto& m = database.measurements[i];
        const auto& j = json.at("measurements").at(i);
        std::map<std::string, std::string> dimensions;
        for (const auto& [name, value] : j.at("key").at("dimensions").items()) {
            dimensions[name] = value.get<std::string>();
        }
        if (j.at("key").at("kernel") != m.key.kernel || dimensions != m.key.dimensions ||
            j.at("samples") != m.samples || j.at("minimum_cycles") != m.minimum_cycles ||
            j.at("median_cycles") != m.median_cycles || j.at("p95_cycles") != m.p95_cycles ||
            j.at("maximum_cycles") != m.maximum_cycles) {
            return false;
        }
    }
    return true;
}

std::string written(const CalibrationDatabase& database) {
    std::ostringstream out;
    quarn_io::write_json(out, quarn_io::to_json(database));
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<CalibrationDatabase> database;
    std::string detail;
    try {
        database = quarn_io::parse_calibration_database(text);
    } catch (const quarn_io::ProfileReadError& error) {
        detail = error.detail();
        require(!error.position() || error.position()->line >= 1,
                "a refusal's position is inside the text");
    }
    bool judged = false;
    const auto json = independent_reading(text, judged);
    const auto fault = quarn_io::detail::find_json_fault(text);
    const bool too_deep = fault && fault->too_deep;
    const bool says_not_json =
        detail.starts_with("not valid JSON") || detail.starts_with("the document is not valid");
    if (judged && !too_deep && !database) {
        require(says_not_json == !json.has_value(),
                "a refusal says not JSON exactly when the text is not JSON");
    }
    if (database) {
        require(json.has_value() || !judged, "an accepted document is JSON");
        if (json) {
            require(agrees(*database, *json), "the database read is the one in the text");
        }
        const std::string document = written(*database);
        require(quarn_io::parse_calibration_database(document) == *database,
                "a written database reads back equal");
    }
    return 0;
}
