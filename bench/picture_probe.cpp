// Reads one file as one of the player's readers does, the tag read or the
// length probe, and prints what it cost, for bench/large_picture.sh.
//
//   orvane_picture_probe tags|length FILE [TIMES]
//
// Reads it TIMES (default 1) times; prints one line: ms M (the fastest read)
// hwm_kb K (the process's peak resident memory after the reads) title T
// picture_bytes N (or length S for the probe).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "library/length_probe.h"
#include "library/track_tags.h"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc < 3 || argc > 4 || (mode != "tags" && mode != "length")) {
        std::fprintf(stderr, "usage: %s tags|length FILE [TIMES]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[2];
    const int times = argc == 4 ? std::max(1, std::atoi(argv[3])) : 1;
    double best_ms = 1e18;
    std::string what;
    for (int i = 0; i < times; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (mode == "tags") {
            const auto read = read_file_tags(path);
            what = read ? "title " + (read->tags.title.empty() ? std::string("-") : read->tags.title) +
                              " picture_bytes " + std::to_string(read->picture.size())
                        : "unread";
        } else {
            const auto length = probe_length(path);
            what = length ? "length " + std::to_string(*length) : "unread";
        }
        const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
        best_ms = std::min(best_ms, spent.count());
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("ms %.2f hwm_kb %ld %s\n", best_ms, usage.ru_maxrss, what.c_str());
    return 0;
}
