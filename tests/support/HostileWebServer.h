#pragma once

// A web server that misbehaves on purpose, for the HTTP tests of the runner. It answers each
// request by its path and keeps every byte it receives. It runs in a thread of its own, since
// the tests wait for playrun with a blocking call, and listens on 127.0.0.1 on a free port.
// Everything it does is bounded: an endless answer ends after StreamLimitBytes or
// StreamLimitMs, whichever comes first, or when the client goes.
//
//   /endless-body        200 with Connection: close, then body bytes forever
//   /endless-chunked     200 with a chunked body whose chunks never end
//   /endless-headers     a status line, then header lines forever
//   /short-body          declares Content-Length: 1000, sends a 19-byte JSON object, closes
//   /reset-body          declares 100 KiB, sends 1 KiB (a JSON object and spaces), resets
//   /sized-body?bytes=N  200 with a body of exactly N bytes: a JSON object and spaces
//   /redirect?to=URL     302 to URL
//   anything else        200 with {"result":{"path":"<the path>"}}

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <memory>

#include <sys/socket.h>

class HostileWebServer
{
public:
    static constexpr qint64 StreamLimitBytes = 512LL * 1024 * 1024;
    static constexpr int StreamLimitMs = 60000;

    HostileWebServer() = default;
    HostileWebServer(const HostileWebServer&) = delete;
    HostileWebServer& operator=(const HostileWebServer&) = delete;
    ~HostileWebServer() { stop(); }

    /// Starts the thread and waits until it listens; false when it could not.
    bool start()
    {
        stop();
        m_thread.reset(new Thread(this));
        m_thread->start();
        if (!m_listening.tryAcquire(1, 10000))
            return false;
        return m_port != 0;
    }

    void stop()
    {
        if (!m_thread)
            return;
        m_thread->quit();
        if (!m_thread->wait(10000))
            qFatal("the hostile web server's thread does not end");
        m_thread.reset();
    }

    quint16 port() const { return m_port; }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

    /// What each connection received so far, one entry per connection.
    QList<QByteArray> received() const
    {
        QMutexLocker lock(&m_mutex);
        return m_received;
    }

    /// The request heads received so far (request line and header lines), in order.
    QList<QByteArray> requestHeads() const
    {
        QList<QByteArray> heads;
        for (const QByteArray& bytes : received()) {
            qsizetype start = 0;
            for (qsizetype end = bytes.indexOf("\r\n\r\n"); end >= 0; end = bytes.indexOf("\r\n\r\n", start)) {
                heads << bytes.mid(start, end - start);
                start = end + 4;
            }
        }
        return heads;
    }

    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_received.clear();
    }

private:
    class Thread : public QThread
    {
    public:
        explicit Thread(HostileWebServer* owner) : m_owner(owner) {}

    protected:
        void run() override
        {
            QTcpServer server;
            if (server.listen(QHostAddress::LocalHost, 0))
                m_owner->m_port = server.serverPort();
            QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
                while (QTcpSocket* socket = server.nextPendingConnection())
                    m_owner->serve(socket);
            });
            m_owner->m_listening.release();
            if (m_owner->m_port != 0)
                exec();
        }

    private:
        HostileWebServer* m_owner;
    };

    /// One client connection: its requests, read one after another, and what it is sent.
    struct Connection
    {
        QTcpSocket* socket;
        qsizetype index;     // into m_received
        QByteArray pending;  // received bytes not yet taken as a request
        QByteArray stream;   // what an endless answer repeats
        qint64 streamed = 0; // bytes of it sent
    };

    void serve(QTcpSocket* socket)
    {
        auto* connection = new Connection{socket, 0, {}, {}};
        {
            QMutexLocker lock(&m_mutex);
            connection->index = m_received.size();
            m_received.append(QByteArray());
        }
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, connection] { readRequests(*connection); });
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this, connection] { feed(*connection); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QObject::destroyed, [connection] { delete connection; });
        QTimer::singleShot(StreamLimitMs, socket, [socket] { socket->abort(); });
    }

    void readRequests(Connection& connection)
    {
        const QByteArray bytes = connection.socket->readAll();
        {
            QMutexLocker lock(&m_mutex);
            m_received[connection.index] += bytes;
        }
        if (!connection.stream.isEmpty())
            return; // an endless answer is under way; what else arrives is only kept
        connection.pending += bytes;
        if (connection.pending.size() > 1024 * 1024) {
            connection.socket->abort();
            return;
        }
        for (qsizetype end = connection.pending.indexOf("\r\n\r\n"); end >= 0 && connection.stream.isEmpty();
             end = connection.pending.indexOf("\r\n\r\n")) {
            const QByteArray head = connection.pending.left(end);
            connection.pending.remove(0, end + 4);
            answer(connection, head);
        }
    }

    void answer(Connection& connection, const QByteArray& head)
    {
        QTcpSocket* socket = connection.socket;
        const QUrl target(QString::fromLatin1(head.left(head.indexOf("\r\n")).split(' ').value(1)));
        const QString path = target.path();
        const QUrlQuery query(target);
        if (path == QLatin1String("/endless-body")) {
            socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\n");
            startStream(connection, QByteArray(256 * 1024, 'x'));
        } else if (path == QLatin1String("/endless-chunked")) {
            socket->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n");
            startStream(connection, "40000\r\n" + QByteArray(0x40000, 'x') + "\r\n");
        } else if (path == QLatin1String("/endless-headers")) {
            socket->write("HTTP/1.1 200 OK\r\n");
            QByteArray lines;
            while (lines.size() < 256 * 1024)
                lines += "X-Filler: " + QByteArray(100, 'h') + "\r\n";
            startStream(connection, lines);
        } else if (path == QLatin1String("/short-body")) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
                          "{\"result\":{\"a\":1}}\n");
            socket->disconnectFromHost();
        } else if (path == QLatin1String("/reset-body")) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 102400\r\n\r\n"
                          + paddedJson(1024));
            socket->waitForBytesWritten(5000);
            QThread::msleep(100); // the client reads the part before the reset discards it
            const linger reset{1, 0};
            ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            socket->abort();
        } else if (path == QLatin1String("/sized-body")) {
            const QByteArray body = paddedJson(query.queryItemValue(QStringLiteral("bytes")).toLongLong());
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        } else if (path == QLatin1String("/redirect")) {
            const QByteArray location = query.queryItemValue(QStringLiteral("to"), QUrl::FullyEncoded).toUtf8();
            socket->write("HTTP/1.1 302 Found\r\nLocation: " + QUrl::fromPercentEncoding(location).toUtf8()
                          + "\r\nContent-Length: 0\r\n\r\n");
        } else {
            const QByteArray body = "{\"result\":{\"path\":\"" + path.toUtf8() + "\"}}";
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        }
    }

    /// A JSON object padded with spaces to the size (at least the object's own size).
    static QByteArray paddedJson(qint64 size)
    {
        QByteArray body = "{\"result\":{\"a\":1}}";
        if (size > body.size())
            body += QByteArray(size - body.size(), ' ');
        return body;
    }

    void startStream(Connection& connection, const QByteArray& piece)
    {
        connection.stream = piece;
        feed(connection);
    }

    /// Keeps about a megabyte on its way, so the server's own memory stays flat.
    void feed(Connection& connection)
    {
        if (connection.stream.isEmpty())
            return;
        while (connection.socket->bytesToWrite() < 1024 * 1024 && connection.streamed < StreamLimitBytes) {
            connection.socket->write(connection.stream);
            connection.streamed += connection.stream.size();
        }
        if (connection.streamed >= StreamLimitBytes && connection.socket->bytesToWrite() == 0)
            connection.socket->disconnectFromHost();
    }

    std::unique_ptr<Thread> m_thread;
    QSemaphore m_listening;
    quint16 m_port = 0;
    mutable QMutex m_mutex;
    QList<QByteArray> m_received;
};
