/*
 * Holds one sd-bus connection with its descriptor, and spells file paths as URIs.
 */
#include "app/bus_connection.h"

#include <systemd/sd-bus.h>

#include <string>

BusConnection& BusConnection::operator=(BusConnection&& other) noexcept {
    // Without this test a self-move would close the connection it is meant to keep.
    if (this != &other) {
        reset();
        bus_ = std::exchange(other.bus_, nullptr);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// The descriptor is only forgotten: it belongs to sd-bus, which closes it with the connection.
void BusConnection::reset() noexcept {
    if (bus_) sd_bus_close_unref(bus_);
    bus_ = nullptr;
    fd_ = -1;
}

std::string file_uri(std::string_view absolute_path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string uri = "file://";
    uri.reserve(uri.size() + absolute_path.size() * 3);
    for (const char c : absolute_path) {
        const auto b = static_cast<unsigned char>(c);
        const bool kept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                          b == '.' || b == '_' || b == '~' || b == '/';
        if (kept) {
            uri += c;
        } else {
            // A space, 0x20, becomes %20; é, 0xC3 0xA9 in UTF-8, becomes %C3%A9.
            uri += '%';
            uri += HEX[b >> 4];
            uri += HEX[b & 0x0F];
        }
    }
    return uri;
}
