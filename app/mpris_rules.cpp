/*
 * Converts between the player's seconds and paths and the bus's microseconds and URIs. Each
 * function works from its arguments alone, so they need no order of calls. An out-of-range seek is
 * clamped at zero, while an out-of-range position is refused.
 */
#include "app/mpris_rules.h"

#include <cmath>
#include <limits>

std::string file_uri(std::string_view absolute_path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string uri = "file://";
    uri.reserve(uri.size() + absolute_path.size() * 3);
    for (const char c : absolute_path) {
        // Where char is signed, a byte such as 0xC3 would be negative and index outside HEX;
        // unsigned, it gives "%C3".
        const auto b = static_cast<unsigned char>(c);
        const bool kept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                          b == '.' || b == '_' || b == '~' || b == '/';
        if (kept) {
            uri += c;
        } else {
            uri += '%';
            uri += HEX[b >> 4];
            uri += HEX[b & 0x0F];
        }
    }
    return uri;
}

std::int64_t position_us(double seconds) {
    constexpr double LIMIT = 9.2e18;  // just inside int64
    const double us = std::round(seconds * 1e6);
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(us)) return 0;
    if (us >= LIMIT) return std::numeric_limits<std::int64_t>::max();
    if (us <= -LIMIT) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(us);
}

double seek_target(double from_seconds, std::int64_t offset_us) {
    // In doubles, so the largest offsets either way neither overflow nor wrap.
    const double target = from_seconds + static_cast<double>(offset_us) / 1e6;
    // A NaN target also fails the comparison and gives 0.
    return target > 0 ? target : 0.0;
}

std::optional<double> set_position_target(std::string_view track_id, std::string_view current_id,
                                          std::int64_t position_us, int length_seconds) {
    if (track_id != current_id || position_us < 0) return std::nullopt;
    // Widened before multiplying, since an int overflows past 2147 seconds. The exact end is
    // accepted.
    if (position_us > static_cast<std::int64_t>(length_seconds) * 1'000'000) return std::nullopt;
    return static_cast<double>(position_us) / 1e6;
}
