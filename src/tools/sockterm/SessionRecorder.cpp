/*
 * Turns a console session's JSON-RPC traffic into a playrun playbook. requestSent keeps each
 * request RecordingYaml can write as a Call holding its rpc task. messageReceived gives an answer
 * to the oldest unanswered Call with the same id, and a notification to the latest kept Call,
 * writing their checks within the byte budgets. playbook then builds the YAML: it moves
 * notifications to answered calls and turns calls that cannot be replayed into comments. save
 * writes the result, masked, through QSaveFile.
 */
#include "SessionRecorder.h"

#include <kocommon/KoRedactor.h>

#include "JsonRpc.h"
#include "RecordingYaml.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// Gives nothing for text that is not JSON or whose top level is an array or a scalar, so callers
// drop such messages.
std::optional<QJsonObject> parseObject(const QString& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

bool isSessionMethod(const QString& method)
{
    return method == "session.create"_L1 || method == "session.destroy"_L1;
}

// Each non-empty line of the task loses its first character and gets "  #" in front, so "  - x"
// becomes "  # - x", under a line naming the reason.
QByteArray commentedOut(const QByteArray& reason, const QByteArray& task)
{
    QByteArray out = "  # " + reason + ", so this call is not run:\n";
    for (const QByteArray& line : task.split('\n'))
        if (!line.isEmpty())
            out += "  #" + line.mid(1) + '\n';
    return out;
}

} // namespace

void SessionRecorder::requestSent(const QString& text)
{
    const auto request = parseObject(text);
    // Only a call that the daemon answers can be replayed: one with a method and an id.
    if (!request || !request->value("method"_L1).isString() || !request->contains("id"_L1)
        || request->value("id"_L1).isNull())
        return;
    const QString method = request->value("method"_L1).toString();
    const QJsonValue params = request->value("params"_L1);
    const QByteArray id = JsonRpc::idKey(request->value("id"_L1));
    // Session calls get no task, and neither do params that are an array or a scalar; a missing
    // params counts as an object, and toObject() of it is empty.
    const std::optional<QByteArray> task = isSessionMethod(method) || !(params.isObject() || params.isUndefined())
                                               ? std::nullopt
                                               : RecordingYaml::rpcTask(method, params.toObject());
    if (!task) {
        // Only a request RecordingYaml could have taken but refused counts as unwritable; session
        // calls and non-object params are left out without a word.
        if (!isSessionMethod(method) && (params.isObject() || params.isUndefined()))
            ++m_unwritableRequests;
        m_skippedIds << id;
        m_notificationsHaveATask = false;
        return;
    }
    Call call;
    call.idKey = id;
    call.task = *task;
    m_calls.push_back(std::move(call));
    m_notificationsHaveATask = true;
}

void SessionRecorder::messageReceived(const QString& text)
{
    const auto message = parseObject(text);
    if (!message)
        return;
    if (message->contains("id"_L1)) {
        const QByteArray key = JsonRpc::idKey(message->value("id"_L1));
        // The oldest call still waiting for this id takes the answer; an id never sent is ignored.
        for (Call& call : m_calls) {
            if (call.idKey == key && !call.answered) {
                answerReceived(call, *message);
                return;
            }
        }
        return;
    }
    // A message without an id counts as a notification only with a string event and object params;
    // anything else is dropped.
    const bool notification = message->value("event"_L1).isString() && message->value("params"_L1).isObject();
    // m_calls.back() exists here because the flag is set only right after a push_back.
    if (notification && m_notificationsHaveATask)
        notificationReceived(m_calls.back(), *message);
}

qsizetype SessionRecorder::budget(qsizetype share) const
{
    // Example: with 100 KiB left of MaxChecks and a share of 128 KiB, the result is 100 KiB; once
    // m_checkBytes reaches MaxChecks, or the share is negative, it is 0.
    return std::max<qsizetype>(0, std::min(share, MaxChecks - m_checkBytes));
}

// Only the checks are kept, never the message: what a peer sends costs what its checks take.
void SessionRecorder::answerReceived(Call& call, const QJsonObject& answer)
{
    RecordingYaml::CheckWriter writer(budget(MaxChecksPerCall / 2));
    // Set even when the writer gives no checks, so playbook tells an unanswered call from one
    // whose answer cannot be expected.
    call.answered = true;
    call.checks = writer.answer(answer);
    m_checkBytes += writer.used();
}

void SessionRecorder::notificationReceived(Call& call, const QJsonObject& notification)
{
    if (call.notifications.size() >= MaxNotificationsPerCall) {
        ++call.droppedNotifications;
        return;
    }
    // The notifications' half shrinks by what they already took: 120 KiB used leaves 8 KiB of the
    // 128 KiB share.
    RecordingYaml::CheckWriter writer(budget(MaxChecksPerCall / 2 - call.notificationBytes));
    const std::optional<QByteArray> entry = writer.notification(notification);
    // An entry the writer does not give is counted as dropped, like one over the count limit, and
    // adds no bytes.
    if (!entry) {
        ++call.droppedNotifications;
        return;
    }
    call.notifications << *entry;
    call.notificationBytes += writer.used();
    m_checkBytes += writer.used();
}

// A call that got no answer would only time out when run again: it is written as a comment, and the
// notifications that arrived after it go to the latest answered call, which usually caused them.
QByteArray SessionRecorder::playbook() const
{
    QByteArray out = "# Recorded by sockterm: run it with playrun -w ws://<address> <this file>\n"
                     "---\n"
                     "test: Recorded session\n"
                     "timeout: 10000 # milliseconds for the whole test; raise it for slow calls\n";
    // Notifications are regrouped by call index, and owner is the latest call up to i that has
    // checks. With A having checks, B unanswered and C having checks, B's notifications go to A
    // and C keeps its own.
    std::vector<QList<QByteArray>> notifications(m_calls.size());
    std::vector<int> dropped(m_calls.size(), 0);
    std::optional<std::size_t> owner;
    int orphans = 0;
    for (std::size_t i = 0; i < m_calls.size(); ++i) {
        if (m_calls[i].checks)
            owner = i;
        const int count = int(m_calls[i].notifications.size()) + m_calls[i].droppedNotifications;
        if (!owner) {
            orphans += count;
            continue;
        }
        for (const QByteArray& entry : m_calls[i].notifications) {
            // Merging can push an owner past the per-call limit again; the overflow joins that
            // owner's dropped count.
            if (notifications[*owner].size() < MaxNotificationsPerCall)
                notifications[*owner] << entry;
            else
                ++dropped[*owner];
        }
        dropped[*owner] += m_calls[i].droppedNotifications;
    }

    QByteArray tasks;
    for (std::size_t i = 0; i < m_calls.size(); ++i) {
        const Call& call = m_calls[i];
        if (!call.answered) {
            tasks += commentedOut("no answer arrived while recording", call.task);
            continue;
        }
        if (!call.checks) {
            tasks += commentedOut("its answer holds an error that is not an object, which a playbook cannot expect",
                                  call.task);
            continue;
        }
        tasks += call.task + *call.checks;
        if (!notifications[i].isEmpty())
            tasks += "    wait_for:\n      events:\n" + notifications[i].join();
        if (dropped[i] > 0)
            tasks += "    # " + QByteArray::number(dropped[i]) + " more notifications arrived, not checked\n";
    }
    if (m_unwritableRequests > 0)
        tasks += "  # " + QByteArray::number(m_unwritableRequests) + " requests left out: YAML cannot hold their method\n";
    if (orphans > 0)
        tasks += "  # " + QByteArray::number(orphans) + " notifications arrived before any answered call, not checked\n";
    const bool anyTask = std::any_of(m_calls.cbegin(), m_calls.cend(), [](const Call& call) { return call.checks.has_value(); });
    return out + (anyTask ? "tasks:\n" : "tasks: []\n") + tasks;
}

bool SessionRecorder::save(const QString& fileName, QString& errorText, const KoRedactor* secrets) const
{
    QSaveFile file(fileName);
    // Without the fallback, a directory where no temporary file can be made fails the save instead
    // of writing over fileName in place.
    file.setDirectWriteFallback(false);
    QByteArray content = playbook();
    if (secrets && !secrets->isEmpty()) {
        // A recording is shared and kept: no secret goes into it, also at the price of a
        // replay that needs the values written back.
        content = "# The values of the --secret variables are shown as ***: write ${NAME} there to replay.\n"
                  + secrets->redactBytes(content);
    }
    // A short write or a failed commit leaves the existing file as it was, since only commit puts
    // the new content in its place.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
        errorText = file.errorString();
        return false;
    }
    return true;
}

bool SessionRecorder::canWrite(const QString& fileName, QString& errorText)
{
    const QFileInfo file(fileName);
    const QFileInfo directory(file.absolutePath());
    // The checks run in this order, and the first that fails sets errorText. A caller must pass
    // errorText empty, because the result is whether it stays empty.
    if (file.isDir())
        errorText = u"it is a directory"_s;
    else if (!directory.isDir())
        errorText = u"no directory %1"_s.arg(directory.filePath());
    else if (!directory.isWritable())
        errorText = u"the directory %1 is not writable"_s.arg(directory.filePath());
    return errorText.isEmpty();
}
