#include <gtest/gtest.h>
#include "quarn_synth/synthetic_profile.hpp"
TEST(Smoke, Generates) {
    EXPECT_EQ(quarn_synth::synthetic_profile({}).tiles.size(), 1472U);
}
