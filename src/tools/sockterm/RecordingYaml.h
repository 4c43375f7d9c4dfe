#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringView>

#include <optional>

/// How what a session sent and received is written into a recorded playbook, so that playrun reads
/// back exactly what came: any text a peer sends, within the bounds of what a recording keeps.
namespace RecordingYaml {

/// Characters of a received text that are checked by value; a longer one is checked by its type.
constexpr qsizetype MaxCheckedText = 1024;
/// Characters of a text that a comment shows.
constexpr qsizetype ShownText = 64;

/// A YAML double-quoted scalar that reads back as exactly `text`, on one line; nothing when YAML
/// cannot hold the text at all (a lone UTF-16 surrogate).
std::optional<QByteArray> quoted(QStringView text);
/// A text for a comment: quoted and escaped like quoted(), lone surrogates as \uXXXX too, and cut
/// after `max` characters with "..." after the closing quote.
QByteArray shown(QStringView text, qsizetype max = ShownText);
/// The text as a playbook writes it where playrun expands ${name}: every ${name} as $${name},
/// which playrun reads back as ${name}.
QString literal(const QString& text);

/// Writes the checks of received messages within a budget of bytes. Scalars are checked by value,
/// other values, long texts and texts YAML cannot hold by their type; a comment says what was
/// left unchecked and why. What does not fit into the budget is left out, and a comment counts it.
class CheckWriter
{
public:
    explicit CheckWriter(qsizetype budget) : m_budget(budget) {}

    /// The checks of an answer, four spaces in, as the keys of an rpc task; nothing when a
    /// playbook cannot expect the answer at all (an error that is not an object). The essential
    /// key (error, or the result's type) is written even past the budget, so that it stays small.
    std::optional<QByteArray> answer(const QJsonObject& answer);
    /// One entry of a wait_for's events for a notification, eight spaces in; nothing when its
    /// event name cannot be written or the entry does not fit.
    std::optional<QByteArray> notification(const QJsonObject& notification);

    /// The bytes written so far.
    qsizetype used() const { return m_used; }

private:
    QByteArray resultChecks(const QJsonValue& result);
    std::optional<QByteArray> errorChecks(const QJsonValue& error);
    /// Field matchers of an object's members, `indent` in; with scalarsOnly, objects and arrays are skipped.
    /// Empty when no member could be checked.
    QByteArray fieldMatchers(const QJsonObject& object, const QByteArray& indent, bool scalarsOnly);
    bool fits(qsizetype bytes) const { return m_used + bytes <= m_budget; }
    QByteArray take(const QByteArray& text);

    qsizetype m_budget;
    qsizetype m_used = 0;
};

/// An rpc task for a request: its method and params, two spaces in; nothing when the method cannot
/// be written. Params that cannot be sent from a playbook are left out with a comment.
std::optional<QByteArray> rpcTask(const QString& method, const QJsonObject& params);

/// A number as playrun reads it back: integers without a fraction, the rest in the shortest form.
QByteArray number(double value);

} // namespace RecordingYaml
