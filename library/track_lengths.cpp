#include "app/player.h"

void TUIPlayer::start_length_probe() {
    // The playlist never changes once it has a track, so one probe per run covers it.
    if (length_prober || tracks.empty()) return;
    std::vector<std::string> paths;
    paths.reserve(tracks.size());
    for (const Track& track : tracks) paths.push_back(track.path);
    length_prober.emplace(std::move(paths), static_cast<std::size_t>(current_track_idx));
}

void TUIPlayer::apply_probed_lengths() {
    if (!length_prober) return;
    length_prober->take([this](std::size_t index, double seconds) {
        tracks[index].probed_length = seconds;
    });
}
