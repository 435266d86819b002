/*
 * Reports the width of the terminal behind standard output. It asks the terminal itself through
 * ioctl first, then reads $COLUMNS, and otherwise falls back to 80; output that is not a terminal
 * gets no width.
 */
#include "terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "options.hpp"

namespace quarn_cli {

std::optional<std::size_t> output_terminal_width() {
    if (isatty(STDOUT_FILENO) != 1) {
        return std::nullopt;
    }
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
        if (const auto width = parse_unsigned(columns, 100000); width && *width > 0) {
            return static_cast<std::size_t>(*width);
        }
    }
    return 80;
}

}  // namespace quarn_cli
