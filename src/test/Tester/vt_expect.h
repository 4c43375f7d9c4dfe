#pragma once

#include "vt_field.h"
#include "vt_playbook_item.h"

#include <QJsonValue>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace Tester {

class Playbook;

/// A playbook item that listens: it is offered HTTP responses and notifications and
/// says whether it took them.
class Expect : public PlaybookItem
{
    Q_OBJECT

public:
    using PlaybookItem::PlaybookItem;

    virtual bool http_response(int code);
    virtual bool ws_event(const QString& event, const QJsonValue& params, const QString& message);
};

/// Waits for one HTTP response and compares its status code.
class ExpectHttp : public Expect
{
    Q_OBJECT

public:
    ExpectHttp(Playbook* playbook, const YAML::Mark& location);

    void dump() override;
    YAML::EventPtr parse(YAML::EventPtr&& event) override;
    bool http_response(int code) override;

    int code() const { return m_code; }

private:
    int m_code = 200;
};

/// Waits for notifications of one name: cfields select a message, fields and the regexp
/// check a selected one. Also what a task's wait_for list holds.
class ExpectEvent : public Expect
{
    Q_OBJECT

public:
    ExpectEvent(Playbook* playbook, const YAML::Mark& location);

    void dump() override;
    YAML::EventPtr parse(YAML::EventPtr&& event) override;
    bool ws_event(const QString& event, const QJsonValue& params, const QString& message) override;

    /// The name of the notification it awaits.
    const QString& eventName() const { return m_event; }
    /// One line naming the awaited notification with its conditions, checks and count.
    QString describe() const;
    int count() const { return m_count; }
    /// Whether no selected notification may arrive (`absent: true`): such an expectation
    /// never holds the test pending and fails at the first notification it selects.
    bool isAbsent() const { return m_absent; }
    /// How long the test stays open after its tasks for a late notification, in scaled
    /// milliseconds; 0 without a quiet period.
    int quietMs() const { return m_quietMs; }
    /// Refuses the keys that only an expectation of the document may have (in a wait_for).
    void rejectDocumentOnlyKeys() const;
    /// Where the values of taken notifications go; the test's storage unless set. A task that
    /// tries again keeps them until its attempt passes.
    void setStoreSink(std::function<void(const FieldStores&)> sink) { m_storeSink = std::move(sink); }
    /// A new expectation with the same parsed definition that waits from the start: what the
    /// next attempt of the task whose wait_for holds this one awaits. This one stays as it is.
    ExpectEvent* nextAttempt() const;
    /// Whether the notification is one this expectation selects (its name and conditions),
    /// whatever its state; nothing is stored or finished.
    bool selects(const QString& event, const QJsonValue& params) const;

    YAML::EventPtr processCFields(YAML::EventPtr&& event);
    YAML::EventPtr processFields(YAML::EventPtr&& event);

private:
    YAML::EventPtr processFieldList(YAML::EventPtr&& event, QList<std::shared_ptr<Field>>& list);
    /// Whether the conditions pick the message; what they would store goes into stores.
    bool selects(const QJsonValue& params, FieldStores& stores) const;
    YAML::EventPtr parseAbsent(YAML::EventPtr&& value);
    YAML::EventPtr parseQuiet(YAML::EventPtr&& value);
    /// The keys that contradict `absent: true` or need it, once the whole mapping is read.
    void checkAbsentKeys() const;
    bool failUnexpected(const QString& event, const QJsonValue& params);
    void keep(const FieldStores& stores) const;
    /// Everything parsed, nothing of what a run changed (result, the count still to come).
    void copyDefinition(const ExpectEvent& parsed);

    QString m_event;
    QList<std::shared_ptr<Field>> m_cfields;
    QList<std::shared_ptr<Field>> m_fields;
    std::optional<Pattern> m_regexp;
    int m_count = 1; // still to come
    int m_expectedCount = 1;
    std::function<void(const FieldStores&)> m_storeSink;
    bool m_absent = false;
    int m_quietMs = 0;
    // Where the keys that depend on `absent` were given, for their parse errors.
    std::optional<YAML::Mark> m_absentMark;
    std::optional<YAML::Mark> m_quietMark;
    QList<std::pair<QString, YAML::Mark>> m_checkKeys;
};

} // namespace Tester
