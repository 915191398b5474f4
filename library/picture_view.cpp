#include "library/picture_view.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>


namespace {

// No real picture needs more than this for the fields before its bytes (a
// MIME type, a description): a part larger than the limit by more is left
// out whatever its fields say, and one within this of the limit is judged
// by its fields, which must end within its first WINDOW_BYTES.
constexpr long long PICTURE_FIELDS_ALLOWANCE = 64 * 1024;
constexpr long long LIMIT = static_cast<long long>(PICTURE_MAX_BYTES);
// An Ogg comment packet over more pages than this is not worth paging again.
constexpr std::size_t MAX_COMMENT_PAGES = 1 << 16;
// Frames, comments or atoms past this many in one list are left as they are.
constexpr std::size_t MAX_WALK = 1 << 16;
constexpr std::size_t WINDOW_BYTES = 4096;
constexpr std::size_t RUN_BYTES = 64 * 1024;

std::uint32_t be32(std::string_view b, std::size_t at = 0) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}
std::uint32_t le32(std::string_view b, std::size_t at = 0) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
unsigned char byte_at(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }

std::string be32_bytes(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 8 & 0xFF),
            static_cast<char>(v & 0xFF)};
}
std::string le32_bytes(std::uint32_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v >> 16 & 0xFF),
            static_cast<char>(v >> 24)};
}

// Small reads of the file through a window, so that headers close together
// cost one read and a header far on costs one more. Each is one pread of
// the descriptor, never a stdio buffer filled again after each seek.
class Reader {
public:
    Reader(int fd, long long size, std::stop_token stop) : fd_(fd), size_(size), stop_(std::move(stop)) {}
    long long size() const { return size_; }

    // Exactly `n` bytes (at most WINDOW_BYTES) at `at`, or nothing. A copy:
    // the next read may move the window.
    std::optional<std::string> read(long long at, std::size_t n) {
        if (at < 0 || n > WINDOW_BYTES || at + static_cast<long long>(n) > size_) return std::nullopt;
        const long long window_end = window_at_ + static_cast<long long>(window_.size());
        if (at < window_at_ || at + static_cast<long long>(n) > window_end) {
            if (stop_.stop_requested()) return std::nullopt;
            // Headers close after one another (an ID3v2 tag's frames) are read
            // in long runs; one far on (the next Ogg page) alone.
            const bool close = at >= window_at_ && at < window_end + static_cast<long long>(RUN_BYTES);
            window_.resize(close ? RUN_BYTES : WINDOW_BYTES);
            ssize_t got;
            do got = ::pread(fd_, window_.data(), window_.size(), static_cast<off_t>(at));
            while (got < 0 && errno == EINTR);
            window_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            window_at_ = at;
            if (window_.size() < n) return std::nullopt;
        }
        return window_.substr(static_cast<std::size_t>(at - window_at_), n);
    }

private:
    int fd_;
    long long size_;
    std::stop_token stop_;
    std::string window_;
    long long window_at_ = 0;
};

// A change to the file: `removed` bytes at `at` give way to `inserted`.
struct Edit {
    long long at = 0;
    long long removed = 0;
    std::vector<ViewPart> inserted;
};

ViewPart made(std::string bytes) {
    ViewPart p;
    p.length = static_cast<long long>(bytes.size());
    p.bytes = std::move(bytes);
    return p;
}
ViewPart real(long long offset, long long length) { return {offset, length, {}}; }

void replace_field(std::vector<Edit>& edits, long long at, std::string bytes) {
    const auto n = static_cast<long long>(bytes.size());
    edits.push_back({at, n, {made(std::move(bytes))}});
}

std::optional<std::vector<ViewPart>> apply(std::vector<Edit> edits, long long size) {
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
    std::vector<ViewPart> parts;
    long long done = 0;
    for (Edit& e : edits) {
        if (e.at < done || e.at + e.removed > size) return std::nullopt;  // overlapping: a scan's mistake
        if (e.at > done) parts.push_back(real(done, e.at - done));
        for (ViewPart& p : e.inserted)
            if (p.length > 0) parts.push_back(std::move(p));
        done = e.at + e.removed;
    }
    if (done < size) parts.push_back(real(done, size - done));
    return parts;
}

// ---- ID3v2 ------------------------------------------------------------------

// A 32-bit size as TagLib reads one: synch-safe, or, where a byte has its top
// bit set, as a plain integer that buggy writers put there.
std::uint32_t synch_safe(std::string_view b) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (byte_at(b, i) & 0x80) return be32(b);
        sum |= static_cast<std::uint32_t>(byte_at(b, i) & 0x7F) << ((3 - i) * 7);
    }
    return sum;
}

bool frame_id_at(Reader& r, long long at, long long end) {
    if (at + 4 > end) return false;
    const auto id = r.read(at, 4);
    if (!id) return false;
    return std::all_of(id->begin(), id->end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Where a string field of `encoding` that starts at `at` ends, past its
// terminator, found as TagLib finds it; nothing past `end`.
std::optional<std::size_t> field_end(std::string_view fields, std::size_t at, int encoding) {
    const std::size_t width = (encoding == 1 || encoding == 2) ? 2 : 1;
    for (std::size_t i = at; i + width <= fields.size(); i += width)
        if (fields[i] == '\0' && (width == 1 || fields[i + 1] == '\0')) return i + width;
    return std::nullopt;
}

// The bytes of an APIC frame's picture, by its fields: what follows the
// text encoding, the MIME type, the picture type and the description.
std::optional<long long> apic_picture_bytes(Reader& r, long long body_at, long long body_bytes) {
    const auto head = r.read(body_at, static_cast<std::size_t>(std::min<long long>(body_bytes, WINDOW_BYTES)));
    if (!head) return std::nullopt;
    if (head->size() < 5) return std::nullopt;
    const int encoding = byte_at(*head, 0);
    const auto mime_end = field_end(*head, 1, 0);
    if (!mime_end || *mime_end + 1 >= head->size()) return std::nullopt;
    const auto description_end = field_end(*head, *mime_end + 1, encoding);
    if (!description_end) return std::nullopt;
    return body_bytes - static_cast<long long>(*description_end);
}

// The APIC frames of the ID3v2 tag at `tag_at` whose picture is over the
// limit, left out, and the tag's size made smaller by as much; the bytes the
// file is the shorter for, or 0 when it is left as it is. The frames are
// walked as TagLib walks them, so only what it would read as a frame is left
// out; where it would stop, so does this. `even`: a zero byte of padding is
// added at the tag's end where an odd count would be left out, as a RIFF
// chunk keeps its parity.
long long scan_id3v2(Reader& r, long long tag_at, std::vector<Edit>& edits, bool even = false) {
    const auto header = r.read(tag_at, 10);
    if (!header || header->substr(0, 3) != "ID3") return 0;
    const int major = byte_at(*header, 3);
    const int flags = byte_at(*header, 5);
    // ID3v2.2 sizes a frame in 24 bits, under the limit; a v2.3 tag
    // unsynchronised as a whole puts its frames where only reading it all finds them.
    if (major < 3 || major > 4 || (major == 3 && (flags & 0x80))) return 0;
    const long long declared = synch_safe(header->substr(6, 4));
    const long long data_at = tag_at + 10;
    const long long data_bytes = std::min(declared, r.size() - data_at);
    long long pos = 0;
    if (flags & 0x40) {
        const auto extended = r.read(data_at, 4);
        if (!extended) return 0;
        const long long extended_bytes = synch_safe(*extended);
        if (extended_bytes <= data_bytes) pos += extended_bytes;
    }
    long long frames_end = data_bytes;
    if ((flags & 0x10) && frames_end >= 10) frames_end -= 10;
    const long long end = data_at + data_bytes;
    long long removed = 0;
    std::vector<Edit> found;
    for (std::size_t walked = 0; pos + 10 < frames_end && walked < MAX_WALK; ++walked) {
        const auto frame = r.read(data_at + pos, 10);
        if (!frame || frame->front() == '\0') break;
        auto size = major == 3 ? be32(*frame, 4) : synch_safe(frame->substr(4, 4));
        const int format = byte_at(*frame, 9);
        const bool length_indicator = major == 4 && (format & 0x01);
        if (major == 4 && size > 127) {
            // iTunes wrote v2.4 frames with v2.3 sizes; TagLib takes whichever
            // size leads to a frame.
            const long long here = data_at + pos;
            if (!frame_id_at(r, here + static_cast<std::uint32_t>(size + 10), end)) {
                const std::uint32_t plain = be32(*frame, 4);
                if (frame_id_at(r, here + static_cast<std::uint32_t>(plain + 10), end)) size = plain;
            }
        }
        if (size <= (length_indicator ? 4u : 0u) || static_cast<long long>(size) > data_bytes - pos) break;
        if (!frame_id_at(r, data_at + pos, end)) break;
        const bool compressed = major == 3 ? (format & 0x80) : (format & 0x08);
        const bool encrypted = major == 3 ? (format & 0x40) : (format & 0x04);
        const bool unsynchronised = major == 4 && ((flags & 0x80) || (format & 0x02));
        if (frame->substr(0, 4) == "APIC" && !compressed && !encrypted) {
            long long fields_at = data_at + pos + 10;
            long long body = size;
            if (length_indicator) {
                fields_at += 4;
                body -= 4;
            }
            // Unsynchronisation at most doubles the bytes it encodes.
            const long long over = unsynchronised ? 2 * (LIMIT + PICTURE_FIELDS_ALLOWANCE) : LIMIT + PICTURE_FIELDS_ALLOWANCE;
            bool leave_out = body > over;
            if (!leave_out && !unsynchronised && body > LIMIT) {
                const auto picture = apic_picture_bytes(r, fields_at, body);
                leave_out = !picture || *picture > LIMIT;
            }
            if (leave_out) {
                found.push_back({data_at + pos, 10 + static_cast<long long>(size), {}});
                removed += 10 + static_cast<long long>(size);
            }
        }
        pos += 10 + static_cast<long long>(size);
    }
    if (removed == 0) return 0;
    if (even && removed % 2 == 1) {
        // Padding may not come before a footer.
        if ((flags & 0x10) || data_bytes != declared) return 0;
        found.push_back({end, 0, {made(std::string(1, '\0'))}});
        --removed;
    }
    const long long smaller = declared - removed;
    if (smaller <= 0 || smaller >= (1 << 28)) return 0;
    const auto n = static_cast<std::uint32_t>(smaller);
    replace_field(edits, tag_at + 6,
                  {static_cast<char>(n >> 21 & 0x7F), static_cast<char>(n >> 14 & 0x7F),
                   static_cast<char>(n >> 7 & 0x7F), static_cast<char>(n & 0x7F)});
    edits.insert(edits.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return removed;
}

// ---- RIFF -------------------------------------------------------------------

// The ID3v2 tag in the "ID3 " chunk of a WAV or an AIFF file, its pictures
// over the limit left out, and its chunk and the file's form made smaller by
// as much. The chunks are walked as TagLib walks them, padding and all.
bool scan_riff(Reader& r, std::vector<Edit>& edits) {
    const auto head = r.read(0, 12);
    if (!head) return false;
    const bool wav = head->substr(0, 4) == "RIFF" && head->substr(8, 4) == "WAVE";
    const bool aiff = head->substr(0, 4) == "FORM" && (head->substr(8, 4) == "AIFF" || head->substr(8, 4) == "AIFC");
    if (!wav && !aiff) return false;
    const auto size_of_field = [&](std::string_view b) { return wav ? le32(b) : be32(b); };
    const auto field_bytes = [&](std::uint32_t v) { return wav ? le32_bytes(v) : be32_bytes(v); };
    std::size_t walked = 0;
    for (long long offset = 12; offset + 8 <= r.size() && ++walked < MAX_WALK;) {
        const auto chunk = r.read(offset, 8);
        if (!chunk) return false;
        const std::string name = chunk->substr(0, 4);
        if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= 32 && c <= 126; })) return false;
        const long long bytes = size_of_field(chunk->substr(4, 4));
        if (offset + 8 + bytes > r.size()) return false;
        if (name == "ID3 " || name == "id3 ") {
            const auto tag = r.read(offset + 8, 10);
            if (!tag || 10 + static_cast<long long>(synch_safe(tag->substr(6, 4))) > bytes) return false;
            const long long removed = scan_id3v2(r, offset + 8, edits, true);
            if (removed == 0) return false;
            replace_field(edits, offset + 4, field_bytes(static_cast<std::uint32_t>(bytes - removed)));
            replace_field(edits, 4, field_bytes(size_of_field(head->substr(4, 4)) - static_cast<std::uint32_t>(removed)));
            return true;
        }
        offset += 8 + bytes;
        if (offset & 1) {
            const auto pad = r.read(offset, 1);
            if (pad && pad->front() == '\0') ++offset;
        }
    }
    return false;
}

// ---- Ogg --------------------------------------------------------------------

struct OggPage {
    long long at = 0;
    int flags = 0;
    std::string granule;  // 8 bytes, as the page has it
    std::uint32_t serial = 0;
    std::uint32_t sequence = 0;
    std::string lacing;
    long long body_at = 0;
    long long body_bytes = 0;
};

std::optional<OggPage> read_page(Reader& r, long long at) {
    const auto head = r.read(at, 27);
    if (!head || head->substr(0, 4) != "OggS") return std::nullopt;
    OggPage page;
    page.at = at;
    page.flags = byte_at(*head, 5);
    page.granule = std::string(head->substr(6, 8));
    page.serial = le32(*head, 14);
    page.sequence = le32(*head, 18);
    const std::size_t segments = byte_at(*head, 26);
    if (segments == 0) return std::nullopt;
    const auto lacing = r.read(at + 27, segments);
    if (!lacing) return std::nullopt;
    page.lacing = std::string(*lacing);
    page.body_at = at + 27 + static_cast<long long>(segments);
    for (const char v : page.lacing) page.body_bytes += static_cast<unsigned char>(v);
    if (page.body_at + page.body_bytes > r.size()) return std::nullopt;
    return page;
}

// A packet's bytes as the file holds them: pieces of page bodies.
struct Packet {
    std::vector<ViewPart> pieces;  // real parts, in order
    std::vector<long long> starts;  // of each piece, in the packet
    long long bytes = 0;

    void add(long long file_offset, long long length) {
        pieces.push_back(real(file_offset, length));
        starts.push_back(bytes);
        bytes += length;
    }
    // The parts that hold [from, from + n) of the packet.
    std::vector<ViewPart> slice(long long from, long long n) const {
        std::vector<ViewPart> out;
        auto i = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), from) - starts.begin());
        for (i = i > 0 ? i - 1 : 0; i < pieces.size() && starts[i] < from + n; ++i) {
            const long long lo = std::max(from, starts[i]);
            const long long hi = std::min(from + n, starts[i] + pieces[i].length);
            if (lo < hi) out.push_back(real(pieces[i].file_offset + (lo - starts[i]), hi - lo));
        }
        return out;
    }
    // Exactly n bytes (at most WINDOW_BYTES) of the packet from `from`, read.
    std::optional<std::string> read(Reader& r, long long from, std::size_t n) const {
        if (from < 0 || from + static_cast<long long>(n) > bytes) return std::nullopt;
        std::string out;
        for (const ViewPart& p : slice(from, static_cast<long long>(n))) {
            const auto got = r.read(p.file_offset, static_cast<std::size_t>(p.length));
            if (!got) return std::nullopt;
            out += *got;
        }
        return out;
    }
};

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The first bytes that whole groups of `text` decode to; stops at anything
// that is not base64.
std::string base64_prefix(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int v = base64_value(text[i + k]);
            if (v < 0) return out;
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        out += static_cast<char>(group >> 16);
        out += static_cast<char>(group >> 8 & 0xFF);
        out += static_cast<char>(group & 0xFF);
    }
    return out;
}

// The declared length of a FLAC picture block's picture, from its first bytes.
std::optional<long long> flac_picture_bytes(std::string_view block) {
    std::size_t pos = 4;
    if (block.size() < pos + 4) return std::nullopt;
    pos += 4 + be32(block, pos);
    if (block.size() < pos + 4) return std::nullopt;
    pos += 4 + be32(block, pos);
    pos += 16;
    if (block.size() < pos + 4) return std::nullopt;
    return be32(block, pos);
}

// Whether a comment entry of `entry_bytes` that starts with `head` is a
// picture over the limit.
bool oversized_comment_picture(std::string_view head, long long entry_bytes) {
    static constexpr std::string_view BLOCK = "METADATA_BLOCK_PICTURE=";
    static constexpr std::string_view COVER = "COVERART=";
    if (starts_with_nocase(head, COVER)) {
        const long long text = entry_bytes - static_cast<long long>(COVER.size());
        return text / 4 * 3 - 2 > LIMIT;
    }
    if (!starts_with_nocase(head, BLOCK)) return false;
    const long long decoded = (entry_bytes - static_cast<long long>(BLOCK.size())) / 4 * 3;
    if (decoded <= LIMIT) return false;
    if (decoded > LIMIT + PICTURE_FIELDS_ALLOWANCE) return true;
    const auto picture = flac_picture_bytes(base64_prefix(head.substr(BLOCK.size())));
    return !picture || *picture > LIMIT;
}

// Ogg's page checksum: CRC-32 with polynomial 0x04C11DB7, unreflected, from 0.
std::uint32_t ogg_crc(std::uint32_t crc, std::string_view bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int j = 0; j < 8; ++j) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    for (const unsigned char c : bytes) crc = (crc << 8) ^ table[((crc >> 24) ^ c) & 0xFF];
    return crc;
}

// The comment packet of an Ogg Vorbis or Opus stream (packet 1, from the
// start of the second page) without its oversized pictures, paged again in
// place of the pages that held it.
bool scan_ogg(Reader& r, std::vector<Edit>& edits) {
    const auto first = read_page(r, 0);
    // The first page holds the identification header alone.
    if (!first || first->lacing.size() != 1 || byte_at(first->lacing, 0) == 255) return false;
    const auto start = read_page(r, first->body_at + first->body_bytes);
    if (!start || (start->flags & 0x01) || start->serial != first->serial) return false;

    // The packet through its pages, and what follows it on its last page.
    Packet packet;
    OggPage page = *start;
    std::size_t pages = 1;
    std::size_t lacing_used = 0;  // on the last page, by the packet
    for (;;) {
        long long in_page = 0;
        std::size_t i = 0;
        bool ended = false;
        for (; i < page.lacing.size(); ++i) {
            const int v = byte_at(page.lacing, i);
            in_page += v;
            if (v < 255) {
                ended = true;
                ++i;
                break;
            }
        }
        packet.add(page.body_at, in_page);
        if (ended) {
            lacing_used = i;
            break;
        }
        if (++pages > MAX_COMMENT_PAGES || (page.flags & 0x04)) return false;
        const auto next = read_page(r, page.body_at + page.body_bytes);
        if (!next || !(next->flags & 0x01) || next->serial != first->serial) return false;
        page = *next;
    }
    const OggPage& last = page;

    std::size_t prefix = 0;
    const auto magic = packet.read(r, 0, 8);
    if (!magic) return false;
    if (magic->substr(0, 7) == "\x03vorbis")
        prefix = 7;
    else if (*magic == "OpusTags")
        prefix = 8;
    else
        return false;

    const auto comments_bytes = packet.bytes - static_cast<long long>(prefix);
    const auto vendor = packet.read(r, static_cast<long long>(prefix), 4);
    if (!vendor) return false;
    const long long count_at = static_cast<long long>(prefix) + 4 + le32(*vendor);
    const auto count_field = packet.read(r, count_at, 4);
    if (!count_field) return false;
    const std::uint32_t count = le32(*count_field);
    // TagLib reads no comment at all past this count.
    if (comments_bytes < 8 || count > static_cast<std::uint64_t>(comments_bytes - 8) / 4) return false;

    std::vector<std::pair<long long, long long>> left_out;  // [from, to) of the packet
    long long pos = count_at + 4;
    for (std::uint32_t k = 0; k < count && k < MAX_WALK; ++k) {
        const auto length_field = packet.read(r, pos, 4);
        if (!length_field) break;
        const long long entry = le32(*length_field);
        if (pos + 4 + entry > packet.bytes) break;
        const auto head = packet.read(r, pos + 4, static_cast<std::size_t>(std::min<long long>(entry, WINDOW_BYTES)));
        if (!head) break;
        if (oversized_comment_picture(*head, entry)) left_out.emplace_back(pos, pos + 4 + entry);
        pos += 4 + entry;
    }
    if (left_out.empty()) return false;

    // The new packet: the count lowered, the pictures gone.
    std::vector<ViewPart> content = packet.slice(0, count_at);
    content.push_back(made(le32_bytes(count - static_cast<std::uint32_t>(left_out.size()))));
    long long from = count_at + 4;
    for (const auto& [lo, hi] : left_out) {
        for (ViewPart& p : packet.slice(from, lo - from)) content.push_back(std::move(p));
        from = hi;
    }
    for (ViewPart& p : packet.slice(from, packet.bytes - from)) content.push_back(std::move(p));
    long long new_bytes = 0;
    for (const ViewPart& p : content) new_bytes += p.length;

    // Its lacing, then the lacing and bytes of what followed it on its last page.
    std::string lacing(static_cast<std::size_t>(new_bytes / 255), '\xFF');
    lacing += static_cast<char>(new_bytes % 255);
    long long trailing = 0;
    for (std::size_t i = lacing_used; i < last.lacing.size(); ++i) trailing += byte_at(last.lacing, i);
    lacing += last.lacing.substr(lacing_used);
    if (trailing > 0) content.push_back(real(last.body_at + last.body_bytes - trailing, trailing));

    std::vector<ViewPart> pages_out;
    std::size_t content_index = 0;
    long long content_used = 0;  // of content[content_index]
    std::uint32_t sequence = start->sequence;
    bool continued = false;
    for (std::size_t at = 0; at < lacing.size(); at += 255) {
        const std::string values = lacing.substr(at, 255);
        const bool last_page = at + 255 >= lacing.size();
        const bool packet_ends = std::any_of(values.begin(), values.end(), [](char v) { return v != '\xFF'; });
        std::string head = "OggS";
        head += '\0';
        head += static_cast<char>((continued ? 0x01 : 0) | (last_page ? (last.flags & 0x04) : 0));
        head += packet_ends ? last.granule : std::string(8, '\xFF');
        head += le32_bytes(start->serial);
        head += le32_bytes(sequence++);
        head += std::string(4, '\0');  // the checksum, once the body is known
        head += static_cast<char>(values.size());
        head += values;
        const std::size_t head_index = pages_out.size();
        pages_out.push_back(made(std::move(head)));
        long long body = 0;
        for (const char v : values) body += static_cast<unsigned char>(v);
        while (body > 0 && content_index < content.size()) {
            const ViewPart& c = content[content_index];
            const long long take = std::min(body, c.length - content_used);
            if (c.file_offset >= 0)
                pages_out.push_back(real(c.file_offset + content_used, take));
            else
                pages_out.push_back(made(c.bytes.substr(static_cast<std::size_t>(content_used), static_cast<std::size_t>(take))));
            body -= take;
            content_used += take;
            if (content_used == c.length) {
                ++content_index;
                content_used = 0;
            }
        }
        if (body > 0) return false;
        // TagLib reads no checksum, but the decoder's demuxer passes over a
        // page whose checksum is wrong.
        std::uint32_t crc = ogg_crc(0, pages_out[head_index].bytes);
        for (std::size_t k = head_index + 1; k < pages_out.size(); ++k) {
            const ViewPart& p = pages_out[k];
            if (p.file_offset < 0) {
                crc = ogg_crc(crc, p.bytes);
                continue;
            }
            for (long long off = 0; off < p.length; off += static_cast<long long>(WINDOW_BYTES)) {
                const auto got = r.read(p.file_offset + off,
                                        static_cast<std::size_t>(std::min<long long>(WINDOW_BYTES, p.length - off)));
                if (!got) return false;
                crc = ogg_crc(crc, *got);
            }
        }
        for (int b = 0; b < 4; ++b) pages_out[head_index].bytes[22 + static_cast<std::size_t>(b)] = static_cast<char>(crc >> (8 * b));
        continued = values.back() == '\xFF';
    }
    edits.push_back({start->at, last.body_at + last.body_bytes - start->at, std::move(pages_out)});
    return true;
}

// ---- MP4 --------------------------------------------------------------------

struct Atom {
    long long at = 0;
    long long bytes = 0;   // the whole atom, its header too
    int header = 8;        // 16 with a 64-bit size
    bool to_end = false;   // size 0: up to the end of the file
    std::string name;
};

std::optional<Atom> read_atom(Reader& r, long long at, long long end) {
    const auto head = r.read(at, 8);
    if (!head || at + 8 > end) return std::nullopt;
    Atom atom;
    atom.at = at;
    atom.name = std::string(head->substr(4, 4));
    const std::uint32_t size = be32(*head);
    if (size == 1) {
        const auto wide = r.read(at + 8, 8);
        if (!wide) return std::nullopt;
        const std::uint64_t bytes = static_cast<std::uint64_t>(be32(*wide)) << 32 | be32(*wide, 4);
        if (bytes > static_cast<std::uint64_t>(end - at)) return std::nullopt;
        atom.bytes = static_cast<long long>(bytes);
        atom.header = 16;
    } else if (size == 0) {
        atom.bytes = end - at;
        atom.to_end = true;
    } else {
        atom.bytes = size;
    }
    if (atom.bytes < atom.header || at + atom.bytes > end) return std::nullopt;
    return atom;
}

std::optional<Atom> child(Reader& r, long long from, long long end, std::string_view name) {
    for (std::size_t walked = 0; from + 8 <= end && walked < MAX_WALK; ++walked) {
        const auto atom = read_atom(r, from, end);
        if (!atom) return std::nullopt;
        if (atom->name == name) return atom;
        from += atom->bytes;
    }
    return std::nullopt;
}

void shrink_atom(std::vector<Edit>& edits, const Atom& atom, long long by) {
    if (atom.to_end) return;  // its end moves with the file's
    const long long bytes = atom.bytes - by;
    if (atom.header == 16)
        replace_field(edits, atom.at + 8,
                      be32_bytes(static_cast<std::uint32_t>(static_cast<std::uint64_t>(bytes) >> 32)) +
                          be32_bytes(static_cast<std::uint32_t>(bytes & 0xFFFFFFFF)));
    else
        replace_field(edits, atom.at, be32_bytes(static_cast<std::uint32_t>(bytes)));
}

// The pictures of moov/udta/meta/ilst/covr over the limit, each a "data"
// atom of its own, left out, and the atoms that hold them made smaller.
bool scan_mp4(Reader& r, std::vector<Edit>& edits) {
    const long long size = r.size();
    const auto moov = child(r, 0, size, "moov");
    if (!moov) return false;
    const auto udta = child(r, moov->at + moov->header, moov->at + moov->bytes, "udta");
    if (!udta) return false;
    const auto meta = child(r, udta->at + udta->header, udta->at + udta->bytes, "meta");
    if (!meta) return false;
    // meta is a full atom: four bytes of version and flags before its children.
    const auto ilst = child(r, meta->at + meta->header + 4, meta->at + meta->bytes, "ilst");
    if (!ilst) return false;
    long long removed = 0;
    std::vector<Edit> found;
    std::size_t walked = 0;
    for (long long at = ilst->at + ilst->header; at + 8 <= ilst->at + ilst->bytes && ++walked < MAX_WALK;) {
        const auto item = read_atom(r, at, ilst->at + ilst->bytes);
        if (!item) break;
        at += item->bytes;
        // TagLib reads a covr item's content from eight bytes in.
        if (item->name != "covr" || item->header != 8 || item->to_end) continue;
        long long item_removed = 0;
        const long long content_end = item->at + item->bytes;
        for (long long pos = item->at + 8; pos < content_end && ++walked < MAX_WALK;) {
            if (content_end - pos < 12) break;
            const auto head = r.read(pos, 12);
            if (!head) break;
            const std::uint32_t length = be32(*head);
            if (length < 12 || length > 0x7FFFFFFF || head->substr(4, 4) != "data") break;
            if (pos + length > content_end) break;
            if (static_cast<long long>(length) - 16 > LIMIT) {
                found.push_back({pos, length, {}});
                item_removed += length;
            }
            pos += length;
        }
        if (item_removed == 0) continue;
        shrink_atom(found, *item, item_removed);
        removed += item_removed;
    }
    if (removed == 0) return false;
    for (const Atom* parent : {&*moov, &*udta, &*meta, &*ilst}) shrink_atom(found, *parent, removed);
    edits.insert(edits.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return true;
}

}  // namespace

std::optional<std::vector<ViewPart>> view_without_oversized_pictures(int fd, std::stop_token stop) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Reader r(fd, st.st_size, std::move(stop));
    const auto head = r.read(0, 8);
    if (!head) return std::nullopt;
    std::vector<Edit> edits;
    bool changed = false;
    if (head->substr(0, 3) == "ID3")
        changed = scan_id3v2(r, 0, edits) > 0;
    else if (head->substr(0, 4) == "RIFF" || head->substr(0, 4) == "FORM")
        changed = scan_riff(r, edits);
    else if (head->substr(0, 4) == "OggS")
        changed = scan_ogg(r, edits);
    else if (head->substr(4, 4) == "ftyp")
        changed = scan_mp4(r, edits);
    if (!changed) return std::nullopt;
    return apply(std::move(edits), r.size());
}

ViewLayout::ViewLayout(std::vector<ViewPart> parts) : parts_(std::move(parts)) {
    starts_.reserve(parts_.size());
    for (const ViewPart& p : parts_) {
        starts_.push_back(length_);
        length_ += p.length;
    }
}

std::size_t ViewLayout::part_at(long long at) const {
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), at) - starts_.begin() - 1);
}

PartsStream::PartsStream(TagLib::IOStream& file, std::vector<ViewPart> parts)
    : file_(file), layout_(std::move(parts)) {}

TagLib::ByteVector PartsStream::readBlock(unsigned long length) {
    const long long wanted = std::min(static_cast<long long>(length), layout_.length() - position_);
    if (wanted <= 0) return {};
    std::size_t part = layout_.part_at(position_);
    TagLib::ByteVector out;
    long long left = wanted;
    while (left > 0 && part < layout_.size()) {
        const ViewPart& p = layout_.part(part);
        const long long within = position_ - layout_.start(part);
        const long long n = std::min(left, p.length - within);
        TagLib::ByteVector got;
        if (p.file_offset >= 0) {
            file_.seek(static_cast<long>(p.file_offset + within));
            got = file_.readBlock(static_cast<unsigned long>(n));
        } else {
            got = TagLib::ByteVector(p.bytes.data() + within, static_cast<unsigned int>(n));
        }
        position_ += got.size();
        left -= got.size();
        if (out.isEmpty() && left == 0) return got;
        out.append(got);
        if (static_cast<long long>(got.size()) < n) break;  // the file gave no more
        ++part;
    }
    return out;
}

void PartsStream::seek(long offset, Position p) {
    long long target = offset;
    if (p == Current) target += position_;
    if (p == End) target += layout_.length();
    if (target >= 0) position_ = target;
}
