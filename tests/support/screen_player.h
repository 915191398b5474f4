#pragma once

// A player for drawing screens by hand: no terminal, audio or analysis, no
// start-up sequence, and a clock that stands still.

#include <memory>

#include "app/player.h"

inline std::unique_ptr<TUIPlayer> make_screen_player() {
    PlayerOptions o;
    o.caps = {false, false, false};
    o.start_up = false;
    o.clock = [] { return 1000.0; };
    return std::make_unique<TUIPlayer>(std::move(o));
}
