#pragma once

// A plain WebSocket client for tests: connects, sends JSON objects and waits for what comes back.

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQueue>
#include <QTest>
#include <QWebSocket>

class WsClient
{
public:
    WsClient()
    {
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, &m_socket,
                         [this](const QString& message) { m_received.enqueue(message); });
    }

    /// Connects within timeoutMs; false when the connection failed.
    bool open(const QString& url, int timeoutMs = 5000)
    {
        m_socket.open(QUrl(url));
        return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState ||
                                               m_socket.state() == QAbstractSocket::UnconnectedState; },
                               timeoutMs) &&
               m_socket.state() == QAbstractSocket::ConnectedState;
    }

    void send(const QJsonObject& message)
    {
        sendText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }
    void sendText(const QString& text) { m_socket.sendTextMessage(text); }

    /// The next text frame, or a null string when none arrives within timeoutMs.
    QString nextText(int timeoutMs = 5000)
    {
        [[maybe_unused]] const bool arrived = QTest::qWaitFor([this] { return !m_received.isEmpty(); }, timeoutMs);
        return m_received.isEmpty() ? QString() : m_received.dequeue();
    }

    /// The next frame parsed as an object (empty when none arrives or it is no object).
    QJsonObject next(int timeoutMs = 5000) { return QJsonDocument::fromJson(nextText(timeoutMs).toUtf8()).object(); }

    /// Sends a request and returns the next frame as an object.
    QJsonObject call(const QJsonValue& id, const QString& method, const QJsonObject& params = {})
    {
        QJsonObject request{{"id", id}, {"method", method}};
        if (!params.isEmpty())
            request.insert("params", params);
        send(request);
        return next();
    }

    /// Whether the peer closes the connection within timeoutMs.
    bool waitClosed(int timeoutMs = 5000)
    {
        return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
    }

    qsizetype pending() const { return m_received.size(); }
    QWebSocket& socket() { return m_socket; }

private:
    QWebSocket m_socket;
    QQueue<QString> m_received;
};
