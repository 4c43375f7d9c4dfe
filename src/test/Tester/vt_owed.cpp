/*
 * Records the expectations that ended attempts still awaited and passes them on to a retry; each
 * matching notification pays off one debt, so a late answer is discarded once.
 */
#include "vt_owed.h"

#include "vt_expect.h"

namespace Tester {

void OwedNotifications::add(const ExpectEvent* awaited, std::shared_ptr<const void> holder)
{
    m_debts.append(Debt{awaited, std::move(holder)});
}

void OwedNotifications::inherit(const OwedNotifications& earlier, const std::shared_ptr<const void>& holder)
{
    // A debt added without a holder takes `holder`, which keeps the earlier attempt and its
    // expectation alive.
    for (const Debt& debt : earlier.m_debts)
        m_debts.append(Debt{debt.awaited, debt.holder ? debt.holder : holder});
}

bool OwedNotifications::settle(const QString& event, const QJsonValue& params, QString* owedTo)
{
    // Oldest first: the attempt that ended first asked first.
    for (qsizetype i = 0; i < m_debts.size(); ++i) {
        if (!m_debts[i].awaited->selects(event, params))
            continue;
        if (owedTo)
            *owedTo = m_debts[i].awaited->describe();
        m_debts.removeAt(i);
        return true;
    }
    return false;
}

} // namespace Tester
