#pragma once

// Files whose tags carry pictures of any declared size, written by the tests
// around audio that ffmpeg made: an ID3v2 tag before an mp3's frames, an
// Ogg Vorbis or Opus comment packet paged anew, a covr item in an MP4's
// ilst. A picture's bytes past its first few are a run of one byte, left a
// hole in the file where they are zeros, so a 200 MB picture costs little
// disk and no time to write.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Bytes as written, then `run` more of `fill` (zeros: a hole).
struct Span {
    std::string bytes;
    std::uint64_t run = 0;
    char fill = '\0';
    std::uint64_t size() const { return bytes.size() + run; }
};
using Spans = std::vector<Span>;

inline std::uint64_t size_of(const Spans& spans) {
    std::uint64_t n = 0;
    for (const Span& s : spans) n += s.size();
    return n;
}

inline std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_spans(const std::string& path, const Spans& spans) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const Span& s : spans) {
        out << s.bytes;
        if (s.fill == '\0') {
            out.seekp(static_cast<std::streamoff>(s.run), std::ios::cur);
        } else {
            const std::string filled(1 << 16, s.fill);
            for (std::uint64_t left = s.run; left > 0;) {
                const auto n = std::min<std::uint64_t>(left, filled.size());
                out.write(filled.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
        }
    }
    out.close();
    if (!out) throw std::runtime_error("could not write " + path);
    // A hole at the end counts too.
    std::filesystem::resize_file(path, size_of(spans));
}

inline std::string be32_of(std::uint64_t v) {
    return {static_cast<char>(v >> 24 & 0xFF), static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 8 & 0xFF),
            static_cast<char>(v & 0xFF)};
}
inline std::string le32_of(std::uint64_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v >> 16 & 0xFF),
            static_cast<char>(v >> 24 & 0xFF)};
}
inline std::string synch_safe_of(std::uint64_t v) {
    return {static_cast<char>(v >> 21 & 0x7F), static_cast<char>(v >> 14 & 0x7F), static_cast<char>(v >> 7 & 0x7F),
            static_cast<char>(v & 0x7F)};
}

// The first bytes of a JPEG; the rest of a picture is a run of zeros.
inline const std::string JPEG_START = "\xFF\xD8\xFF\xE0";

// ---- ID3v2 ------------------------------------------------------------------

struct Id3Frame {
    std::string id;
    Spans body;
    // The size field as written, when it should say other than the body's.
    std::optional<std::string> size_field = std::nullopt;
};

inline Id3Frame id3_text(const std::string& id, const std::string& text) { return {id, {{"\x03" + text}}}; }
// An APIC frame of a front cover whose picture is `bytes` long.
inline Id3Frame id3_picture(std::uint64_t bytes, int type = 3) {
    return {"APIC", {{std::string("\x00image/jpeg\x00", 12) + static_cast<char>(type) + std::string("\x00", 1) + JPEG_START,
                      bytes - JPEG_START.size()}}};
}

// An ID3v2.3 or v2.4 tag of `frames` (and `padding` zeros), its size field
// `size_field` where given.
inline Spans id3v2_tag(int major, const std::vector<Id3Frame>& frames, std::size_t padding = 64,
                       std::optional<std::string> size_field = std::nullopt) {
    Spans frames_out;
    for (const Id3Frame& f : frames) {
        const std::uint64_t n = size_of(f.body);
        frames_out.push_back({f.id + f.size_field.value_or(major == 4 ? synch_safe_of(n) : be32_of(n)) +
                              std::string(2, '\0')});
        frames_out.insert(frames_out.end(), f.body.begin(), f.body.end());
    }
    frames_out.push_back({std::string(padding, '\0')});
    Spans tag = {{std::string("ID3") + static_cast<char>(major) + std::string(2, '\0') +
                  size_field.value_or(synch_safe_of(size_of(frames_out)))}};
    tag.insert(tag.end(), frames_out.begin(), frames_out.end());
    return tag;
}

// `source` (a WAV or an AIFF) with an "ID3 " chunk of `tag` after its own,
// and the form's size grown to hold it.
inline void write_riff_with_id3(const std::string& source, const std::string& path, const Spans& tag) {
    std::string file = file_bytes(source);
    const bool wav = file.compare(0, 4, "RIFF") == 0;
    const auto field = [&](std::uint64_t v) { return wav ? le32_of(v) : be32_of(v); };
    if (file.size() % 2 == 1) file += '\0';
    const std::uint64_t chunk = size_of(tag);
    const std::uint64_t form = file.size() - 8 + 8 + chunk + chunk % 2;
    file.replace(4, 4, field(form));
    Spans out = {{file + (wav ? "id3 " : "ID3 ") + field(chunk)}};
    out.insert(out.end(), tag.begin(), tag.end());
    if (chunk % 2 == 1) out.push_back({std::string(1, '\0')});
    write_spans(path, out);
}

// ---- Ogg --------------------------------------------------------------------

inline std::uint32_t ogg_crc(std::string_view page) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    for (const char c : page) crc = (crc << 8) ^ table[((crc >> 24) ^ static_cast<unsigned char>(c)) & 0xFF];
    return crc;
}

struct OggPageIn {
    std::string header;  // 27 bytes and the lacing
    std::string body;
};

inline std::vector<OggPageIn> ogg_pages(const std::string& file) {
    std::vector<OggPageIn> pages;
    for (std::size_t at = 0; at + 27 <= file.size();) {
        if (file.compare(at, 4, "OggS") != 0) throw std::runtime_error("not an Ogg page");
        const std::size_t segments = static_cast<unsigned char>(file[at + 26]);
        std::size_t body = 0;
        for (std::size_t i = 0; i < segments; ++i) body += static_cast<unsigned char>(file[at + 27 + i]);
        pages.push_back({file.substr(at, 27 + segments), file.substr(at + 27 + segments, body)});
        at += 27 + segments + body;
    }
    return pages;
}

// The packets of the first pages, up to and with packet `last`, and the
// index of the page after the one that ends it.
inline std::pair<std::vector<std::string>, std::size_t> ogg_packets(const std::vector<OggPageIn>& pages,
                                                                    std::size_t last) {
    std::vector<std::string> packets(1);
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const std::string& h = pages[p].header;
        std::size_t at = 0;
        for (std::size_t i = 27; i < h.size(); ++i) {
            const std::size_t v = static_cast<unsigned char>(h[i]);
            packets.back() += pages[p].body.substr(at, v);
            at += v;
            if (v < 255) {
                if (packets.size() == last + 1) {
                    if (at != pages[p].body.size()) throw std::runtime_error("packet shares its page");
                    return {packets, p + 1};
                }
                packets.emplace_back();
            }
        }
    }
    throw std::runtime_error("too few packets");
}

class OggWriter {
public:
    OggWriter(const std::string& path, std::uint32_t serial) : out_(path, std::ios::binary | std::ios::trunc), serial_(serial) {}
    // One packet, paged from a fresh page; `granule` on its last page.
    void packet(const Spans& spans, std::uint64_t granule, int first_flags = 0) {
        std::uint64_t left = size_of(spans);
        std::size_t span = 0;
        std::uint64_t used = 0;
        bool continued = false;
        for (;;) {
            std::string lacing;
            std::string body;
            while (lacing.size() < 255 && left >= 255) {
                lacing += '\xFF';
                left -= 255;
            }
            const bool ends = lacing.size() < 255;
            if (ends) lacing += static_cast<char>(left);
            std::uint64_t take = (lacing.size() - (ends ? 1 : 0)) * 255 + (ends ? left : 0);
            if (ends) left = 0;
            while (take > 0) {
                const Span& s = spans[span];
                const std::uint64_t here = std::min<std::uint64_t>(take, s.size() - used);
                for (std::uint64_t i = used; i < used + here;) {
                    if (i < s.bytes.size()) {
                        const auto n = std::min<std::uint64_t>(s.bytes.size() - i, used + here - i);
                        body.append(s.bytes, i, n);
                        i += n;
                    } else {
                        body.append(used + here - i, s.fill);
                        i = used + here;
                    }
                }
                used += here;
                take -= here;
                if (used == s.size()) {
                    ++span;
                    used = 0;
                }
            }
            write_page((continued ? 0x01 : 0) | first_flags, ends ? granule : ~std::uint64_t{0}, lacing, body);
            first_flags = 0;
            continued = !ends;
            if (ends) break;
        }
    }
    // A page as it was, renumbered.
    void page(const OggPageIn& p) {
        write_page(static_cast<unsigned char>(p.header[5]), 0, p.header.substr(27), p.body, p.header.substr(6, 8));
    }

private:
    void write_page(int flags, std::uint64_t granule, const std::string& lacing, const std::string& body,
                    const std::string& granule_bytes = "") {
        std::string page = "OggS";
        page += '\0';
        page += static_cast<char>(flags);
        if (granule_bytes.size() == 8) {
            page += granule_bytes;
        } else {
            for (int i = 0; i < 8; ++i) page += static_cast<char>(granule >> (8 * i) & 0xFF);
        }
        page += le32_of(serial_) + le32_of(sequence_++) + std::string(4, '\0');
        page += static_cast<char>(lacing.size());
        page += lacing;
        page += body;
        const std::string crc = le32_of(ogg_crc(page));
        page.replace(22, 4, crc);
        out_ << page;
    }
    std::ofstream out_;
    std::uint32_t serial_;
    std::uint32_t sequence_ = 0;
};

// A comment list as a Vorbis or Opus comment packet holds it.
inline Spans xiph_comments(std::string_view magic, const std::vector<Spans>& comments, bool framing) {
    Spans packet = {{std::string(magic) + le32_of(6) + "tester" + le32_of(comments.size())}};
    for (const Spans& c : comments) {
        packet.push_back({le32_of(size_of(c))});
        packet.insert(packet.end(), c.begin(), c.end());
    }
    if (framing) packet.push_back({"\x01"});
    return packet;
}

inline std::string base64_of(std::string_view bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[group >> 18 & 63];
        out += digits[group >> 12 & 63];
        out += i + 1 < bytes.size() ? digits[group >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? digits[group & 63] : '=';
    }
    return out;
}

// A METADATA_BLOCK_PICTURE comment of a front cover whose picture is
// `bytes` long (a multiple of 3), declared as `declared` where given.
inline Spans xiph_picture(std::uint64_t bytes, std::optional<std::uint64_t> declared = std::nullopt) {
    const std::string header = be32_of(3) + be32_of(10) + "image/jpeg" + be32_of(0) + std::string(16, '\0') +
                               be32_of(declared.value_or(bytes));
    // Three bytes of the picture's start, the rest zeros: "AAAA" each three.
    return {{"METADATA_BLOCK_PICTURE=" + base64_of(header) + base64_of(JPEG_START.substr(0, 3)), (bytes - 3) / 3 * 4, 'A'}};
}

// `source` (Vorbis or Opus in Ogg, as ffmpeg writes it) with its comment
// packet replaced by `comments`.
inline void write_ogg_with_comments(const std::string& source, const std::string& path,
                                    const std::vector<Spans>& comments) {
    const std::vector<OggPageIn> pages = ogg_pages(file_bytes(source));
    const bool opus = pages.front().body.rfind("OpusHead", 0) == 0;
    const auto [packets, next] = ogg_packets(pages, opus ? 1 : 2);
    OggWriter out(path, static_cast<std::uint32_t>(static_cast<unsigned char>(pages[0].header[14])) |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(pages[0].header[15])) << 8 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(pages[0].header[16])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(pages[0].header[17])) << 24);
    out.packet({{packets[0]}}, 0, 0x02);
    out.packet(xiph_comments(opus ? "OpusTags" : "\x03vorbis", comments, !opus), 0);
    if (!opus) out.packet({{packets[2]}}, 0);
    for (std::size_t p = next; p < pages.size(); ++p) out.page(pages[p]);
}

inline Spans comment(const std::string& text) { return {{text}}; }

// ---- MP4 --------------------------------------------------------------------

// `source` (an .m4a whose moov follows its samples, with a udta/meta/ilst
// as ffmpeg writes one for a title) with a covr item of `pictures` added,
// each a picture of that many bytes, or a data atom whose size field says
// `size_field` where given.
struct Mp4Picture {
    std::uint64_t bytes;
    std::optional<std::uint32_t> size_field = std::nullopt;
};
inline void write_m4a_with_covers(const std::string& source, const std::string& path,
                                  const std::vector<Mp4Picture>& pictures) {
    std::string file = file_bytes(source);
    const auto be = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(file[at])) << 24 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 1])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 2])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 3]));
    };
    const auto find_child = [&](std::size_t from, std::size_t end, std::string_view name) {
        while (from + 8 <= end) {
            if (file.compare(from + 4, 4, name) == 0) return from;
            from += be(from);
        }
        throw std::runtime_error("no " + std::string(name) + " atom");
    };
    const std::size_t moov = find_child(0, file.size(), "moov");
    if (moov + be(moov) != file.size()) throw std::runtime_error("moov is not last");
    const std::size_t udta = find_child(moov + 8, moov + be(moov), "udta");
    const std::size_t meta = find_child(udta + 8, udta + be(udta), "meta");
    const std::size_t ilst = find_child(meta + 12, meta + be(meta), "ilst");
    Spans covr_content;
    for (const Mp4Picture& p : pictures) {
        const std::uint64_t atom = 16 + p.bytes;
        covr_content.push_back({be32_of(p.size_field.value_or(static_cast<std::uint32_t>(atom))) + "data" + be32_of(13) +
                                    be32_of(0) + JPEG_START,
                                p.bytes - JPEG_START.size()});
    }
    const std::uint64_t covr = 8 + size_of(covr_content);
    for (const std::size_t parent : {moov, udta, meta, ilst}) file.replace(parent, 4, be32_of(be(parent) + covr));
    const std::size_t ilst_end = ilst + be(ilst) - covr;
    Spans out = {{file.substr(0, ilst_end) + be32_of(covr) + "covr"}};
    out.insert(out.end(), covr_content.begin(), covr_content.end());
    out.push_back({file.substr(ilst_end)});
    write_spans(path, out);
}
