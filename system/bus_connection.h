#pragma once

#include <utility>

struct sd_bus;

// One connection to the session bus. Closing it gives up the name and the
// objects served on it; nothing is flushed, as every message is written
// when it is sent and a daemon that has stopped reading must not hold up
// the shutdown.
class BusConnection {
public:
    BusConnection() = default;
    BusConnection(sd_bus* bus, int fd) noexcept : bus_(bus), fd_(fd) {}
    BusConnection(BusConnection&& other) noexcept
        : bus_(std::exchange(other.bus_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}
    BusConnection& operator=(BusConnection&& other) noexcept;
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;
    ~BusConnection() { reset(); }

    void reset() noexcept;
    sd_bus* get() const { return bus_; }
    int fd() const { return fd_; }
    explicit operator bool() const { return bus_ != nullptr; }

private:
    sd_bus* bus_ = nullptr;
    int fd_ = -1;
};
