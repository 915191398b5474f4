/*
 * Swaps TagLib's debug listener for one that drops each message, once per process however many
 * threads call.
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
