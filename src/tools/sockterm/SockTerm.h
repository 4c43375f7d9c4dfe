#pragma once

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QSslConfiguration>
#include <QSslError>
#include <QStringList>

#include <memory>
#include <optional>

class QWebSocket;
class SessionRecorder;
class WSCmdLine;

/// The console: prints what arrives on the WebSocket and sends what the reader hands over.
class KoRedactor;

class SockTerm : public QCoreApplication
{
    Q_OBJECT
public:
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

private slots:
    void stdinRead(const QString& text);
    void readerEnded();
    void connected();
    void disconnected();
    void textMessageReceived(const QString& msg);
    void socketError(QAbstractSocket::SocketError error);
    void sslErrors(const QList<QSslError>& errors);

private:
    /// Prints the WebSocket error once and ends the event loop with status 1.
    void fail(const QString& text);
    /// Prints a line of news (a message, the connection state) above the line being typed.
    void show(const QByteArray& line);
    /// Puts the connection state into the prompt when lines are edited on a terminal.
    void showState(const char* state);

    QWebSocket* m_socket;
    WSCmdLine* m_reader;
    std::unique_ptr<SessionRecorder> m_recorder;
    std::optional<QSslConfiguration> m_tls;
    QStringList m_tlsOptions;
    QString m_tlsReasons; // why the server's certificate was refused, named in the error
    // Texts read before the first connection, sent in order once it is up.
    QStringList m_unsent;
    bool m_wasConnected = false;
    bool m_quitWhenSent = false;
    bool m_failed = false;
    bool m_pretty = false;
    const KoRedactor* m_secrets = nullptr;
    bool m_showsState = false;
};
