#pragma once

#include <QByteArray>
#include <QObject>
#include <QList>
#include <QString>
#include <QTimer>

#include <optional>

/// The texts the console is to send, handed out in their order as the connection allows.
///
/// Paced (for input that nobody types), a request waits for its answer, or for the wait to run out,
/// before the next text goes, and after the answer until no message came for QuietMs: the
/// notifications a call causes then arrive before the next call, and a recording attaches them to
/// the call that caused them. Unpaced, every text goes as soon as the connection is open.
class Outbox : public QObject
{
    Q_OBJECT
public:
    /// What happens to a text given while the connection is not open.
    enum class Gate {
        Hold,    ///< kept until the connection opens (before the first one, and while reconnecting)
        Open,    ///< sent
        Discard, ///< dropped, with what was held: the connection is gone for good
    };

    /// The quiet after an answer that ends its call: the notifications it caused have come by then.
    static constexpr int QuietMs = 100;

    explicit Outbox(QObject* parent = nullptr);

    /// Paces the texts, waiting up to waitMs for each answer.
    void pace(int waitMs);
    void setGate(Gate gate);
    void add(const QString& text);
    /// A new connection is wanted: unpaced at once, paced after the texts given before it.
    void addReconnect();
    /// A message from the peer: the awaited answer, or news that delays the next call.
    void messageReceived(const QString& text);
    /// Nothing is held and no call is awaited.
    bool isIdle() const { return m_held.isEmpty() && !m_callRunning; }

signals:
    /// The text is to be sent now.
    void ready(const QString& text);
    /// The reconnection given by addReconnect() is due.
    void reconnectDue();
    /// No answer to the request with this id came within the wait.
    void unanswered(const QByteArray& id, int waitMs);
    /// Everything given was sent and answered (or waited for in vain).
    void idle();

private:
    void sendNext();
    void endCall();

    struct Entry
    {
        QString text;
        bool reconnect = false;
    };

    QList<Entry> m_held;
    Gate m_gate = Gate::Hold;
    bool m_paced = false;
    int m_waitMs = 0;
    // The call under way: its id until the answer comes, then nothing while the quiet runs.
    bool m_callRunning = false;
    std::optional<QByteArray> m_awaitedId;
    QTimer m_deadline; // the wait of the call under way
    QTimer m_quiet;
};
