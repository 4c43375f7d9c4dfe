#include "vt_websocket.h"


#include "vt_format.h"
#include "vt_main.h"
#include "vt_playbook.h"
#include "vt_secrets.h"
#include "vt_transport.h"
#include "vt_ws_frame.h"

#include <kocommon/KoLog.h>
#include <kocommon/KoTls.h>
#include <kocommon/KoWebSocketLimits.h>
#include <kocommon/KoWebSocketTls.h>

#include <QEventLoop>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QTimer>
#include <QWebSocket>

namespace Tester {

namespace {

const QString CreateId = QStringLiteral("session_create");
const QString DestroyId = QStringLiteral("session_destroy");

/// How long close() lets the daemon answer session.destroy before the socket goes.
constexpr int DestroyAnswerWaitMs = 1000;

/// The status of an HTTP answer that Qt refused as a handshake ("Unhandled http status code:
/// 404 (Not Found)."): a web server at the daemon's address; empty for any other error.
QString httpStatusInstead(const QString& error)
{
    static const QRegularExpression status(QStringLiteral("http status code: (\\d{3})"));
    return status.match(error).captured(1);
}

} // namespace

Websocket::Websocket(const Options* options, QObject* parent)
    : QObject(parent),
      m_options(options),
      m_socket(new QWebSocket(QStringLiteral("localhost"), QWebSocketProtocol::VersionLatest, this)),
      m_tlsWatch(scaledTimeout(KoTls::HandshakeSilenceMs, options ? options->timeoutMultiplier : 1.0),
                 [this] { tlsUnanswered(); })
{
    connect(m_socket, &QWebSocket::connected, this, &Websocket::connected);
    connect(m_socket, &QWebSocket::disconnected, this, &Websocket::disconnected);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    connect(m_socket, &QWebSocket::errorOccurred, this, &Websocket::socketError);
#else
    connect(m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, &Websocket::socketError);
#endif
    connect(m_socket, &QWebSocket::textMessageReceived, this, &Websocket::textMessageReceived);
    connect(m_socket, &QWebSocket::sslErrors, this, &Websocket::sslErrors);
    connect(m_socket, &QWebSocket::alertReceived, this,
            [this](QSsl::AlertLevel level, QSsl::AlertType type, const QString& description) {
                if (const QString reason = KoTls::alertReasonOf(level, type, description); !reason.isEmpty())
                    m_tlsReasons = reason;
            });
    KoWebSocketLimits::apply(m_socket, [this](const QString& reason) {
        fail(reason);
        // What waits to be sent goes at once, and nothing more is read.
        m_socket->abort();
    });
}

bool Websocket::init(TestSuite* suite)
{
    m_report = suite ? suite->addTest(QStringLiteral("Websocket initialization")) : nullptr;
    const QUrl url(m_options->websocketAddress, QUrl::TolerantMode);
    KO_LOG(3, "Websocket is connecting to {}", url.toString());
    if (m_options->tls)
        m_socket->setSslConfiguration(*m_options->tls);
    if (url.scheme() == QLatin1String("wss"))
        KoWebSocketTls::watchHandshake(m_socket, m_tlsWatch);
    m_socket->open(url);
    return true;
}

QVariant Websocket::send(const QString& method, const QJsonValue& params)
{
    if (!m_sessionActive)
        return {};
    const int id = m_nextRequestId++;
    QJsonObject request{{QStringLiteral("id"), id}, {QStringLiteral("method"), method}};
    if (!params.isNull() && !params.isUndefined())
        request.insert(QStringLiteral("params"), params);
    const QString text = QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
    KO_LOG(5, "WS SEND: {}", text);
    m_socket->sendTextMessage(text);
    return QVariant(id);
}

void Websocket::close()
{
    if (!m_socket)
        return;
    if (m_sessionActive) {
        m_sessionActive = false;
        sendSessionRequest(DestroyId, QStringLiteral("session.destroy"), {});
        // The run's event loop has ended; a local one lets the answer in, so the daemon
        // releases the session before the connection goes.
        QEventLoop loop;
        QTimer::singleShot(DestroyAnswerWaitMs, &loop, &QEventLoop::quit);
        connect(m_socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
        connect(m_socket, &QWebSocket::errorOccurred, &loop, &QEventLoop::quit);
#else
        connect(m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), &loop, &QEventLoop::quit);
#endif
        m_closing = &loop;
        loop.exec();
        m_closing = nullptr;
    }
    // Destroying the socket closes it; its last signals must not reach us half-way.
    disconnect(m_socket, nullptr, this, nullptr);
    m_tlsWatch.reset();
    delete m_socket;
    m_socket = nullptr;
}

void Websocket::abandon(const QString& reason)
{
    fail(reason);
}

void Websocket::fail(const QString& reason)
{
    KO_LOG(0, "Websocket error : {}", reason);
    finishRecord(m_report, TestError, QStringLiteral("Websocket error"), reason);
    m_sessionActive = false;
    signalError(reason);
}

void Websocket::signalError(const QString& reason)
{
    m_failed = true;
    m_lastError = reason;
    emit error();
}

QString Websocket::closeDetail() const
{
    const QWebSocketProtocol::CloseCode code = m_socket->closeCode();
    const QString reason = m_socket->closeReason();
    if (code == QWebSocketProtocol::CloseCodeNormal && reason.isEmpty())
        return {};
    const QString number = QString::number(int(code));
    return reason.isEmpty() ? QStringLiteral(" (close code %1)").arg(number)
                            : QStringLiteral(" (close code %1: %2)").arg(number, reason);
}

QString Websocket::connectingTo() const
{
    return QStringLiteral(", connecting to %1").arg(m_socket->requestUrl().toDisplayString());
}

void Websocket::tlsUnanswered()
{
    // A plain WebSocket server reads the ClientHello as the start of a request and waits for
    // its end: without this the run would wait for the session's timeout.
    if (m_failed || !m_socket)
        return;
    fail(KoTls::silenceError(m_tlsWatch.limitMs()) + connectingTo()
         + QStringLiteral(" (%1)").arg(KoTls::notTlsHint(m_socket->requestUrl())));
    m_socket->abort();
}

void Websocket::connected()
{
    KO_LOG(4, "Websocket connected");
    m_handshakeDone = true;
    sendSessionRequest(CreateId, QStringLiteral("session.create"),
                       {{QStringLiteral("user"), QStringLiteral("admin")}, {QStringLiteral("token"), QStringLiteral("quillet")}});
}

void Websocket::disconnected()
{
    KO_LOG(4, "Websocket disconnected");
    // The daemon ends a session with its connection: a request sent now would go nowhere
    // and its task would wait for an answer that cannot come.
    const bool sessionLost = m_sessionActive;
    m_sessionActive = false;
    // A clean close, or one of Qt's own when it refuses a frame (not UTF-8, too large), comes
    // without a socket error: the run could only wait for its time to run out. At the end of
    // the run, after session.destroy, a close is what the daemon should do.
    if (m_closing || m_failed)
        return;
    if (sessionLost)
        fail(QStringLiteral("Connection closed during the session") + closeDetail());
    else if (m_handshakeDone && m_report && !m_report->isFinished())
        fail(QStringLiteral("Connection closed before the session was established") + closeDetail());
}

void Websocket::socketError(QAbstractSocket::SocketError error)
{
    // Qt reports a failed handshake again with every read after it.
    if (m_failed)
        return;
    // Before the handshake the error is about reaching the daemon: say where it was looked for.
    QString text = m_socket->errorString();
    if (const QString status = httpStatusInstead(text); !m_handshakeDone && !status.isEmpty())
        text = QStringLiteral("the server at %1 answered HTTP %2 instead of a WebSocket handshake: is -w the daemon's address?")
                   .arg(m_socket->requestUrl().toDisplayString(), status);
    else if (!m_handshakeDone)
        text += connectingTo();
    if (m_tlsWatch.unanswered())
        text += QStringLiteral(" (%1)").arg(KoTls::notTlsHint(m_socket->requestUrl()));
    else if (!m_tlsReasons.isEmpty())
        text += QStringLiteral(" (TLS: %1)").arg(m_tlsReasons);
    else if (mayWantClientCertificate(error))
        text += QStringLiteral(" (the server may require a client certificate: --client-cert)");
    fail(text);
}

bool Websocket::mayWantClientCertificate(QAbstractSocket::SocketError error) const
{
    // Some TLS servers hang up in the handshake, without an alert, when they miss a client
    // certificate; the user sees only that the connection closed.
    return error == QAbstractSocket::RemoteHostClosedError && !m_handshakeDone
           && m_socket->requestUrl().scheme() == QLatin1String("wss") && m_options->tlsOptions.clientCert.isEmpty();
}

void Websocket::sslErrors(const QList<QSslError>& errors)
{
    m_tlsReasons = KoTls::reasonsOf(errors);
}

void Websocket::textMessageReceived(const QString& message)
{
    // A `secret: true` store learns its value from this frame: logged before, it shows whole.
    const bool logAfter = Secrets::instance().hasStoredNames();
    if (!logAfter)
        KO_LOG(5, "WS RECV: {}", message);
    const auto logLater = qScopeGuard([&message, logAfter] {
        if (logAfter)
            KO_LOG(5, "WS RECV: {}", message);
    });
    const Frame frame = classifyFrame(message);
    if (m_closing) {
        // The run is over: only the answer that close() waits for still matters.
        if (frame.kind == Frame::SessionDestroy) {
            if (!checkSessionDestroy(frame.object))
                signalError();
            m_closing->quit();
        }
        return;
    }

    switch (frame.kind) {
    case Frame::NotJson:
        KO_LOG(0, "{}: {}", "Invalid json document", frame.detail);
        finishRecord(m_report, TestFailure, QStringLiteral("Invalid json document"), frame.detail);
        signalError(QStringLiteral("Invalid json document: ") + frame.detail);
        return;
    case Frame::NotAnObject:
        KO_LOG(0, "Received json document is not an object");
        finishRecord(m_report, TestFailure, QStringLiteral("Received json document is not an object"));
        signalError(QStringLiteral("Received json document is not an object"));
        return;
    case Frame::SessionCreate:
        if (!checkSessionCreate(frame.object))
            signalError();
        return;
    case Frame::SessionDestroy:
        if (!checkSessionDestroy(frame.object))
            signalError();
        return;
    case Frame::Result:
        emit result_received(frame.object.value(QLatin1String("id")).toVariant(), frame.object, message);
        return;
    case Frame::Notification:
        emit notification_received(frame.object.value(QLatin1String("event")).toString(),
                                   frame.object.value(QLatin1String("params")).toObject(), message);
        return;
    case Frame::Invalid:
        KO_LOG(0, "{} '{}'", "Received an invalid message", message);
        finishRecord(m_report, TestFailure, QStringLiteral("Received an invalid message"), message);
        signalError(QStringLiteral("Received an invalid message"));
        return;
    }
}

bool Websocket::checkSessionCreate(const QJsonObject& answer)
{
    if (answer.contains(QLatin1String("error"))) {
        reportErrorElement(answer.value(QLatin1String("error")));
        return false;
    }
    QString failure;
    if (!answer.contains(QLatin1String("result")))
        failure = QStringLiteral("No 'result' in the response");
    else if (!answer.value(QLatin1String("result")).isObject())
        failure = QStringLiteral("Invalid 'result' element; expected an object");
    else if (!answer.value(QLatin1String("result")).toObject().contains(QLatin1String("sid")))
        failure = QStringLiteral("No 'sid' in the response");
    if (!failure.isEmpty()) {
        KO_LOG(0, "{}", failure);
        finishRecord(m_report, TestFailure, failure);
        return false;
    }

    m_sessionId = answer.value(QLatin1String("result")).toObject().value(QLatin1String("sid")).toString();
    KO_LOG(3, "Session created with ID '{}'", m_sessionId);
    finishRecord(m_report, TestPassed);
    m_sessionActive = true;
    emit ready();
    return true;
}

bool Websocket::checkSessionDestroy(const QJsonObject& answer)
{
    m_sessionActive = false;
    if (answer.contains(QLatin1String("error"))) {
        reportErrorElement(answer.value(QLatin1String("error")));
        return false;
    }
    if (!answer.contains(QLatin1String("result"))) {
        KO_LOG(0, "No 'result' in the response");
        return false;
    }
    const QString result = answer.value(QLatin1String("result")).toString();
    if (result != QLatin1String("OK")) {
        KO_LOG(0, "Invalid 'result'; expected 'OK', but received '{}'", result);
        return false;
    }
    return true;
}

void Websocket::reportErrorElement(const QJsonValue& error)
{
    if (!error.isObject()) {
        KO_LOG(0, "Invalid 'error' element; expected an object");
        finishRecord(m_report, TestFailure, QStringLiteral("Invalid 'error' element; expected an object"));
        return;
    }
    const QJsonObject object = error.toObject();
    const QString message = object.value(QLatin1String("message")).toString();
    const int code = object.value(QLatin1String("code")).toInt(-1);
    KO_LOG(0, "code: {}, message: '{}'", code, message);
    finishRecord(m_report, TestFailure, message, QStringLiteral("code: %1").arg(code));
}

void Websocket::sendSessionRequest(const QString& id, const QString& method, const QJsonObject& params)
{
    QJsonObject request{{QStringLiteral("id"), id}, {QStringLiteral("method"), method}};
    if (!params.isEmpty())
        request.insert(QStringLiteral("params"), params);
    m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Indented)));
}

} // namespace Tester
