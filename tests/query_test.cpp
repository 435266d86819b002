#include "quarn_profile/query.hpp"

#include <gtest/gtest.h>
