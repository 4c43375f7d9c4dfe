#pragma once

// The real peers of end-to-end tests: the daemon simulator and PHP's built-in web server,
// each started on a free loopback port and stopped again by its owner.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <functional>

namespace Peers {

/// Ends a child that we started: SIGTERM, a bounded wait, then SIGKILL.
inline void stopProcess(QProcess& process, int graceMs = 3000)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(graceMs)) {
        process.kill();
        process.waitForFinished(1000);
    }
}

/// A port on 127.0.0.1 that was free a moment ago.
inline quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

/// Whether a server that we started accepts connections on 127.0.0.1:port within timeoutMs;
/// false at once when it ends first.
inline bool waitUntilAccepting(const QProcess& server, quint16 port, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && server.state() == QProcess::Running) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    return false;
}

/// Starts a server that listens on the loopback port its arguments name and waits until it
/// accepts; another program may take a free port first, so up to three ports are tried.
inline bool startOnFreePort(QProcess& server, quint16& port, const QString& program, int timeoutMs,
                            const std::function<QStringList(quint16)>& arguments)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        stopProcess(server);
        port = freePort();
        if (port == 0)
            return false;
        server.setStandardOutputFile(QProcess::nullDevice());
        server.setStandardErrorFile(QProcess::nullDevice());
        server.start(program, arguments(port));
        if (!server.waitForStarted(timeoutMs))
            return false;
        if (waitUntilAccepting(server, port, timeoutMs))
            return true;
    }
    stopProcess(server);
    return false;
}

} // namespace Peers

/// The daemon simulator (DAEMONSIM_BIN) on a port of its own choosing.
class SimulatorProcess
{
public:
    SimulatorProcess() = default;
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;
    ~SimulatorProcess() { stop(); }

    /// Starts it with "-p 0" plus extraArgs and reads the port from its listening line.
    bool start(const QStringList& extraArgs = {}, int timeoutMs = 5000)
    {
        stop();
        m_port = 0;
        m_process.start(QStringLiteral(DAEMONSIM_BIN), QStringList{QStringLiteral("-p"), QStringLiteral("0")} + extraArgs);
        if (!m_process.waitForStarted(timeoutMs))
            return false;
        const QByteArray prefix("daemonsim listening on ws://127.0.0.1:");
        QDeadlineTimer deadline(timeoutMs);
        while (!m_process.canReadLine()) {
            if (deadline.hasExpired() || m_process.state() != QProcess::Running)
                return false;
            m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        }
        const QByteArray line = m_process.readLine().trimmed();
        if (!line.startsWith(prefix))
            return false;
        bool ok = false;
        m_port = line.mid(prefix.size()).toUShort(&ok);
        return ok && m_port != 0;
    }

    /// SIGTERM and a bounded wait; SIGKILL when it does not end.
    void stop() { Peers::stopProcess(m_process); }

    quint16 port() const { return m_port; }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1").arg(m_port); }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

/// PHP's built-in web server serving docRoot on a free loopback port.
class PhpServer
{
public:
    PhpServer() = default;
    PhpServer(const PhpServer&) = delete;
    PhpServer& operator=(const PhpServer&) = delete;
    ~PhpServer() { stop(); }

    /// Starts `php -S` and waits until it accepts connections; retries on a lost port race.
    bool start(const QString& docRoot, int timeoutMs = 10000)
    {
        return Peers::startOnFreePort(m_process, m_port, QStringLiteral("php"), timeoutMs, [&](quint16 port) {
            return QStringList{QStringLiteral("-S"), QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-t"), docRoot};
        });
    }

    void stop() { Peers::stopProcess(m_process); }

    quint16 port() const { return m_port; }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

private:
    QProcess m_process;
    quint16 m_port = 0;
};
