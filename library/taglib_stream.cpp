/*
 * Opens a path as the stream TagLib parses, laying a view without the oversized pictures over the
 * file where the pre-scan finds one, and hands out the outermost of the two, or null when the open
 * failed.
 */
#include "library/taglib_stream.h"

#include <taglib/tdebuglistener.h>

namespace {
class SilentListener final : public TagLib::DebugListener {
public:
    void printMessage(const TagLib::String&) override {}
};
}  // namespace

void silence_taglib() {
    static SilentListener listener;
    static const bool silenced = (TagLib::setDebugListener(&listener), true);
    (void)silenced;
}

TagLibInput::TagLibInput(const std::string& path, std::stop_token stop) {
    UniqueFd fd = open_regular_file(path.c_str());
    if (!fd) return;
    // Scans before the next line moves `fd` away.
    auto parts = view_without_oversized_pictures(fd.get(), stop);
    file_.emplace(std::move(fd), path, std::move(stop));
    if (!file_->isOpen()) {
        file_.reset();
        return;
    }
    if (parts) view_.emplace(*file_, std::move(*parts));
}

TagLib::IOStream* TagLibInput::stream() {
    if (view_) return &*view_;
    if (file_) return &*file_;
    return nullptr;
}
