#pragma once

// The bus's transport calls, answered as they arrive and done at the start
// of the next frame, after the keys, in the order they came: the frame's
// wait only listens. The room is fixed, so no frame allocates for them;
// calls that come to one as they arrive are merged, and when the room is
// full the bus is read no further until the next frame has done them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct BusCall {
    enum class Kind : std::uint8_t { play_pause, play, pause, stop, step, seek, set_position };
    Kind kind = Kind::play_pause;
    int steps = 0;        // step: tracks on, negative back; 0 reloads the current one
    std::int64_t us = 0;  // seek: the offset; set_position: the position
    // set_position: the id asked for. One longer than the room is no id of
    // ours, and is kept as an id that matches no track.
    std::array<char, 48> id{};
    std::uint8_t id_size = 0;
    bool foreign_id = false;

    static BusCall of(Kind kind, int steps = 0, std::int64_t us = 0) {
        BusCall call;
        call.kind = kind;
        call.steps = steps;
        call.us = us;
        return call;
    }
    static BusCall set_position(std::string_view track_id, std::int64_t us) {
        BusCall call = of(Kind::set_position, 0, us);
        call.foreign_id = track_id.size() > call.id.size();
        if (!call.foreign_id) {
            std::copy(track_id.begin(), track_id.end(), call.id.begin());
            call.id_size = static_cast<std::uint8_t>(track_id.size());
        }
        return call;
    }
    std::string_view track_id() const { return {id.data(), id_size}; }
};

class BusCalls {
public:
    static constexpr std::size_t CAPACITY = 64;

    // False when there is no room; the call is then not taken. Next and
    // Previous in a row add up to one load, and a Pause or Stop right after
    // another does nothing more. Play and PlayPause are never merged: one
    // may have moved past an unplayable track, and seeks clamp at 0 each.
    bool push(const BusCall& call) {
        if (size_ > 0) {
            BusCall& last = calls_[size_ - 1];
            if (call.kind == last.kind && call.kind == BusCall::Kind::step) {
                last.steps += call.steps;
                return true;
            }
            if (call.kind == last.kind && (call.kind == BusCall::Kind::pause || call.kind == BusCall::Kind::stop))
                return true;
        }
        if (full()) return false;
        calls_[size_++] = call;
        return true;
    }
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == CAPACITY; }
    std::size_t size() const { return size_; }
    const BusCall* begin() const { return calls_.data(); }
    const BusCall* end() const { return calls_.data() + size_; }
    void clear() { size_ = 0; }

private:
    std::array<BusCall, CAPACITY> calls_{};
    std::size_t size_ = 0;
};
