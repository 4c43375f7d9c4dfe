#pragma once

#include <kocommon/KoTlsHandshake.h>

class QWebSocket;

namespace KoWebSocketTls {

/// Lets `watch` follow the TLS handshake of a wss:// `socket` that is not open yet. Qt does not
/// tell when the TCP connection is up; the ClientHello is the first thing written on it, and
/// anything written after it means the peer answered in TLS (the handshake went on). The
/// connections end with the socket or the watch, whichever goes first.
void watchHandshake(QWebSocket* socket, KoTls::HandshakeWatch& watch);

} // namespace KoWebSocketTls
