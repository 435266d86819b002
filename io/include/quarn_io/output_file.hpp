// Writing a file whole, with the system's reason when that fails.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>

namespace quarn_io {

// Creates or truncates `path` and lets `write` fill it. Throws
// std::runtime_error "cannot write PATH: REASON" (the system's reason when
// there is one) when the file cannot be opened, when `write` throws a
// std::runtime_error, or when the written bytes cannot all be stored.
void write_file(const std::filesystem::path& path, const std::function<void(std::ostream&)>& write);

}  // namespace quarn_io
