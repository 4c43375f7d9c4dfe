// Table-driven tests: a document with cases: runs once per case, each a test of its own with
// the case's values as local variables, selected, rerun and retried by its own name.

#include "PlayrunBench.h"

#include <QRegularExpression>
#include <QTest>

namespace {

// The last case fails; a test after the table shows that the run goes on past it.
const QByteArray Table = R"(test: echo
tags: [table]
cases:
  - {name: number, value: 42, expected: 42}
  - {value: forty-two, expected: forty-two}
  - {name: wrong, value: 1, expected: 2}
tasks:
  - rpc: sim.echo
    params:
      v: ${value}
    fields:
      - name: v
        value: ${expected}
---
test: after
tasks:
  - rpc: sim.echo
)";

/// The tests a run started, in order (a retry starts no new one).
QStringList testsRun(const ProgramResult& result)
{
    // The pattern captures the quoted name after each "Running", and globalMatch walks the whole
    // of stdout, so the list keeps the order in which the run announced its tests.
    static const QRegularExpression running(QStringLiteral("Running '([^']*)'"));
    QStringList names;
    for (auto it = running.globalMatch(QString::fromUtf8(result.out)); it.hasNext();)
        names.append(it.next().captured(1));
    return names;
}

} // namespace

// Runs the Table playbook end to end against the simulator; every slot starts playrun anew, so the
// slots share only the bench and the files written through it.
class TestPlayrunCases : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // If the simulator does not start, QtTest skips every slot of this class instead of letting
    // each fail on its own.
    void initTestCase() { QVERIFY(m_bench.startSimulator()); }

    void eachCaseIsATestOfItsOwn()
    {
        // The report read back below is the file that -j is given here.
        const ProgramResult r = m_bench.runPlaybook(Table, {"-k", "-j", m_bench.path("report.xml")});
        // Exit status 1 comes from the single failing case, the last one of the table.
        VERIFY_RUN(r.exitCode == 1, r);
        // A named case is shown under its name in brackets; the unnamed second case is shown by
        // its position counted from one, hence "echo [2]". The test "after" still runs after the
        // failure.
        QCOMPARE(testsRun(r), (QStringList{"echo [number]", "echo [2]", "echo [wrong]", "after"}));
        VERIFY_RUN(logged(r, "'v' value: EXPECTED '2', ACTUAL '1'"), r); // the values of its own case
        // Only "echo [wrong]" fails, so number, [2] and after make the three that pass.
        VERIFY_RUN(loggedCount(r, "has failed") == 1, r);
        VERIFY_RUN(logged(r, "Summary: 3 passed, 1 failed"), r);
        const QByteArray report = m_bench.read("report.xml");
        // Each case is a testcase of its own in the report, under the same name the run announced.
        for (const char* name : {"echo [number]", "echo [2]", "echo [wrong]", "after"})
            QVERIFY2(report.contains(QByteArray("<testcase name=\"") + name + "\""), report.constData());
        QCOMPARE(report.count("<failure"), 1);
        // The one failure must sit between the opening of "echo [wrong]" and that of "after", so
        // it belongs to the wrong case.
        const qsizetype wrong = report.indexOf("<testcase name=\"echo [wrong]\"");
        QVERIFY2(report.indexOf("<failure", wrong) < report.indexOf("<testcase name=\"after\""), report.constData());
    }

    // Each row gives the extra command line, the exit status expected and the tests expected to be
    // announced, in order.
    void selectionPerCase_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("run");

        // The filter is a regular expression, so the brackets are escaped; only the passing case
        // matches, hence status 0.
        QTest::newRow("--filter one case") << QStringList{"--filter", R"(echo \[2\])"} << 0 << QStringList{"echo [2]"};
        // The tag is written once on the test but selects all three cases, while "after" has no
        // tags and is left out; the wrong case makes the status 1.
        QTest::newRow("--tag takes every case") << QStringList{"-k", "--tag", "table"} << 1
                                                << QStringList{"echo [number]", "echo [2]", "echo [wrong]"};
        // Excluding the tag drops all three cases, leaving only "after", which passes.
        QTest::newRow("--exclude-tag leaves every case") << QStringList{"--exclude-tag", "table"} << 0
                                                         << QStringList{"after"};
        // "echo" matches the three cases but not "after"; the wrong case is tried twice yet
        // appears once in the list.
        QTest::newRow("--retries tries the failed case again")
            << QStringList{"-k", "--retries", "1", "--filter", "echo"} << 1
            << QStringList{"echo [number]", "echo [2]", "echo [wrong]"};
        QTest::newRow("--last-failed reruns the failed case")
            << QStringList{"--last-failed", "first.xml"} << 1 << QStringList{"echo [wrong]"};
    }

    void selectionPerCase()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QStringList, run);
        // A first run writes the report that --last-failed reads; the row names only the file, and
        // it is swapped for the bench path before the second run.
        if (arguments.contains("--last-failed")) {
            const ProgramResult first = m_bench.runPlaybook(Table, {"-k", "-j", m_bench.path("first.xml")});
            VERIFY_RUN(first.exitCode == 1, first);
            arguments.replace(arguments.indexOf("first.xml"), m_bench.path("first.xml"));
        }
        const ProgramResult r = m_bench.runPlaybook(Table, arguments);
        VERIFY_RUN(r.exitCode == status, r);
        QCOMPARE(testsRun(r), run);
        if (arguments.contains("--retries")) // the second attempt has the values of its case too
            VERIFY_RUN(loggedCount(r, "'v' value: EXPECTED '2', ACTUAL '1'") == 2, r);
    }

    // The dump exits 0 although the table holds a case that fails when run.
    void dumpShowsTheCases()
    {
        const ProgramResult r = m_bench.run({"--dump", m_bench.write("table.yaml", Table)});
        VERIFY_RUN(r.exitCode == 0, r);
        const QByteArray printed = printedOutput(r.out);
        // Two documents, so two tests are printed.
        QCOMPARE(printed.count("\nTEST: "), 2);
        // Each case line lists its values without the name key, and the unnamed case again shows
        // as [2].
        QVERIFY2(printed.contains("TEST: echo\n  DESCRIPTION: \n  TAGS: table\n  CASES:\n"
                                  "    [number] value: 42, expected: 42\n"
                                  "    [2] value: forty-two, expected: forty-two\n"
                                  "    [wrong] value: 1, expected: 2\n  TASKS:\n"),
                 printed.constData());
        // A test without tags or cases prints neither a TAGS nor a CASES line.
        QVERIFY2(printed.contains("TEST: after\n  DESCRIPTION: \n  TASKS:\n"), printed.constData());
    }

private:
    // Holds the simulator and the files of every run for the whole class.
    PlayrunBench m_bench;
};

// Creates a QCoreApplication without a GUI and runs the slots in order.
QTEST_GUILESS_MAIN(TestPlayrunCases)
#include "tst_playrun_cases.moc"
