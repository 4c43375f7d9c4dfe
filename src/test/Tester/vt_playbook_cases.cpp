/*
 * Parses the `cases:` value of a playbook into PlaybookCase records while walking the YAML
 * parser's event stream. readCases checks that the value is a sequence and hands each item to
 * readCase. readCase checks that the item is a mapping of scalar values and separates the `name`
 * key from the variables. readCases then rejects an empty list and any two cases with the same
 * suffix. Because caseSuffix is the key of that check, an unnamed second case and a case named "2"
 * collide, since both give " [2]".
 */
#include "vt_playbook_cases.h"

#include <QHash>

namespace Tester {

namespace {

const QString CasesShape = QStringLiteral("'cases' is a list of mappings of variable names to values, each with an "
                                          "optional 'name'");

YAML::EventPtr readCase(YAML::Parser& parser, YAML::EventPtr&& event, QList<PlaybookCase>& cases)
{
    PlaybookCase playbookCase;
    playbookCase.mark = event->start_mark;
    // This is the 1-based position of this case, used in error messages: cases holds only the
    // earlier cases until the append below.
    const qsizetype number = cases.size() + 1;
    if (event->type != YAML_MAPPING_START_EVENT)
        throw YAML::ParserError(QStringLiteral("case %1 is not a mapping").arg(number), event->start_mark, CasesShape);
    YAML::EventPtr next = parser.map(std::move(event), [&](YAML::EventPtr&& value, const QString& key,
                                                           const YAML::Mark&) {
        const YAML::Mark valueMark = value->start_mark;
        if (value->type != YAML_SCALAR_EVENT)
            throw YAML::ParserError(QStringLiteral("the value of '%1' in case %2 is not a scalar").arg(key).arg(number),
                                    valueMark, QStringLiteral("a variable holds one text, number or boolean"));
        YAML::Scalar scalar = parser.scalar(std::move(value));
        if (key == QLatin1String("name"))
            playbookCase.name = scalar.text;
        else
            playbookCase.values.append({key, scalar.text, scalar.quoted});
        // Hands back the event after the scalar, so that the map walk goes on from there.
        return std::move(scalar.next);
    });
    cases.append(std::move(playbookCase));
    return next;
}

} // namespace

YAML::EventPtr readCases(YAML::Parser& parser, YAML::EventPtr&& event, QList<PlaybookCase>& cases)
{
    const YAML::Mark mark = event->start_mark;
    if (event->type != YAML_SEQUENCE_START_EVENT)
        throw YAML::ParserError(QStringLiteral("'cases' is not a list"), mark, CasesShape);
    // Cleared so that case numbers taken from cases.size() start at 1 and the result holds only
    // this list's cases.
    cases.clear();
    YAML::EventPtr next = parser.sequence(std::move(event), [&](YAML::EventPtr&& item) {
        return readCase(parser, std::move(item), cases);
    });
    // No case would run the test never, and a run of it would still pass.
    if (cases.isEmpty())
        throw YAML::ParserError(QStringLiteral("'cases' is an empty list"), mark,
                                QStringLiteral("give at least one case, or remove 'cases'"));
    // Two records of one name: --last-failed and the report could not tell them apart.
    QHash<QString, qsizetype> named;
    // Checked after the whole list is read, so that the error names both positions.
    for (qsizetype index = 0; index < cases.size(); ++index) {
        const QString suffix = caseSuffix(cases[index], index);
        // Keyed by suffix rather than name: an unnamed case and a named one can clash when the
        // name equals the other's number.
        if (const auto earlier = named.constFind(suffix); earlier != named.cend())
            throw YAML::ParserError(QStringLiteral("duplicate case name '%1'").arg(suffix.mid(2).chopped(1)),
                                    cases[index].mark,
                                    QStringLiteral("case %1 has the name of case %2").arg(index + 1).arg(*earlier + 1));
        named.insert(suffix, index);
    }
    return next;
}

QString caseSuffix(const PlaybookCase& playbookCase, qsizetype index)
{
    return QStringLiteral(" [%1]").arg(playbookCase.name.isEmpty() ? QString::number(index + 1) : playbookCase.name);
}

} // namespace Tester
