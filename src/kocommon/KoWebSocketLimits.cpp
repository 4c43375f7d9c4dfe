#include <kocommon/KoWebSocketLimits.h>

#include <QTimer>
#include <QWebSocket>

namespace KoWebSocketLimits {

void apply(QWebSocket* socket, std::function<void(const QString& reason)> overflow)
{
    socket->setMaxAllowedIncomingMessageSize(MaxIncomingMessageBytes);
    socket->setMaxAllowedIncomingFrameSize(MaxIncomingFrameBytes);

    // Only a timer can notice: nothing is written while the peer does not read, so
    // bytesWritten never comes, and Qt sends no signal for the pings it answers.
    auto* watch = new QTimer(socket);
    watch->setInterval(UnsentCheckMs);
    QObject::connect(socket, &QWebSocket::connected, watch, qOverload<>(&QTimer::start));
    QObject::connect(socket, &QWebSocket::disconnected, watch, &QTimer::stop);
    QObject::connect(watch, &QTimer::timeout, socket, [socket, watch, overflow = std::move(overflow)] {
        if (socket->bytesToWrite() <= MaxUnsentBytes)
            return;
        watch->stop();
        overflow(QStringLiteral("More than %1 MiB wait to be sent: the peer does not read")
                     .arg(MaxUnsentBytes / (1024 * 1024)));
    });
}

} // namespace KoWebSocketLimits
