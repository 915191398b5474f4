// Times the player's library scan over a directory, for bench/scan_vs_find.sh.
//
//   orvane_scan_probe --generate DIR   writes the benchmark library tree into DIR
//   orvane_scan_probe DIR [REPS]       scans DIR REPS times (default 20) after one
//                                      warm-up scan and prints one line:
//                                      tracks N median_s S min_s S

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "bench/bench_support.h"

int main(int argc, char** argv) {
    try {
        if (argc == 3 && std::string(argv[1]) == "--generate") {
            bench::generate_tree(argv[2]);
            std::printf("generated %d files (%d audio) in %d folders\n", bench::TREE_FILES, bench::TREE_AUDIO_FILES,
                        bench::TREE_FOLDERS);
            return 0;
        }
        if (argc < 2 || argc > 3) {
            std::fprintf(stderr, "usage: %s --generate DIR | DIR [REPS]\n", argv[0]);
            return 2;
        }
        const int reps = argc == 3 ? std::max(1, std::atoi(argv[2])) : 20;
        auto p = bench::make_player();
        p->music_dir = argv[1];
        p->scan_music_directory();
        const std::size_t found = p->tracks.size();

        std::vector<double> times;
        for (int i = 0; i < reps; ++i) {
            p->tracks.clear();
            const auto start = std::chrono::steady_clock::now();
            p->scan_music_directory();
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        std::printf("tracks %zu median_s %.6f min_s %.6f\n", found, times[times.size() / 2], times.front());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane_scan_probe: %s\n", e.what());
        return 1;
    }
}
