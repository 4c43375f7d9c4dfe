#include "sim_server.h"

#include "sim_connection.h"

#include <QHostAddress>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdio>

namespace DaemonSim {

Server::Server(const Options& options, QObject* parent)
    : QObject(parent),
      m_options(options),
      m_server(new QWebSocketServer(QStringLiteral("daemonsim"), QWebSocketServer::NonSecureMode, this))
{
    connect(m_server, &QWebSocketServer::newConnection, this, &Server::accept);
}

bool Server::listen()
{
    return m_server->listen(QHostAddress(m_options.host), m_options.port);
}

QUrl Server::url() const
{
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(m_server->serverAddress().toString());
    url.setPort(m_server->serverPort());
    return url;
}

QString Server::errorString() const
{
    return m_server->errorString();
}

void Server::accept()
{
    while (QWebSocket* socket = m_server->nextPendingConnection()) {
        if (m_options.verbose)
            std::fprintf(stderr, "daemonsim: connection from %s:%u\n", qPrintable(socket->peerAddress().toString()),
                         unsigned(socket->peerPort()));
        new Connection(socket, m_options, this);
    }
}

} // namespace DaemonSim
