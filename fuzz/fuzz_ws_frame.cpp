// Classification of a daemon frame: any text gets exactly one kind that agrees with its members.
#include "vt_ws_frame.h"

#include <QJsonDocument>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const Tester::Frame frame = Tester::classifyFrame(text);
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());

    // NotJson exactly when Qt's parser rejects the text, and then with a reason.
    if ((frame.kind == Tester::Frame::NotJson) != document.isNull())
        std::abort();
    if (frame.kind == Tester::Frame::NotJson && frame.detail.isEmpty())
        std::abort();
    // NotAnObject exactly when the text is a JSON array.
    if ((frame.kind == Tester::Frame::NotAnObject) != document.isArray())
        std::abort();
    if (!document.isObject())
        return 0;

    // Past this point the text is a JSON object.
    const bool hasId = frame.object.contains(QLatin1String("id"));
    // These three kinds are the answers to requests.
    const bool isAnswer = frame.kind == Tester::Frame::SessionCreate || frame.kind == Tester::Frame::SessionDestroy
                          || frame.kind == Tester::Frame::Result;
    // The frame must carry the object exactly as parsed, and it has an id exactly when it is an
    // answer.
    if (frame.object != document.object() || hasId != isAnswer)
        std::abort();
    // A notification's params must be an object.
    if (frame.kind == Tester::Frame::Notification && !frame.object.value(QLatin1String("params")).isObject())
        std::abort();
    return 0;
}
