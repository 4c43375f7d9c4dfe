/*
 * Sorts one text frame from the daemon into a single Frame kind. Unparsable text keeps the parse
 * error and its offset, and valid JSON that is not an object is set apart. An object with an id is
 * an answer, told apart by the id strings session_create and session_destroy. Without an id, an
 * object is a notification only if it also has an event and object params.
 */
#include "vt_ws_frame.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace Tester {

Frame classifyFrame(const QString& message)
{
    Frame frame;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8(), &parseError);
    if (document.isNull()) {
        frame.kind = Frame::NotJson;
        frame.detail = QStringLiteral("%1 at %2").arg(parseError.errorString()).arg(parseError.offset);
        return frame;
    }
    if (!document.isObject()) {
        frame.kind = Frame::NotAnObject;
        return frame;
    }

    frame.object = document.object();
    const auto id = frame.object.constFind(QLatin1String("id"));
    if (id != frame.object.constEnd()) {
        // An id decides alone: whatever else the object holds, it is an answer.
        const QString text = id->toString();
        if (text == QLatin1String("session_create"))
            frame.kind = Frame::SessionCreate;
        else if (text == QLatin1String("session_destroy"))
            frame.kind = Frame::SessionDestroy;
        else
            frame.kind = Frame::Result;
        return frame;
    }
    const bool isEvent = frame.object.contains(QLatin1String("event"))
                         && frame.object.value(QLatin1String("params")).isObject();
    frame.kind = isEvent ? Frame::Notification : Frame::Invalid;
    return frame;
}

} // namespace Tester
