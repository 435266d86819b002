// The calibration documents the tool reads back: databases (JSON, as
// `calibrate --format json` writes them) and partials (binary).
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quarn_io/calibration_partial_file.hpp"
#include "quarn_io/calibration_reader.hpp"
#include "quarn_output/results.hpp"
#include "quarn_profile/calibration_parts.hpp"

namespace {

using quarn_io::ProfileReadError;
using quarn_profile::CalibrationDatabase;
using quarn_profile::CalibrationPartial;

// Serializes with the library's own writer and adds a newline, so the reader is checked on exactly
// that text.
std::string json_of(const CalibrationDatabase& database) {
    std::ostringstream out;
    quarn_io::write_json(out, quarn_io::to_json(database));
    out << '\n';
    return out.str();
}

// Covers edge values: a target with a quote, a newline and multi-byte UTF-8, the largest 64-bit
// clock, an empty dimension name, a minimum of 0 and cycles at the 32-bit maximum; the keys are
// listed in ascending order, which the reader requires.
CalibrationDatabase sample_database() {
    CalibrationDatabase d;
    d.target = "board \"a\"\n\xC3\xA9";
    d.build_id = "4f2a";
    d.clock_hz = 18446744073709551615ULL;
    d.measurements = {
        {{"add", {}}, 1, 7, 7, 7, 7},
        {{"add", {{"", "empty name"}, {"block", "1"}}}, 2, 10, 10, 10, 40},
        {{"gemm", {{"a/b~c", "\xF0\x9F\x98\x80"}}}, 5, 0, 3, 4294967295U, 4294967295U},
    };
    return d;
}

TEST(CalibrationReader, ReadsBackWhatTheToolWrites) {
    const CalibrationDatabase d = sample_database();
    // Parsing the written text must give a database equal to the one written.
    EXPECT_EQ(quarn_io::parse_calibration_database(json_of(d)), d);
    // Escapes the writer does not use read as well.
    EXPECT_EQ(quarn_io::parse_calibration_database(
                  R"({"schema_version":1,"target":"\u00e9\ud83d\ude00\/","build_id":"",)"
                  R"("clock_hz":0,"measurements":[]})")
                  .target,
              "\xC3\xA9\xF0\x9F\x98\x80/");
}

// Each message names a JSON pointer to the fault and, where shown, a 1-based line and column;
// `{"schema_version":` is 18 characters, so its value sits at column 19.
TEST(CalibrationReader, RefusesWithThePlaceAndWhatWasExpected) {
    const std::string m =
        R"({"key":{"kernel":"k","dimensions":{}},"samples":1,)"
        R"("minimum_cycles":1,"median_cycles":2,"p95_cycles":3,"maximum_cycles":4})";
    // Wraps a measurements list, and optionally a different schema-version text, in an otherwise
    // valid database.
    const auto doc = [](const std::string& measurements, const std::string& head = "1") {
        return R"({"schema_version":)" + head +
               R"(,"target":"t","build_id":"b","clock_hz":5,"measurements":[)" + measurements +
               "]}";
    };
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "not valid JSON: the document is empty (line 1, column 1)"},
        {R"({"schema_version":1,"target":"t")", "not valid JSON: the document ends before"},
        {"[]", "expected a calibration database object, got an array (line 1, column 1)"},
        {doc("", "2"), "/schema_version: expected the schema version 1, got 2 (line 1, column 19)"},
        {doc("", "-1"),
         "/schema_version: expected an unsigned 32-bit integer, got -1 (line 1, column 19)"},
        {doc("", "1.0"),
         "/schema_version: expected an unsigned 32-bit integer, got 1.0 (line 1, column 19)"},
        {R"({"schema_version":1,"target":"t","build_id":"b","clock_hz":5})",
         "missing required member \"measurements\" (line 1, column 1)"},
        {R"({"schema_version":1,"schema_version":1})",
         "/schema_version: member \"schema_version\" appears twice (line 1, column 21)"},
        {R"({"schema_versoin":1})",
         "/schema_versoin: unknown member \"schema_versoin\"; expected "
         "one of \"schema_version\", \"target\", \"build_id\", "
         "\"clock_hz\", \"measurements\" (line 1, column 2)"},
        {doc(R"({"key":{"kernel":"k","dimensions":{"a":1}}})"),
         "/measurements/0/key/dimensions/a: expected a string, got 1"},
        {doc(R"({"key":{"kernel":"k","dimensions":{"a":"1","a":"2"}}})"),
         "/measurements/0/key/dimensions/a: member \"a\" appears twice"},
        {doc(R"({"key":{"kernel":"k","dimensions":{}},"samples":0,"minimum_cycles":1,)"
             R"("median_cycles":2,"p95_cycles":3,"maximum_cycles":4})"),
         "/measurements/0: expected \"samples\" of at least 1, got 0"},
        {doc(R"({"key":{"kernel":"k","dimensions":{}},"samples":1,"minimum_cycles":1,)"
             R"("median_cycles":5,"p95_cycles":3,"maximum_cycles":4})"),
         "/measurements/0: expected minimum_cycles <= median_cycles <= p95_cycles <= "
         "maximum_cycles, got 1, 5, 3, 4"},
        {doc(R"({"key":{"kernel":"k","dimensions":{}},"samples":1,"minimum_cycles":4294967296,)"
             R"("median_cycles":5,"p95_cycles":3,"maximum_cycles":4})"),
         "/measurements/0/minimum_cycles: expected an unsigned 32-bit integer, got 4294967296"},
        {doc(m + "," + m), "/measurements/1/key: the same key as the measurement before it"},
        {doc(R"({"key":{"kernel":"z","dimensions":{}},"samples":1,"minimum_cycles":1,)"
             R"("median_cycles":2,"p95_cycles":3,"maximum_cycles":4},)" +
             m),
         "/measurements/1/key: a key before the one of the measurement before it"},
        {doc(R"({"key":[[[[]]]]})"), "/measurements/0/key: expected a key object, got an array"},
        {doc("") + " x", "not valid JSON"},
    };
    // Every case must throw ProfileReadError and is checked by substring, since the full message
    // may say more.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            quarn_io::parse_calibration_database(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const ProfileReadError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// The first key's entry counts sum to exactly 2^64 - 1 (1 + 300 + (2^64 - 1 - 301)); the second
// key has an empty dimension name and non-UTF-8 bytes.
CalibrationPartial sample_partial() {
    CalibrationPartial p;
    p.profiles = 3;
    p.clock_hz = 1'330'000'000;
    p.measurements = {
        {{"add", {}}, {{0, 1}, {7, 300}, {4294967295U, 18446744073709551615ULL - 301}}},
        {{"add", {{"", "x"}, {"block", "\x01\xFF"}}}, {{10, 2}}},
    };
    return p;
}

TEST(CalibrationPartialFile, RoundTripsCanonically) {
    // An empty partial must round-trip as well as the full sample.
    for (CalibrationPartial p : {sample_partial(), CalibrationPartial{}}) {
        const std::string bytes = quarn_io::calibration_partial_bytes(p);
        EXPECT_EQ(quarn_io::parse_calibration_partial(bytes), p);
    }
    CalibrationPartial differ = sample_partial();
    // Setting clocks_differ changes the bytes written, and the flag must survive the round trip.
    differ.clocks_differ = true;
    EXPECT_EQ(quarn_io::parse_calibration_partial(quarn_io::calibration_partial_bytes(differ)),
              differ);
}

TEST(CalibrationPartialFile, RefusesEveryBrokenRule) {
    const std::string good = quarn_io::calibration_partial_bytes(sample_partial());
    // Offsets into `good`: magic 0-7, version 8, profiles 9, flags 10, clock
    // 11-15, keys 16, kernel "add" 17-20, dimensions 21, entries 22, first
    // cycles 23, its count 24.
    const auto with = [&](std::size_t at, std::string bytes, std::size_t drop = 1) {
        std::string changed = good;
        changed.replace(at, drop, bytes);
        return changed;
    };
    // A profiles count of 0 with flags 1 is refused in favour of flags 0. The bytes 0x83 0x00
    // spell 3 in two varint bytes where one would do. Renaming the first kernel to "zzz" puts the
    // second key before it. Eleven bytes for the clock run past 64 bits.
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {"QCALPAR", "expected a calibration partial, starting with the bytes \"QCALPART\""},
        {with(8, "\x02"), "/version: expected the format version 1 (at byte 8)"},
        {with(10, "\x00"), "/flags: expected flags 1 or 3"},
        {with(10, "\x05"), "/flags: expected flags 1 or 3"},
        {with(9, std::string("\x00\x01", 2), 2), "/flags: expected flags 0"},
        {with(9, std::string("\x83\x00", 2)), "/profiles: expected a varint in its shortest form"},
        {with(16, "\x7F"), "/measurements: expected a count that the bytes left can hold, got 127"},
        {with(22, std::string("\x00", 1)), "/measurements/0/cycles: expected at least one"},
        {with(24, std::string("\x00", 1)),
         "/measurements/0/cycles/0/count: expected a count of "
         "at least 1"},
        {good.substr(0, 9), "/profiles: expected more bytes: the partial ends early (at byte 9)"},
        {good.substr(0, good.size() - 1),
         "/measurements/1/cycles: expected a count that the bytes left can hold, got 1"},
        {good + "x", "expected the end of the partial, found 1 more bytes"},
        {with(17, "\x03zzz", 4), "/measurements/1/key: expected a key after the one before it"},
        {with(11, std::string(10, '\xFF') + "\x01", 5), "/clock_hz: expected a varint within 64"},
    };
    // Matched by substring, as in the database cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            quarn_io::parse_calibration_partial(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const ProfileReadError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

}  // namespace
