#include "quarn_profile/calibration.hpp"
