/*
 * Watches a TLS handshake for silence. connectionUp starts a single-shot timer of limitMs, only on
 * its first call until reset, and peerAnswered stops it. When the timer fires, onSilence runs only
 * while unanswered() holds. silenceError and notTlsHint word the failure that results.
 */
#include <kocommon/KoTlsHandshake.h>

namespace KoTls {

HandshakeWatch::HandshakeWatch(int limitMs, std::function<void()> onSilence) : m_limitMs(limitMs)
{
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, [this, onSilence = std::move(onSilence)] {
        if (unanswered())
            onSilence();
    });
}

void HandshakeWatch::connectionUp()
{
    if (m_up)
        return;
    m_up = true;
    m_timer.start(m_limitMs);
}

void HandshakeWatch::peerAnswered()
{
    m_answered = true;
    m_timer.stop();
}

void HandshakeWatch::reset()
{
    m_timer.stop();
    m_up = false;
    m_answered = false;
}

QString silenceError(int limitMs)
{
    return QStringLiteral("No answer to the TLS handshake in %1 ms").arg(limitMs);
}

QString notTlsHint(const QUrl& url)
{
    const QString plain = url.scheme() == QLatin1String("https") ? QStringLiteral("an http") : QStringLiteral("a ws");
    return QStringLiteral("the server does not speak TLS: is it %1:// address?").arg(plain);
}

} // namespace KoTls
