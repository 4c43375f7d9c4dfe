// Running a suite the way CI needs it, through the built playrun against the daemon
// simulator: keep going, list and select tests, shards, rerun the failed, retries, repeat.

#include "JUnitCases.h"
#include "PlayrunBench.h"

#include <QDir>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QXmlStreamReader>

#include <algorithm>

namespace {

using Case = JUnitCase;

/// "suite/name" of every case that is not the set-up's.
QStringList caseNames(const QList<Case>& cases)
{
    QStringList names;
    for (const Case& c : cases) {
        if (c.suite != QLatin1String("Setup"))
            names << c.path();
    }
    return names;
}

/// The case of that suite and name; an empty one when there is none.
Case caseOf(const QList<Case>& cases, const QString& suite, const QString& name)
{
    // Returns the first case with that suite and name. When there is none it returns a
    // default-constructed Case.
    for (const Case& c : cases) {
        if (c.suite == suite && c.name == name)
            return c;
    }
    return {};
}

/// The lines of --list output.
QStringList listed(const ProgramResult& r)
{
    // Empty parts are skipped, so the trailing newline adds no empty line.
    return QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts);
}

// The timeout is a parameter so that tests built in a loop can differ in it. It defaults to 1000.
QByteArray passing(const QByteArray& name, int timeout = 1000)
{
    return "---\ntest: " + name + "\ntimeout: " + QByteArray::number(timeout) + "\ntasks:\n  - rpc: sim.echo\n";
}

QByteArray failing(const QByteArray& name)
{
    return "---\ntest: " + name + "\ntasks:\n  - assert: HOME\n    eq: nowhere\n";
}

} // namespace

// One bench serves every slot. Several slots write the same file names, such as loop.yaml and
// first.xml, so each slot writes what it reads before running.
class TestPlayrunSuite : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_bench.startSimulator());
        QVERIFY(m_bench.startWeb());
    }

    void failFastByDefault()
    {
        const QString file = m_bench.write("mixed.yaml", passing("first") + failing("broken") + passing("last"));
        const ProgramResult r = m_bench.run({"-j", m_bench.path("fast.xml"), file});
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(!logged(r, "Running 'last'"), r);
        // Without -k the run stops at "broken": "first" passes, "broken" fails, and "last" counts
        // as not run.
        VERIFY_RUN(logged(r, "Summary: 1 passed, 1 failed, 0 timed out, 0 errored, 1 not run\n"), r);
    }

    void keepGoingRunsEveryTest()
    {
        // "late" calls sim.silent under a 100 timeout, so it times out rather than fails. With -k,
        // "last" still runs, which gives 2 passed, 1 failed and 1 timed out.
        const QString file = m_bench.write("mixed.yaml", passing("first") + failing("broken")
                                                             + "---\ntest: late\ntimeout: 100\ntasks:\n  - rpc: sim.silent\n"
                                                             + passing("last"));
        const ProgramResult r = m_bench.run({"-k", "-j", m_bench.path("all.xml"), file});
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "Test 'last' completed in"), r);
        VERIFY_RUN(logged(r, "Summary: 2 passed, 1 failed, 1 timed out, 0 errored, 0 not run\n"), r);
        const QList<Case> cases = readJUnitCases(m_bench.read("all.xml"));
        QCOMPARE(caseNames(cases), (QStringList{"mixed/first", "mixed/broken", "mixed/late", "mixed/last"}));
        // The timed-out test carries a problem record in the JUnit file.
        QVERIFY(!caseOf(cases, "mixed", "late").problems.isEmpty());
        QVERIFY(caseOf(cases, "mixed", "last").problems.isEmpty() && caseOf(cases, "mixed", "last").status != "skipped");
    }

    // With -k a web server that cannot be reached ends only the test that asked it.
    void keepGoingAndRetriesPassATransportError()
    {
        const QString file = m_bench.write("offline.yaml", failing("broken") + "---\ntest: page\ntasks:\n  - get: x.php\n"
                                                               + passing("later"));
        // Nothing listens on port 1, so the "page" test's request fails at transport level. With
        // --retries 2 it gets 3 attempts.
        const ProgramResult r = m_bench.run({"-k", "--retries", "2", "-s", "http://127.0.0.1:1", file});
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "Test 'later' completed"), r);
        // The error is the test's own now, so --retries tries it again, as any failed test.
        VERIFY_RUN(logged(r, "Test 'page': attempt 2 of 3 failed; attempt 3 of 3 starts"), r);
    }

    void list_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("everything") << QStringList{}
                                    << QStringList{"a.yaml:1: alpha", "a.yaml:6: beta", "b.yaml:1: gamma"};
        QTest::newRow("filter") << QStringList{"--filter", "^(al|ga)"} << QStringList{"a.yaml:1: alpha", "b.yaml:1: gamma"};
        // Two --filter options select a test matching either one, not both.
        QTest::newRow("filters add up") << QStringList{"--filter", "beta", "--filter", "gamma"}
                                        << QStringList{"a.yaml:6: beta", "b.yaml:1: gamma"};
        QTest::newRow("tag") << QStringList{"--tag", "slow"} << QStringList{"a.yaml:6: beta"};
        // Two --tag options likewise select a test carrying either tag.
        QTest::newRow("any tag") << QStringList{"--tag", "slow", "--tag", "smoke"}
                                 << QStringList{"a.yaml:1: alpha", "a.yaml:6: beta"};
        QTest::newRow("excluded tag") << QStringList{"--exclude-tag", "slow"} << QStringList{"a.yaml:1: alpha", "b.yaml:1: gamma"};
        QTest::newRow("nothing selected") << QStringList{"--filter", "zeta"} << QStringList{};
    }

    void list()
    {
        QFETCH(QStringList, options);
        QFETCH(QStringList, lines);
        // Beta and gamma have no tasks. Listing does not run them, so they need none.
        m_bench.write("a.yaml", "test: alpha\ntags: [smoke]\ntasks:\n  - rpc: sim.echo\n"
                                "---\ntest: beta\ntags: [slow, smoke]\n");
        m_bench.write("b.yaml", "test: gamma\n");
        // Nothing listens at these addresses: listing connects to nothing.
        const ProgramResult r = runProgram(QStringLiteral(PLAYRUN_BIN),
                                           QStringList{"-w", "ws://127.0.0.1:1", "--list"} + options
                                               + QStringList{"a.yaml", "b.yaml"},
                                           30000, m_bench.path("."));
        // A selection that selects no test is a mistake, for a list as for a run.
        VERIFY_RUN(r.exitCode == (lines.isEmpty() ? 2 : 0), r);
        // Only lines naming a.yaml or b.yaml are compared, so any other line of the output is
        // ignored.
        QCOMPARE(listed(r).filter(QRegularExpression("^[ab]\\.yaml:")), lines);
    }

    void shardsCoverTheSuiteOnce_data()
    {
        QTest::addColumn<int>("shards");
        QTest::newRow("two") << 2;
        QTest::newRow("three") << 3;
    }

    void shardsCoverTheSuiteOnce()
    {
        QFETCH(int, shards);
        QStringList files;
        QStringList all;
        // File f gets f % 3 + 1 tests: 1, 2, 3, 1 and 2 for f = 0 to 4, which makes 9 tests.
        // Timeouts grow with the file, from 1000 to 5000.
        for (int f = 0; f < 5; ++f) {
            QByteArray text;
            for (int t = 0; t <= f % 3; ++t)
                text += passing("t" + QByteArray::number(f) + QByteArray::number(t), 1000 * (f + 1));
            files << m_bench.write(QStringLiteral("s%1.yaml").arg(f), text);
        }
        const ProgramResult whole = m_bench.run(QStringList{"--list"} + files);
        all = listed(whole);
        QCOMPARE(all.size(), 9);

        QStringList seen;
        QSet<QString> filesSeen;
        for (int k = 1; k <= shards; ++k) {
            const QString shard = QStringLiteral("%1/%2").arg(k).arg(shards);
            const ProgramResult part = m_bench.run(QStringList{"--list", "--shard", shard} + files);
            VERIFY_RUN(part.exitCode == 0, part);
            QVERIFY2(!listed(part).isEmpty(), qPrintable(shard));
            // Whole files: no file in two shards.
            QSet<QString> here;
            for (const QString& line : listed(part))
                here.insert(line.section(':', 0, 0));
            QVERIFY(!here.intersects(filesSeen));
            filesSeen.unite(here);
            seen += listed(part);
            // The same input gives the same shard.
            QCOMPARE(listed(m_bench.run(QStringList{"--list", "--shard", shard} + files)), listed(part));
        }
        // Both lists are sorted and compared as lists, so a test listed in two shards or in none
        // makes them differ.
        std::sort(seen.begin(), seen.end());
        std::sort(all.begin(), all.end());
        QCOMPARE(seen, all);

        // A shard runs and reports only its own tests.
        const ProgramResult run = m_bench.run(QStringList{"--shard", QStringLiteral("1/%1").arg(shards), "-j",
                                                          m_bench.path("shard.xml")} + files);
        VERIFY_RUN(run.exitCode == 0, run);
        const QStringList reported = caseNames(readJUnitCases(m_bench.read("shard.xml")));
        const ProgramResult first = m_bench.run(QStringList{"--list", "--shard", QStringLiteral("1/%1").arg(shards)} + files);
        // The run and the listing of the same shard must agree on the number of tests. Set-up
        // cases are left out by caseNames.
        QCOMPARE(reported.size(), listed(first).size());
    }

    void lastFailedRunsWhatDidNotPass()
    {
        // Without -k, "errored" and "good" pass, "bad" fails, and "unreached" is not run.
        const QString file = m_bench.write("rerun.yaml", passing("errored") + passing("good") + failing("bad") + passing("unreached"));
        const ProgramResult first = m_bench.run({"-j", m_bench.path("first.xml"), file});
        VERIFY_RUN(first.exitCode == 1, first);
        // An error record counts as not passed too.
        QByteArray report = m_bench.read("first.xml");
        // The edited report gains a second "errored" record carrying an <error> element, placed
        // next to its passed record. The rerun must still select "errored".
        report.replace("<testcase name=\"good\"", "<testcase name=\"errored\"><error message=\"x\"/></testcase><testcase name=\"good\"");
        m_bench.write("first.xml", report);

        // -k lets all three selected tests run. "bad" fails again, so the exit is 1.
        const ProgramResult rerun = m_bench.run({"-k", "--last-failed", m_bench.path("first.xml"), "-j",
                                                 m_bench.path("second.xml"), file});
        VERIFY_RUN(rerun.exitCode == 1, rerun);
        VERIFY_RUN(!logged(rerun, "Running 'good'"), rerun);
        // "unreached" is selected too: a test that was not run did not pass.
        QCOMPARE(caseNames(readJUnitCases(m_bench.read("second.xml"))),
                 (QStringList{"rerun/errored", "rerun/bad", "rerun/unreached"}));

        // Everything passed last time: nothing to run is not an error.
        const ProgramResult clean = m_bench.run({"-j", m_bench.path("clean.xml"), m_bench.write("ok.yaml", passing("ok"))});
        VERIFY_RUN(clean.exitCode == 0, clean);
        const ProgramResult nothing = m_bench.run({"--last-failed", m_bench.path("clean.xml"), m_bench.path("ok.yaml")});
        VERIFY_RUN(nothing.exitCode == 0, nothing);
        VERIFY_RUN(logged(nothing, "No test is selected to run"), nothing);
    }

    // A failed test is run again whatever its report made of its name or its file's name; a
    // failed test that is not among the playbooks any more is an error, never a clean rerun.
    void lastFailedFindsEveryFailedTest_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("testName"); // as the playbook writes it
        QTest::addColumn<QStringList>("options"); // of both runs
        QTest::newRow("file named Setup") << "Setup.yaml" << QByteArray("in a set-up file") << QStringList();
        // The YAML double-quoted scalar turns \a into a bell character in the test's name.
        QTest::newRow("control character in the name") << "bell.yaml" << QByteArray("\"bell\\a here\"") << QStringList();
        // The name holds the value of a variable given to --secret, so the report shows it masked.
        // The rerun must still find the test.
        QTest::newRow("secret in the name") << "secret.yaml" << QByteArray("hunter2 can log in")
                                            << QStringList{"--secret", "PLAYRUN_TEST_PASS"};
        QTest::newRow("with --trace, by place") << "traced.yaml" << QByteArray("traced") << QStringList{"--trace"};
    }

    void lastFailedFindsEveryFailedTest()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, testName);
        QFETCH(QStringList, options);
        // Set in this process's environment before both runs and removed after the rerun.
        qputenv("PLAYRUN_TEST_PASS", "hunter2");
        const QString file = m_bench.write(fileName, passing("fine") + failing(testName));
        const ProgramResult first = m_bench.run(options + QStringList{"-k", "-j", m_bench.path("first.xml"), file});
        VERIFY_RUN(first.exitCode == 1, first);
        const ProgramResult rerun = m_bench.run(options + QStringList{"--last-failed", m_bench.path("first.xml"), "-j",
                                                                      m_bench.path("second.xml"), file});
        qunsetenv("PLAYRUN_TEST_PASS");
        VERIFY_RUN(rerun.exitCode == 1, rerun);
        VERIFY_RUN(!logged(rerun, "Running 'fine'"), rerun);
        // Only the failed test runs again, and it fails again.
        VERIFY_RUN(logged(rerun, "Summary: 0 passed, 1 failed, 0 timed out, 0 errored, 0 not run"), rerun);
    }

    void lastFailedNamesTestsItCannotFind()
    {
        const QString file = m_bench.write("gone.yaml", passing("kept") + failing("renamed"));
        const ProgramResult first = m_bench.run({"-k", "-j", m_bench.path("gone.xml"), file});
        VERIFY_RUN(first.exitCode == 1, first);
        // The failed test gets a new name, so the report names a test the playbook no longer has.
        m_bench.write("gone.yaml", passing("kept") + failing("renamed later"));
        // Listing and running both refuse with exit 2 and name the missing test as suite/name.
        for (const char* mode : {"--list", "-k"}) {
            const ProgramResult rerun = m_bench.run({mode, "--last-failed", m_bench.path("gone.xml"), file});
            VERIFY_RUN(rerun.exitCode == 2, rerun);
            VERIFY_RUN(logged(rerun, "--last-failed: 1 of the tests that did not pass in '" + m_bench.path("gone.xml")
                                         + "' match no test of these playbooks: 'gone/renamed'"),
                       rerun);
        }
    }

    // A loop's JUnit file keeps the failures of earlier iterations, and --last-failed runs
    // them again, also when the last iteration passed.
    void repeatKeepsEveryIterationsFailures()
    {
        // The suite is named "second" after the file. Its second test fails only when
        // LOOP_ITERATION is 2.
        const QString file = m_bench.write("second.yaml", "test: fine\ntasks:\n  - rpc: sim.echo\n---\n"
                                                          "test: not the second time\ntasks:\n  - assert: LOOP_ITERATION\n    ne: 2\n");
        const ProgramResult loop = m_bench.run({"--repeat", "3", "-k", "-j", m_bench.path("loop.xml"), file});
        VERIFY_RUN(loop.exitCode == 1, loop);
        const QByteArray xml = m_bench.read("loop.xml");
        QXmlStreamReader reader(xml);
        QStringList failedSuites;
        while (!reader.atEnd()) {
            // Only testsuite elements with an iteration attribute are collected, as
            // "name@iteration".
            if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == QLatin1String("testsuite")
                && reader.attributes().hasAttribute(QLatin1String("iteration")))
                failedSuites << reader.attributes().value(QLatin1String("name")).toString() + "@"
                                    + reader.attributes().value(QLatin1String("iteration")).toString();
        }
        QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
        // Only the suite of iteration 2 carries the attribute, the one iteration in which a test
        // failed.
        QCOMPARE(failedSuites, QStringList{"second@2"});
        const QList<Case> cases = readJUnitCases(xml);
        // Exactly one case across all iterations has problems: the failure of iteration 2.
        QCOMPARE(std::count_if(cases.begin(), cases.end(), [](const Case& c) { return !c.problems.isEmpty(); }), 1);

        // Outside a loop there is no LOOP_ITERATION: the test runs again, and fails.
        const ProgramResult rerun = m_bench.run({"--last-failed", m_bench.path("loop.xml"), file});
        VERIFY_RUN(rerun.exitCode == 1, rerun);
        VERIFY_RUN(logged(rerun, "Running 'not the second time'"), rerun);
        VERIFY_RUN(!logged(rerun, "Running 'fine'"), rerun);
    }

    void flakyTestPassesOnRetry()
    {
        // The program fails on its first call only: a counter file in the bench's directory.
        const QString counter = m_bench.path("calls");
        QFile::remove(counter);
        // On the first call the counter file is missing, so the shell creates it, prints "first"
        // and exits 3. On any later call it exits 0, as the task requires.
        const QString file = m_bench.write("flaky.yaml", "test: flaky\ntasks:\n  - exec: sh -c 'test -e " + counter.toUtf8()
                                                             + " || { touch " + counter.toUtf8()
                                                             + "; echo first; exit 3; }'\n    exit: 0\n");
        const ProgramResult r = m_bench.run({"--retries", "2", "-p", "/bin", "-p", "/usr/bin", "-j",
                                             m_bench.path("flaky.xml"), file});
        VERIFY_RUN(r.exitCode == 0, r);
        // The second of the three attempts passes, so the test counts as passed and flaky.
        VERIFY_RUN(logged(r, "Test 'flaky' is flaky: it passed on attempt 2 of 3"), r);
        VERIFY_RUN(logged(r, "Summary: 1 passed, 0 failed, 0 timed out, 0 errored, 0 not run, 1 flaky\n"), r);
        const QList<Case> cases = readJUnitCases(m_bench.read("flaky.xml"));
        const Case flaky = caseOf(cases, "flaky", "flaky");
        QCOMPARE(flaky.name, QString("flaky"));
        QVERIFY(flaky.problems.isEmpty());
        // The passed record keeps the first attempt's failure as its flaky message and trace, and
        // the output of that attempt as system-out.
        QCOMPARE(flaky.flaky, QStringList{"EXEC sh has failed"});
        QVERIFY2(flaky.flakyTraces.value(0).contains("EXPECTED EXIT CODE 0 ACTUAL 3."), qPrintable(flaky.flakyTraces.value(0)));
        QVERIFY(m_bench.read("flaky.xml").contains("<system-out>first\n</system-out>"));
    }

    void brokenTestFailsEveryAttempt()
    {
        const QString file = m_bench.write("broken.yaml", failing("broken"));
        const ProgramResult r = m_bench.run({"--retries", "2", "-j", m_bench.path("broken.xml"), file});
        VERIFY_RUN(r.exitCode == 1, r);
        // Each line says which attempt failed and which one starts, before it starts.
        VERIFY_RUN(loggedCount(r, "Test 'broken': attempt ") == 2, r);
        VERIFY_RUN(logged(r, "Test 'broken': attempt 1 of 3 failed; attempt 2 of 3 starts\n"), r);
        VERIFY_RUN(logged(r, "Test 'broken': attempt 2 of 3 failed; attempt 3 of 3 starts\n"), r);
        const QList<Case> cases = readJUnitCases(m_bench.read("broken.xml"));
        QCOMPARE(caseOf(cases, "broken", "broken").problems.size(), 1);
        // The test never passed, so it is recorded as a failure with one problem and no flaky
        // entries.
        QVERIFY(caseOf(cases, "broken", "broken").flaky.isEmpty());
    }

    void repeatPrintsStatistics()
    {
        // The assert shows that LOOP_ITERATION starts above 0. The echo stores the answer's n as
        // the global "last", overwritten on each iteration.
        const QString file = m_bench.write("loop.yaml", "test: counted\ntasks:\n  - assert: LOOP_ITERATION\n    gt: 0\n"
                                                            "  - rpc: sim.echo\n    params: {n: \"${LOOP_ITERATION}\"}\n"
                                                            "    store_global: last.n\n");
        const ProgramResult r = m_bench.run({"--repeat", "3", "-S", m_bench.path("vars.json"), file});
        VERIFY_RUN(r.exitCode == 0, r);
        VERIFY_RUN(loggedCount(r, "Test 'counted' completed in") == 3, r);
        static const QRegularExpression statistics(
            QStringLiteral("Loop statistics of 'loop/counted': 3 runs, 3 passed; duration min [^,]+, median [^,]+, "
                           "p95 [^,]+, max .+\n"));
        VERIFY_RUN(statistics.match(QString::fromUtf8(r.out)).hasMatch(), r);
        // After 3 iterations the saved variables hold 3, the value of the last one.
        QVERIFY2(m_bench.read("vars.json").contains("\"last\": \"3\""), m_bench.read("vars.json").constData());
    }

    // The statistics and the log line of each run measure one span with one clock: the
    // statistics' least and greatest duration are those of the logged runs. They once timed
    // the record instead, writing the log line included, and showed a minimum above every run.
    void repeatStatisticsAgreeWithTheLog()
    {
        const QString file = m_bench.write("quick.yaml", "test: quick\ntasks:\n  - assert: LOOP_ITERATION\n    gt: 0\n");
        const ProgramResult r = m_bench.run({"--repeat", "7", file});
        VERIFY_RUN(r.exitCode == 0, r);
        // Captures the duration text between "completed in " and " (timeout".
        static const QRegularExpression run(QStringLiteral("Test 'quick' completed in ([^(]+) \\(timeout"));
        static const QRegularExpression statistics(
            QStringLiteral("Loop statistics of 'quick/quick': 7 runs, 7 passed; duration min ([^,]+), median [^,]+, "
                           "p95 [^,]+, max (.+)\n"));
        // Turns "1.5 milliseconds" into 1.5 × 1e6 = 1500000. An unknown unit multiplies by -1.
        const auto nanoseconds = [](const QString& text) {
            const QStringList parts = text.split(QLatin1Char(' '));
            static const QMap<QString, double> units{{"nanoseconds", 1}, {"microseconds", 1e3}, {"milliseconds", 1e6},
                                                     {"seconds", 1e9}};
            return parts.value(0).toDouble() * units.value(parts.value(1), -1);
        };
        QStringList runs;
        for (auto it = run.globalMatch(QString::fromUtf8(r.out)); it.hasNext();)
            runs << it.next().captured(1);
        VERIFY_RUN(runs.size() == 7, r);
        // The durations are sorted by their value in nanoseconds, since their texts may use
        // different units.
        std::sort(runs.begin(), runs.end(),
                  [&](const QString& a, const QString& b) { return nanoseconds(a) < nanoseconds(b); });
        const QRegularExpressionMatch shown = statistics.match(QString::fromUtf8(r.out));
        VERIFY_RUN(shown.hasMatch(), r);
        // The texts are compared exactly, so the statistics must print the shortest and the
        // longest run just as the log lines do.
        QCOMPARE(shown.captured(1), runs.first());
        QCOMPARE(shown.captured(2), runs.last());
    }

    void badValues_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("message");
        // Each shard text must be refused, as must every other row of this table.
        for (const char* shard : {"0/2", "3/2", "1/0", "x", ""})
            QTest::newRow(qPrintable(QStringLiteral("shard '%1'").arg(shard))) << QStringList{"--shard", shard} << "--shard";
        QTest::newRow("negative retries") << QStringList{"--retries", "-1"} << "--retries";
        QTest::newRow("zero repeats") << QStringList{"--repeat", "0"} << "--repeat";
        QTest::newRow("invalid filter") << QStringList{"--filter", "("} << "--filter";
        QTest::newRow("empty filter") << QStringList{"--filter", ""} << "--filter";
        QTest::newRow("tag with a space") << QStringList{"--tag", "a b"} << "--tag";
        QTest::newRow("report that is no JUnit") << QStringList{"--last-failed", "loop.yaml"} << "--last-failed";
        QTest::newRow("empty report") << QStringList{"--last-failed", "empty.xml"} << "--last-failed";
        QTest::newRow("report that is a directory") << QStringList{"--last-failed", "."} << "--last-failed";
        QTest::newRow("missing report") << QStringList{"--last-failed", "nowhere.xml"} << "--last-failed";
    }

    void badValues()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, message);
        // Rewritten on each row, since other slots write loop.yaml with other content.
        m_bench.write("empty.xml", "");
        m_bench.write("loop.yaml", passing("x"));
        const ProgramResult r = runProgram(QStringLiteral(PLAYRUN_BIN), options + QStringList{"loop.yaml"}, 30000,
                                           m_bench.path("."));
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(r.out.isEmpty(), r);
        // An option error is one line on stderr starting "Invalid value '" and naming the option,
        // with nothing on stdout.
        QVERIFY2(r.err.startsWith("Invalid value '") && r.err.contains(message.toUtf8()) && r.err.count('\n') == 1,
                 r.err.constData());
    }

    void tagsMustBeWords_data()
    {
        QTest::addColumn<QByteArray>("tags");
        QTest::addColumn<QString>("error");
        // Positions are line:column from 1. In "tags: smoke" the value starts at column 7, and in
        // "tags: [" the first item starts at column 8.
        QTest::newRow("not a sequence") << QByteArray("tags: smoke\n") << "expected a sequence at 1:7";
        QTest::newRow("a mapping inside") << QByteArray("tags: [{a: b}]\n") << "a tag must be a plain word at 1:8";
        QTest::newRow("two words") << QByteArray("tags: [two words]\n") << "invalid tag 'two words': a tag must be a plain word at 1:8";
    }

    void tagsMustBeWords()
    {
        QFETCH(QByteArray, tags);
        QFETCH(QString, error);
        const ProgramResult r = m_bench.run({"--list", m_bench.write("tags.yaml", tags + "test: t\n")});
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(logged(r, error), r);
    }

    void dumpShowsTagsOnlyWhereGiven()
    {
        const ProgramResult r = m_bench.run({"-d", m_bench.write("dump.yaml", "test: plain\n---\ntest: tagged\ntags: [a, b]\n")});
        VERIFY_RUN(r.exitCode == 0, r);
        // Only the tagged test prints a TAGS line.
        QCOMPARE(r.out.count("TAGS:"), 1);
        VERIFY_RUN(r.out.contains("TEST: tagged\n  DESCRIPTION: \n  TAGS: a, b\n"), r);
    }

private:
    PlayrunBench m_bench;
};

QTEST_GUILESS_MAIN(TestPlayrunSuite)
#include "tst_playrun_suite.moc"
