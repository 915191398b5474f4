// Reads every file below a folder as the player's two readers do, the
// length probe and the tag read, and prints each one's cost per file, for
// bench/tag_read.sh.
//
//   orvane_tag_read_probe DIR [PASSES]
//
// One pass of each warms the cache; PASSES more (default 3) are timed,
// the two readers taking turns. Prints one line: files N length_us U tags_us U
// (the median pass's time per file) picture_files N.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "library/length_probe.h"
#include "library/track_tags.h"

namespace {

template <typename F>
double per_file_us(const std::vector<std::string>& files, F&& read) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& file : files) read(file);
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / static_cast<double>(files.size());
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s DIR [PASSES]\n", argv[0]);
        return 2;
    }
    const int passes = argc == 3 ? std::max(1, std::atoi(argv[2])) : 3;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[1]))
        if (entry.is_regular_file()) files.push_back(entry.path());
    if (files.empty()) {
        std::fprintf(stderr, "no files below %s\n", argv[1]);
        return 1;
    }
    std::sort(files.begin(), files.end());
    std::size_t with_picture = 0;
    const auto length = [](const std::string& f) { (void)probe_length(f); };
    const auto tags = [&](const std::string& f) {
        if (const auto read = read_file_tags(f); read && !read->picture.empty()) ++with_picture;
    };
    per_file_us(files, length);
    per_file_us(files, tags);
    std::vector<double> length_us;
    std::vector<double> tags_us;
    for (int pass = 0; pass < passes; ++pass) {
        length_us.push_back(per_file_us(files, length));
        with_picture = 0;
        tags_us.push_back(per_file_us(files, tags));
    }
    std::printf("files %zu length_us %.1f tags_us %.1f picture_files %zu\n", files.size(), median(length_us),
                median(tags_us), with_picture);
    return 0;
}
