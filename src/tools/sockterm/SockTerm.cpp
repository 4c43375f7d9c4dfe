#include "SockTerm.h"

#include <kocommon/KoRedactor.h>

#include "JsonIndent.h"
#include "LineEditor.h"
#include "Outbox.h"
#include "SessionRecorder.h"
#include "WSCmdLine.h"

#include <kocommon/KoTls.h>
#include <kocommon/KoWebSocketLimits.h>
#include <kocommon/KoWebSocketTls.h>

#include <QUrl>
#include <QWebSocket>

#include <kocommon/KoUtils.h>

#include <algorithm>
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

bool inputIsTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

// Lines are edited only when both ends are a terminal; only then is there a prompt.
bool editsOnTerminal()
{
    return outputIsTerminal() && inputIsTerminal();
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
    , m_reader(new WSCmdLine(this))
    , m_outbox(new Outbox(this))
{
    connect(m_reader, &WSCmdLine::textEntered, m_outbox, &Outbox::add);
    connect(m_reader, &WSCmdLine::reconnectRequested, m_outbox, &Outbox::addReconnect);
    connect(m_reader, &WSCmdLine::requestToQuit, this, &SockTerm::readerEnded);
    connect(m_outbox, &Outbox::ready, this, &SockTerm::send);
    // Queued: it may come from inside a signal of the socket that reconnecting replaces.
    connect(
        m_outbox, &Outbox::reconnectDue, this,
        [this] {
            m_reconnectTimer.stop();
            m_reconnectAttempt = 0;
            m_reconnectTyped = true;
            reconnect();
        },
        Qt::QueuedConnection);
    connect(m_outbox, &Outbox::unanswered, this, &SockTerm::unanswered);
    connect(m_outbox, &Outbox::idle, this, [this] {
        if (m_quitWhenIdle)
            quit();
    });
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &SockTerm::reconnect);
}

SockTerm::~SockTerm()
{
    // Closing a TLS socket reaches Qt's TLS backend, which connects to the application object: the
    // socket goes while that still exists, not with the other children after it. Its last signals
    // find no console to print on.
    if (m_socket)
        m_socket->disconnect(this);
    delete m_socket;
}

void SockTerm::openConnection()
{
    // Never called from a signal of the socket it replaces, so it can go at once.
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        delete m_socket;
    }
    m_tlsReasons.clear();
    m_tlsWatch.reset();
    m_socketWasUp = false;
    m_socketFailed = false;
    m_socket = new QWebSocket(u"localhost"_s, QWebSocketProtocol::Version13, this);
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
    if (m_tls)
        m_socket->setSslConfiguration(*m_tls);
    if (m_url.scheme() == "wss"_L1)
        KoWebSocketTls::watchHandshake(m_socket, m_tlsWatch);
    m_socket->open(m_url);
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
    m_url = url;
    openConnection();
    // Typed lines go as they are entered; read ones wait for the answers of those before them.
    if (!inputIsTerminal())
        m_outbox->pace(m_waitMs);
    return m_reader->startReading(commandFileName);
}

void SockTerm::stopReader()
{
    m_reader->stop();
}

void SockTerm::send(const QString& text)
{
    if (m_recorder)
        m_recorder->requestSent(text);
    m_socket->sendTextMessage(text);
}

void SockTerm::readerEnded()
{
    // The end of the input may come before the connection, or before the answers: what was read
    // before it is still sent, and answered, or waited for.
    if (m_outbox->isIdle())
        quit();
    else
        m_quitWhenIdle = true;
}

void SockTerm::reconnect()
{
    if (m_reconnectTyped)
        show(u"Reconnecting to %1"_s.arg(m_url.toString()).toLocal8Bit());
    else
        show(u"Reconnecting to %1 (attempt %2 of %3)"_s.arg(m_url.toString())
                 .arg(m_reconnectAttempt)
                 .arg(ReconnectAttempts)
                 .toLocal8Bit());
    showState("reconnecting");
    m_outbox->setGate(Outbox::Gate::Hold);
    openConnection();
}

void SockTerm::unanswered(const QByteArray& id, int waitMs)
{
    show(u"No answer to id %1 within %2 ms (--wait)"_s.arg(QString::fromUtf8(id.mid(1).chopped(1))).arg(waitMs).toLocal8Bit());
}

void SockTerm::connected()
{
    showState("connected");
    show("Websocket connected");
    m_wasConnected = true;
    m_socketWasUp = true;
    m_reconnectAttempt = 0;
    m_reconnectTyped = false;
    m_outbox->setGate(Outbox::Gate::Open);
}

void SockTerm::disconnected()
{
    // Qt closes the connection by itself when a message or a frame is over its limit.
    if (m_socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
        return fail(u"Connection closed (close code 1009: %1)"_s.arg(m_socket->closeReason()));
    // A failed attempt to reconnect loses no connection; the error after it says why.
    const bool lost = m_socketWasUp || !m_wasConnected;
    m_socketWasUp = false;
    // The state first: the line below redraws the prompt, which must show the new state.
    connectionLost();
    if (lost && !m_failed)
        show("Websocket disconnected");
}

void SockTerm::connectionLost()
{
    // An error and the disconnection after it report the same loss.
    if (m_reconnectTimer.isActive())
        return;
    if (!m_reconnects || !m_wasConnected) {
        showState("disconnected");
        m_outbox->setGate(Outbox::Gate::Discard); // what is sent now goes nowhere
        return;
    }
    if (m_reconnectAttempt >= ReconnectAttempts)
        return fail(u"no connection after %1 attempts to reconnect"_s.arg(ReconnectAttempts));
    ++m_reconnectAttempt;
    m_reconnectTyped = false;
    showState("reconnecting");
    m_outbox->setGate(Outbox::Gate::Hold);
    m_reconnectTimer.start(std::min(FirstReconnectDelayMs << (m_reconnectAttempt - 1), MaxReconnectDelayMs));
}

void SockTerm::textMessageReceived(const QString& received)
{
    if (m_recorder)
        m_recorder->messageReceived(received);
    showReceived(received);
    m_outbox->messageReceived(received);
}

void SockTerm::showReceived(const QString& received)
{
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
    QString text = QStringLiteral("Websocket error %1 : %2").arg(static_cast<int>(error)).arg(m_socket->errorString());
    if (m_tlsWatch.unanswered())
        text += QStringLiteral(" (%1)").arg(KoTls::notTlsHint(m_url));
    else if (!m_tlsReasons.isEmpty())
        text += QStringLiteral(" (TLS: %1)").arg(m_tlsReasons);
    socketFailed(text);
}

void SockTerm::socketFailed(const QString& text)
{
    // Qt reports a failed handshake again with every read after it.
    if (m_failed || m_socketFailed)
        return;
    m_socketFailed = true;
    show(text.toLocal8Bit());
    if (outlivesErrors()) {
        connectionLost();
        return;
    }
    m_failed = true;
    exit(1);
}

void SockTerm::tlsUnanswered()
{
    // A plain WebSocket server reads the ClientHello as the start of a request and waits for
    // its end: the console would wait as long.
    socketFailed(QStringLiteral("Websocket error : %1 (%2)")
                     .arg(KoTls::silenceError(m_tlsWatch.limitMs()), KoTls::notTlsHint(m_url)));
    m_socket->abort();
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
