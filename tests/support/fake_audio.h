#pragma once

// A scriptable stand-in for the audio layer. It records every call in order,
// keeps a "busy" flag the way a real music stream would (play sets it, halt and
// load clear it, pause keeps it; play with nothing loaded fails), reports the
// lengths a test lists for its paths, stands for background loads that a
// test settles or fails by hand, and can be told to make any named call
// throw AudioError, always or for its next N calls.
//
// The player owns the layer, so the test keeps the shared script:
//     auto audio = std::make_shared<FakeAudioScript>();
//     options.audio = std::make_unique<FakeAudio>(audio);

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "playback/audio_layer.h"

struct FakeAudioScript {
    // Calls as "open", "load <path>", "play", "pause", "resume", "halt",
    // "set_volume 0.70", "busy", "close"; failed calls are recorded too.
    std::vector<std::string> calls;

    // Started and not halted or finished; pause keeps it. A test sets it to
    // false to stand for a stream whose sound has run out.
    bool busy = false;
    bool has_music = false;  // a load succeeded since the last failed one
    std::string loaded_path;
    double volume = -1.0;  // last fraction that was accepted, -1 before any
    bool seekable = true;  // whether loaded content can be moved within
    // What duration() reports after a successful load of a path; a path not
    // listed has no known length. A test may change it between loads.
    std::map<std::string, double> lengths;
    std::optional<double> length;  // reported for the current content

    // Paths whose load (and seek) goes on in the background: poll() says
    // starting after such a load until the test sets `state`. Polls are counted, not recorded
    // in `calls`, since every tick makes one.
    std::set<std::string> background;
    LoadState state = LoadState::sounding;
    std::set<std::string> unplayable;  // paths whose load fails
    // Where the content stands, as the layer would hear it; a test moves it.
    // Nothing stands for a layer that can't tell, and the clock runs on its own.
    std::optional<double> position;
    std::size_t polls = 0;

    std::string queued;                 // the path queue_next() last took; not in `calls`
    NextState next = NextState::none;   // what poll_next() says; `started` only once

    std::set<std::string> fail_always;
    std::map<std::string, int> fail_next;  // name -> remaining failures

    // What the real layer does when a background load gives up: the content goes.
    void background_load_fails() {
        state = LoadState::failed;
        busy = false;
        has_music = false;
        length.reset();
    }

    void fail(const std::string& name) { fail_always.insert(name); }
    void fail_times(const std::string& name, int n) { fail_next[name] = n; }
    void heal() {
        fail_always.clear();
        fail_next.clear();
    }

    // Throws when `name` is scripted to fail, after recording `entry`.
    void enter(const std::string& name, const std::string& entry) {
        calls.push_back(entry);
        if (fail_always.count(name)) throw AudioError("scripted failure: " + name);
        auto it = fail_next.find(name);
        if (it != fail_next.end() && it->second > 0) {
            --it->second;
            throw AudioError("scripted failure: " + name);
        }
    }

    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const std::string& c : calls)
            if (c == name || c.rfind(name + " ", 0) == 0) ++n;
        return n;
    }
};

inline std::string fake_volume_entry(double fraction) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "set_volume %.2f", fraction);
    return buf;
}

inline std::string fake_seek_entry(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "seek %.2f", seconds);
    return buf;
}

class FakeAudio final : public AudioLayer {
public:
    explicit FakeAudio(std::shared_ptr<FakeAudioScript> script) : s_(std::move(script)) {}

    void open(const PcmFormat&) override {
        s_->enter("open", "open");
    }
    LoadState load(const std::string& path) override {
        // Replacing the content stops whatever was playing.
        s_->busy = false;
        s_->has_music = false;
        s_->length.reset();
        s_->state = LoadState::sounding;
        s_->enter("load", "load " + path);
        if (s_->unplayable.count(path)) throw AudioError("scripted failure: load " + path);
        s_->has_music = true;
        if (s_->background.count(path)) s_->state = LoadState::starting;
        s_->loaded_path = path;
        if (auto it = s_->lengths.find(path); it != s_->lengths.end()) s_->length = it->second;
        return s_->state;
    }
    void play() override {
        s_->enter("play", "play");
        if (!s_->has_music) throw AudioError("nothing loaded");
        s_->busy = true;
    }
    void pause() override { s_->enter("pause", "pause"); }
    void resume() override { s_->enter("resume", "resume"); }
    void halt() override {
        s_->enter("halt", "halt");
        s_->busy = false;
    }
    void set_volume(double fraction) override {
        s_->enter("set_volume", fake_volume_entry(fraction));
        s_->volume = fraction;
    }
    bool busy() override {
        s_->enter("busy", "busy");
        return s_->busy;
    }
    LoadState seek(double seconds) override {
        s_->enter("seek", fake_seek_entry(seconds));
        if (!s_->has_music || !s_->seekable) throw AudioError("can't seek");
        if (s_->background.count(s_->loaded_path)) s_->state = LoadState::starting;
        return s_->state;
    }
    bool can_seek() const noexcept override { return s_->has_music && s_->seekable; }
    std::optional<double> position() const noexcept override { return s_->position; }
    // A background load knows its length only once it has settled.
    std::optional<double> duration() const noexcept override {
        return s_->state == LoadState::starting ? std::nullopt : s_->length;
    }
    LoadState poll() override {
        ++s_->polls;
        if (s_->fail_always.count("poll")) throw AudioError("scripted failure: poll");
        return s_->state;
    }
    void queue_next(const std::string& path) override { s_->queued = path; }
    NextState poll_next() override {
        return s_->next == NextState::started ? std::exchange(s_->next, NextState::none) : s_->next;
    }
    void close() override {
        s_->enter("close", "close");
        s_->busy = false;
        s_->has_music = false;
    }

private:
    std::shared_ptr<FakeAudioScript> s_;
};
