#include "quarn_profile/calibration.hpp"

#include <gtest/gtest.h>
