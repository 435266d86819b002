// What the tool knows of the terminal it writes to.
#pragma once

#include <cstddef>
#include <optional>

namespace quarn_cli {

// The width in characters of the terminal that standard output writes to:
// the terminal's own, else $COLUMNS, else 80. nullopt when standard output is
// not a terminal (a file, a pipe), whose reader has no width to respect.
std::optional<std::size_t> output_terminal_width();

}  // namespace quarn_cli
