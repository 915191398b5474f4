#pragma once

#include <cstddef>
#include <span>
#include <vector>

// Mono float samples of one track, held as a window of absolute positions
// [begin_index, end_index): sample k belongs to time k / 44100 s. The analysis decoder
// appends at the end and forgets what lies behind the playhead, so the
// storage stays the size of the window however long the track is.
class SampleBuffer {
public:
    // Room for `n` held samples; within it, appending never allocates.
    void reserve(std::size_t n) { data_.reserve(n); }

    // Appends `n` samples at end_index and returns where they go; they count
    // as part of the buffer at once, so the caller must fill all of them.
    float* extend(std::size_t n);
    // Counts `n` more samples as delivered without keeping any of them (nor
    // anything held before them).
    void skip(std::size_t n);
    // Forgets every sample before absolute position `index`.
    void drop_before(std::size_t index);
    // Forgets every sample; the next one appended is at absolute position `index`.
    void restart_at(std::size_t index) {
        data_.clear();
        head_ = 0;
        first_ = index;
    }

    std::size_t begin_index() const { return first_; }
    std::size_t end_index() const { return first_ + size(); }
    std::size_t size() const { return data_.size() - head_; }
    bool empty() const { return size() == 0; }
    std::span<const float> samples() const { return {data_.data() + head_, size()}; }

    // The `count` samples from absolute position `from`, or an empty span
    // unless all of them are held.
    std::span<const float> range(std::size_t from, std::size_t count) const {
        if (from < begin_index() || from - begin_index() > size() || count > end_index() - from) return {};
        return samples().subspan(from - begin_index(), count);
    }

private:
    std::vector<float> data_;
    std::size_t head_ = 0;   // data_[head_] is the sample at first_
    std::size_t first_ = 0;  // absolute position of the first held sample
};
