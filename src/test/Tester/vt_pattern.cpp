/*
 * Compiles a playbook's regular expression for the variables' current values, caching it and
 * recompiling only when the expansion changes; lineAnchorNote explains why ^ or $ missed in output
 * of several lines.
 */
#include "vt_pattern.h"

#include "vt_playbook_storage.h"

namespace Tester {

Pattern::Pattern(QString text, const YAML::Mark& mark)
    : m_text(std::move(text)), m_mark(mark), m_hasVariables(m_text.contains(QLatin1String("${")))
{
}

Pattern Pattern::parsed(const QString& text, const Storage* storage, const YAML::Mark& mark, const QString& message)
{
    Pattern pattern(text, mark);
    // A variable stored later in the run is not a mistake yet.
    const QRegularExpression& expression = pattern.compile(storage, nullptr);
    // An expression that is invalid with the variables known at parse time is a playbook error,
    // reported at the pattern's mark.
    if (!expression.isValid())
        throw YAML::ParserError(message.arg(expression.pattern(), expression.errorString()), mark);
    return pattern;
}

const QRegularExpression& Pattern::expression(const Storage* storage) const
{
    return compile(storage, &m_mark);
}

const QRegularExpression& Pattern::compile(const Storage* storage, const YAML::Mark* where) const
{
    // Without variables the text never changes, so the first compilation serves every later call.
    if (m_compiledOnce && !m_hasVariables)
        return m_compiled;
    const QString expanded = m_hasVariables ? expand(storage, m_text, true, where) : m_text;
    // If ${N} expands to 7 and then 8, the pattern is set again; 7 twice keeps the compiled one.
    if (!m_compiledOnce || m_compiled.pattern() != expanded) {
        m_compiled.setPattern(expanded);
        m_compiledOnce = true;
    }
    return m_compiled;
}

bool Pattern::matches(const Storage* storage, const QString& subject) const
{
    const QRegularExpression& re = expression(storage);
    return re.isValid() && re.match(subject).hasMatch();
}

QString lineAnchorNote(const QRegularExpression& expression, const QString& subject)
{
    const QString pattern = expression.pattern();
    QString lines = subject;
    if (lines.endsWith(QLatin1Char('\n')))
        lines.chop(1); // $ matches before a final line break already
    // No note for text of one line, for a pattern without ^ or $, or when the expression is
    // already multiline.
    if (!lines.contains(QLatin1Char('\n')) || !(pattern.contains(QLatin1Char('^')) || pattern.contains(QLatin1Char('$')))
        || (expression.patternOptions() & QRegularExpression::MultilineOption))
        return {};
    // If the same expression matches line by line, the anchors alone made it fail: ^ok$ misses
    // "start\nok" as a whole but matches its second line.
    QRegularExpression perLine(expression);
    perLine.setPatternOptions(expression.patternOptions() | QRegularExpression::MultilineOption);
    if (!perLine.match(subject).hasMatch())
        return {};
    return QStringLiteral("; the whole output is matched, so ^ and $ are its start and end: "
                          "begin the pattern with (?m) to match them at each line");
}

} // namespace Tester
