/*
 * Suggests known names near a mistyped one. nearest_names strips leading dashes and measures each
 * candidate with edit_distance. It keeps those at the smallest distance within an allowance that
 * grows with the word's length, or else those the word begins. did_you_mean then joins them into a
 * sentence.
 */
#include "suggest.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace quarn_cli {

namespace {

// Edit distance with swaps of neighbouring characters (optimal string
// alignment); names are short, so the full table is cheap.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // The (a+1) by (b+1) table is stored row by row in one vector. Row 0 and column 0 hold the
    // cost of building each prefix from nothing.
    const std::size_t width = b.size() + 1;
    std::vector<std::size_t> d((a.size() + 1) * width);
    const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * width + j]; };
    for (std::size_t i = 0; i <= a.size(); ++i) {
        at(i, 0) = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        at(0, j) = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
            // Two swapped neighbours cost one edit, so "lmti" is 1 from "lmit" rather than 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
            }
        }
    }
    return at(a.size(), b.size());
}

// Dashes carry no meaning of their own: "--lmit" is one edit from "--limit"
// as "lmit" is from "limit".
std::string_view bare(std::string_view name) {
    while (!name.empty() && name.front() == '-') {
        name.remove_prefix(1);
    }
    return name;
}

}  // namespace

std::vector<std::string> nearest_names(std::string_view given,
                                       const std::vector<std::string>& candidates) {
    const std::string_view word = bare(given);
    // One edit in three characters, at least one and at most three.
    const std::size_t allowed = std::clamp<std::size_t>(word.size() / 3, 1, 3);
    std::size_t best = std::numeric_limits<std::size_t>::max();
    std::vector<std::string> nearest;
    for (const auto& candidate : candidates) {
        const std::size_t distance = edit_distance(word, bare(candidate));
        // A tie with the best distance is appended, so candidates keep their given order; a
        // smaller distance restarts the list.
        if (distance > allowed || distance > best) {
            continue;
        }
        if (distance < best) {
            best = distance;
            nearest.clear();
        }
        nearest.push_back(candidate);
    }
    // This is the prefix fallback: "--op" is too far from "--operation-contains" for an edit, but
    // "op" begins "operation-contains".
    if (nearest.empty() && !word.empty()) {
        for (const auto& candidate : candidates) {
            if (bare(candidate).starts_with(word)) {
                nearest.push_back(candidate);
            }
        }
    }
    return nearest;
}

std::string did_you_mean(std::string_view given, const std::vector<std::string>& candidates) {
    const std::vector<std::string> nearest = nearest_names(given, candidates);
    if (nearest.empty()) {
        return {};
    }
    std::string text = " Did you mean ";
    for (std::size_t i = 0; i < nearest.size(); ++i) {
        if (i > 0) {
            // One name gives 'a', two give 'a' or 'b', and three give 'a', 'b' or 'c'.
            text += i + 1 == nearest.size() ? " or " : ", ";
        }
        text += "'" + nearest[i] + "'";
    }
    return text + "?";
}

}  // namespace quarn_cli
