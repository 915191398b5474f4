/*
 * Turns one audio file into a track's tags and at most one cover picture. read_file_tags() gathers
 * text from TagLib's property map, tops it up from the plain tag, and hands the fields to
 * tags_from_fields(), which cleans text and parses numbers and dates strictly. Pictures take a
 * second path: PictureList collects candidates from the tag kinds the format has, and
 * choose_picture() judges them by their leading bytes. A missing or malformed value becomes an
 * empty string, an empty list or 0, so one bad field doesn't cost the others.
 */
#include "library/track_tags.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/asftag.h>
#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include "library/taglib_stream.h"
#include "system/display_text.h"

namespace {

// The filter never shortens what it is given, so this much of a longer text
// is all the cut can reach.
constexpr std::size_t TAG_TEXT_READ_BYTES = 4 * TAG_TEXT_MAX_BYTES;

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Null when the key is absent. The pointer leads into `fields`, so it holds only while that entry
// stays in place.
const std::vector<std::string>* values_of(const TagFields& fields, std::string_view key) {
    const auto found = fields.find(key);
    return found == fields.end() ? nullptr : &found->second;
}

// Values that clean down to nothing are passed over, so a blank first title gives way to a usable
// second one.
std::string first_text(const TagFields& fields, std::string_view key) {
    if (const auto* values = values_of(fields, key))
        for (const std::string& value : *values)
            if (std::string text = tag_text(value); !text.empty()) return text;
    return {};
}

std::vector<std::string> text_list(const TagFields& fields, std::string_view key) {
    std::vector<std::string> list;
    if (const auto* values = values_of(fields, key))
        for (const std::string& value : *values) {
            // The limit counts texts kept, not values seen: blank ones use up no place.
            if (list.size() == TAG_LIST_MAX) break;
            if (std::string text = tag_text(value); !text.empty()) list.push_back(std::move(text));
        }
    return list;
}

// Takes the first value even if it is blank; the number and date parsers turn an empty string into
// their own "nothing".
std::string first_raw(const TagFields& fields, std::string_view key) {
    const auto* values = values_of(fields, key);
    return values && !values->empty() ? values->front() : std::string();
}

// Exactly `count` digits at `at`, as a number within [low, high].
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t count, int low, int high) {
    // Checked before any indexing, so callers may pass an `at` beyond the end and simply get
    // nothing.
    if (at + count > s.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        value = value * 10 + (s[i] - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Trims, filters, cuts to TAG_TEXT_MAX_BYTES, then trims again, since the filter or the cut can
// leave a space at an end.
std::string tag_text(std::string_view raw) {
    std::string text = display_text(trimmed(raw.substr(0, TAG_TEXT_READ_BYTES)));
    if (text.size() > TAG_TEXT_MAX_BYTES) {
        // The size check makes text[cut] a real byte. While it is a UTF-8 continuation byte the
        // cut moves back to the character's first byte, so a three-byte character that starts one
        // byte before the limit is dropped whole.
        std::size_t cut = TAG_TEXT_MAX_BYTES;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    return std::string(trimmed(text));
}

// Reads a positive number, alone or before a slash: "3/12" and "3 / 12" give 3, while "0", "-3",
// "3a" and an empty text give nothing.
std::optional<int> tag_number(std::string_view text) {
    text = trimmed(text);
    std::size_t end = 0;
    long long value = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        value = value * 10 + (text[end++] - '0');
        // Tested after each digit, so a long run of digits is refused long before `value` itself
        // could overflow.
        if (value > std::numeric_limits<int>::max()) return std::nullopt;
    }
    if (end == 0 || value <= 0) return std::nullopt;
    const std::string_view rest = trimmed(text.substr(end));
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    return static_cast<int>(value);
}

// Widens a partial date to a full timestamp: "2004" becomes 2004-01-01T00:00:00Z and "2004-06"
// becomes 2004-06-01T00:00:00Z. A bad year, month or day gives an empty string, and a time is
// accepted only after a full day.
std::string tag_date(std::string_view text) {
    text = trimmed(text);
    const auto year = digits(text, 0, 4, 1, 9999);
    if (!year) return {};
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::size_t at = 4;
    if (at < text.size()) {
        const auto m = text[at] == '-' ? digits(text, at + 1, 2, 1, 12) : std::nullopt;
        if (!m) return {};
        month = *m;
        // Steps over the dash and two digits: `at` goes from 4 to 7 here, and to 10 after the day.
        at += 3;
    }
    if (at < text.size()) {
        const auto d = text[at] == '-' ? digits(text, at + 1, 2, 1, 31) : std::nullopt;
        if (!d) return {};
        day = *d;
        at += 3;
    }
    // A time that can't be read leaves the day at its start.
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        const auto h = digits(text, at + 1, 2, 0, 23);
        const auto mi = at + 3 < text.size() && text[at + 3] == ':' ? digits(text, at + 4, 2, 0, 59) : std::nullopt;
        // In "2004-06-09T12:30:15" `at` is 10, the hour starts at 11, the minute at 14, and `end`
        // is 16, where the optional seconds begin.
        std::size_t end = at + 6;
        // Starts as 0, not as nothing, so a time without seconds still counts as read.
        std::optional<int> s = 0;
        if (end < text.size() && text[end] == ':') {
            // 60 is let through for a leap second.
            s = digits(text, end + 1, 2, 0, 60);
            end += 3;
        }
        // With a short text such as "2004-06-09T12", `end` is 16 but the size 13; without the min,
        // substr would throw.
        const std::string_view zone = text.substr(std::min(end, text.size()));
        // The result is written with a Z and no offset is converted, so a time followed by
        // "+02:00" or by fractions of a second is dropped and the day kept at midnight.
        if (h && mi && s && (zone.empty() || zone == "Z")) {
            hour = *h;
            minute = *mi;
            second = *s;
        }
    } else if (at < text.size()) {
        // Anything else after the day, as in "2004-06-09x", rejects the whole date.
        return {};
    }
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02dZ", *year, month, day, hour, minute, second);
    return out;
}

TrackTags tags_from_fields(const TagFields& fields) {
    TrackTags tags;
    tags.title = first_text(fields, "TITLE");
    tags.artists = text_list(fields, "ARTIST");
    tags.album = first_text(fields, "ALBUM");
    tags.album_artists = text_list(fields, "ALBUMARTIST");
    tags.genres = text_list(fields, "GENRE");
    tags.track_number = tag_number(first_raw(fields, "TRACKNUMBER")).value_or(0);
    tags.disc_number = tag_number(first_raw(fields, "DISCNUMBER")).value_or(0);
    tags.content_created = tag_date(first_raw(fields, "DATE"));
    return tags;
}

// Names the format from the leading bytes, whatever type the tag declares. An empty result means
// the picture is not usable, which choose_picture() relies on.
std::string_view picture_extension(std::string_view bytes) {
    // The lower bound also guarantees that the substr at 8 below stays within the bytes.
    if (bytes.size() < PICTURE_MIN_BYTES || bytes.size() > PICTURE_MAX_BYTES) return {};
    if (starts_with(bytes, "\xFF\xD8\xFF")) return "jpg";
    if (starts_with(bytes, "\x89PNG\r\n\x1A\n")) return "png";
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return "gif";
    // Bytes 4 to 7 hold the RIFF chunk's size, which differs from file to file, so they are left
    // out of the comparison.
    if (starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return "webp";
    return {};
}

// The first valid front cover wins, else the first valid picture of any type. Given a valid back
// cover, a front cover that is too small and a valid front cover, it returns 2; without the last,
// 0.
std::optional<std::size_t> choose_picture(std::span<const PictureCandidate> pictures) {
    std::optional<std::size_t> first_valid;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        if (picture_extension(pictures[i].bytes).empty()) continue;
        if (pictures[i].type == FRONT_COVER) return i;
        if (!first_valid) first_valid = i;
    }
    return first_valid;
}

namespace {

// The pictures a file holds, in its own order, whatever its format keeps them in.
class PictureList {
public:
    void add(int type, const TagLib::ByteVector& bytes) {
        // One file with thousands of pictures is not worth going through.
        if (pictures_.size() < 64) pictures_.push_back({type, bytes});
    }
    void add_id3v2(const TagLib::ID3v2::Tag* tag) {
        if (!tag) return;
        const auto& frames = tag->frameListMap();
        const auto found = frames.find("APIC");
        if (found == frames.end()) return;
        // The cast passes over a frame TagLib did not parse as an attached picture, even though it
        // is filed under APIC.
        for (const TagLib::ID3v2::Frame* frame : found->second)
            if (const auto* apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame))
                add(static_cast<int>(apic->type()), apic->picture());
    }
    void add_xiph(TagLib::Ogg::XiphComment* comment) {
        if (!comment) return;
        for (const TagLib::FLAC::Picture* picture : comment->pictureList())
            add(static_cast<int>(picture->type()), picture->data());
    }
    void add_ape(const TagLib::APE::Tag* tag) {
        if (!tag) return;
        // "Cover Art (Front)", "Cover Art (Back)" ...: a file name, a zero byte, the picture.
        static constexpr std::array<std::pair<const char*, int>, 3> KEYS = {
            {{"COVER ART (FRONT)", FRONT_COVER}, {"COVER ART (BACK)", 4}, {"COVER ART (OTHER)", 0}}};
        // Keys are in capitals because TagLib stores APE item keys that way, whatever case the
        // file uses.
        for (const auto& [key, type] : KEYS) {
            const auto found = tag->itemListMap().find(key);
            if (found == tag->itemListMap().end()) continue;
            const TagLib::ByteVector data = found->second.binaryData();
            // For "cover.jpg", a zero byte and the picture, `zero` is 9 and the picture starts at
            // 10. An item with no zero byte gives -1 and is skipped.
            const int zero = data.find('\0');
            if (zero >= 0) add(type, data.mid(static_cast<unsigned int>(zero) + 1));
        }
    }
    // Picks the tags to search by the reader TagLib chose; a file of any other class adds no
    // pictures. Order matters within a branch, as choose_picture() prefers the earlier of equals.
    void add_from(TagLib::File* file) {
        if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
            // False asks TagLib not to create a missing tag; the null that may come back is
            // handled in the add functions.
            add_id3v2(mpeg->ID3v2Tag(false));
            add_ape(mpeg->APETag(false));
        } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
            for (const TagLib::FLAC::Picture* picture : flac->pictureList())
                add(static_cast<int>(picture->type()), picture->data());
            add_xiph(flac->xiphComment(false));
        } else if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
            add_xiph(vorbis->tag());
        } else if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
            add_xiph(opus->tag());
        } else if (auto* ogg_flac = dynamic_cast<TagLib::Ogg::FLAC::File*>(file)) {
            add_xiph(ogg_flac->tag());
        } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
            // MP4 gives its pictures no type; the first is the front by custom.
            if (const TagLib::MP4::Tag* tag = mp4->tag(); tag && tag->contains("covr"))
                for (const TagLib::MP4::CoverArt& art : tag->item("covr").toCoverArtList()) add(-1, art.data());
        } else if (auto* asf = dynamic_cast<TagLib::ASF::File*>(file)) {
            if (const TagLib::ASF::Tag* tag = asf->tag(); tag && tag->contains("WM/Picture"))
                for (const TagLib::ASF::Attribute& attribute : tag->attribute("WM/Picture")) {
                    const TagLib::ASF::Picture picture = attribute.toPicture();
                    // An attribute that doesn't hold a well-formed picture converts to an invalid
                    // one.
                    if (picture.isValid()) add(static_cast<int>(picture.type()), picture.picture());
                }
        } else if (auto* ape = dynamic_cast<TagLib::APE::File*>(file)) {
            add_ape(ape->APETag(false));
        } else if (auto* wavpack = dynamic_cast<TagLib::WavPack::File*>(file)) {
            add_ape(wavpack->APETag(false));
        } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
            // These readers hand out a tag object even when the file has none, so its presence is
            // asked for first.
            if (wav->hasID3v2Tag()) add_id3v2(wav->ID3v2Tag());
        } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
            if (aiff->hasID3v2Tag()) add_id3v2(aiff->tag());
        } else if (auto* tta = dynamic_cast<TagLib::TrueAudio::File*>(file)) {
            add_id3v2(tta->ID3v2Tag(false));
        }
    }

    // The chosen picture's bytes and extension; empty when none is valid.
    std::pair<std::string, std::string> chosen() const {
        // The candidates only view the bytes held in pictures_, so the pick is copied into strings
        // before returning.
        std::vector<PictureCandidate> candidates;
        candidates.reserve(pictures_.size());
        for (const auto& [type, bytes] : pictures_)
            candidates.push_back({type, std::string_view(bytes.data(), bytes.size())});
        const auto pick = choose_picture(candidates);
        if (!pick) return {};
        const std::string_view bytes = candidates[*pick].bytes;
        return {std::string(bytes), std::string(picture_extension(bytes))};
    }

private:
    // Copies of a ByteVector share their data, so listing a picture doesn't duplicate it.
    std::vector<std::pair<int, TagLib::ByteVector>> pictures_;
};

// Presence of the key decides, not its content: a property with blank values still keeps the
// fallback out.
void add_if_missing(TagFields& fields, const char* key, const TagLib::String& value) {
    if (!value.isEmpty() && !fields.contains(key)) fields[key].push_back(value.to8Bit(true));
}

}  // namespace

// Gives nothing when the file can't be opened, TagLib finds no reader for it, or a stop was asked
// for. The stop is checked after the last read because a stopped stream returns empty blocks,
// which look to TagLib like a file cut short.
std::optional<FileTags> read_file_tags(const std::string& path, std::stop_token stop) {
    silence_taglib();
    // Declared before `ref`, and so destroyed after it: the FileRef uses this stream without
    // owning it.
    TagLibInput input(path, stop);
    if (!input.stream()) return std::nullopt;
    // False skips the audio properties, which nothing here uses.
    const TagLib::FileRef ref(input.stream(), false);
    if (ref.isNull()) return std::nullopt;
    TagFields fields;
    for (const auto& [key, values] : ref.file()->properties()) {
        std::vector<std::string>& out = fields[key.to8Bit(true)];
        for (const TagLib::String& value : values) out.push_back(value.to8Bit(true));
    }
    // The merged ID3v2, APE and ID3v1 fields fill what the properties left out.
    if (const TagLib::Tag* tag = ref.tag()) {
        add_if_missing(fields, "TITLE", tag->title());
        add_if_missing(fields, "ARTIST", tag->artist());
        add_if_missing(fields, "ALBUM", tag->album());
        add_if_missing(fields, "GENRE", tag->genre());
        // TagLib reports a missing year or track as 0, which must not become a field.
        if (tag->year() > 0) add_if_missing(fields, "DATE", TagLib::String::number(static_cast<int>(tag->year())));
        if (tag->track() > 0)
            add_if_missing(fields, "TRACKNUMBER", TagLib::String::number(static_cast<int>(tag->track())));
    }
    FileTags result;
    result.tags = tags_from_fields(fields);
    PictureList pictures;
    pictures.add_from(ref.file());
    std::tie(result.picture, result.picture_extension) = pictures.chosen();
    // Whatever was read after a stop request is not to be trusted.
    if (stop.stop_requested()) return std::nullopt;
    return result;
}
