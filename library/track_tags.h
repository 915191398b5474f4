#pragma once

// What a file's own tags say about it, as the desktop is shown it, and the
// picture embedded in it: read with TagLib, each string made safe for the
// bus, each picture checked before it is used.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "library/picture_view.h"

// The longest string sent, in bytes: a title of 100 KiB is cut, at a
// character boundary, rather than sent whole.
inline constexpr std::size_t TAG_TEXT_MAX_BYTES = 1024;
// The most values a list (artists, genres) keeps.
inline constexpr std::size_t TAG_LIST_MAX = 16;
// The picture type of a front cover, as ID3v2, FLAC, ASF and APE number them.
inline constexpr int FRONT_COVER = 3;

// Each field is empty, or 0, where the file says nothing of it.
struct TrackTags {
    std::string title;
    std::vector<std::string> artists;
    std::string album;
    std::vector<std::string> album_artists;
    std::vector<std::string> genres;
    int track_number = 0;  // above 0 where known
    int disc_number = 0;
    std::string content_created;  // ISO 8601, such as "1999-01-01T00:00:00Z"
    std::string art_path;  // the embedded picture as written to a file of its own
};

// A tag's text as the bus takes it: through the display filter (valid
// UTF-8, control characters replaced) and cut to TAG_TEXT_MAX_BYTES.
std::string tag_text(std::string_view raw);

// Fields by TagLib's property names (TITLE, ARTIST, ALBUM, ALBUMARTIST,
// GENRE, TRACKNUMBER, DISCNUMBER, DATE), each with its values in order.
using TagFields = std::map<std::string, std::vector<std::string>, std::less<>>;
TrackTags tags_from_fields(const TagFields& fields);

// The number that leads "3", "3/12" or " 03": above 0, or nothing.
std::optional<int> tag_number(std::string_view text);
// "1999", "1999-05", "1999-05-03", "1999-05-03 10:20" or "1999-05-03T10:20:30"
// as ISO 8601 in UTC; empty for anything else.
std::string tag_date(std::string_view text);

// A picture as the file holds it: its type (FRONT_COVER, another, or -1
// where the format has none) and its bytes.
struct PictureCandidate {
    int type = -1;
    std::string_view bytes;
};
// The extension of an image by its first bytes (JPEG, PNG, GIF, WebP) and
// within the size limits; empty when the bytes are no such image.
std::string_view picture_extension(std::string_view bytes);
// The picture to show: the first valid front cover, else the first valid
// picture; nothing when none is valid.
std::optional<std::size_t> choose_picture(std::span<const PictureCandidate> pictures);

// A file's tags and the bytes of the picture chosen (empty when none), read
// once; the art path is left for the caller to fill. Nothing when TagLib
// can't read the file, or at once when it is no regular file (a FIFO, a
// device); a stop request abandons the read. A picture declared over
// PICTURE_MAX_BYTES is never read (library/picture_view.h). Prints nothing.
struct FileTags {
    TrackTags tags;
    std::string picture;
    std::string picture_extension;
};
std::optional<FileTags> read_file_tags(const std::string& path, std::stop_token stop = {});
