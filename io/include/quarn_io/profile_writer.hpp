// Writing compact profiles as profile documents (JSON).
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "quarn_package/profile.hpp"

namespace quarn_io {

// Appends `text` to `out` as a JSON string literal, quotes included. `"`,
// `\` and control characters are escaped; bytes that are not well-formed
// UTF-8 are written as U+FFFD, so the literal is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// Writes `profile` as a profile document that the reader reads back equal:
// format version 1, the steps table with every member written, and every
// sample in the compact [step_index, start_cycle, end_cycle] form, one tile
// per line. Streams through a small buffer, so the document is never held
// in memory whole. Throws std::invalid_argument, before writing anything,
// when a sample names a step outside the table or a kind holds a code outside
// its enumeration, and std::runtime_error when the stream fails.
void write_profile_json(std::ostream& out, const quarn_package::profile::CompactProfile& profile);

// Writes the document to the file at `path`, replacing it. Throws as above,
// std::runtime_error naming the path and the system's reason when the file
// cannot be written ("cannot write x.json: No such file or directory").
void write_profile_json_file(const std::filesystem::path& path,
                             const quarn_package::profile::CompactProfile& profile);

}  // namespace quarn_io
