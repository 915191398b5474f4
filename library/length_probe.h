#pragma once

#include <optional>
#include <stop_token>
#include <string>

// The real length, in seconds, of the audio file at `path`: read from its
// headers (FLAC's STREAMINFO, Ogg's last granule position, a WAV's or an
// AIFF's sample count, MP4's movie header, WavPack's, Monkey's Audio's and
// ASF's own, an MP3's Xing, Info or VBRI frame) or, for an MP3 without such
// a frame, or whose size disagrees with it (cut short, padded with zeros or
// junk), by counting the frames it holds. Empty when the file can't be read
// as audio, when TagLib has no reader for it (raw AAC, Matroska, WebM), or
// at once when it is no regular file (a FIFO, a device). Pictures in its
// tags over PICTURE_MAX_BYTES are never read. A stop request abandons the
// file at its next read. Prints nothing.
std::optional<double> probe_length(const std::string& path, std::stop_token stop = {});
