#pragma once

// Counts heap allocations made through the global operator new, so that a
// benchmark can report how many one iteration makes, and a test can show
// that a loop makes none.
//
// Replacement allocation functions may not be inline, so exactly one
// translation unit of the binary (alloc_counter.cpp) defines
// ORVANE_ALLOC_COUNTER_DEFINE before including this header; every other one
// only reads the counter.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace alloc_counter {

inline std::atomic<std::uint64_t> allocations{0};
inline std::atomic<std::uint64_t> allocated_bytes{0};

inline void note(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocated_bytes.fetch_add(size, std::memory_order_relaxed);
}

// Allocations made while it lives.
class Scope {
public:
    Scope() : start_(allocations.load(std::memory_order_relaxed)) {}
    std::uint64_t count() const { return allocations.load(std::memory_order_relaxed) - start_; }

private:
    std::uint64_t start_;
};

}  // namespace alloc_counter

#ifdef ORVANE_ALLOC_COUNTER_DEFINE

#include <cstdlib>
#include <new>

namespace alloc_counter::detail {
inline void* allocate(std::size_t size) {
    note(size);
    if (size == 0) size = 1;
    for (;;) {
        if (void* p = std::malloc(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

inline void* allocate_aligned(std::size_t size, std::align_val_t align) {
    note(size);
    const auto alignment = static_cast<std::size_t>(align);
    // aligned_alloc wants a size that is a multiple of the alignment.
    std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    if (rounded == 0) rounded = alignment;
    for (;;) {
        if (void* p = std::aligned_alloc(alignment, rounded)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}
}  // namespace alloc_counter::detail

void* operator new(std::size_t size) { return alloc_counter::detail::allocate(size); }
void* operator new[](std::size_t size) { return alloc_counter::detail::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return alloc_counter::detail::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return alloc_counter::detail::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t align) {
    return alloc_counter::detail::allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return alloc_counter::detail::allocate_aligned(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return alloc_counter::detail::allocate_aligned(size, align);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return alloc_counter::detail::allocate_aligned(size, align);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

#endif
