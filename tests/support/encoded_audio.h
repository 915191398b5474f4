#pragma once

// Audio files encoded by ffmpeg from generated sources, many in one run:
// each ffmpeg run costs a fifth of a second just to start. What one test
// process made, the next takes from the fixture cache.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/fixture_cache.h"
#include "support/run_quiet.h"

using FfmpegArgs = std::vector<std::string>;

// Each source is one lavfi input whose graph ends in out0.
inline FfmpegArgs tone_source(double seconds) {
    return {"-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds) +
                ",aformat=channel_layouts=stereo[out0]"};
}

// Noise costs a VBR encoder many more bits than silence, so the first
// frame's bit rate says nothing about the rest of these files.
inline FfmpegArgs quiet_then_noise_source(double quiet, double noise) {
    return {"-f", "lavfi", "-i",
            "anullsrc=r=44100:cl=stereo:d=" + std::to_string(quiet) + "[q];anoisesrc=r=44100:a=0.4:d=" +
                std::to_string(noise) + ",aformat=channel_layouts=stereo[n];[q][n]concat=n=2:v=0:a=1[out0]"};
}

inline FfmpegArgs noise_then_quiet_source(double noise, double quiet) {
    return {"-f", "lavfi", "-i",
            "anoisesrc=r=44100:a=0.4:d=" + std::to_string(noise) +
                ",aformat=channel_layouts=stereo[n];anullsrc=r=44100:cl=stereo:d=" + std::to_string(quiet) +
                "[q];[n][q]concat=n=2:v=0:a=1[out0]"};
}

inline FfmpegArgs lame(std::initializer_list<std::string> options) {
    FfmpegArgs args = {"-c:a", "libmp3lame"};
    args.insert(args.end(), options);
    return args;
}

struct Encoding {
    std::string path;
    FfmpegArgs source;
    FfmpegArgs codec;  // output options, such as lame({"-q:a", "2"})
};

// Encodes every entry that the fixture cache does not hold in one ffmpeg
// run, and keeps what it made there; true when ffmpeg succeeded.
inline bool encode_all(const std::vector<Encoding>& files) {
    const FixtureCache cache;
    std::vector<FixtureKey> keys;
    FixtureKey batch = cache.key();
    for (const Encoding& f : files) {
        FixtureKey k = cache.key();
        k.add("encode").add(std::filesystem::path(f.path).extension().string()).add(f.source).add(f.codec);
        batch.add(k.hex());
        keys.push_back(k);
    }
    const UniqueFd held = cache.lock(batch);
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (!cache.take(keys[i], files[i].path)) missing.push_back(i);
    if (missing.empty()) return true;

    FfmpegArgs args = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
    for (const std::size_t i : missing) args.insert(args.end(), files[i].source.begin(), files[i].source.end());
    int input = 0;
    for (const std::size_t i : missing) {
        args.insert(args.end(), {"-map", std::to_string(input++) + ":a"});
        args.insert(args.end(), files[i].codec.begin(), files[i].codec.end());
        args.push_back(files[i].path);
    }
    if (run_quiet(args) != 0) return false;
    for (const std::size_t i : missing) cache.keep(keys[i], files[i].path);
    return true;
}

// Decodes each file to raw mono 16-bit at 44100 Hz beside it, in one run for
// all that the fixture cache does not hold; true when ffmpeg succeeded. The
// output of `path` is `path` + ".raw".
inline bool decode_all(const std::vector<std::string>& paths) {
    const FixtureCache cache;
    std::vector<FixtureKey> keys;
    FixtureKey batch = cache.key();
    for (const std::string& p : paths) {
        FixtureKey k = cache.key();
        k.add("decode to s16le mono 44100");
        if (!k.add_file(p)) k.add("unreadable " + p);
        batch.add(k.hex());
        keys.push_back(k);
    }
    const UniqueFd held = cache.lock(batch);
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (!cache.take(keys[i], paths[i] + ".raw")) missing.push_back(i);
    if (missing.empty()) return true;

    FfmpegArgs args = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
    for (const std::size_t i : missing) args.insert(args.end(), {"-i", paths[i]});
    int input = 0;
    for (const std::size_t i : missing)
        args.insert(args.end(), {"-map", std::to_string(input++) + ":a", "-f", "s16le", "-ac", "1", "-ar", "44100",
                                 paths[i] + ".raw"});
    if (run_quiet(args) != 0) return false;
    for (const std::size_t i : missing) cache.keep(keys[i], paths[i] + ".raw");
    return true;
}
