/*
 * Parses one output check from a playbook's YAML map (a label, a regexp and a list of captures)
 * and later tests a command's output against it. Each capture key becomes an action: it either
 * stores a captured group as a local or global variable, or compares the group with an expanded
 * expected text. The n-th action created receives group n. check walks every match of the regexp
 * and passes on the first match whose actions all succeed.
 */
#include "vt_output_check.h"

#include "vt_format.h"
#include "vt_playbook_item.h"
#include "vt_playbook_storage.h"
#include "vt_secrets.h"
#include "vt_value.h"

#include <QRegularExpression>

#include <fmt/format.h>

namespace Tester {

// The storage is taken from the check at construction, so every action reads and writes the same
// storage as its check.
CaptureAction::CaptureAction(OutputCheck* check)
    : QObject(check), m_check(check), m_storage(check->storage())
{
}

StoreCapture::StoreCapture(OutputCheck* check, bool global, const QString& name)
    : CaptureAction(check), m_global(global), m_name(name)
{
}

bool StoreCapture::apply(const QString& captured)
{
    // Storing never fails: the captured text is converted by fromText and the action always
    // reports success.
    if (m_global)
        storeGlobal(m_name, fromText(captured));
    else
        storeLocal(m_storage, m_name, fromText(captured));
    return true;
}

EqCapture::EqCapture(OutputCheck* check, const QString& expected)
    : CaptureAction(check), m_expected(expected)
{
}

bool EqCapture::apply(const QString& captured)
{
    // The expected text is expanded when the action is applied, not when it is parsed, so it uses
    // the variables present at check time.
    const QString expected = expand(m_storage, m_expected, false, &m_check->location());
    if (captured == expected)
        return true;
    m_error = QStringLiteral("EXPECTED: '%1', ACTUAL: '%2'").arg(expected, captured);
    return false;
}

OutputCheck::OutputCheck(YAML::Parser* parser, Storage* storage, QObject* parent)
    : QObject(parent), m_parser(parser), m_storage(storage)
{
}

YAML::EventPtr OutputCheck::parse(YAML::EventPtr event)
{
    // Keys may come in any order; any key other than the four handled here throws at its own
    // position.
    return m_parser->map(std::move(event), [this](YAML::EventPtr&& value, const QString& key, const YAML::Mark& keyMark) {
        if (key == QLatin1String("check"))
            return parseLabel(std::move(value), false);
        if (key == QLatin1String("optional"))
            return parseLabel(std::move(value), true);
        if (key == QLatin1String("regexp")) {
            const YAML::Mark valueMark = value->position();
            YAML::Scalar scalar = m_parser->scalar(std::move(value));
            // The pattern is only kept here; check turns it into an expression through the
            // storage.
            m_regexp = Pattern::parsed(scalar.text, m_storage, valueMark, QStringLiteral("invalid regexp: '%1': %2"));
            return std::move(scalar.next);
        }
        if (key == QLatin1String("captures"))
            return process_captures(std::move(value));
        throw YAML::ParserError(QStringLiteral("unknown key '%1' in output check").arg(key), keyMark);
    });
}

YAML::EventPtr OutputCheck::parseLabel(YAML::EventPtr&& event, bool optional)
{
    // 'check' and 'optional' share one label, so giving either of them a second time throws.
    if (m_labelGiven)
        throw YAML::ParserError(QStringLiteral("duplicate 'check' or 'optional'"), event->position());
    YAML::Scalar scalar = m_parser->scalar(std::move(event));
    m_labelGiven = true;
    m_label = scalar.text;
    m_optional = optional;
    // This location is the one EqCapture passes when it expands its expected text.
    m_location = scalar.next->position();
    return std::move(scalar.next);
}

YAML::EventPtr OutputCheck::process_captures(YAML::EventPtr&& event)
{
    // One item may hold several store and eq keys, and each one appends an action, so group
    // numbers count actions across all items. For example, items {store: a} and {eq: x, store: b}
    // give group 1 to a, group 2 to the eq, and group 3 to b.
    return m_parser->sequence(std::move(event), [this](YAML::EventPtr&& item) {
        QStringList stores;
        std::optional<YAML::Mark> secret;
        YAML::EventPtr next = m_parser->map(std::move(item), [&](YAML::EventPtr&& value, const QString& key,
                                                                  const YAML::Mark& keyMark) {
            const bool local = key == QLatin1String("store");
            const bool global = key == QLatin1String("store_global");
            const bool isSecret = key == QLatin1String("secret");
            if (!local && !global && !isSecret && key != QLatin1String("eq"))
                throw YAML::ParserError(QStringLiteral("unknown key '%1' in captures").arg(key), keyMark);
            const YAML::Mark valueMark = value->position();
            YAML::Scalar scalar = m_parser->scalar(std::move(value));
            if (isSecret) {
                const QString message = QStringLiteral("invalid secret value '%1' in captures").arg(scalar.text);
                // A false value clears a secret given earlier in the same item, so the last
                // 'secret' key wins.
                secret = YAML::boolean(scalar.text, valueMark, message) ? std::optional(valueMark) : std::nullopt;
            } else if (local || global) {
                m_captures.append(new StoreCapture(this, global, scalar.text));
                stores.append(scalar.text);
            } else {
                m_captures.append(new EqCapture(this, scalar.text));
            }
            return std::move(scalar.next);
        });
        // This is checked after the whole map is read, so 'secret' may come before or after the
        // stores it masks.
        if (secret) {
            if (stores.isEmpty())
                throw YAML::ParserError(QStringLiteral("'secret' needs 'store' or 'store_global' in the same capture"),
                                        *secret);
            for (const QString& name : std::as_const(stores))
                Secrets::instance().addStoredName(name);
        }
        return next;
    });
}

bool OutputCheck::check(const QString& text)
{
    if (!m_regexp)
        return true;

    const QRegularExpression& re = m_regexp->expression(m_storage);
    const QString pattern = re.pattern();
    if (!re.isValid()) {
        m_error = QStringLiteral("INVALID REGEXP: '%1'").arg(pattern);
        // Some failures, such as this one, pass an optional check while still recording the error.
        return m_optional;
    }

    QRegularExpressionMatchIterator matches = re.globalMatch(text);
    if (!matches.hasNext()) {
        m_error = QStringLiteral("NO MATCH FOR '%1' IN '%2'").arg(pattern, outputExcerpt(text)) + lineAnchorNote(re, text);
        return m_optional;
    }
    if (m_captures.isEmpty())
        return true;

    const int wanted = int(m_captures.size());
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        // For example, three actions and a match whose last captured group is 2 fail the check. A
        // trailing group that did not take part in the match also lowers this index.
        if (match.lastCapturedIndex() < wanted) {
            m_error = QStringLiteral("EXPECTED %1 CAPTURES, ACTUAL %2 IN '%3'")
                          .arg(QString::number(wanted), QString::number(match.lastCapturedIndex()), pattern);
            return m_optional;
        }
        // Every action runs even after one fails, so the stores of a match that fails still
        // happen, and m_error keeps the last failure.
        bool satisfied = true;
        for (int group = 1; group <= wanted; ++group) {
            CaptureAction* action = m_captures.at(group - 1);
            if (!action->apply(match.captured(group))) {
                satisfied = false;
                m_error = action->error();
            }
        }
        if (satisfied)
            return true;
    }
    // No match satisfied all its actions, and this fails even an optional check.
    return false;
}

void OutputCheck::dump() const
{
    fmt::print("\t\t- CHECK OUTPUT: {}\n", m_label);
    if (m_regexp)
        fmt::print("\t\t  REGEXP: {}\n", m_regexp->text());
}

} // namespace Tester
