#pragma once

#include <cstddef>
#include <span>

// Mono float samples in one growable anonymous mapping. Growth goes through
// mremap, which moves pages instead of copying them, so filling the buffer
// never holds two copies of the samples at once.
class SampleBuffer {
public:
    SampleBuffer() = default;
    ~SampleBuffer();
    SampleBuffer(SampleBuffer&& other) noexcept;
    SampleBuffer& operator=(SampleBuffer&& other) noexcept;
    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;

    void push_back(float value) {
        if (size_ == capacity_) grow();
        data_[size_++] = value;
    }
    // Makes room for `n` more samples and returns where they go; they count as
    // part of the buffer at once, so the caller must fill all of them.
    float* extend(std::size_t n) {
        while (capacity_ - size_ < n) grow();
        float* out = data_ + size_;
        size_ += n;
        return out;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const float* data() const { return data_; }
    float operator[](std::size_t i) const { return data_[i]; }
    std::span<const float> samples() const { return {data_, size_}; }

private:
    void grow();
    void release() noexcept;

    float* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // in samples
};
