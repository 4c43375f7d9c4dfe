#pragma once

#include "vt_yaml.h"

#include <QRegularExpression>
#include <QString>

namespace Tester {

class Storage;

/// A regular expression written in a playbook: a field's, an expectation's, an output
/// check's, an error check's or an assert's. Its text may refer to variables, which are
/// expanded (escaped, so a value matches literally) at every use; the expression is compiled
/// again only when that expansion changes, so a pattern without variables compiles once.
/// Why an expression with ^ or $ found no match in a text of several lines when it would
/// match one of its lines: they stand for the start and the end of the whole text unless the
/// pattern begins with (?m). Empty when that is not the reason.
QString lineAnchorNote(const QRegularExpression& expression, const QString& subject);

class Pattern
{
public:
    Pattern() = default;

    /// Takes the pattern as written and checks that it compiles with the variables known now.
    /// Throws YAML::ParserError at `mark` with `message`, whose %1 is the expanded pattern
    /// and %2 the reason (each place of a playbook words it its own way).
    static Pattern parsed(const QString& text, const Storage* storage, const YAML::Mark& mark,
                          const QString& message);

    /// The pattern as written.
    const QString& text() const { return m_text; }

    /// The expression for the variables' values now. A variable may have made it invalid
    /// since parsing: callers check isValid() and report errorString() and pattern().
    const QRegularExpression& expression(const Storage* storage) const;

    /// Whether the text matches; an expression made invalid by a variable matches nothing.
    bool matches(const Storage* storage, const QString& subject) const;

private:
    explicit Pattern(QString text, const YAML::Mark& mark);
    /// The expression for the variables now; `where` as expand takes it.
    const QRegularExpression& compile(const Storage* storage, const YAML::Mark* where) const;

    QString m_text;
    YAML::Mark m_mark{};
    bool m_hasVariables = false;
    mutable QRegularExpression m_compiled;
    mutable bool m_compiledOnce = false;
};

} // namespace Tester
