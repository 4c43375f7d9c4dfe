#pragma once

#include "sim_options.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace DaemonSim {

/// Accepts WebSocket connections and gives each one a Connection.
class Server : public QObject
{
    Q_OBJECT

public:
    Server(const Options& options, QObject* parent = nullptr);

    /// Starts listening; false with errorString() set when the address cannot be bound.
    bool listen();
    QUrl url() const;
    QString errorString() const;

private:
    void acceptWire();
    void accept();
    QTcpSocket* takeWireOf(const QWebSocket* socket);

    const Options& m_options;
    // The TCP connections are accepted here and handed to the WebSocket server for the
    // handshake, so that a connection keeps its TCP socket for the frames of its faults.
    QTcpServer* m_listener;
    QWebSocketServer* m_server;
    QList<QPointer<QTcpSocket>> m_handshaking;
};

} // namespace DaemonSim
