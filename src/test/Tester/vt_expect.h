#pragma once

#include "vt_field.h"
#include "vt_playbook_item.h"

#include <QJsonValue>
#include <QList>
#include <QString>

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

    /// One line naming the awaited notification with its conditions, checks and count.
    QString describe() const;
    int count() const { return m_count; }

    YAML::EventPtr processCFields(YAML::EventPtr&& event);
    YAML::EventPtr processFields(YAML::EventPtr&& event);

private:
    YAML::EventPtr processFieldList(YAML::EventPtr&& event, QList<std::shared_ptr<Field>>& list);
    /// Whether the conditions pick the message; what they would store goes into stores.
    bool selects(const QJsonValue& params, FieldStores& stores) const;

    QString m_event;
    QList<std::shared_ptr<Field>> m_cfields;
    QList<std::shared_ptr<Field>> m_fields;
    std::optional<Pattern> m_regexp;
    int m_count = 1;
};

} // namespace Tester
