#pragma once

#include <QByteArray>
#include <QObject>

class QTcpSocket;
class QTimer;

namespace DaemonSim {

/// Writes the same bytes to a socket again and again until the socket goes: a flood that
/// never ends by itself. What waits to be sent stays below a bound, so a client that reads
/// slowly (or not at all) cannot make the simulator grow; the writes stop with the connection.
class Stream : public QObject
{
    Q_OBJECT

public:
    /// Every TickMs, writes the chunk up to chunksPerTick times while less than maxPending
    /// bytes wait to be sent.
    Stream(QTcpSocket* wire, QByteArray chunk, int chunksPerTick, qint64 maxPending, QObject* parent);

    static constexpr int TickMs = 10;

private:
    void tick();

    QTcpSocket* m_wire;
    QByteArray m_chunk;
    int m_chunksPerTick;
    qint64 m_maxPending;
    QTimer* m_timer;
};

} // namespace DaemonSim
