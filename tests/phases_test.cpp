#include "quarn_profile/phases.hpp"

#include <gtest/gtest.h>
