#pragma once

#include <kocommon/KoTlsHandshake.h>

#include <QAbstractSocket>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QSslError>
#include <QVariant>

class QEventLoop;
class QWebSocket;

namespace Tester {

struct Options;
class TestCase;
class TestSuite;

/// The JSON-RPC session with the daemon over one WebSocket connection.
class Websocket : public QObject
{
    Q_OBJECT

public:
    Websocket(const Options* options, QObject* parent);

    /// Records "Websocket initialization" in the suite and starts connecting.
    bool init(TestSuite* suite);
    /// Sends one task request; returns its id, or a null variant when no session is active.
    QVariant send(const QString& method, const QJsonValue& params);
    /// Ends the session (session.destroy) and destroys the socket.
    void close();
    /// Gives up on a session that did not come: records the reason as the set-up error and
    /// emits error.
    void abandon(const QString& reason);

    const QString& sessionId() const { return m_sessionId; }
    /// Why the session failed, as the log said it; empty while it has not.
    const QString& lastError() const { return m_lastError; }
    bool isReady() const { return m_sessionActive; }

Q_SIGNALS:
    void ready();
    void error();
    void notification_received(QString event_, QJsonObject params_, QString message_);
    void result_received(QVariant id_, QJsonObject json_, QString message_);

private Q_SLOTS:
    void connected();
    void disconnected();
    /// Whether a connection that failed so may have failed for want of a client certificate.
    bool mayWantClientCertificate(QAbstractSocket::SocketError error) const;
    void socketError(QAbstractSocket::SocketError error);
    void sslErrors(const QList<QSslError>& errors);
    void textMessageReceived(const QString& message);

private:
    void fail(const QString& reason);
    void signalError(const QString& reason = {});
    QString closeDetail() const;
    QString connectingTo() const;
    void tlsUnanswered();
    bool checkSessionCreate(const QJsonObject& answer);
    bool checkSessionDestroy(const QJsonObject& answer);
    void reportErrorElement(const QJsonValue& error);
    void sendSessionRequest(const QString& id, const QString& method, const QJsonObject& params);

    const Options* m_options;
    TestCase* m_report = nullptr;
    bool m_sessionActive = false;
    bool m_handshakeDone = false;
    bool m_failed = false; ///< error was emitted: the transport has failed, later errors add nothing
    QWebSocket* m_socket;
    int m_nextRequestId = 1;
    QString m_sessionId;
    QString m_lastError;
    QString m_tlsReasons; ///< why the daemon's certificate was refused, named in the error
    KoTls::HandshakeWatch m_tlsWatch; ///< of a wss:// address at a server without TLS
    QEventLoop* m_closing = nullptr; ///< set while close() waits for the session.destroy answer
};

} // namespace Tester
