#pragma once

#include <kocommon/KoTlsHandshake.h>

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QSslConfiguration>
#include <QSslError>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <optional>

class Outbox;
class QWebSocket;
class SessionRecorder;
class WSCmdLine;

/// The console: prints what arrives on the WebSocket and sends what the reader hands over.
class KoRedactor;

class SockTerm : public QCoreApplication
{
    Q_OBJECT
public:
    /// Attempts of --reconnect after a lost connection before the console gives up.
    static constexpr int ReconnectAttempts = 10;
    /// The pause before the first of them; it doubles with every attempt, up to MaxReconnectDelayMs.
    static constexpr int FirstReconnectDelayMs = 250;
    static constexpr int MaxReconnectDelayMs = 5000;
    /// How long input that nobody types waits for the answer to a request, unless --wait says.
    static constexpr int DefaultWaitMs = 5000;

    SockTerm(int& argc, char** argv);
    ~SockTerm() override;

    /// Connects to ws://<address> (or to the address itself when it starts with ws:// or wss://)
    /// and starts the reader; prints why and returns false when it cannot.
    bool start(const QString& address, const QString& commandFileName);
    /// Uses this configuration for a wss:// connection instead of the system's trust alone; the
    /// options it came from are named in a warning when the address is a ws:// one.
    void setTls(const QSslConfiguration& configuration, const QStringList& options)
    {
        m_tls = configuration;
        m_tlsOptions = options;
    }
    /// Ends the reader after the event loop: saves the history and gives the terminal back.
    void stopReader();
    /// Keeps the session's JSON-RPC calls from now on, for a playbook.
    void record();
    /// The recording, or nullptr when record() was not called.
    const SessionRecorder* recorder() const { return m_recorder.get(); }
    /// Shows received JSON indented, one member or element a line.
    void setPretty(bool pretty) { m_pretty = pretty; }
    /// Values shown as *** in everything the console prints and records; kept by the caller.
    void setSecrets(const KoRedactor* secrets) { m_secrets = secrets; }
    /// At a terminal, shows the connection state in the prompt and marks received lines.
    void setShowsState(bool shows) { m_showsState = shows; }
    /// When the input is not a terminal, each request waits up to waitMs for its answer before the next
    /// text goes, and the console ends only after that; 0 sends everything at once.
    void setWait(int waitMs) { m_waitMs = waitMs; }
    /// Opens a new connection, after a pause that grows, when one that was up is lost.
    void setReconnects(bool reconnects) { m_reconnects = reconnects; }

private slots:
    void readerEnded();
    void send(const QString& text);
    void reconnect();
    void unanswered(const QByteArray& id, int waitMs);
    void connected();
    void disconnected();
    void textMessageReceived(const QString& msg);
    void socketError(QAbstractSocket::SocketError error);
    void sslErrors(const QList<QSslError>& errors);

private:
    /// Opens a connection to the console's URL on a new socket, in place of the one before.
    void openConnection();
    /// After a lost connection: a new one after a pause with --reconnect, else nothing more is sent.
    void connectionLost();
    /// Whether a WebSocket error leaves the console running: one on the way to a new connection.
    bool outlivesErrors() const { return m_wasConnected && (m_reconnects || m_reconnectTyped); }
    /// Prints the WebSocket error once and ends the event loop with status 1.
    void fail(const QString& text);
    /// Shows why the current socket failed, once, and ends the console unless it outlives errors.
    void socketFailed(const QString& text);
    /// A wss:// address of a plain server: it left the TLS handshake unanswered.
    void tlsUnanswered();
    /// Prints a received message as the options and the terminal want it.
    void showReceived(const QString& received);
    /// Prints a line of news (a message, the connection state) above the line being typed.
    void show(const QByteArray& line);
    /// Puts the connection state into the prompt when lines are edited on a terminal.
    void showState(const char* state);

    QUrl m_url;
    QWebSocket* m_socket = nullptr; // one for each connection
    WSCmdLine* m_reader;
    Outbox* m_outbox;
    QTimer m_reconnectTimer;
    int m_reconnectAttempt = 0; // of the attempts since the connection was lost
    bool m_reconnects = false;
    bool m_reconnectTyped = false; // !reconnect, until its connection is up
    int m_waitMs = DefaultWaitMs;
    std::unique_ptr<SessionRecorder> m_recorder;
    std::optional<QSslConfiguration> m_tls;
    QStringList m_tlsOptions;
    QString m_tlsReasons; // why the server's certificate was refused, named in the error
    KoTls::HandshakeWatch m_tlsWatch{KoTls::HandshakeSilenceMs, [this] { tlsUnanswered(); }};
    bool m_wasConnected = false; // by any socket
    bool m_socketWasUp = false;  // by the current one
    bool m_socketFailed = false; // the current one's error was shown
    bool m_quitWhenIdle = false; // the input ended while texts waited to be sent or answered
    bool m_failed = false;
    bool m_pretty = false;
    const KoRedactor* m_secrets = nullptr;
    bool m_showsState = false;
};
