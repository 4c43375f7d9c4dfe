#include "SockTerm.h"

#include "SessionRecorder.h"
#include "WSCmdLine.h"

#include <kocommon/KoTls.h>
#include <kocommon/KoWebSocketLimits.h>

#include <QUrl>
#include <QWebSocket>

#include <kocommon/KoUtils.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// A peer's text could retitle or clear the user's terminal; a file or pipe gets it as it came.
bool outputIsTerminal()
{
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    return terminal;
}

} // namespace

SockTerm::SockTerm(int& argc, char** argv)
    : QCoreApplication(argc, argv)
    , m_socket(new QWebSocket(u"localhost"_s, QWebSocketProtocol::Version13, this))
    , m_reader(new WSCmdLine(this))
{
    connect(m_reader, &WSCmdLine::textEntered, this, &SockTerm::stdinRead);
    connect(m_reader, &WSCmdLine::requestToQuit, this, &SockTerm::readerEnded);
    connect(m_socket, &QWebSocket::connected, this, &SockTerm::connected);
    connect(m_socket, &QWebSocket::disconnected, this, &SockTerm::disconnected);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &SockTerm::textMessageReceived);
    connect(m_socket, &QWebSocket::sslErrors, this, &SockTerm::sslErrors);
    connect(m_socket, &QWebSocket::alertReceived, this,
            [this](QSsl::AlertLevel level, QSsl::AlertType type, const QString& description) {
                if (const QString reason = KoTls::alertReasonOf(level, type, description); !reason.isEmpty())
                    m_tlsReasons = reason;
            });
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    connect(m_socket, &QWebSocket::errorOccurred, this, &SockTerm::socketError);
#else
    connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, &SockTerm::socketError);
#endif
    KoWebSocketLimits::apply(m_socket, [this](const QString& reason) {
        fail(reason);
        m_socket->abort(); // what waits to be sent goes at once
    });
}

SockTerm::~SockTerm() = default;

void SockTerm::record()
{
    m_recorder = std::make_unique<SessionRecorder>();
}

bool SockTerm::start(const QString& address, const QString& commandFileName)
{
    const bool hasScheme = address.startsWith("ws://"_L1) || address.startsWith("wss://"_L1);
    const QUrl url(hasScheme ? address : u"ws://%1"_s.arg(address), QUrl::TolerantMode);
    if (!url.isValid()) {
        std::printf("Invalid URL: %s\n", qPrintable(url.errorString()));
        return false;
    }
    std::printf("Connecting to %s\n", qPrintable(url.toString()));
    if (m_tls)
        m_socket->setSslConfiguration(*m_tls);
    m_socket->open(url);
    return m_reader->startReading(commandFileName);
}

void SockTerm::stopReader()
{
    m_reader->stop();
}

void SockTerm::stdinRead(const QString& text)
{
    // The socket drops a text given before it is connected, and piped input is read before that.
    if (!m_wasConnected) {
        m_unsent.append(text);
        if (m_recorder)
            m_recorder->requestSent(text);
        return;
    }
    // After a disconnection what is typed goes nowhere, and nothing of it is recorded.
    if (m_recorder && m_socket->state() == QAbstractSocket::ConnectedState)
        m_recorder->requestSent(text);
    m_socket->sendTextMessage(text);
}

void SockTerm::readerEnded()
{
    // The end of the input may come before the connection: what was read before it is still sent.
    if (m_unsent.isEmpty())
        quit();
    else
        m_quitWhenSent = true;
}

void SockTerm::connected()
{
    std::printf("Websocket connected\n");
    m_wasConnected = true;
    for (const QString& text : std::exchange(m_unsent, {}))
        m_socket->sendTextMessage(text);
    if (m_quitWhenSent)
        quit();
}

void SockTerm::disconnected()
{
    // Qt closes the connection by itself when a message or a frame is over its limit.
    if (m_socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
        return fail(u"Connection closed (close code 1009: %1)"_s.arg(m_socket->closeReason()));
    std::printf("Websocket disconnected\n");
}

void SockTerm::textMessageReceived(const QString& msg)
{
    if (m_recorder)
        m_recorder->messageReceived(msg);
    const QByteArray text = msg.toLocal8Bit();
    if (!outputIsTerminal()) {
        std::printf("%s\n", text.constData());
        return;
    }
    const std::string shown = KoUtils::escapeControls(std::string_view(text.constData(), std::size_t(text.size())));
    std::printf("%s\n", shown.c_str());
}

void SockTerm::socketError(QAbstractSocket::SocketError error)
{
    // Qt reports a failed handshake again with every read after it.
    if (m_failed)
        return;
    m_failed = true;
    if (m_tlsReasons.isEmpty())
        std::printf("Websocket error %d : %s\n", static_cast<int>(error), qPrintable(m_socket->errorString()));
    else
        std::printf("Websocket error %d : %s (TLS: %s)\n", static_cast<int>(error), qPrintable(m_socket->errorString()),
                    qPrintable(m_tlsReasons));
    exit(1);
}

void SockTerm::sslErrors(const QList<QSslError>& errors)
{
    m_tlsReasons = KoTls::reasonsOf(errors);
}

void SockTerm::fail(const QString& text)
{
    if (m_failed)
        return;
    m_failed = true;
    std::printf("Websocket error : %s\n", qPrintable(text));
    exit(1);
}
