#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

/// Keeps the JSON-RPC calls of a console session and writes them as a playbook for playrun: each
/// request becomes an rpc task, its answer result or error checks, and the notifications that
/// arrive until the next request a wait_for of that task.
class SessionRecorder
{
public:
    /// Notifications kept for one task; a flood beyond it is counted in a comment, not checked.
    static constexpr int MaxNotificationsPerCall = 100;

    /// A text the console sent. Only JSON-RPC requests (objects with a method and an id) are kept;
    /// the session's own session.create and session.destroy are left to playrun.
    void requestSent(const QString& text);
    /// A text the console received: the answer to a kept request or a notification.
    void messageReceived(const QString& text);

    QByteArray playbook() const;
    /// Writes the playbook to a new file beside fileName and renames it over fileName.
    bool save(const QString& fileName, QString& errorText) const;
    /// Whether a file of that name could be written at all: its directory exists and is writable.
    static bool canWrite(const QString& fileName, QString& errorText);

private:
    struct Call
    {
        QByteArray idKey;
        QString method;
        QJsonObject params;
        std::optional<QJsonObject> answer;
        QList<QJsonObject> notifications;
        int droppedNotifications = 0;
    };

    std::vector<Call> m_calls;
    // Answers to these ids (the session's own calls) are not recorded.
    QList<QByteArray> m_skippedIds;
    // Notifications go to the latest kept call; none after a skipped one or before the first.
    bool m_notificationsHaveATask = false;
};
