/*
 * Feeds a socket's signals into a HandshakeWatch. The first bytesWritten marks the connection up
 * and starts its timer. A later bytesWritten, a TLS error, a verify error, an alert or the
 * connected signal counts as the peer's answer.
 */
#include <kocommon/KoWebSocketTls.h>

#include <QWebSocket>

#include <memory>

namespace KoWebSocketTls {

void watchHandshake(QWebSocket* socket, KoTls::HandshakeWatch& watch)
{
    auto written = std::make_shared<bool>(false);
    QObject::connect(socket, &QWebSocket::bytesWritten, watch.context(), [&watch, written] {
        if (*written)
            watch.peerAnswered();
        else
            watch.connectionUp();
        *written = true;
    });
    const auto answered = [&watch] { watch.peerAnswered(); };
    QObject::connect(socket, &QWebSocket::sslErrors, watch.context(), answered);
    QObject::connect(socket, &QWebSocket::peerVerifyError, watch.context(), answered);
    QObject::connect(socket, &QWebSocket::alertReceived, watch.context(), answered);
    QObject::connect(socket, &QWebSocket::connected, watch.context(), answered);
}

} // namespace KoWebSocketTls
