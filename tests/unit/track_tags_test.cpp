#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "library/length_probe.h"
#include "library/track_tags.h"
#include "support/temp_dir.h"
#include "system/unique_fd.h"

namespace {

using namespace std::string_literals;

const std::string FFFD = "\xEF\xBF\xBD";

TEST(TrackTags, NumbersAreTheLeadingCountAboveZero) {
    struct Case {
        const char* text;
        std::optional<int> number;
    } const cases[] = {
        {"3", 3},     {"3/12", 3},   {" 03 ", 3},   {"12 / 12", 12}, {"0", {}},          {"0/12", {}},
        {"", {}},     {"/12", {}},   {"abc", {}},   {"3a", {}},      {"-3", {}},         {"2147483647", 2147483647},
        {"2147483648", {}}, {"99999999999999999999", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(tag_number(c.text), c.number) << '"' << c.text << '"';
}

TEST(TrackTags, DatesBecomeIso8601InUtc) {
    struct Case {
        const char* text;
        const char* iso;
    } const cases[] = {
        {"1999", "1999-01-01T00:00:00Z"},
        {" 1999 ", "1999-01-01T00:00:00Z"},
        {"1999-05", "1999-05-01T00:00:00Z"},
        {"1999-05-03", "1999-05-03T00:00:00Z"},
        {"1999-05-03T10:20", "1999-05-03T10:20:00Z"},
        {"1999-05-03 10:20:30", "1999-05-03T10:20:30Z"},
        {"1999-05-03T10:20:30Z", "1999-05-03T10:20:30Z"},
        // A time with a zone, or none that reads, leaves the day at its start.
        {"1999-05-03T10:20:30+02:00", "1999-05-03T00:00:00Z"},
        {"1999-05-03T25:00", "1999-05-03T00:00:00Z"},
        {"0000", ""},
        {"99", ""},
        {"1999-13", ""},
        {"1999-05-32", ""},
        {"1999/05/03", ""},
        {"Spring 1999", ""},
        {"19990", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(tag_date(c.text), c.iso) << '"' << c.text << '"';
}

TEST(TrackTags, TextIsFilteredAndCutAtACharacterBoundary) {
    EXPECT_EQ(tag_text("  plain  "), "plain");
    EXPECT_EQ(tag_text("a\x01" "b\x1b[31mc\x7f"), "a" + FFFD + "b" + FFFD + "[31mc" + FFFD);
    EXPECT_EQ(tag_text("in\xff\xfevalid"), "in" + FFFD + FFFD + "valid");
    EXPECT_EQ(tag_text("   "), "");
    EXPECT_EQ(tag_text(std::string(100 * 1024, 'x')), std::string(TAG_TEXT_MAX_BYTES, 'x'));
    // Two-byte characters from an odd start: the cut falls between them.
    std::string e_acute = "a";
    for (int i = 0; i < 1000; ++i) e_acute += "\xC3\xA9";
    const std::string cut = tag_text(e_acute);
    EXPECT_EQ(cut.size(), TAG_TEXT_MAX_BYTES - 1);
    EXPECT_EQ(cut.substr(cut.size() - 2), "\xC3\xA9");
    // Invalid bytes grow threefold in the filter, and are cut all the same.
    const std::string invalid = tag_text(std::string(100 * 1024, '\xff'));
    EXPECT_LE(invalid.size(), TAG_TEXT_MAX_BYTES);
    EXPECT_EQ(invalid.size() % 3, 0u);
}

TEST(TrackTags, FieldsMapToWhatTheBusIsSent) {
    const TagFields full = {
        {"TITLE", {"Song"}},
        {"ARTIST", {"One", "", "Two"}},
        {"ALBUM", {"", "Record"}},
        {"ALBUMARTIST", {"Band"}},
        {"GENRE", {"Jazz", "Soul"}},
        {"TRACKNUMBER", {"3/12"}},
        {"DISCNUMBER", {"2"}},
        {"DATE", {"2004"}},
        {"COMMENT", {"not sent"}},
    };
    const TrackTags t = tags_from_fields(full);
    EXPECT_EQ(t.title, "Song");
    EXPECT_EQ(t.artists, (std::vector<std::string>{"One", "Two"}));
    EXPECT_EQ(t.album, "Record");  // the first value with text
    EXPECT_EQ(t.album_artists, std::vector<std::string>{"Band"});
    EXPECT_EQ(t.genres, (std::vector<std::string>{"Jazz", "Soul"}));
    EXPECT_EQ(t.track_number, 3);
    EXPECT_EQ(t.disc_number, 2);
    EXPECT_EQ(t.content_created, "2004-01-01T00:00:00Z");
    EXPECT_EQ(t.art_path, "");

    // What the file lacks, or says wrongly, is left out.
    const TrackTags bare = tags_from_fields({{"TRACKNUMBER", {"0"}}, {"DISCNUMBER", {"x"}}, {"DATE", {"soon"}},
                                             {"TITLE", {"   "}}});
    EXPECT_EQ(bare.title, "");
    EXPECT_TRUE(bare.artists.empty() && bare.album_artists.empty() && bare.genres.empty());
    EXPECT_EQ(bare.album, "");
    EXPECT_EQ(bare.track_number, 0);
    EXPECT_EQ(bare.disc_number, 0);
    EXPECT_EQ(bare.content_created, "");

    TagFields many;
    for (int i = 0; i < 100; ++i) many["ARTIST"].push_back("artist " + std::to_string(i));
    EXPECT_EQ(tags_from_fields(many).artists.size(), TAG_LIST_MAX);
}

std::string image(std::string_view magic, std::size_t size) {
    std::string bytes(magic);
    bytes.resize(size, '\0');
    return bytes;
}

TEST(TrackTags, PicturesAreKnownByTheirFirstBytesWithinTheLimits) {
    const std::string webp = "RIFF\x10\x00\x00\x00WEBPVP8 "s + std::string(40, '\0');
    struct Case {
        std::string bytes;
        const char* extension;
    } const cases[] = {
        {image("\xFF\xD8\xFF\xE0", 100), "jpg"},
        {image("\x89PNG\r\n\x1A\n", 100), "png"},
        {image("GIF89a", 100), "gif"},
        {image("GIF87a", 100), "gif"},
        {webp, "webp"},
        {image("RIFF\x10\x00\x00\x00WAVE"s, 100), ""},
        {image("Hello, this is a text file", 100), ""},
        {image("\xFF\xD8\xFF", PICTURE_MIN_BYTES), "jpg"},
        {image("\xFF\xD8\xFF", PICTURE_MIN_BYTES - 1), ""},  // cut short
        {image("\xFF\xD8\xFF", PICTURE_MAX_BYTES), "jpg"},
        {image("\xFF\xD8\xFF", PICTURE_MAX_BYTES + 1), ""},  // oversized
        {"", ""},
        {"\x89PNG", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(picture_extension(c.bytes), c.extension) << c.bytes.substr(0, 12) << " of " << c.bytes.size();
}

TEST(TrackTags, TheFrontCoverIsChosenElseTheFirstValidPicture) {
    const std::string jpeg = image("\xFF\xD8\xFF", 64);
    const std::string text = image("plain text", 64);
    const std::string tiny = image("\xFF\xD8\xFF", 8);
    constexpr int BACK = 4;
    constexpr int OTHER = 0;
    struct Case {
        const char* what;
        std::vector<PictureCandidate> pictures;
        std::optional<std::size_t> chosen;
    };
    std::vector<PictureCandidate> twenty(20, PictureCandidate{OTHER, jpeg});
    twenty[0].type = BACK;
    twenty[13].type = FRONT_COVER;
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"one of no type", {{-1, jpeg}}, 0},
        {"the back first, then the front", {{BACK, jpeg}, {FRONT_COVER, jpeg}}, 1},
        {"twenty, the back first", twenty, 13},
        {"a front that is text", {{FRONT_COVER, text}, {BACK, jpeg}}, 1},
        {"a front cut short", {{OTHER, text}, {FRONT_COVER, tiny}, {OTHER, jpeg}}, 2},
        {"nothing valid", {{FRONT_COVER, text}, {OTHER, tiny}}, std::nullopt},
        {"the first of two fronts", {{FRONT_COVER, jpeg}, {FRONT_COVER, jpeg}}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(choose_picture(c.pictures), c.chosen) << c.what;
}

// A track swapped for a FIFO after the scan: neither reader waits for a
// writer that never comes. Should one wait, the test gives it a writer, so
// the failure is reported rather than hung on.
TEST(TrackTags, AFifoInATracksPlaceIsReadAsNothingAtOnce) {
    TempDir dir("tags-fifo");
    const std::string fifo = dir / "track.mp3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto tags = std::async(std::launch::async, [&] { return read_file_tags(fifo).has_value(); });
    auto length = std::async(std::launch::async, [&] { return probe_length(fifo).has_value(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const bool tags_done = tags.wait_until(deadline) == std::future_status::ready;
    const bool length_done = length.wait_until(deadline) == std::future_status::ready;
    // The readers' end opened, a writer's can be, and closing it ends their reads.
    if (!tags_done || !length_done) UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(tags_done) << "the tag read waited on the FIFO";
    EXPECT_TRUE(length_done) << "the length probe waited on the FIFO";
    EXPECT_FALSE(tags.get());
    EXPECT_FALSE(length.get());
}

}  // namespace
