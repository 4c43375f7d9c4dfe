#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QXmlStreamReader>

/// One test case of a JUnit file, as a report says it ended: what the tests compare, rather
/// than what the run logged.
struct JUnitCase
{
    QString suite;
    QString name;
    QString status = QStringLiteral("passed"); ///< passed, failure, error or skipped
    QStringList problems;                      ///< the messages of its failure and error elements
    QStringList flaky;                         ///< the messages of its flakyFailure elements
    QStringList flakyTraces;                   ///< their stackTrace texts

    /// "skipped" for a test that did not run, else the first problem's message ("" when none).
    QString problem() const { return status == QLatin1String("skipped") ? status : problems.value(0); }
    /// "suite/name".
    QString path() const { return suite + '/' + name; }
    /// "suite/name:status".
    QString outcome() const { return path() + ':' + status; }
    /// Whether the runner's own set-up wrote it (a worker's or a shard's set-up too).
    bool isRunnerSetup() const { return suite.startsWith(QLatin1String("Setup")); }
};

/// The test cases of a JUnit file in the report's order. A file that does not parse gives a
/// last case that says so, so that no comparison can pass over it.
inline QList<JUnitCase> readJUnitCases(const QByteArray& xml)
{
    QList<JUnitCase> cases;
    QXmlStreamReader reader(xml);
    QString suite;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto element = reader.name();
        if (element == QLatin1String("testsuite")) {
            suite = reader.attributes().value(QLatin1String("name")).toString();
        } else if (element == QLatin1String("testcase")) {
            cases.append(JUnitCase{});
            cases.last().suite = suite;
            cases.last().name = reader.attributes().value(QLatin1String("name")).toString();
        } else if (cases.isEmpty()) {
            continue;
        } else if (element == QLatin1String("skipped")) {
            cases.last().status = element.toString();
        } else if (element == QLatin1String("failure") || element == QLatin1String("error")) {
            cases.last().status = element.toString();
            cases.last().problems << reader.attributes().value(QLatin1String("message")).toString();
        } else if (element == QLatin1String("flakyFailure")) {
            cases.last().flaky << reader.attributes().value(QLatin1String("message")).toString();
        } else if (element == QLatin1String("stackTrace")) {
            cases.last().flakyTraces << reader.readElementText();
        }
    }
    if (reader.hasError()) {
        cases.append(JUnitCase{});
        cases.last().suite = QStringLiteral("JUnit file does not parse");
        cases.last().name = reader.errorString();
        cases.last().status = QStringLiteral("error");
    }
    return cases;
}
