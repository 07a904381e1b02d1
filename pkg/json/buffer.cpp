#include "pkg/json/buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace qv::json {

Buffer::~Buffer() {
    std::free(data_);
}

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

namespace {

// The size of a huge page.
constexpr std::size_t kHuge = std::size_t{2} << 20;

// Large blocks ask for huge pages: a body of megabytes is then touched in a few faults of 2 MiB, not
// in thousands of 4 KiB (the kernel may refuse; the block works either way). A block that is not
// aligned to them holds a whole one only from twice their size.
void advise_huge(char* p, std::size_t n) {
    if (n < 2 * kHuge) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

} // namespace

namespace detail {

void* allocate_large(std::size_t bytes) {
    if (bytes < kHuge) return std::malloc(bytes == 0 ? 1 : bytes);
    if (bytes > std::size_t(-1) - kHuge) return nullptr;
    const std::size_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
    void* p = std::aligned_alloc(kHuge, rounded);
    if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

void free_large(void* p) {
    std::free(p);
}

} // namespace detail

bool Buffer::reserve(std::size_t capacity, bool huge) {
    if (capacity <= capacity_) return true;
    void* p = std::realloc(data_, capacity);
    if (p == nullptr) return false;
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
    if (huge) advise_huge(data_, capacity_);
    return true;
}

bool Buffer::append(const char* data, std::size_t size) {
    if (size == 0) return true;
    if (size > capacity_ - size_) {
        if (size > std::numeric_limits<std::size_t>::max() / 2 - size_) return false;
        std::size_t want = std::max({size_ + size, 2 * capacity_, std::size_t{4096}});
        if (!reserve(want)) return false;
    }
    std::memcpy(data_ + size_, data, size);
    size_ += size;
    return true;
}

} // namespace qv::json
