/*
 * Moves and closes the owned bus connection: assignment closes its own before taking the other's,
 * leaving the source empty.
 */
#include "system/bus_connection.h"

#include <systemd/sd-bus.h>

BusConnection& BusConnection::operator=(BusConnection&& other) noexcept {
    if (this != &other) {
        reset();
        bus_ = std::exchange(other.bus_, nullptr);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void BusConnection::reset() noexcept {
    if (bus_) sd_bus_close_unref(bus_);
    bus_ = nullptr;
    fd_ = -1;
}
