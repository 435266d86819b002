/*
 * Builds the error details for documents past the full reader's size limit. Each detail is led by
 * a label when one is given.
 */
#include "size_limit.hpp"

namespace quarn_io::detail {

namespace {

// An empty label, as for a document in memory, leaves the text bare. Otherwise the result is
// "label: text", for example "the input stream: the document is too large ...".
std::string labelled(std::string_view label, std::string text) {
    if (label.empty()) {
        return text;
    }
    return std::string(label) + ": " + text;
}

}  // namespace

std::string held_text_too_large(std::string_view label) {
    return labelled(label,
                    "the document is too large to read from standard input or a pipe: such a "
                    "document is held whole, for a reader that takes documents under 4 GiB; "
                    "read it from a regular file, where documents of any size are read in one "
                    "pass");
}

// stopped_at is written in decimal as the byte offset, counted from 0, where the one-pass reader
// gave up.
std::string beyond_full_reader(std::string_view label, std::uint64_t stopped_at) {
    return labelled(label,
                    "the document is 4 GiB or more, and at byte " + std::to_string(stopped_at) +
                        " it holds a fault or a form that only the reader of documents under 4 GiB "
                        "takes (an escape or other non-ASCII text in a string, or a step written "
                        "inline in a sample); fix it, or write strings without escapes and every "
                        "step in the steps table, so that the one-pass reader, which takes "
                        "documents of any size, can read it");
}

}  // namespace quarn_io::detail
