#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

// Decodes one track with FFmpeg's libraries, in this process, to signed
// 16-bit interleaved stereo at 44,100 Hz whatever the source holds.
// Synchronous: every call returns once its work is done, so it belongs on
// a thread of its own wherever reads may stall.
//
// Only a regular file is opened, and only through the descriptor that
// judged it one; nothing else is ever opened, whatever the file names.
// The skip-samples the demuxers read (encoder delay and padding, edit
// lists, pre-skip) are applied, so a track decodes to exactly its samples.
class AudioDecoder {
public:
    static constexpr int RATE = 44100;
    static constexpr int CHANNELS = 2;

    // Empty when `path` is no regular file, holds no audio stream or no
    // decoder for it. Reads give up at `stop`'s first look after it is set.
    static std::unique_ptr<AudioDecoder> open_file(const std::string& path, const std::atomic<bool>* stop = nullptr);
    // The same over bytes in memory, which must outlive the decoder.
    // `name` only hints at the format by its extension.
    static std::unique_ptr<AudioDecoder> open_memory(std::span<const std::uint8_t> bytes, const std::string& name = {});

    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;
    ~AudioDecoder();

    // Writes up to `frames` frames and returns how many; fewer only at the
    // end, and 0 once everything is decoded (or decoding failed for good).
    std::size_t decode(std::int16_t* samples, std::size_t frames);

    // Moves to output frame `frame` (from the start of the track), exactly:
    // the next frame decode() gives is that one. False when the source can
    // neither seek nor be read again from its start.
    bool seek_to_frame(std::int64_t frame);

    // The output frame that decode() gives next.
    std::int64_t position() const;
    // Everything decoded: decode() gives nothing more.
    bool at_end() const;
    // Decoding ended on an error rather than at the end of the stream.
    bool failed() const;
    // The length in seconds where the container says it.
    std::optional<double> duration_seconds() const;

    struct Impl;

private:
    explicit AudioDecoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};
