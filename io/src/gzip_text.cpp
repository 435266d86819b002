// gzip streams through zlib, members one after another as gzip(1) reads them.
// zlib reads its input through const pointers only with this.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <string>

#include "compressed_input.hpp"
#include "quarn_io/profile_reader.hpp"

namespace quarn_io::detail {

namespace {

class GzipText final : public TextSource {
  public:
    GzipText(CompressedInput& input, const InputName& name) : input_(input), name_(name) {
        // 16 + the largest window: gzip framing only, so any other data is a
        // fault rather than raw deflate or zlib framing taken by surprise.
        if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    GzipText(const GzipText&) = delete;
    GzipText& operator=(const GzipText&) = delete;
    ~GzipText() override { inflateEnd(&stream_); }

    std::size_t read(char* into, std::size_t size) override {
        if (size == 0) {
            return 0;
        }
        const std::size_t wanted = std::min<std::size_t>(size, UINT_MAX);
        stream_.next_out = reinterpret_cast<Bytef*>(into);
        stream_.avail_out = static_cast<uInt>(wanted);
        while (stream_.avail_out == wanted) {
            const bool input_ended = stream_.avail_in == 0 && !take_input();
            if (input_ended && !in_member_) {
                return 0;
            }
            // With no input left inflate may still have output to give.
            const int status = inflate(&stream_, Z_NO_FLUSH);
            if (status == Z_STREAM_END) {
                // Another member may follow; its header is checked as it comes.
                inflateReset(&stream_);
                in_member_ = false;
                continue;
            }
            in_member_ = true;
            if (status == Z_MEM_ERROR) {
                throw std::bad_alloc();
            }
            if (status == Z_DATA_ERROR || status == Z_NEED_DICT || status == Z_STREAM_ERROR) {
                fail("the gzip stream is corrupt: " +
                     std::string(stream_.msg != nullptr ? stream_.msg : "bad data"));
            }
            if (input_ended && stream_.avail_out == wanted) {
                fail("the gzip stream ends early: the " + name_.noun + " is truncated");
            }
        }
        const std::size_t produced = wanted - stream_.avail_out;
        return produced;
    }

  private:
    bool take_input() {
        if (pending_.empty()) {
            pending_ = input_.next();
            if (pending_.empty()) {
                return false;
            }
        }
        // zlib counts in unsigned int: a larger piece goes in parts.
        const std::size_t part = std::min<std::size_t>(pending_.size(), UINT_MAX);
        stream_.next_in = reinterpret_cast<const Bytef*>(pending_.data());
        stream_.avail_in = static_cast<uInt>(part);
        pending_.remove_prefix(part);
        return true;
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw ProfileReadError("", std::nullopt, input_fault(name_, what));
    }

    CompressedInput& input_;
    InputName name_;
    z_stream stream_{};
    std::string_view pending_;
    bool in_member_ = false;
};

}  // namespace

std::unique_ptr<TextSource> gzip_text(CompressedInput& input, const InputName& name) {
    return std::make_unique<GzipText>(input, name);
}

}  // namespace quarn_io::detail
