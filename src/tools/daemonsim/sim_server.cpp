/*
 * Accepts TCP or TLS connections itself and passes each through the WebSocket server's handshake,
 * keeping the raw socket in m_handshaking meanwhile; accept() then finds each new WebSocket's raw
 * socket by peer address and port and hands both to a Connection. With hugeHeader set, a
 * connection never reaches the WebSocket server and gets the endless header instead.
 */
#include "sim_server.h"

#include "sim_connection.h"
#include "sim_handshake.h"

#include <QHostAddress>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdio>

namespace DaemonSim {

Server::Server(const Options& options, QObject* parent)
    : QObject(parent),
      m_options(options),
      m_listener(options.tls ? new QSslServer(this) : new QTcpServer(this)),
      m_server(new QWebSocketServer(QStringLiteral("daemonsim"), QWebSocketServer::NonSecureMode, this))
{
    if (auto* tls = qobject_cast<QSslServer*>(m_listener)) {
        // The TLS server hands a connection over once its handshake is done, and only says so
        // with this signal. The WebSocket handshake then runs over the encrypted socket.
        tls->setSslConfiguration(*options.tls);
        connect(tls, &QTcpServer::pendingConnectionAvailable, this, &Server::acceptWire);
        connect(tls, &QSslServer::errorOccurred, this, [this](QSslSocket* socket, QAbstractSocket::SocketError) {
            if (m_options.verbose)
                std::fprintf(stderr, "daemonsim: TLS handshake failed: %s\n", qPrintable(socket->errorString()));
        });
    } else {
        connect(m_listener, &QTcpServer::newConnection, this, &Server::acceptWire);
    }
    connect(m_server, &QWebSocketServer::newConnection, this, &Server::accept);
}

bool Server::listen()
{
    return m_listener->listen(QHostAddress(m_options.host), m_options.port);
}

QUrl Server::url() const
{
    QUrl url;
    // Read after listen(): with port 0 the system picks the port, and serverPort() reports the one
    // bound.
    url.setScheme(m_options.tls ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setHost(m_listener->serverAddress().toString());
    url.setPort(m_listener->serverPort());
    return url;
}

QString Server::errorString() const
{
    return m_listener->errorString();
}

void Server::acceptWire()
{
    // Drains every pending connection, since one signal may stand for several.
    while (QTcpSocket* wire = m_listener->nextPendingConnection()) {
        if (m_options.hugeHeader) {
            answerWithEndlessHeader(wire, m_options.verbose);
            continue;
        }
        m_handshaking.append(wire);
        m_server->handleConnection(wire);
    }
}

void Server::accept()
{
    while (QWebSocket* socket = m_server->nextPendingConnection()) {
        if (m_options.verbose)
            std::fprintf(stderr, "daemonsim: connection from %s:%u\n", qPrintable(socket->peerAddress().toString()),
                         unsigned(socket->peerPort()));
        // The Connection is parented to the server and gets a null wire when no raw socket
        // matches.
        new Connection(socket, takeWireOf(socket), m_options, this);
    }
}

QTcpSocket* Server::takeWireOf(const QWebSocket* socket)
{
    // Connections whose handshake failed were deleted by the WebSocket server.
    m_handshaking.removeAll(nullptr);
    for (qsizetype i = 0; i < m_handshaking.size(); ++i) {
        const QTcpSocket* wire = m_handshaking[i];
        // Peer address and port together tell one live TCP connection from the others on this
        // server.
        if (wire->peerPort() == socket->peerPort() && wire->peerAddress() == socket->peerAddress())
            return m_handshaking.takeAt(i);
    }
    return nullptr;
}

} // namespace DaemonSim
