#include "visuals/sample_buffer.h"

#include <sys/mman.h>

#include <new>
#include <utility>

SampleBuffer::~SampleBuffer() { release(); }

SampleBuffer::SampleBuffer(SampleBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SampleBuffer& SampleBuffer::operator=(SampleBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void SampleBuffer::release() noexcept {
    if (data_) ::munmap(data_, capacity_ * sizeof(float));
    data_ = nullptr;
    size_ = capacity_ = 0;
}

void SampleBuffer::grow() {
    // Start at one second of audio (whole pages), then double: untouched pages
    // of the mapping cost no memory.
    const std::size_t new_capacity = capacity_ == 0 ? 45056 : capacity_ * 2;
    void* p = data_ == nullptr
                  ? ::mmap(nullptr, new_capacity * sizeof(float), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                  : ::mremap(data_, capacity_ * sizeof(float), new_capacity * sizeof(float), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<float*>(p);
    capacity_ = new_capacity;
}
