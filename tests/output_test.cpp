/*
 * Tests the output layer by building JsonValue trees by hand and comparing the exact text each
 * writer produces. The JSON writer is checked for exact and shortest numbers, string escapes and
 * member order. `field_kinds` is checked for how it turns a document into a description of each
 * field's kind, merging the records of a list into one, and for filling empty lists from an
 * example. The CSV and table writers are checked for quoting, alignment, per-column rounding and
 * row limits, and the results serialiser for the field order of an exchange boundary.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "quarn_output/field_kinds.hpp"
#include "quarn_output/json_value.hpp"
#include "quarn_output/results.hpp"
#include "quarn_output/tabular.hpp"

namespace {

using quarn_io::JsonArray;
using quarn_io::JsonObject;
using quarn_io::JsonValue;

// Renders a value to a string so that a test can compare exact text. With the default indent of 0
// the output is the compact form, with no spaces or newlines between tokens, as every expected
// string here shows.
std::string json(const JsonValue& value, int indent = 0) {
    std::ostringstream out;
    quarn_io::write_json(out, value, indent);
    return out.str();
}

TEST(JsonWriter, NumbersAreExactAndShortest) {
    struct Case {
        JsonValue value;
        const char* expected;
    };
    // The largest 64-bit unsigned value must print exactly, not through a double. Doubles print
    // with the fewest digits that read back the same value, and a whole double such as 15.0 prints
    // as "15". Infinities and NaN become the strings "inf", "-inf" and "nan", because JSON has no
    // number for them. An absent optional becomes null.
    const Case cases[] = {
        {JsonValue(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
        {JsonValue(0.4666666666666667), "0.4666666666666667"},
        {JsonValue(1.3333333333333333e-05), "1.3333333333333333e-05"},
        {JsonValue(15.0), "15"},
        {JsonValue(std::numeric_limits<double>::infinity()), "\"inf\""},
        {JsonValue(-std::numeric_limits<double>::infinity()), "\"-inf\""},
        {JsonValue(std::nan("")), "\"nan\""},
        {JsonValue(std::optional<std::uint64_t>{}), "null"},
        {JsonValue(std::optional<std::uint64_t>{7}), "7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json(c.value), c.expected);
    }
}

TEST(JsonWriter, EscapesStringsAndKeepsMemberOrder) {
    const JsonValue value =
        JsonObject{{"z", "a\"b\\c\n\x01"}, {"a", JsonArray{true, nullptr}}, {"m", JsonObject{}}};
    EXPECT_EQ(json(value), R"({"z":"a\"b\\c\n\u0001","a":[true,null],"m":{}})");
}

TEST(FieldKinds, DescribeEveryFieldWhateverItsValuesLookLike) {
    const auto absent_double = JsonValue(std::optional<double>{});
    const auto absent_text = JsonValue(std::optional<std::string>{});
    struct Case {
        const char* what;
        JsonValue document;
        const char* kinds;
    };
    // A list of records yields a single record that describes every field seen in any element. A
    // field's kind follows the C++ type of its value, not how the value looks: 30.0 stays "double"
    // and an absent optional<double> is still "double". When elements disagree, integer and double
    // merge to "double", while string against double gives null. New fields from later records are
    // appended in the order they are first met.
    const Case cases[] = {
        {"whole and absent doubles stay doubles",
         JsonArray{JsonObject{{"a", 30.0}, {"b", absent_double}, {"c", std::uint64_t{4}}},
                   JsonObject{{"a", 2.0}, {"b", absent_double}, {"c", std::uint64_t{5}}}},
         R"([{"a":"double","b":"double","c":"integer"}])"},
        {"a null of no kind gives way to any kind, in either order",
         JsonArray{JsonObject{{"a", nullptr}, {"b", "x"}},
                   JsonObject{{"a", true}, {"b", absent_text}}},
         R"([{"a":"bool","b":"text"}])"},
        {"integers and doubles merge to doubles; other disagreements stay unknown",
         JsonArray{JsonObject{{"n", std::uint64_t{1}}, {"m", "x"}},
                   JsonObject{{"n", 0.5}, {"m", 2.0}},
                   JsonObject{{"n", std::uint64_t{2}}, {"m", "y"}}},
         R"([{"n":"double","m":null}])"},
        {"fields of later records, in another order, join in",
         JsonArray{JsonObject{{"a", 1.0}}, JsonObject{{"b", "t"}, {"a", 2.0}}},
         R"([{"a":"double","b":"text"}])"},
        {"nested lists and records; an empty list and a null record",
         JsonObject{{"rows", JsonArray{JsonObject{{"inner", JsonArray{JsonObject{{"x", 1.5}}}},
                                                  {"record", nullptr}}}},
                    {"none", JsonArray{}},
                    {"infinite", std::numeric_limits<double>::infinity()}},
         R"({"rows":[{"inner":[{"x":"double"}],"record":null}],"none":[],"infinite":"double"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json(quarn_io::field_kinds(c.document)), c.kinds) << c.what;
    }
}

TEST(FieldKinds, AnExampleDescribesTheListsADocumentLeavesEmpty) {
    const JsonValue document = JsonObject{{"rows", JsonArray{}}, {"span", 2.5}};
    const JsonValue example = JsonObject{
        {"rows", JsonArray{JsonObject{{"tile", std::uint64_t{0}}, {"share", 0.0}}}}, {"span", 0.0}};
    // Without an example, the empty "rows" list can only be described as []. The example supplies
    // an element for it, while "span" still takes its kind from the document's own value.
    EXPECT_EQ(json(quarn_io::field_kinds(document)), R"({"rows":[],"span":"double"})");
    EXPECT_EQ(json(quarn_io::field_kinds(document, example)),
              R"({"rows":[{"tile":"integer","share":"double"}],"span":"double"})");
}

TEST(FieldKinds, AnAbsentRecordWritesNullAndDescribesItsFields) {
    struct Record {
        double share = 0.0;
        std::optional<std::uint64_t> tile;
    };
    // `tile` is an absent optional in a default Record, yet the expected kinds below still name it
    // "integer".
    const auto to_json = [](const Record& r) {
        return JsonValue(JsonObject{{"share", r.share}, {"tile", r.tile}});
    };
    const JsonValue rows = JsonArray{
        JsonObject{{"record", quarn_io::optional_record(std::optional<Record>{}, to_json)}}};
    // The absent record serialises as plain null, but `field_kinds` reports both of its fields
    // with their kinds. This lets a description cover a record even when no row holds one.
    EXPECT_EQ(json(rows), R"([{"record":null}])");
    EXPECT_EQ(json(quarn_io::field_kinds(rows)),
              R"([{"record":{"share":"double","tile":"integer"}}])");
}

TEST(Csv, HeaderQuotingAndEmptyAbsentValues) {
    const JsonArray rows = {
        JsonObject{{"name", "a,b"}, {"n", std::uint64_t{1}}, {"x", nullptr}},
        JsonObject{{"name", "say \"hi\""}, {"n", std::uint64_t{2}}, {"x", 0.5}}};
    std::ostringstream out;
    // The header comes from the first row's keys. "a,b" is quoted because it holds a comma, and
    // each inner quote in `say "hi"` is doubled. The null in x becomes an empty field, and 0.5
    // keeps its digits.
    quarn_io::write_csv(out, rows);
    EXPECT_EQ(out.str(), "name,n,x\n\"a,b\",1,\n\"say \"\"hi\"\"\",2,0.5\n");
}

TEST(Table, AlignsNumbersRightAndCutsLongLists) {
    JsonArray rows;
    for (std::uint64_t i : {5ULL, 120ULL, 7ULL}) {
        rows.push_back(JsonObject{{"kernel", "k" + std::to_string(i)}, {"cycles", i}});
    }
    std::ostringstream out;
    // A limit of 2 prints k5 and k120 and replaces the third row with a message that counts the
    // one row left out. Text is left-aligned and numbers are right-aligned to the width of the
    // wider of header and values (cycles is 6 wide). Columns are separated by two spaces.
    quarn_io::write_table(out, rows, 2);
    EXPECT_EQ(out.str(),
              "kernel  cycles\n"
              "k5           5\n"
              "k120       120\n"
              "... 1 more row not shown (--all shows every row)\n");
}

TEST(Table, EachColumnKeepsItsOwnDecimalsAndEmptyColumnsAlignAsNumbers) {
    JsonArray rows;
    const double ms[] = {0.09693, 0.211, 5e-05};
    const double cycles[] = {3327.13, 12.5, 100.0};
    for (std::size_t i = 0; i < 3; ++i) {
        rows.push_back(JsonObject{{"name", "k" + std::to_string(i)},
                                  {"phase_ms", ms[i]},
                                  {"mean_cycles", cycles[i]},
                                  {"ratio", nullptr}});
    }
    std::ostringstream table;
    // Each column chooses its own decimals: phase_ms shows six (so 5e-05 appears as 0.000050) and
    // mean_cycles shows two (3327.13, 12.50, 100.00). The ratio column holds only nulls; each
    // prints as "-" and is right-aligned under its header, the way numbers are.
    quarn_io::write_table(table, rows);
    EXPECT_EQ(table.str(),
              "name  phase_ms  mean_cycles  ratio\n"
              "k0    0.096930      3327.13      -\n"
              "k1    0.211000        12.50      -\n"
              "k2    0.000050       100.00      -\n");
}

TEST(Table, RoundsFloatingPointForReadingButCsvKeepsEveryDigit) {
    JsonArray rows;
    for (double value : {0.10968496240601504, 12345.678, 15.0, 1.3333333333333333e-05, 0.0,
                         std::numeric_limits<double>::infinity()}) {
        JsonObject row;
        row.emplace_back("ratio", JsonValue(value));
        rows.push_back(std::move(row));
    }
    std::ostringstream table;
    // The six decimals here round 0.10968496240601504 to 0.109685 and 1.3333333333333333e-05 to
    // 0.000013. Infinity prints as "inf", right-aligned with the rest of the column.
    quarn_io::write_table(table, rows);
    // One number of decimals down the column, so that the points line up.
    EXPECT_EQ(table.str(),
              "       ratio\n"
              "    0.109685\n"
              "12345.678000\n"
              "   15.000000\n"
              "    0.000013\n"
              "    0.000000\n"
              "         inf\n");
    std::ostringstream csv;
    quarn_io::write_csv(csv, rows);
    // The CSV form of the same rows keeps every significant digit of the double.
    EXPECT_NE(csv.str().find("0.10968496240601504\n"), std::string::npos);
}

TEST(Results, BoundaryFieldsInDeclarationOrder) {
    // The values are given positionally and are consistent with one another: arrival_spread 25 =
    // last_entry 25 - first_entry 0, and after_last_arrival 50 = last_exit 75 - last_entry 25. The
    // absent scheduled_event_cycles must be written as null, and the key order must match
    // declaration order.
    quarn_profile::ExchangeBoundary b{0, 7, 0, 25, 75, 3, 25, 50, std::nullopt};
    EXPECT_EQ(json(quarn_io::to_json(b)),
              R"({"epoch":0,"phase":7,"first_entry":0,"last_entry":25,"last_exit":75,)"
              R"("last_arriving_tile":3,"arrival_spread_cycles":25,)"
              R"("after_last_arrival_cycles":50,"scheduled_event_cycles":null})");
}

}  // namespace
