/*
 * Holds the document in one heap block that grows as needed, with SIMDJSON_PADDING bytes counted
 * beyond the text in every room request; view zeroes that padding just before parsing.
 */
#include "padded_text.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "quarn_memory_advice/memory_advice.hpp"

namespace quarn_io::detail {

void PaddedText::make_room(std::size_t size) {
    const std::size_t needed = length_ + size + simdjson::SIMDJSON_PADDING;
    if (needed <= capacity_) {
        return;
    }
    // Doubling keeps appends amortised linear: capacity 100 and need 130 give 200, while need 300
    // gives 300.
    std::size_t capacity = std::max(needed, 2 * capacity_);
    Bytes grown = allocate(capacity);
    // Skipped when empty, since bytes_ is still null before the first allocation.
    if (length_ > 0) {
        std::memcpy(grown.get(), bytes_.get(), length_);
    }
    bytes_ = std::move(grown);
    capacity_ = capacity;
}

void PaddedText::append(const char* data, std::size_t size) {
    make_room(size);
    if (size > 0) {
        std::memcpy(free_space(), data, size);
    }
    grow(size);
}

simdjson::padded_string_view PaddedText::view() {
    // Makes sure the padding exists even when nothing was ever appended.
    make_room(0);
    std::memset(bytes_.get() + length_, 0, simdjson::SIMDJSON_PADDING);
    return simdjson::padded_string_view(bytes_.get(), length_,
                                        length_ + simdjson::SIMDJSON_PADDING);
}

// Large documents go into 2 MiB aligned blocks marked for huge pages where the
// system has them: first touching hundreds of megabytes page by page costs
// more than the parse itself.
PaddedText::Bytes PaddedText::allocate(std::size_t& capacity) {
    constexpr std::size_t huge_page = quarn_memory_advice::huge_page_size;
    char* bytes = nullptr;
    if (capacity >= 2 * huge_page) {
        // Rounds up to whole huge pages, as aligned_alloc requires a multiple of the alignment (5
        // MiB becomes 6 MiB); the caller stores the rounded capacity.
        capacity = (capacity + huge_page - 1) / huge_page * huge_page;
        bytes = static_cast<char*>(std::aligned_alloc(huge_page, capacity));
        if (bytes != nullptr) {
            quarn_memory_advice::advise_huge_pages(bytes, capacity);
        }
    } else {
        bytes = static_cast<char*>(std::malloc(capacity));
    }
    if (bytes == nullptr) {
        throw std::bad_alloc();
    }
    return Bytes(bytes);
}

}  // namespace quarn_io::detail
