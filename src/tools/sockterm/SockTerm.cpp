#include "SockTerm.h"

#include <kocommon/KoRedactor.h>

#include "JsonIndent.h"
#include "LineEditor.h"
#include "SessionRecorder.h"
#include "WSCmdLine.h"

#include <kocommon/KoTls.h>
#include <kocommon/KoWebSocketLimits.h>

#include <QUrl>
#include <QWebSocket>

#include <kocommon/KoUtils.h>

#include <cstdio>
#include <cstdlib>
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

// Lines are edited only when both ends are a terminal; only then is there a prompt.
bool editsOnTerminal()
{
    return outputIsTerminal() && ::isatty(STDIN_FILENO) == 1;
}

// Colours and markers are for a person at a terminal who has not asked for none.
bool wantsColour()
{
    const char* noColour = std::getenv("NO_COLOR");
    return outputIsTerminal() && (noColour == nullptr || *noColour == '\0');
}

// The marker of a received line: a coloured "<" that a person tells from the prompt of a sent one.
constexpr std::string_view ReceivedMarker = "\x1b[36m<\x1b[0m ";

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

SockTerm::~SockTerm()
{
    // Closing a TLS socket reaches Qt's TLS backend, which connects to the application object: the
    // socket goes while that still exists, not with the other children after it. Its last signals
    // find no console to print on.
    m_socket->disconnect(this);
    delete m_socket;
}

void SockTerm::record()
{
    m_recorder = std::make_unique<SessionRecorder>();
}

bool SockTerm::start(const QString& address, const QString& commandFileName)
{
    const bool hasScheme = address.startsWith("ws://"_L1) || address.startsWith("wss://"_L1);
    // Any other scheme would become a host name ("ws://http//h:1") and fail far from the mistake.
    if (!hasScheme && address.contains("://"_L1)) {
        std::printf("Invalid address '%s': the console takes ws:// or wss:// addresses, or HOST:PORT\n",
                    qPrintable(address));
        return false;
    }
    const QUrl url(hasScheme ? address : u"ws://%1"_s.arg(address), QUrl::TolerantMode);
    if (!url.isValid()) {
        std::printf("Invalid URL: %s\n", qPrintable(url.errorString()));
        return false;
    }
    if (!m_tlsOptions.isEmpty() && url.scheme() == "ws"_L1)
        std::fprintf(stderr, "Warning: %s %s nothing for %s: TLS options apply to wss:// addresses only\n",
                     qPrintable(m_tlsOptions.join(", "_L1)), m_tlsOptions.size() == 1 ? "does" : "do",
                     qPrintable(url.toString()));
    std::printf("Connecting to %s\n", qPrintable(url.toString()));
    showState("connecting");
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
    showState("connected");
    show("Websocket connected");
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
    showState("disconnected");
    show("Websocket disconnected");
}

void SockTerm::textMessageReceived(const QString& received)
{
    if (m_recorder)
        m_recorder->messageReceived(received);
    // Masked before it is indented, escaped or cut: a secret must be found whole.
    const QString msg = m_secrets ? m_secrets->redact(received) : received;
    QByteArray text;
    if (m_pretty) {
        IndentedJson indented = indentedJson(msg.toUtf8());
        if (!indented.note.isEmpty())
            show(indented.note);
        text = std::move(indented.text);
    } else {
        text = msg.toLocal8Bit();
    }
    if (!outputIsTerminal()) {
        show(text);
        return;
    }
    const std::string escaped = KoUtils::escapeControls(std::string_view(text.constData(), std::size_t(text.size())));
    QByteArray shown = QByteArray::fromStdString(escaped);
    if (m_showsState && wantsColour())
        shown.prepend(ReceivedMarker.data(), qsizetype(ReceivedMarker.size()));
    show(shown);
}

void SockTerm::show(const QByteArray& line)
{
    m_reader->print((m_secrets ? m_secrets->redactBytes(line) : line) + '\n');
}

void SockTerm::showState(const char* state)
{
    // Without --prompt, or without a person typing, the console shows no prompt at all.
    if (!m_showsState || !editsOnTerminal()) {
        LineEditor::setPrompt("");
        return;
    }
    const QByteArray name(state);
    // libedit does not count what stands between two \1 marks as columns of the prompt.
    LineEditor::setPrompt(wantsColour() ? "\1\x1b[1m\1" + name + ">\1\x1b[0m\1 " : name + "> ");
}

void SockTerm::socketError(QAbstractSocket::SocketError error)
{
    // Qt reports a failed handshake again with every read after it.
    if (m_failed)
        return;
    m_failed = true;
    QString text = QStringLiteral("Websocket error %1 : %2").arg(static_cast<int>(error)).arg(m_socket->errorString());
    if (!m_tlsReasons.isEmpty())
        text += QStringLiteral(" (TLS: %1)").arg(m_tlsReasons);
    show(text.toLocal8Bit());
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
    show(QStringLiteral("Websocket error : %1").arg(text).toLocal8Bit());
    exit(1);
}
