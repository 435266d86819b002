#include "quarn_profile/query.hpp"
