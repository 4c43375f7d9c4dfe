#include "SessionRecorder.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QSaveFile>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace {

std::optional<QJsonObject> parseObject(const QString& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

// Ids compare by their JSON text, so that 1 and "1" stay apart.
QByteArray idKey(const QJsonValue& id)
{
    return QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact);
}

bool isSessionMethod(const QString& method)
{
    return method == "session.create"_L1 || method == "session.destroy"_L1;
}

// A YAML double-quoted scalar: always a string for playrun, on one line whatever it holds.
QByteArray quoted(const QString& text)
{
    QByteArray out = "\"";
    for (const char32_t c : text.toUcs4()) {
        switch (c) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        default:
            // Controls, the line breaks of YAML 1.1 (NEL, LS, PS) and the byte order mark are escaped.
            if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0xfeff)
                out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0')).toLatin1();
            else
                out += QString::fromUcs4(&c, 1).toUtf8();
        }
    }
    return out + '"';
}

QByteArray number(double value)
{
    if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0)
        return QByteArray::number(qint64(value));
    return QString::number(value, 'g', QLocale::FloatingPointShortest).toLatin1();
}

// A plain scalar that playrun types back as the same JSON scalar: a number, a boolean or a text.
QByteArray scalar(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool: return value.toBool() ? "true" : "false";
    case QJsonValue::Double: return number(value.toDouble());
    default: return quoted(value.toString());
    }
}

QByteArray typeName(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null: return "\"null\"";
    case QJsonValue::Array: return "array";
    case QJsonValue::Object: return "object";
    default: return {};
    }
}

// playrun would expand ${...} in an expected value; such a text is checked by its type instead.
bool comparableByValue(const QJsonValue& value)
{
    if (value.isString())
        return !value.toString().contains("${"_L1);
    return value.isBool() || value.isDouble();
}

// A path element of a field matcher cannot hold these characters.
bool usableMemberName(const QString& name)
{
    return !name.isEmpty() && !name.contains(u'.') && !name.contains(u'[') && !name.contains(u']')
           && !name.contains(u'\'');
}

QByteArray memberNameList(const QStringList& names)
{
    QByteArray out;
    for (const QString& name : names)
        out += (out.isEmpty() ? "" : ", ") + quoted(name);
    return out;
}

/// Field matchers for the members of an object, indented by indent; scalars by value, the others by type.
/// With scalarsOnly, members that are objects or arrays are left out.
QByteArray fieldMatchers(const QJsonObject& object, const QByteArray& indent, bool scalarsOnly)
{
    QByteArray out;
    QStringList unusable;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QJsonValue value = it.value();
        if (scalarsOnly && (value.isObject() || value.isArray()))
            continue;
        if (!usableMemberName(it.key())) {
            unusable << it.key();
            continue;
        }
        out += indent + "- name: " + quoted(it.key()) + '\n';
        if (comparableByValue(value))
            out += indent + "  value: " + scalar(value) + '\n';
        else
            out += indent + "  type: " + (value.isString() ? QByteArray("string") : typeName(value)) + '\n';
    }
    if (!unusable.isEmpty())
        out += indent + "# not checked, a field name cannot hold them: " + memberNameList(unusable) + '\n';
    return out;
}

QByteArray compactJson(const QJsonValue& value)
{
    const QJsonDocument document = value.isObject() ? QJsonDocument(value.toObject()) : QJsonDocument(value.toArray());
    return document.toJson(QJsonDocument::Compact);
}

QByteArray paramsYaml(const QJsonObject& params)
{
    QByteArray out;
    QStringList nulls;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it) {
        const QJsonValue value = it.value();
        if (value.isNull()) {
            nulls << it.key();
            continue;
        }
        // Objects and arrays go as their JSON text, which playrun sends as JSON again.
        const QByteArray text
            = value.isObject() || value.isArray() ? quoted(QString::fromUtf8(compactJson(value))) : scalar(value);
        out += "      " + quoted(it.key()) + ": " + text + '\n';
    }
    if (!out.isEmpty())
        out.prepend("    params:\n");
    if (!nulls.isEmpty())
        out += "    # left out, a playbook parameter cannot be null: " + memberNameList(nulls) + '\n';
    return out;
}

QByteArray answerYaml(const QJsonObject& answer)
{
    if (answer.contains("error"_L1)) {
        const QJsonObject error = answer.value("error"_L1).toObject();
        QByteArray out;
        if (error.value("code"_L1).isDouble())
            out += "      code: " + number(error.value("code"_L1).toDouble()) + '\n';
        if (error.value("message"_L1).isString())
            out += "      message: " + quoted(error.value("message"_L1).toString()) + '\n';
        return out.isEmpty() ? "    error: {}\n" : "    error:\n" + out;
    }
    if (!answer.contains("result"_L1))
        return "    # the answer had neither result nor error\n";
    const QJsonValue result = answer.value("result"_L1);
    if (comparableByValue(result))
        return "    result: " + scalar(result) + '\n';
    if (result.isObject() && !result.toObject().isEmpty())
        return "    fields:\n" + fieldMatchers(result.toObject(), "      ", false);
    return "    result:\n      type: " + (result.isString() ? QByteArray("string") : typeName(result)) + '\n';
}

QByteArray waitForYaml(const QList<QJsonObject>& notifications, int dropped)
{
    QByteArray out = "    wait_for:\n      events:\n";
    for (const QJsonObject& notification : notifications) {
        out += "        - event: " + quoted(notification.value("event"_L1).toString()) + '\n';
        const QByteArray fields
            = fieldMatchers(notification.value("params"_L1).toObject(), "            ", true);
        if (!fields.isEmpty())
            out += "          fields:\n" + fields;
    }
    if (dropped > 0)
        out += "    # " + QByteArray::number(dropped) + " more notifications arrived, not checked\n";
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
    if (isSessionMethod(method) || !(params.isObject() || params.isUndefined())) {
        m_skippedIds << idKey(request->value("id"_L1));
        m_notificationsHaveATask = false;
        return;
    }
    m_calls.push_back(Call{idKey(request->value("id"_L1)), method, params.toObject(), std::nullopt, {}, 0});
    m_notificationsHaveATask = true;
}

void SessionRecorder::messageReceived(const QString& text)
{
    const auto message = parseObject(text);
    if (!message)
        return;
    if (message->contains("id"_L1)) {
        const QByteArray key = idKey(message->value("id"_L1));
        // The oldest call still waiting for this id takes the answer; an id never sent is ignored.
        for (Call& call : m_calls) {
            if (call.idKey == key && !call.answer) {
                call.answer = *message;
                return;
            }
        }
        return;
    }
    const bool notification = message->value("event"_L1).isString() && message->value("params"_L1).isObject();
    if (!notification || !m_notificationsHaveATask)
        return;
    Call& call = m_calls.back();
    if (call.notifications.size() < MaxNotificationsPerCall)
        call.notifications << *message;
    else
        ++call.droppedNotifications;
}

// A call that got no answer would only time out when run again: it is written as a comment, and the
// notifications that arrived after it go to the latest answered call, which usually caused them.
QByteArray SessionRecorder::playbook() const
{
    QByteArray out = "# Recorded by sockterm: run it with playrun -w ws://<address> <this file>\n"
                     "---\n"
                     "test: Recorded session\n"
                     "timeout: 10000 # milliseconds for the whole test; raise it for slow calls\n";
    std::vector<QList<QJsonObject>> notifications(m_calls.size());
    std::vector<int> dropped(m_calls.size(), 0);
    std::optional<std::size_t> owner;
    int orphans = 0;
    for (std::size_t i = 0; i < m_calls.size(); ++i) {
        if (m_calls[i].answer)
            owner = i;
        const int count = int(m_calls[i].notifications.size()) + m_calls[i].droppedNotifications;
        if (!owner) {
            orphans += count;
            continue;
        }
        for (const QJsonObject& notification : m_calls[i].notifications) {
            if (notifications[*owner].size() < MaxNotificationsPerCall)
                notifications[*owner] << notification;
            else
                ++dropped[*owner];
        }
        dropped[*owner] += m_calls[i].droppedNotifications;
    }

    QByteArray tasks;
    for (std::size_t i = 0; i < m_calls.size(); ++i) {
        const Call& call = m_calls[i];
        const QByteArray task = "  - rpc: " + quoted(call.method) + '\n' + paramsYaml(call.params);
        if (!call.answer) {
            tasks += "  # no answer arrived while recording, so this call is not run:\n";
            for (const QByteArray& line : task.split('\n'))
                if (!line.isEmpty())
                    tasks += "  #" + line.mid(1) + '\n';
            continue;
        }
        tasks += task + answerYaml(*call.answer);
        if (!notifications[i].isEmpty() || dropped[i] > 0)
            tasks += waitForYaml(notifications[i], dropped[i]);
    }
    if (orphans > 0)
        tasks += "  # " + QByteArray::number(orphans) + " notifications arrived before any answered call, not checked\n";
    const bool anyTask = std::any_of(m_calls.cbegin(), m_calls.cend(), [](const Call& call) { return call.answer; });
    return out + (anyTask ? "tasks:\n" : "tasks: []\n") + tasks;
}

bool SessionRecorder::save(const QString& fileName, QString& errorText) const
{
    QSaveFile file(fileName);
    file.setDirectWriteFallback(false);
    const QByteArray content = playbook();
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
    if (file.isDir())
        errorText = u"it is a directory"_s;
    else if (!directory.isDir())
        errorText = u"no directory %1"_s.arg(directory.filePath());
    else if (!directory.isWritable())
        errorText = u"the directory %1 is not writable"_s.arg(directory.filePath());
    return errorText.isEmpty();
}
