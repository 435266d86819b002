// "Did you mean" for mistyped commands and options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn_cli {

// The candidates nearest to `given`, in their given order: those at the
// smallest edit distance (insertions, deletions, substitutions and swaps of
// neighbours each count one) when that distance is small for the word's
// length, or else those that `given` begins. Empty when nothing is near.
std::vector<std::string> nearest_names(std::string_view given,
                                       const std::vector<std::string>& candidates);

// " Did you mean 'a' or 'b'?" for the nearest names, or nothing.
std::string did_you_mean(std::string_view given, const std::vector<std::string>& candidates);

}  // namespace quarn_cli
