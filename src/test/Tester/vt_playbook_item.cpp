/*
 * Holds the result and failure vocabulary that playbook items share, and the finishing logic of
 * the PlaybookItem base class. Free functions build Failure records, format them into one text,
 * and trim long output or values before they are quoted. finish is where an item gets its verdict:
 * under strict mode it may turn a Completed or Failed result into an undefined-variable failure.
 * It then asks the holdsFinish hook whether to stay pending, and finally stores the failure and
 * emits finished. report logs the stored failure and adds it to the test record, and the accessors
 * forward to the owning playbook.
 */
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

Failure failureOf(const QString& text, const YAML::Mark& textLocation)
{
    Failure failure;
    failure.ok = false;
    failure.text = text;
    failure.textLocation = textLocation;
    return failure;
}

Failure recordFailure(const QString& message, const QString& text)
{
    Failure failure;
    failure.ok = false;
    failure.message = message;
    failure.text = text;
    return failure;
}

QString failureText(const Failure& failure)
{
    // For example, location 12:3, message "step has failed" and text "x" with no text location
    // give "[12:3] step has failed: x".
    QString text = QStringLiteral("[%1:%2] %3")
                       .arg(failure.location.line)
                       .arg(failure.location.column)
                       .arg(failure.message);
    if (!failure.text.isEmpty()) {
        text += QLatin1String(": ") + failure.text;
        if (failure.textLocation.line != 0)
            text += QStringLiteral(" at %1:%2").arg(failure.textLocation.line).arg(failure.textLocation.column);
    }
    if (failure.exitCode)
        text += QStringLiteral("\nEXIT CODE: %1").arg(*failure.exitCode);
    if (!failure.stdout.isEmpty())
        text += QLatin1String("\nSTDOUT:\n") + failure.stdout;
    if (!failure.stderr.isEmpty())
        text += QLatin1String("\nSTDERR:\n") + failure.stderr;
    if (!failure.response.isEmpty())
        text += QLatin1String("\nRESPONSE:\n") + failure.response;
    return text;
}

namespace {

constexpr qsizetype OutputShown = 64 * 1024;

QString excerpt(QStringView start, qsizetype length, qsizetype shown)
{
    if (length <= shown)
        return start.left(length).toString();
    // For example, a length of 70000 with 65536 shown gives the first 65536 units followed by
    // "[... 4464 more characters]".
    return start.left(shown).toString() + QStringLiteral("\n[... %1 more characters]").arg(length - shown);
}

QString excerpt(const QString& text, qsizetype shown)
{
    // Text that fits is handed back unchanged, with no copy through a view.
    return text.size() <= shown ? text : excerpt(text, text.size(), shown);
}

} // namespace

QString outputExcerpt(const QString& output)
{
    return excerpt(output, OutputShown);
}

QString outputExcerpt(QStringView start, qsizetype length)
{
    return excerpt(start, length, OutputShown);
}

QString valueExcerpt(const QString& value)
{
    return excerpt(value, 4 * 1024);
}

Failure mergeFailures(const QList<Failure>& failures)
{
    if (failures.isEmpty())
        return Failure{};
    // The first record supplies message, location, exit code and output; later records add only
    // their texts, one per line, and empty texts are skipped so that no blank lines appear.
    Failure merged = failures.first();
    // A non-empty list always gives a failure, even when the first record had ok set.
    merged.ok = false;
    for (qsizetype i = 1; i < failures.size(); ++i) {
        const QString& text = failures.at(i).text;
        if (text.isEmpty())
            continue;
        if (!merged.text.isEmpty())
            merged.text += QLatin1Char('\n');
        merged.text += text;
    }
    return merged;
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
    // Copied because the undefined-variable check may replace it and holdsFinish may amend it.
    Failure decided = failure;
    // The checks that ran before this verdict may have used an undefined variable.
    if (result == Completed || result == Failed) {
        // Timeout and Skipped keep their own verdict. Taking the note clears it, so the same
        // reference fails only one item.
        if (std::optional<Failure> undefined = undefinedVariableFailure()) {
            result = Failed;
            decided = *undefined;
        }
    }
    // Returning true leaves m_result at Pending, so a later finish call still counts.
    if (holdsFinish(result, decided))
        return;
    m_result = result;
    if (!decided.ok) {
        m_failure = decided;
        // A failure with no position of its own takes the item's location.
        if (m_failure.location.line == 0)
            m_failure.location = m_location;
        // The headline is always rewritten as "<name> <status>", such as "open page has failed";
        // any message from the caller is replaced.
        m_failure.message = QStringLiteral("%1 %2").arg(m_name, statusText(result));
    }
    // A Completed item ends with an ok record, even if a failure was passed in.
    if (result == Completed)
        m_failure = Failure{};
    // Pending keeps the failure but emits nothing, and the item can still be finished later.
    if (result == Pending)
        return;
    KO_LOG(4, "Playbook item \"{}\" finished with result \"{}\"", m_name, resultName(result));
    Q_EMIT finished(result);
}

std::optional<Failure> PlaybookItem::undefinedVariableFailure() const
{
    const Options* options = m_playbook->options();
    // Without --strict or a storage, undefined references only stay as warnings and are never
    // taken here.
    if (!options || !options->strict || !storage())
        return std::nullopt;
    const std::optional<UndefinedReference> undefined = storage()->takeUndefined();
    if (!undefined)
        return std::nullopt;
    // The position as the warning gives it, counted from 1, so that both name the same place.
    return failureOf(QStringLiteral("variable '%1' is not defined, used in the text at %2")
                         .arg(undefined->variable, YAML::positionText(undefined->where)));
}

bool PlaybookItem::failsOnUndefinedVariable()
{
    // An item that is already decided is not failed again; the note is not taken, so it stays for
    // a later check.
    if (m_result != Pending)
        return false;
    const std::optional<Failure> undefined = undefinedVariableFailure();
    if (undefined)
        failForUndefinedVariable(*undefined);
    return undefined.has_value();
}

bool PlaybookItem::holdsFinish(Result, Failure&)
{
    // The default never holds the item and leaves the failure as it is.
    return false;
}

void PlaybookItem::report()
{
    // Logged even when the item passed; the record receives the failure only when the item failed.
    KO_LOG(0, "{}", failureText(m_failure));
    // Looked up at report time because the record may be created after the item.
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
