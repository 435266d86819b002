/*
 * Builds RFC 6901 pointers from a path: member names are escaped, indices are written in decimal,
 * so member `a/b` followed by index 3 gives `/a~1b/3`.
 */
#include "json_pointer.hpp"

namespace quarn_io::detail {

void append_pointer_token(std::string& pointer, std::string_view name) {
    pointer += '/';
    for (const char c : name) {
        // Each character is escaped once, in order, so a name `~1` becomes `~01` and is never read
        // back as `/`.
        if (c == '~') {
            pointer += "~0";
        } else if (c == '/') {
            pointer += "~1";
        } else {
            pointer += c;
        }
    }
}

std::string pointer_of(std::span<const PathSegment> path) {
    std::string pointer;
    for (const auto& segment : path) {
        if (segment.name.empty()) {
            pointer += '/';
            pointer += std::to_string(segment.index);
        } else {
            append_pointer_token(pointer, segment.name);
        }
    }
    return pointer;
}

}  // namespace quarn_io::detail
