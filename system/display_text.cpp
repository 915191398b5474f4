#include "system/display_text.h"

#include <array>
#include <cstring>

#include <utf8proc.h>

namespace {
// The bytes allowed between ESC "[" and "m": digits and ";".
constexpr std::array<bool, 256> SGR_PARAMETER = [] {
    std::array<bool, 256> table{};
    for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
    table[static_cast<unsigned char>(';')] = true;
    return table;
}();

// The box-drawing, block and geometric-shape glyphs the screens are made of
// (U+2500 to U+25BF, lead byte E2, second byte 94 to 96) are all one column
// wide; recognising them by their bytes keeps the frames off the table lookup.
bool is_frame_glyph(const unsigned char* p, std::size_t left) {
    return left >= 3 && p[0] == 0xE2 && p[1] >= 0x94 && p[1] <= 0x96 && (p[2] & 0xC0) == 0x80;
}

// Columns of UTF-8 text that holds no ESC. Bytes that are not valid UTF-8
// count one column each, as the display filter shows each as U+FFFD.
std::size_t text_columns(const char* text, std::size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    // Plain ASCII: one column per byte. A branch-free test the compiler can vectorise.
    unsigned char high = 0;
    for (std::size_t i = 0; i < n; ++i) high |= p[i];
    if (high < 0x80) return n;

    std::size_t columns = 0;
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++columns;
            ++i;
        } else if (is_frame_glyph(p + i, n - i)) {
            ++columns;
            i += 3;
        } else {
            utf8proc_int32_t cp = 0;
            const utf8proc_ssize_t len =
                utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
            if (len <= 0) {
                ++columns;
                ++i;
            } else {
                columns += static_cast<std::size_t>(utf8proc_charwidth(cp));
                i += static_cast<std::size_t>(len);
            }
        }
    }
    return columns;
}
}  // namespace

std::size_t clean_len(std::string_view s) {
    const char* const data = s.data();
    const std::size_t n = s.size();
    std::size_t count = 0;
    std::size_t pos = 0;
    for (;;) {
        const void* hit = std::memchr(data + pos, 0x1b, n - pos);
        const std::size_t esc = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : n;
        count += text_columns(data + pos, esc - pos);
        if (esc == n) return count;
        // ESC "[" digits-or-semicolons "m" is an SGR sequence and has no width;
        // any other ESC is an ordinary character.
        std::size_t j = esc + 1;
        if (j < n && data[j] == '[') {
            ++j;
            while (j < n && SGR_PARAMETER[static_cast<unsigned char>(data[j])]) ++j;
            if (j < n && data[j] == 'm') {
                pos = j + 1;
                continue;
            }
        }
        ++count;
        pos = esc + 1;
    }
}

namespace {
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF are invalid).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}
}  // namespace

std::size_t char_columns(char32_t cp) {
    if (cp >= 0x20 && cp < 0x7F) return 1;
    return static_cast<std::size_t>(utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)));
}

namespace {
bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

// Embeddings, overrides and isolates would let a name reorder what follows it.
bool is_bidi_control(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

// Valid UTF-8, but D-Bus refuses a string that holds one, and one refused
// string fails the whole reply it is in.
bool is_noncharacter(char32_t cp) { return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE; }
}  // namespace

std::size_t append_display(std::string& out, std::string_view s, std::size_t max_columns) {
    std::size_t shown = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t len = utf8_sequence(s, i, cp);
        std::string_view piece;
        if (len == 0) {
            piece = REPLACEMENT;
            len = 1;
            cp = 0xFFFD;
        } else if (is_control(cp) || is_bidi_control(cp) || is_noncharacter(cp)) {
            piece = REPLACEMENT;
            cp = 0xFFFD;
        } else {
            piece = s.substr(i, len);
        }
        // A wide character that would pass the limit is left out whole; marks
        // of no width after the last character kept still belong to it.
        const std::size_t columns = char_columns(cp);
        if (columns > max_columns - shown) break;
        out += piece;
        shown += columns;
        i += len;
    }
    return shown;
}

std::string display_text(std::string_view s) {
    std::string out;
    append_display(out, s);
    return out;
}
