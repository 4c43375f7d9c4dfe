// Mistakes that used to pass in silence, through the built playrun against the daemon
// simulator: an undefined variable inside a text (warned, or failed under --strict), a
// document without a test name, whose failure must reach the JUnit report, and a variables
// file that is no JSON object, named with the reason.

#include "PlayrunBench.h"

#include <QTest>
#include <QXmlStreamReader>

namespace {

/// One testcase of a JUnit report: its suite, name and the messages of its failures.
struct ReportedCase
{
    QString suite;
    QString name;
    QStringList failures;
};

QList<ReportedCase> reportedCases(const QByteArray& xml)
{
    QList<ReportedCase> cases;
    QXmlStreamReader reader(xml);
    QString suite;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto attributes = reader.attributes();
        if (reader.name() == QLatin1String("testsuite"))
            suite = attributes.value(QLatin1String("name")).toString();
        else if (reader.name() == QLatin1String("testcase"))
            cases.append({suite, attributes.value(QLatin1String("name")).toString(), {}});
        else if (reader.name() == QLatin1String("failure") && !cases.isEmpty())
            cases.last().failures << attributes.value(QLatin1String("message")).toString();
    }
    if (reader.hasError())
        qWarning("JUnit file does not parse: %s", qPrintable(reader.errorString()));
    return cases;
}

/// The attribute of the first element of that name.
QString attributeOf(const QByteArray& xml, const QString& element, const QString& attribute)
{
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == element)
            return reader.attributes().value(attribute).toString();
    }
    return {};
}

/// The texts of the system-err elements of each testcase, by the test's name.
QHash<QString, QStringList> systemErrors(const QByteArray& xml)
{
    QHash<QString, QStringList> errors;
    QXmlStreamReader reader(xml);
    QString test;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (reader.name() == QLatin1String("testcase"))
            test = reader.attributes().value(QLatin1String("name")).toString();
        else if (reader.name() == QLatin1String("system-err"))
            errors[test] << reader.readElementText();
    }
    return errors;
}

} // namespace

class TestPlayrunLoud : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_bench.startSimulator()); }

    void undefinedVariables_data()
    {
        QTest::addColumn<QByteArray>("playbook");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("lines");  // each logged exactly once
        QTest::addColumn<QStringList>("absent"); // never logged

        const QByteArray param = R"(test: orders
tasks:
  - rpc: sim.echo
    params:
      query: "status=${STATUS}"
    fields:
      - name: query
        regexp: ^status=
)";
        const QString paramWarning =
            "(orders) Variable 'STATUS' is not defined, used in the text at 5:14: __undef__ is used in its place";
        QTest::newRow("param, warned") << param << QStringList{"--trace"} << 0 << QStringList{paramWarning}
                                       << QStringList{"has failed"};
        QTest::newRow("param, strict") << param << QStringList{"--strict", "--trace"} << 1
                                       << QStringList{paramWarning, "JSONRPC sim.echo has failed: variable 'STATUS' is not defined, used in the text at 4:13\n",
                                                      "playbook.yaml:5:14: test 'orders' failed"}
                                       << QStringList{"SEND rpc"};

        // The failure counts the text's position as its other positions ("[2:4] ... at 4:13"),
        // the FILE:LINE:COLUMN line as the warning does, from 1.

        // Checked when the answer came: the verdict on the answer gives way to the variable.
        const QByteArray field = R"(test: checked
tasks:
  - rpc: sim.echo
    params: {who: ada}
    fields:
      - name: who
        regexp: ^${PREFIX}ada
)";
        const QString fieldWarning =
            "(checked) Variable 'PREFIX' is not defined, used in the text at 7:17: __undef__ is used in its place";
        QTest::newRow("field regexp, warned") << field << QStringList() << 1 << QStringList{fieldWarning, "EXPECTED '^${PREFIX}ada'"}
                                              << QStringList{"variable 'PREFIX' is not defined"};
        QTest::newRow("field regexp, strict")
            << field << QStringList{"--strict"} << 1
            << QStringList{fieldWarning, "JSONRPC sim.echo has failed: variable 'PREFIX' is not defined, used in the text at 6:16\n",
                           "playbook.yaml:7:17: test 'checked' failed"}
            << QStringList{"EXPECTED '^${PREFIX}ada'"};

        // An expectation that keeps waiting fails itself, at once, rather than the task or a timeout.
        QTest::newRow("expectation condition, strict") << QByteArray(R"(test: expected
tasks:
  - rpc: sim.notify
    params: {event: order.queued, params: '{"order": 17}'}
expect:
  events:
    - event: order.queued
      cfields:
        - name: order
          value: "1${DIGIT}"
)") << QStringList{"--strict"} << 1
    << QStringList{"has failed: variable 'DIGIT' is not defined, used in the text at 9:10\n",
                   "playbook.yaml:10:11: test 'expected' failed"}
    << QStringList{"Test 'expected' timed out", "JSONRPC sim.notify has failed"};

        // Once per text and test, however often the text is expanded.
        const QByteArray retried = R"(test: retried
tasks:
  - exec: false at${WHERE}
    exit: 0
    retry: {attempts: 3, interval: 0}
)";
        QTest::newRow("retried program, warned once")
            << retried << QStringList() << 1
            << QStringList{"(retried) Variable 'WHERE' is not defined, used in the text at 3:11: __undef__ is used in its place",
                           "EXPECTED EXIT CODE 0 ACTUAL 1. (after 3 attempts)"}
            << QStringList();
        QTest::newRow("retried program, strict")
            << retried << QStringList{"--strict"} << 1
            << QStringList{"EXEC false has failed: variable 'WHERE' is not defined, used in the text at 2:10\n",
                           "playbook.yaml:3:11: test 'retried' failed"}
            << QStringList{"EXPECTED EXIT CODE"};

        // What is defined, escaped or a sole reference (which keeps its type) is no mistake of this kind.
        QTest::newRow("defined, escaped, strict") << QByteArray(R"(test: fine
tasks:
  - rpc: sim.echo
    params: {text: "a${SESSION_ID}b $${LATER}"}
    fields:
      - name: text
        regexp: ^a.+b \$\{LATER\}$
)") << QStringList{"--strict"} << 0 << QStringList() << QStringList{"is not defined"};
    }

    void undefinedVariables()
    {
        QFETCH(QByteArray, playbook);
        QFETCH(QStringList, options);
        QFETCH(int, status);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, absent);
        const ProgramResult r = m_bench.runPlaybook(playbook, options);
        VERIFY_RUN(r.exitCode == status, r);
        for (const QString& line : lines)
            VERIFY_RUN(loggedCount(r, line) == 1, r);
        for (const QString& line : absent)
            VERIFY_RUN(!logged(r, line), r);
    }

    // The warning about an undefined variable reaches the reports, also of a test that passed:
    // its system-err in JUnit, a mark in the HTML report, a count in the summary line. A test
    // without warnings has none of them.
    void undefinedVariableInTheReports_data()
    {
        QTest::addColumn<QByteArray>("task");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("summary");

        QTest::newRow("passed") << QByteArray(R"(  - assert: HOME
    ne: "${MISSING}")") << 0 << "Summary: 2 passed, 0 failed, 0 timed out, 0 errored, 0 not run, 1 warning\n";
        // Failed with a trace: its system-out holds the trace, the warning still comes.
        QTest::newRow("failed, traced") << QByteArray(R"(  - assert: HOME
    eq: "${MISSING}")") << 1 << "Summary: 1 passed, 1 failed, 0 timed out, 0 errored, 0 not run, 1 warning\n";
    }

    void undefinedVariableInTheReports()
    {
        QFETCH(QByteArray, task);
        QFETCH(int, status);
        QFETCH(QString, summary);
        const QString html = m_bench.path("report.html");
        const ProgramResult r = m_bench.runPlaybook("test: warned\ntasks:\n" + task + R"(
---
test: clean
tasks:
  - assert: HOME
    ne: ""
)", {"-k", "--trace", "-j", m_bench.path("report.xml"), "--report-html", html});
        VERIFY_RUN(r.exitCode == status, r);
        const QString warning = "Variable 'MISSING' is not defined, used in the text at 4:9: __undef__ is used in its place";
        VERIFY_RUN(loggedCount(r, "(warned) " + warning) == 1, r);
        VERIFY_RUN(loggedCount(r, summary) == 1, r);
        const QHash<QString, QStringList> errors = systemErrors(m_bench.read("report.xml"));
        QCOMPARE(errors.value("warned"), QStringList{warning});
        QVERIFY(!errors.contains("clean"));
        const QByteArray page = m_bench.read("report.html");
        QCOMPARE(page.count("<span class=\"warn\" title=\"Variable &#39;MISSING&#39; is not defined"), 1);
        QVERIFY2(page.contains("\u26a0 1 warning</span>"), page.constData());
    }

    // A document without a name still gets a record: the run's status and the report agree.
    void unnamedTestInTheReport()
    {
        const QString file = m_bench.write("unnamed.yaml", R"(# a comment first
tasks:
  - assert: NOT_THERE
    eq: 1
---
test: named
tasks:
  - assert: TMPDIR
    regexp: .
---
tasks:
  - assert: TMPDIR
    regexp: .
)");
        const ProgramResult r = m_bench.run({"-k", "-j", m_bench.path("report.xml"), file});
        VERIFY_RUN(r.exitCode == 1, r);
        const QByteArray report = m_bench.read("report.xml");
        const QList<ReportedCase> cases = reportedCases(report);
        QStringList names;
        for (const ReportedCase& c : cases) {
            if (c.suite == QLatin1String("unnamed"))
                names << c.name;
        }
        QCOMPARE(names, QStringList({"unnamed test at " + file + ":2", "named", "unnamed test at " + file + ":11"}));
        QCOMPARE(cases[cases.size() - 3].failures, QStringList({"ASSERT NOT_THERE has failed"}));
        QVERIFY(cases.last().failures.isEmpty());
        QCOMPARE(attributeOf(report, "testsuites", "failures"), QString("1"));
    }

    // The message names the file and the JSON parser's reason with its offset.
    void variablesFileThatIsNoObject()
    {
        const QString vars = m_bench.write("vars.json", "{\"a\": 1,\n \"b\": }\n");
        const QString playbook = m_bench.write("pb.yaml", "test: t\ntasks:\n  - assert: a\n    eq: 1\n");
        const ProgramResult r = m_bench.run({"-L", vars, "-j", m_bench.path("report.xml"), playbook});
        VERIFY_RUN(r.exitCode == 2, r);
        const QString reason = "object is missing after a comma at offset 16";
        VERIFY_RUN(logged(r, " error Invalid JSON format; expected an object: '" + vars + "': " + reason + "\n"), r);
        const QByteArray report = m_bench.read("report.xml");
        QVERIFY2(report.contains("<error message=\"Invalid JSON file format\">" + reason.toUtf8() + "</error>"),
                 report.constData());
    }

private:
    PlayrunBench m_bench;
};

QTEST_GUILESS_MAIN(TestPlayrunLoud)
#include "tst_playrun_loud.moc"
