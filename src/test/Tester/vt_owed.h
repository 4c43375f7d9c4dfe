#pragma once

#include <QJsonValue>
#include <QList>
#include <QString>

#include <memory>

namespace Tester {

class ExpectEvent;

/// The notifications that ended attempts were still waiting for: a task attempt that failed
/// while its wait_for waited, a test attempt that failed or timed out while a task or an
/// expectation waited. Each awaited notification is owed to its attempt: the first one that
/// arrives after the attempt ended is the late answer to that attempt's own request, and is
/// discarded, so that it never satisfies a later attempt that did not cause it.
class OwedNotifications
{
public:
    /// Notes that an ended attempt was still waiting for what the expectation selects. The
    /// holder keeps the expectation (and what its conditions read) alive while it is owed.
    void add(const ExpectEvent* awaited, std::shared_ptr<const void> holder = {});
    /// Takes over what an earlier attempt is still owed, keeping it alive with `holder`.
    void inherit(const OwedNotifications& earlier, const std::shared_ptr<const void>& holder);
    /// Whether the notification was owed to an ended attempt; if so that debt is paid and
    /// `owedTo` names what waited for it.
    bool settle(const QString& event, const QJsonValue& params, QString* owedTo);
    bool isEmpty() const { return m_debts.isEmpty(); }
    qsizetype size() const { return m_debts.size(); }

private:
    struct Debt
    {
        const ExpectEvent* awaited;
        std::shared_ptr<const void> holder;
    };
    QList<Debt> m_debts;
};

} // namespace Tester
