#include "visuals/sample_buffer.h"

#include <algorithm>

float* SampleBuffer::extend(std::size_t n) {
    // Slide the held samples back over the forgotten ones instead of growing,
    // so a window that fits its reserve never allocates again.
    if (head_ > 0 && data_.size() + n > data_.capacity()) {
        std::copy(data_.begin() + static_cast<std::ptrdiff_t>(head_), data_.end(), data_.begin());
        data_.resize(data_.size() - head_);
        head_ = 0;
    }
    const std::size_t old_size = data_.size();
    data_.resize(old_size + n);
    return data_.data() + old_size;
}

void SampleBuffer::skip(std::size_t n) {
    drop_before(end_index());
    first_ += n;
}

void SampleBuffer::drop_before(std::size_t index) {
    index = std::clamp(index, begin_index(), end_index());
    head_ += index - first_;
    first_ = index;
    if (head_ == data_.size()) {
        data_.clear();
        head_ = 0;
    }
}
