#include "sim_stream.h"

#include <QTcpSocket>
#include <QTimer>

namespace DaemonSim {

Stream::Stream(QTcpSocket* wire, QByteArray chunk, int chunksPerTick, qint64 maxPending, QObject* parent)
    : QObject(parent),
      m_wire(wire),
      m_chunk(std::move(chunk)),
      m_chunksPerTick(chunksPerTick),
      m_maxPending(maxPending),
      m_timer(new QTimer(this))
{
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &Stream::tick);
    connect(m_wire, &QAbstractSocket::disconnected, m_timer, &QTimer::stop);
    m_timer->start(TickMs);
    tick();
}

void Stream::tick()
{
    // A peer that went away shows as a socket that is no longer connected (a failed write
    // closes it), not always as a signal: a socket that is not read sees no end of file.
    if (m_wire->state() != QAbstractSocket::ConnectedState) {
        m_timer->stop();
        return;
    }
    for (int i = 0; i < m_chunksPerTick && m_wire->bytesToWrite() < m_maxPending; ++i)
        m_wire->write(m_chunk);
}

} // namespace DaemonSim
