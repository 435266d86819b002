// zstd streams through libzstd, frames one after another.
#include <zstd.h>
#include <zstd_errors.h>

#include <new>
#include <string>

#include "compressed_input.hpp"
#include "quarn_io/profile_reader.hpp"

namespace quarn_io::detail {

namespace {

// Decompresses the pieces of a CompressedInput on request, keeping its position in the current
// piece in in_ between reads.
class ZstdText final : public TextSource {
  public:
    ZstdText(CompressedInput& input, const InputName& name)
        : input_(input), name_(name), context_(ZSTD_createDCtx()) {
        if (context_ == nullptr) {
            throw std::bad_alloc();
        }
    }
    ZstdText(const ZstdText&) = delete;
    ZstdText& operator=(const ZstdText&) = delete;
    ~ZstdText() override { ZSTD_freeDCtx(context_); }

    std::size_t read(char* into, std::size_t size) override {
        ZSTD_outBuffer out{into, size, 0};
        // A decoder call can consume input without giving output, so it loops until some bytes
        // come out or the text ends.
        while (out.pos == 0 && size > 0) {
            bool input_ended = false;
            // Takes the next piece only once the current one is used up; an empty piece means the
            // input has ended.
            if (in_.pos == in_.size) {
                const std::string_view piece = input_.next();
                input_ended = piece.empty();
                in_ = ZSTD_inBuffer{piece.data(), piece.size(), 0};
            }
            // The input ended between frames, so the text is over; for an empty input that is an
            // empty text.
            if (input_ended && !in_frame_) {
                return 0;
            }
            // With no input left the decoder may still have output to give.
            const std::size_t hint = ZSTD_decompressStream(context_, &out, &in_);
            if (ZSTD_isError(hint) != 0U) {
                if (ZSTD_getErrorCode(hint) == ZSTD_error_memory_allocation) {
                    throw std::bad_alloc();
                }
                fail("the zstd stream is corrupt: " + std::string(ZSTD_getErrorName(hint)));
            }
            // 0 once a frame is whole and flushed; another may follow.
            in_frame_ = hint != 0;
            // There is no more output after the input ended, and a frame still open means the
            // input was cut short.
            if (input_ended && out.pos == 0) {
                if (in_frame_) {
                    fail("the zstd stream ends early: the " + name_.noun + " is truncated");
                }
                return 0;
            }
        }
        return out.pos;
    }

  private:
    [[noreturn]] void fail(const std::string& what) const {
        throw ProfileReadError("", std::nullopt, input_fault(name_, what));
    }

    CompressedInput& input_;
    InputName name_;
    ZSTD_DCtx* context_;
    // Starts empty so that the first read fetches a piece.
    ZSTD_inBuffer in_{nullptr, 0, 0};
    bool in_frame_ = false;
};

}  // namespace

std::unique_ptr<TextSource> zstd_text(CompressedInput& input, const InputName& name) {
    return std::make_unique<ZstdText>(input, name);
}

}  // namespace quarn_io::detail
