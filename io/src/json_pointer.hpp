// JSON pointers (RFC 6901): how the reader names the value at fault.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quarn_io::detail {

// One step of the path from the document root to a value: a member name, or
// an array index when `name` is empty (the format has no member with an empty
// name).
struct PathSegment {
    std::string_view name;
    std::size_t index = 0;
};

// Appends `/` and the member name `name`, with `~` written as `~0` and `/` as
// `~1`.
void append_pointer_token(std::string& pointer, std::string_view name);

// The pointer of the value at the end of `path`; empty for the root.
std::string pointer_of(std::span<const PathSegment> path);

}  // namespace quarn_io::detail
