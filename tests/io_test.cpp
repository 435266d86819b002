#include <gtest/gtest.h>
#include "quarn_io/profile_reader.hpp"
TEST(Smoke, Reads) {
    EXPECT_EQ(quarn_io::parse_compact_profile(R"({"clock_hz": 5, "tiles": []})").clock_hz, 5U);
}
