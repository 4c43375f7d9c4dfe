#pragma once

#include "sim_options.h"

#include <QObject>
#include <QUrl>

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
    void accept();

    const Options& m_options;
    QWebSocketServer* m_server;
};

} // namespace DaemonSim
