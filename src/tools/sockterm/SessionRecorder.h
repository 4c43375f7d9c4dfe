#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

/// Keeps the JSON-RPC calls of a console session and writes them as a playbook for playrun: each
/// request becomes an rpc task, its answer result or error checks, and the notifications that
/// arrive until the next request a wait_for of that task. What a peer sends is kept as the checks
/// written for it, within bounds: a flood of notifications or huge answers cost at most
/// MaxChecksPerCall for a call and MaxChecks in all, and a comment counts what was left out.
class KoRedactor;

class SessionRecorder
{
public:
    /// Notifications kept for one task; a flood beyond it is counted in a comment, not checked.
    static constexpr int MaxNotificationsPerCall = 100;
    /// Bytes of checks written for one call: half for its answer, half for its notifications.
    static constexpr qsizetype MaxChecksPerCall = 256 * 1024;
    /// Bytes of checks written for the whole session.
    static constexpr qsizetype MaxChecks = 8 * 1024 * 1024;

    /// A text the console sent. Only JSON-RPC requests (objects with a method and an id) are kept;
    /// the session's own session.create and session.destroy are left to playrun.
    void requestSent(const QString& text);
    /// A text the console received: the answer to a kept request or a notification.
    void messageReceived(const QString& text);

    QByteArray playbook() const;
    /// Writes the playbook to a new file beside fileName and renames it over fileName.
    /// Writes the playbook; with secrets, their values show as ***.
    bool save(const QString& fileName, QString& errorText, const KoRedactor* secrets = nullptr) const;
    /// Whether a file of that name could be written at all: its directory exists and is writable.
    static bool canWrite(const QString& fileName, QString& errorText);

private:
    struct Call
    {
        QByteArray idKey;
        QByteArray task; // the rpc task with its params
        bool answered = false;
        // The answer's checks; none when a playbook cannot expect the answer.
        std::optional<QByteArray> checks;
        QList<QByteArray> notifications; // wait_for entries
        int droppedNotifications = 0;
        qsizetype notificationBytes = 0;
    };

    /// The bytes of checks that may still be written, at most `share`.
    qsizetype budget(qsizetype share) const;
    void answerReceived(Call& call, const QJsonObject& answer);
    void notificationReceived(Call& call, const QJsonObject& notification);

    std::vector<Call> m_calls;
    // Answers to these ids (the session's own calls) are not recorded.
    QList<QByteArray> m_skippedIds;
    // Notifications go to the latest kept call; none after a skipped one or before the first.
    bool m_notificationsHaveATask = false;
    qsizetype m_checkBytes = 0;
    // Requests whose method YAML cannot hold, named in a comment.
    int m_unwritableRequests = 0;
};
