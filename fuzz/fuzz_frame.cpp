// Classification of an incoming daemon frame: every text gets exactly one kind, and the
// kinds that carry an object carry the one that was received.
#include "vt_ws_frame.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const Tester::Frame frame = Tester::classifyFrame(text);
    const bool hasId = frame.object.contains(QLatin1String("id"));
    if (frame.kind == Tester::Frame::Notification && hasId)
        std::abort(); // a message with an id is never a notification
    if (frame.kind == Tester::Frame::Result && !hasId)
        std::abort();
    if (frame.kind == Tester::Frame::NotJson && frame.detail.isEmpty())
        std::abort();
    return 0;
}
