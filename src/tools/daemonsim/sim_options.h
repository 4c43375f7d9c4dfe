#pragma once

#include <QSslConfiguration>
#include <QString>

#include <optional>

namespace DaemonSim {

/// What a hostile connection answers to every request but session.create, instead of the answer.
enum class BadAnswer {
    None,
    EndlessMessage, ///< a text frame without FIN, then continuation frames that never end
    InvalidUtf8,    ///< a text frame whose bytes are not UTF-8
    HugeFrame,      ///< the header of a text frame of 2^63-1 bytes, and nothing after it
};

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
    BadAnswer badAnswer = BadAnswer::None;
    bool pingFlood = false;          ///< after the session.create answer: pings at about 50 MB/s, nothing read
    bool hugeHeader = false;         ///< the handshake is answered by a header that never ends
    bool verbose = false;            ///< requests and answers go to stderr
    std::optional<QSslConfiguration> tls; ///< set: a wss:// server with this certificate and key
};

} // namespace DaemonSim
