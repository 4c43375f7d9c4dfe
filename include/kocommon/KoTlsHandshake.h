#pragma once

#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>

/// Telling a server that does not speak TLS, such as a ws:// or http:// one given a wss:// or
/// https:// address, from a TLS server: the first reads our ClientHello as the start of a
/// request, and waits for its end, hangs up, or answers in plain text.
namespace KoTls {

/// How long a server may leave our ClientHello unanswered, with the TCP connection up: a TLS
/// server answers it at once (milliseconds, even far away), a plain server never does.
constexpr int HandshakeSilenceMs = 1000;

/// Watches one TLS handshake from the moment the ClientHello is on its way until the first sign
/// that the peer speaks TLS (a certificate, an alert, the handshake done).
class HandshakeWatch
{
public:
    /// `onSilence` is called once when `limitMs` pass after connectionUp() without a sign.
    HandshakeWatch(int limitMs, std::function<void()> onSilence);

    /// The TCP connection is up and the ClientHello sent: the peer's turn. Only the first call counts.
    void connectionUp();
    /// The peer spoke TLS; the watch ends.
    void peerAnswered();
    /// For a new connection.
    void reset();

    /// The connection is up and the peer has not answered in TLS: whatever ended the connection
    /// now came from a server that does not speak it.
    bool unanswered() const { return m_up && !m_answered; }
    int limitMs() const { return m_limitMs; }
    /// The context of connections to the watch: they end with it.
    QObject* context() { return &m_timer; }

private:
    int m_limitMs;
    QTimer m_timer;
    bool m_up = false;
    bool m_answered = false;
};

/// The error of a handshake left unanswered for `limitMs`.
QString silenceError(int limitMs);

/// What the user is told about a server at `url` (wss:// or https://) that does not speak TLS,
/// with the scheme meant most likely: "the server does not speak TLS: is it a ws:// address?"
QString notTlsHint(const QUrl& url);

} // namespace KoTls
