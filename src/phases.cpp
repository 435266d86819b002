#include "quarn_profile/phases.hpp"
