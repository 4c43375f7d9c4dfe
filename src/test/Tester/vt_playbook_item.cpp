#include "vt_playbook_item.h"

#include "vt_format.h"
#include "vt_main.h"
#include "vt_playbook.h"
#include "vt_playbook_storage.h"
#include "vt_reporter.h"

#include <kocommon/KoLog.h>

namespace Tester {

namespace {
// Results travel as queued signal arguments too, so the type must be known by name.
const int resultMetaType = qRegisterMetaType<Tester::Result>("Tester::Result");
} // namespace

QString resultName(Result result)
{
    switch (result) {
    case Pending:
        return QStringLiteral("pending");
    case Failed:
        return QStringLiteral("failed");
    case Timeout:
        return QStringLiteral("timeout");
    case Completed:
        return QStringLiteral("completed");
    default:
        // The name table ends at Completed: logs show a skipped item this way.
        return QStringLiteral("<undef>");
    }
}

QString statusText(Result result)
{
    switch (result) {
    case Failed:
        return QStringLiteral("has failed");
    case Timeout:
        return QStringLiteral("was not completed");
    case Skipped:
        return QStringLiteral("was skipped");
    default:
        return QStringLiteral("status unknown");
    }
}

// ---------------------------------------------------------------------------------------------
// PlaybookItem

PlaybookItem::PlaybookItem(Playbook* playbook, const YAML::Mark& location)
    : QObject(playbook), m_playbook(playbook), m_location(location)
{
}

void PlaybookItem::finish(Result result, const Failure& failure)
{
    // An item is decided once: a later verdict (a second check, a late event) changes nothing.
    if (m_result != Pending) {
        KO_LOG(4, "Playbook item \"{}\" already finished with result \"{}\"", m_name, resultName(m_result));
        return;
    }
    Failure decided = failure;
    // The checks that ran before this verdict may have used an undefined variable.
    if (result == Completed || result == Failed) {
        if (std::optional<Failure> undefined = undefinedVariableFailure()) {
            result = Failed;
            decided = *undefined;
        }
    }
    if (holdsFinish(result, decided))
        return;
    m_result = result;
    if (!decided.ok) {
        m_failure = decided;
        if (!m_failure.location)
            m_failure.location = Position::of(m_location);
        m_failure.message = QStringLiteral("%1 %2").arg(m_name, statusText(result));
    }
    if (result == Completed)
        m_failure = Failure{};
    if (result == Pending)
        return;
    KO_LOG(4, "Playbook item \"{}\" finished with result \"{}\"", m_name, resultName(result));
    Q_EMIT finished(result);
}

std::optional<Failure> PlaybookItem::undefinedVariableFailure() const
{
    const Options* options = m_playbook->options();
    if (!options || !options->strict || !storage())
        return std::nullopt;
    const std::optional<UndefinedReference> undefined = storage()->takeUndefined();
    if (!undefined)
        return std::nullopt;
    // The text's own position, which the failure counts like every other one; the
    // FILE:LINE:COLUMN line names it counted from 1, as the warning does.
    return failureOf(QStringLiteral("variable '%1' is not defined, used in the text").arg(undefined->variable),
                     undefined->where);
}

bool PlaybookItem::failsOnUndefinedVariable()
{
    if (m_result != Pending)
        return false;
    const std::optional<Failure> undefined = undefinedVariableFailure();
    if (undefined)
        failForUndefinedVariable(*undefined);
    return undefined.has_value();
}

bool PlaybookItem::holdsFinish(Result, Failure&)
{
    return false;
}

void PlaybookItem::report()
{
    KO_LOG(0, "{}", failureText(m_failure));
    if (TestCase* record = testCase(); record && !m_failure.ok)
        record->addFailure(m_failure);
}

YAML::Parser* PlaybookItem::parser() const { return m_playbook->parser(); }
Storage* PlaybookItem::storage() const { return m_playbook->storage(); }
Browser* PlaybookItem::browser() const { return m_playbook->browser(); }
Websocket* PlaybookItem::websocket() const { return m_playbook->websocket(); }
Process* PlaybookItem::process() const { return m_playbook->process(); }
TestCase* PlaybookItem::testCase() const { return m_playbook->testCase(); }

} // namespace Tester
