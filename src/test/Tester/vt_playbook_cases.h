#pragma once

#include "vt_yaml.h"

#include <QList>
#include <QString>

namespace Tester {

/// One value of a case as written: it is typed and expanded when the test starts, like the
/// value of a store, so that ${name} in it reads the variables of the run.
struct CaseValue
{
    QString variable;
    QString text;
    bool quoted = false;
};

/// One row of a table-driven test (`cases:`): its optional name and its variables.
struct PlaybookCase
{
    QString name;
    QList<CaseValue> values;
    YAML::Mark mark{};
};

/// Reads the value of `cases:`: a non-empty sequence of mappings of variable names to scalar
/// values, each with an optional `name` that no other case has. Returns the event after it;
/// a mistake throws YAML::ParserError with its position.
YAML::EventPtr readCases(YAML::Parser& parser, YAML::EventPtr&& event, QList<PlaybookCase>& cases);

/// What a case adds to its test's name: " [name]", or " [number]" from 1 without a name.
QString caseSuffix(const PlaybookCase& playbookCase, qsizetype index);

} // namespace Tester
