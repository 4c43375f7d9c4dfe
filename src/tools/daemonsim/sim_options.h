#pragma once

#include <QString>

#include <optional>

namespace DaemonSim {

/// How the simulator listens and which faults it plays.
struct Options
{
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 0;
    bool refuseSession = false;      ///< session.create gets an error answer
    bool noSid = false;              ///< session.create answers a result without "sid"
    bool garbage = false;            ///< a text frame that is not JSON follows the session.create answer
    std::optional<int> closeAfter;   ///< close a connection once it has sent this many messages
    int delayMs = 0;                 ///< every answer waits this long
    bool verbose = false;            ///< requests and answers go to stderr
};

} // namespace DaemonSim
