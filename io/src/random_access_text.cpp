/*
 * Reads byte ranges from an open file descriptor with pread, or from a string in memory. TextRange
 * walks a window of either as a sequential source. pread takes its own offset, so concurrent reads
 * on one descriptor do not move a shared file position. A read error sets an atomic flag that any
 * thread can query.
 */
#include "random_access_text.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quarn_io::detail {

std::size_t FileAtOffsets::read_at(std::uint64_t offset, char* into, std::size_t size) const {
    std::size_t done = 0;
    // Reading stops at the size given at construction, so bytes added to the file later are not
    // read. Short reads are continued until the request is filled or the end is reached.
    while (done < size && offset + done < size_) {
        const ssize_t got =
            ::pread(descriptor_, into + done, size - done, static_cast<off_t>(offset + done));
        // A read interrupted by a signal is retried at the same offset.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            failed_.store(true, std::memory_order_relaxed);
            break;
        }
        // Zero bytes means end of file, for example when the file shrank after its size was taken.
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

bool FileAtOffsets::failed() const noexcept {
    return failed_.load(std::memory_order_relaxed);
}

std::size_t TextInMemory::read_at(std::uint64_t offset, char* into, std::size_t size) const {
    if (offset >= text_.size()) {
        return 0;
    }
    const std::string_view piece = text_.substr(static_cast<std::size_t>(offset), size);
    std::memcpy(into, piece.data(), piece.size());
    return piece.size();
}

std::size_t TextRange::read(char* into, std::size_t size) {
    if (at_ >= end_) {
        return 0;
    }
    // The request is capped at the bytes left in the range.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, end_ - at_));
    const std::size_t got = text_.read_at(at_, into, wanted);
    at_ += got;
    if (got < wanted) {
        // A failed read ends the range here.
        end_ = at_;
    }
    return got;
}

// Moves the position without checking it. A later read returns 0 once at_ is at or past end_.
bool TextRange::seek(std::uint64_t offset) {
    at_ = offset;
    return true;
}

}  // namespace quarn_io::detail
