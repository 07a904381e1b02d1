// Memory for response bodies and their index: a growing block of bytes that never needs twice its
// size while it grows, and an allocator that asks for huge pages for large arrays.
#pragma once

#include <cstddef>
#include <new>
#include <string_view>

namespace qv::json {

// A growing block of bytes on malloc and realloc: a large block grows by remapping its pages, not
// by copying them, so that it never needs twice its size while it grows.
class Buffer {
  public:
    Buffer() = default;
    ~Buffer();
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // False when the memory cannot be had (the buffer is then unchanged). With `huge`, the block asks
    // for huge pages: only for a size known beforehand, since a block that grows by remapping ends up
    // holding more memory with them than without.
    bool reserve(std::size_t capacity, bool huge = false);
    bool append(const char* data, std::size_t size);
    bool append(std::string_view s) { return append(s.data(), s.size()); }
    bool push_back(char c) { return append(&c, 1); }
    void clear() { size_ = 0; }

    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::string_view view() const { return {data_, size_}; }

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

namespace detail {

// Memory for large arrays: from 2 MiB up, aligned to 2 MiB and advised to be backed by huge pages,
// so that filling it costs a few page faults instead of hundreds (the kernel may decline; the
// memory works either way). Null when it cannot be had.
void* allocate_large(std::size_t bytes);
void free_large(void* p);

} // namespace detail

template <class T> struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <class U> LargeAllocator(const LargeAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        void* p = n <= std::size_t(-1) / sizeof(T) ? detail::allocate_large(n * sizeof(T)) : nullptr;
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { detail::free_large(p); }
    template <class U> bool operator==(const LargeAllocator<U>&) const noexcept { return true; }
};

} // namespace qv::json
