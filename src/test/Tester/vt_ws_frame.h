#pragma once

#include <QJsonObject>
#include <QString>

namespace Tester {

/// What one text frame from the daemon is.
struct Frame
{
    enum Kind {
        NotJson,         ///< unparsable; detail says why and where
        NotAnObject,     ///< valid JSON, but an array
        SessionCreate,   ///< the answer to our session.create
        SessionDestroy,  ///< the answer to our session.destroy
        Result,          ///< the answer to a task request (results and errors alike)
        Notification,    ///< an event with its params
        Invalid,         ///< an object of no known kind
    };

    Kind kind = Invalid;
    QJsonObject object; ///< the whole message, for every object kind
    QString detail;     ///< NotJson: "<parse error> at <offset>"
};

/// Sorts one incoming frame by its members; no I/O, no logging.
Frame classifyFrame(const QString& message);

} // namespace Tester
