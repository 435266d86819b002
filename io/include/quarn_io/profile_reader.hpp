// Reading profile documents (JSON) into profile records.
//
// A profile document is one UTF-8 JSON object:
//
//   {"format_version": 1, "clock_hz": 1330000000,
//    "steps": [{"kind": "compute", "kernel": "gemm_block", ...}, ...],
//    "tiles": [{"physical_tile": 0,
//               "samples": [[0, 4294967000, 4294967100],
//                           {"step": 1, "start_cycle": 4294967100, "end_cycle": 40},
//                           {"step": {"kind": "idle"}, "start_cycle": 40, "end_cycle": 90}]}]}
//
// `format_version` (default 1, and 1 is the only version) and `steps`
// (default []) may be left out; `clock_hz` and `tiles` are required. A sample
// is either an object whose `step` is a step object or an index into `steps`,
// or a three-element array [step_index, start_cycle, end_cycle]. Step objects
// written inline in samples are added to the end of the steps table, in
// document order.
//
// The reader accepts a document only when every rule of the format holds:
// valid JSON and UTF-8 with nothing after the top-level value; every required
// member present and no member unknown to its object or given twice; integers
// written as plain unsigned decimals (no sign, not even on zero, no fraction,
// no exponent) within their field's range (16, 32 or 64 bits); `kind` texts
// from the fixed lists; step indices inside the steps table; compact samples
// of exactly three elements; `format_version` 1. Anything else throws
// `ProfileReadError` and no records are returned.
//
// Nesting is bounded by the format itself: the reader only enters the arrays
// and objects the format defines (eight levels at most) and rejects any other
// container before looking inside it, so deeply nested input cannot make it
// recurse or allocate per level.
//
// A text that is not JSON is rejected as such ("not valid JSON: ...", or "the
// document is not valid UTF-8"), at its first fault, even where the reader
// would have found a value of the wrong shape first: a rejected document is
// checked whole, without recursion, to 1024 levels of nesting (past those
// nothing more is checked and the reader's own fault is reported).
//
// Compressed documents: a document (in memory, a file or a stream) that
// starts with the gzip magic bytes (1f 8b, several members allowed) or the
// zstd ones (28 b5 2f fd, several frames allowed) is decompressed as it is
// read, and everything here then concerns the decompressed text: positions
// count in it and the size limit below applies to it. A truncated or corrupt
// stream throws ProfileReadError ("the gzip stream ends early: the file is
// truncated", "the zstd stream is corrupt: <the library's reason>"), its
// detail led by the path or "the input stream".
//
// Memory: a document in the plain forms a profiler writes (strings of
// printable ASCII without escapes, samples as arrays or as objects whose
// `step` is an index) read from a regular file costs the records built and a
// 1 MiB window over the text. Any other document is read whole: the text
// plus a structural index of about four bytes per JSON token, plus the
// records; its parser reserves index and string buffer for the worst case,
// about six times the text, in address space. Both give the same records and
// the same errors.
//
// Size: the one-pass reader takes documents of any size; the full reader's
// parser counts in 32 bits and takes documents under 4 GiB. A document of
// 4 GiB or more is therefore read when it is in the plain forms and comes
// from memory, a regular file or a compressed input; otherwise it is refused
// with a message that says what to do: where the one-pass reader stopped
// (byte offset, line and column, counted in 64 bits) and how to make the
// document plain, or, for standard input and pipes, whose text must be held
// whole in case the full reader is needed, to read it from a regular file.
// When memory runs out the readers throw std::bad_alloc, not
// ProfileReadError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quarn_package/profile.hpp"

namespace quarn_io {

// A place in the document text: 1-based line, and 1-based column counted in
// characters (UTF-8 sequences) from the start of the line.
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 1;

    friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

// The one error of the reading functions: a rejected document or an input
// that could not be read.
//
// `pointer()` is the JSON pointer (RFC 6901) of the offending value, empty
// when the fault belongs to the document as a whole (not JSON, empty, content
// after the top-level value, unreadable file) or to its top-level object (a
// missing required member). A JSON fault found inside a value the reader was
// reading keeps that value's pointer (`/clock_hz: not valid JSON: expected an
// unsigned 64-bit integer, got +1`). `position()` is where the fault lies in the text,
// absent when it has none (an unreadable file). `detail()` says what was
// expected and what was found. `what()` joins the three:
//   /tiles/3/samples/17/end_cycle: expected an unsigned 32-bit integer, got -4 (line 9, column 41)
// Member names shown in pointers and messages have control characters written
// as \uXXXX so that a message is always printable.
class ProfileReadError : public std::runtime_error {
  public:
    ProfileReadError(std::string pointer, std::optional<TextPosition> position, std::string detail);

    const std::string& pointer() const noexcept { return pointer_; }
    const std::optional<TextPosition>& position() const noexcept { return position_; }
    const std::string& detail() const noexcept { return detail_; }

  private:
    std::string pointer_;
    std::optional<TextPosition> position_;
    std::string detail_;
};

// Reads a profile document held in memory. Throws ProfileReadError.
quarn_package::profile::CompactProfile parse_compact_profile(std::string_view document);

// Reads the profile document in the file at `path`. Throws ProfileReadError,
// also when the file cannot be opened or read (the detail then names the path
// and the system's reason).
quarn_package::profile::CompactProfile read_compact_profile_file(const std::filesystem::path& path);

// The same on up to `threads` threads: a plain document in a regular file
// (of a megabyte or more) is cut at tile boundaries found by a fast scan and
// its parts are read side by side. The profile and every error are those of
// the single-threaded reader, whatever `threads` (0 and 1 read on the calling
// thread only, as the function above does).
quarn_package::profile::CompactProfile read_compact_profile_file(const std::filesystem::path& path,
                                                                 unsigned threads);

// Reads a profile document from `in` up to its end (for standard input).
// Throws ProfileReadError, also when the stream fails before its end or its
// text reaches 4 GiB.
quarn_package::profile::CompactProfile read_compact_profile_stream(std::istream& in);

// The three readers above followed by `quarn_profile::expand`: every sample
// carries its own copy of its step.
quarn_package::profile::ProfileReport parse_profile(std::string_view document);
quarn_package::profile::ProfileReport read_profile_file(const std::filesystem::path& path);
quarn_package::profile::ProfileReport read_profile_stream(std::istream& in);

// End of public API.

namespace detail {

// The three compact readers with the full reader's limit at
// `full_reader_limit` bytes instead of just under 4 GiB, so that what
// happens past it can be shown with small documents; the file reader on
// `threads` threads. Visible for testing.
quarn_package::profile::CompactProfile parse_compact_profile(std::string_view document,
                                                             std::uint64_t full_reader_limit);
quarn_package::profile::CompactProfile read_compact_profile_file(const std::filesystem::path& path,
                                                                 std::uint64_t full_reader_limit,
                                                                 unsigned threads = 1);
quarn_package::profile::CompactProfile read_compact_profile_stream(std::istream& in,
                                                                   std::uint64_t full_reader_limit);

}  // namespace detail

}  // namespace quarn_io
