// Set-up and tear-down files (--setup, --teardown) through the built playrun against the daemon
// simulator: what they store reaches every selected test, a set-up that fails stops the run,
// and the tear-down runs after failures without hiding them.

#include "JUnitCases.h"
#include "PlayrunBench.h"

#include <QRegularExpression>
#include <QTest>

#include <csignal>

namespace {

/// "suite/name:status" of every test case of a JUnit file but the runner's own set-up, in the
/// report's order; status is passed, failure, error or skipped.
QStringList outcomes(const QByteArray& xml)
{
    // Cases whose suite is "Setup" are left out. The set-up file's own tests still appear, under
    // their file's suite with the "set-up: " prefix that the expected lists below show.
    QStringList cases;
    for (const JUnitCase& c : readJUnitCases(xml)) {
        if (c.suite != QLatin1String("Setup"))
            cases << c.outcome();
    }
    return cases;
}

/// The names of the tests in the order the log says they started.
QStringList started(const ProgramResult& result)
{
    // Compiled once for every call. The capture takes the text between "Running '" and the next
    // single quote.
    static const QRegularExpression running(QStringLiteral("Running '([^']*)'"));
    QStringList names;
    // Matches come in the order they appear in stdout, which gives the start order. Stderr is not
    // searched.
    for (auto it = running.globalMatch(QString::fromUtf8(result.out)); it.hasNext();)
        names << it.next().captured(1);
    return names;
}

// One test whose only task is an echo call to the simulator. The leading "---" lets several of
// these texts be joined into one multi-document playbook.
QByteArray passing(const QByteArray& name)
{
    return "---\ntest: " + name + "\ntasks:\n  - rpc: sim.echo\n";
}

// One test that asserts HOME equals "nowhere", which every run here expects to fail. It needs no
// peer.
QByteArray failing(const QByteArray& name)
{
    return "---\ntest: " + name + "\ntasks:\n  - assert: HOME\n    eq: nowhere\n";
}

/// A test that passes only when the set-up's token is there.
QByteArray usesToken(const QByteArray& name)
{
    // The "uses" tag lets --tag and --exclude-tag pick alpha and beta apart from the plain tests.
    return "---\ntest: " + name + "\ntags: [uses]\ntasks:\n  - assert: token\n    eq: s3cr3t\n";
}

/// The set-up: stores the token as a global from the daemon's answer.
const QByteArray LogIn = "test: log in\ntasks:\n  - rpc: sim.echo\n    params:\n      token: s3cr3t\n"
                         "    fields:\n      - name: token\n        store_global: token\n";

} // namespace

// All slots share one bench and its directory, so files written by one slot, such as setup.yaml,
// are read by the others.
class TestPlayrunSetup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_bench.startSimulator());
        m_bench.write("setup.yaml", LogIn);
        m_bench.write("a.yaml", usesToken("alpha") + passing("plain a"));
        m_bench.write("b.yaml", usesToken("beta") + passing("plain b"));
        m_bench.write("cleanup.yaml", "test: clean up\ntasks:\n  - rpc: sim.echo\n");
    }

    // The set-up is never selected away: the token reaches a test chosen alone.
    void setupRunsWhateverIsSelected_data()
    {
        QTest::addColumn<QStringList>("selection");
        QTest::addColumn<QStringList>("tests"); // the selected tests, in order
        // The anchors make the filter match beta alone and not a name that merely contains it.
        QTest::newRow("filter") << QStringList{"--filter", "^beta$"} << QStringList{"beta"};
        QTest::newRow("tag") << QStringList{"--tag", "uses"} << QStringList{"alpha", "beta"};
        QTest::newRow("excluded tag") << QStringList{"--exclude-tag", "uses"} << QStringList{"plain a", "plain b"};
        // The expected split follows the files: shard 1 of 2 takes all of a.yaml and shard 2 takes
        // all of b.yaml.
        QTest::newRow("first shard") << QStringList{"--shard", "1/2"} << QStringList{"alpha", "plain a"};
        QTest::newRow("second shard") << QStringList{"--shard", "2/2"} << QStringList{"beta", "plain b"};
    }

    // Whatever the selection, the log must show the set-up first, then only the selected tests,
    // then the tear-down. The JUnit file must report all of them as passed.
    void setupRunsWhateverIsSelected()
    {
        QFETCH(QStringList, selection);
        QFETCH(QStringList, tests);
        const ProgramResult r = m_bench.run(selection + QStringList{"--setup", "setup.yaml", "--teardown", "cleanup.yaml",
                                                                    "-j", m_bench.path("select.xml"), "a.yaml", "b.yaml"});
        VERIFY_RUN(r.exitCode == 0, r);
        // Fails if the set-up was filtered out with the tests or ran after them.
        QCOMPARE(started(r), QStringList{"log in"} + tests + QStringList{"clean up"});
        QStringList expected{"set-up: setup/log in:passed"};
        for (const QString& test : tests)
            expected << QString(test == "alpha" || test == "plain a" ? "a/" : "b/") + test + ":passed";
        expected << "tear-down: cleanup/clean up:passed";
        QCOMPARE(outcomes(m_bench.read("select.xml")), expected);
    }

    // The first run has no --setup, so alpha and beta find no token and fail while the plain tests
    // pass. -k makes both failures reach first.xml.
    void setupRunsBeforeTheLastFailed()
    {
        // Without the set-up the token is missing: both tests that use it fail.
        const ProgramResult first = m_bench.run({"-k", "-j", m_bench.path("first.xml"), "a.yaml", "b.yaml"});
        VERIFY_RUN(first.exitCode == 1, first);
        // --last-failed selects only alpha and beta. The set-up still runs before them and
        // supplies the token, so the rerun passes with exit 0.
        const ProgramResult rerun = m_bench.run({"--last-failed", m_bench.path("first.xml"), "--setup", "setup.yaml",
                                                 "-j", m_bench.path("rerun.xml"), "a.yaml", "b.yaml"});
        VERIFY_RUN(rerun.exitCode == 0, rerun);
        QCOMPARE(started(rerun), (QStringList{"log in", "alpha", "beta"}));
    }

    // A tear-down that failed is what --last-failed reruns: it must not pass by not running.
    void lastFailedRerunsAFailedTeardown()
    {
        // Tear-down files get the same test shape as playbooks. This one holds a single failing
        // test.
        m_bench.write("bad-down.yaml", failing("tear down"));
        const ProgramResult first = m_bench.run({"--setup", "setup.yaml", "--teardown", "bad-down.yaml", "-j",
                                                 m_bench.path("down-first.xml"), "a.yaml"});
        // a.yaml's tests pass because the set-up supplies the token, so the tear-down alone makes
        // this exit 1.
        VERIFY_RUN(first.exitCode == 1, first);
        const ProgramResult rerun = m_bench.run({"--last-failed", m_bench.path("down-first.xml"), "--setup", "setup.yaml",
                                                 "--teardown", "bad-down.yaml", "a.yaml"});
        VERIFY_RUN(rerun.exitCode == 1, rerun);
        // The rerun selects no playbook test, since both passed, but it still runs the set-up and
        // the failed tear-down. The tear-down fails again.
        QCOMPARE(started(rerun), (QStringList{"log in", "tear down"}));
    }

    // An empty shard: nothing to set up either, and the run ends as before.
    void emptyShardRunsNoSetup()
    {
        // a.yaml is one file, so with two shards the second is empty. Nothing runs, not even the
        // set-up, and the exit is 0. A --filter that matches nothing exits 2 instead, as the suite
        // tests show.
        const ProgramResult r = m_bench.run({"--shard", "2/2", "--setup", "setup.yaml", "--teardown", "cleanup.yaml", "a.yaml"});
        VERIFY_RUN(r.exitCode == 0, r);
        QCOMPARE(started(r), QStringList{});
    }

    void setupFilesRunInTheirOrder()
    {
        // The second set-up depends on the first; the tear-downs run in the order given too.
        m_bench.write("first.yaml", "test: first set-up\ntasks:\n  - rpc: sim.echo\n    params: {n: one}\n"
                                    "    fields:\n      - name: n\n        store_global: order\n");
        // The second set-up passes only if the first already stored "one". It then echoes
        // "${order},two" and stores the answer back, so the playbook sees "one,two".
        m_bench.write("second.yaml", "test: second set-up\ntasks:\n  - assert: order\n    eq: one\n"
                                     "  - rpc: sim.echo\n    params: {n: '${order},two'}\n"
                                     "    fields:\n      - name: n\n        store_global: order\n");
        m_bench.write("ordered.yaml", "test: sees both\ntasks:\n  - assert: order\n    eq: one,two\n");
        m_bench.write("down1.yaml", passing("first tear-down"));
        m_bench.write("down2.yaml", passing("second tear-down"));
        // The --setup and --teardown options are interleaved. The expected order shows that
        // set-ups and tear-downs are grouped by role, each group in the order given.
        const ProgramResult r = m_bench.run({"--setup", "first.yaml", "--teardown", "down1.yaml", "--setup", "second.yaml",
                                             "--teardown", "down2.yaml", "ordered.yaml"});
        VERIFY_RUN(r.exitCode == 0, r);
        QCOMPARE(started(r), (QStringList{"first set-up", "second set-up", "sees both", "first tear-down", "second tear-down"}));
    }

    // A set-up test that does not complete ends the run with 2, names itself, and nothing
    // else runs, not even the tear-down: what it would clean up may not exist.
    void failedSetupRunsNothingElse_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("broken");
        QTest::addColumn<QString>("brokenStatus");
        QTest::newRow("failure") << QStringList{} << failing("broken set-up") << "failure";
        QTest::newRow("failure with -k") << QStringList{"-k"} << failing("broken set-up") << "failure";
        // sim.silent is used so the call never completes before the timeout. The expected status
        // is still "failure", the same as for a failed assert.
        QTest::newRow("timeout") << QStringList{}
                                 << QByteArray("---\ntest: broken set-up\ntimeout: 300\ntasks:\n  - rpc: sim.silent\n")
                                 << "failure";
        QTest::newRow("failure after retries") << QStringList{"--retries", "1"} << failing("broken set-up") << "failure";
    }

    void failedSetupRunsNothingElse()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, broken);
        QFETCH(QString, brokenStatus);
        // The broken test is followed in the same file by a passing one, to show that the rest of
        // a broken set-up file is skipped too.
        const QString file = m_bench.write("broken.yaml", broken + passing("after the broken one"));
        const ProgramResult r = m_bench.run(options + QStringList{"--setup", "setup.yaml", "--setup", file, "--teardown",
                                                                  "cleanup.yaml", "-j", m_bench.path("broken.xml"), "a.yaml"});
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(logged(r, "Set-up test 'broken set-up' (" + file + ":2) did not complete: no other test runs"), r);
        VERIFY_RUN(started(r).last() == "broken set-up", r);
        // The earlier set-up passed. Everything after the broken test, including the playbook and
        // the tear-down, is reported as skipped rather than left out.
        QCOMPARE(outcomes(m_bench.read("broken.xml")),
                 (QStringList{"set-up: setup/log in:passed", "set-up: broken/broken set-up:" + brokenStatus,
                              "set-up: broken/after the broken one:skipped", "a/alpha:skipped", "a/plain a:skipped",
                              "tear-down: cleanup/clean up:skipped"}));
    }

    // The tear-down runs after a failed test, with -k and without it, and its own failure is
    // reported beside the earlier ones.
    void teardownRunsAfterFailures_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("tests");
        QTest::addColumn<QByteArray>("teardown");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("outcomes");
        // The second tear-down test passes in both variants, to show that a failed tear-down test
        // does not stop the next one.
        const QByteArray goodTeardown = passing("tear down") + passing("tear down more");
        const QByteArray badTeardown = failing("tear down") + passing("tear down more");
        // Without -k, "two" is skipped after "one" fails, yet both tear-down tests still run.
        QTest::newRow("failure") << QStringList{} << failing("one") + passing("two") << goodTeardown << 1
                                 << QStringList{"t/one:failure", "t/two:skipped", "tear-down: down/tear down:passed",
                                                "tear-down: down/tear down more:passed"};
        QTest::newRow("failure with -k") << QStringList{"-k"} << failing("one") + passing("two") << goodTeardown << 1
                                         << QStringList{"t/one:failure", "t/two:passed", "tear-down: down/tear down:passed",
                                                        "tear-down: down/tear down more:passed"};
        QTest::newRow("failure and a failing tear-down")
            << QStringList{} << failing("one") + passing("two") << badTeardown << 1
            << QStringList{"t/one:failure", "t/two:skipped", "tear-down: down/tear down:failure",
                           "tear-down: down/tear down more:passed"};
        // Every playbook test passes, so the exit of 1 comes from the tear-down alone.
        QTest::newRow("only the tear-down fails") << QStringList{} << passing("one") + passing("two") << badTeardown << 1
                                                  << QStringList{"t/one:passed", "t/two:passed",
                                                                 "tear-down: down/tear down:failure",
                                                                 "tear-down: down/tear down more:passed"};
    }

    void teardownRunsAfterFailures()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, tests);
        QFETCH(QByteArray, teardown);
        QFETCH(int, status);
        QFETCH(QStringList, outcomes);
        m_bench.write("t.yaml", tests);
        m_bench.write("down.yaml", teardown);
        const ProgramResult r = m_bench.run(options + QStringList{"--teardown", "down.yaml", "-j", m_bench.path("down.xml"), "t.yaml"});
        VERIFY_RUN(r.exitCode == status, r);
        // The qualification reaches the helper function, which the fetched local of the same name
        // hides.
        QCOMPARE(::outcomes(m_bench.read("down.xml")), outcomes);
        // The sizes are qsizetype and are narrowed for arg(). In the "failure" row there are 4
        // outcomes, 1 failure and 1 skipped, so the summary must read "2 passed, 1 failed, 0 timed
        // out, 0 errored, 1 not run".
        const int failed = int(outcomes.filter(":failure").size());
        const int skipped = int(outcomes.filter(":skipped").size());
        VERIFY_RUN(logged(r, QStringLiteral("Summary: %1 passed, %2 failed, 0 timed out, 0 errored, %3 not run\n")
                                 .arg(outcomes.size() - failed - skipped)
                                 .arg(failed)
                                 .arg(skipped)),
                   r);
    }

    // A loop sets up once before its first iteration and tears down once after its last,
    // also when a failure ends it early.
    void loopSetsUpAndTearsDownOnce_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("test");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("iterations");
        // Fails only on the second iteration. It also needs the token, so each iteration depends
        // on the one set-up having run.
        const QByteArray notSecond = "test: counted\ntasks:\n  - assert: LOOP_ITERATION\n    ne: 2\n"
                                     "  - assert: token\n    eq: s3cr3t\n";
        QTest::newRow("repeat") << QStringList{"--repeat", "3"} << usesToken("counted") << 0 << 3;
        // Without -k, the failure on iteration 2 ends the repeat after 2 of 3 iterations. With -k,
        // all 3 run.
        QTest::newRow("repeat ended by a failure") << QStringList{"--repeat", "3"} << notSecond << 1 << 2;
        QTest::newRow("repeat -k over a failure") << QStringList{"--repeat", "3", "-k"} << notSecond << 1 << 3;
        // --loop has no count, so only the failure on iteration 2 ends it.
        QTest::newRow("loop ended by a failure") << QStringList{"--loop"} << notSecond << 1 << 2;
    }

    void loopSetsUpAndTearsDownOnce()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, test);
        QFETCH(int, status);
        QFETCH(int, iterations);
        m_bench.write("loop.yaml", test);
        const ProgramResult r = m_bench.run(options + QStringList{"--setup", "setup.yaml", "--teardown", "cleanup.yaml",
                                                                  "-j", m_bench.path("loop.xml"), "loop.yaml"});
        VERIFY_RUN(r.exitCode == status, r);
        // "log in" must appear once and "clean up" once, however many times "counted" ran.
        QStringList expected{"log in"};
        for (int i = 0; i < iterations; ++i)
            expected << "counted";
        expected << "clean up";
        QCOMPARE(started(r), expected);
        // The report of the last iteration holds the tear-down, not the set-up.
        const QStringList last = outcomes(m_bench.read("loop.xml"));
        VERIFY_RUN(last.contains("tear-down: cleanup/clean up:passed"), r);
        // Any reported case carrying the "set-up:" prefix fails this check.
        VERIFY_RUN(!last.join('\n').contains("set-up:"), r);
    }

    // After a signal the user wants out: the tear-down is reported as not run.
    void signalSkipsTheTeardown()
    {
        // The long timeout keeps the test waiting on sim.silent until the signal arrives.
        m_bench.write("waits.yaml", "test: waits\ntimeout: 60000\ntasks:\n  - rpc: sim.silent\n");
        // A QProcess is started directly because the test needs its pid while it runs and must
        // read its output before it ends.
        QProcess playrun;
        playrun.setWorkingDirectory(m_bench.path("."));
        playrun.start(QStringLiteral(PLAYRUN_BIN), m_bench.peerArguments() + QStringList{"-v", "--teardown", "cleanup.yaml", "-j",
                                                                                        m_bench.path("signal.xml"), "waits.yaml"});
        QByteArray out;
        QDeadlineTimer deadline(30000);
        // Polls stdout in 100 ms steps until the log shows the RPC is under way, the 30 s deadline
        // passes, or the process exits. Output is accumulated because a line may arrive in pieces.
        while (!out.contains("executing JSONRPC sim.silent") && !deadline.hasExpired()
               && playrun.state() != QProcess::NotRunning) {
            playrun.waitForReadyRead(100);
            out += playrun.readAllStandardOutput();
        }
        QVERIFY2(out.contains("executing JSONRPC sim.silent"), out.constData());
        ::kill(pid_t(playrun.processId()), SIGINT);
        const ProgramResult r = collectResult(playrun, playrun.waitForFinished(20000));
        // Exit 3 marks a run ended by a signal. The interrupted test is reported as an error and
        // the tear-down as skipped, not run.
        VERIFY_RUN(r.exitCode == 3, r);
        QCOMPARE(outcomes(m_bench.read("signal.xml")),
                 (QStringList{"waits/waits:error", "tear-down: cleanup/clean up:skipped"}));
    }

    // The set-up alone, its globals saved, is what other runs (parallel workers) load with -L.
    void setupAloneSavesGlobalsForOtherRuns()
    {
        // A run with a set-up but no playbook still runs the set-up, and -S writes its globals,
        // token included, to the file.
        const ProgramResult setup = m_bench.run({"--setup", "setup.yaml", "-S", m_bench.path("globals.json")});
        VERIFY_RUN(setup.exitCode == 0, setup);
        QVERIFY(m_bench.read("globals.json").contains("s3cr3t"));
        // The worker has no --setup. Alpha passes only because -L loads the token saved by the
        // first run.
        const ProgramResult worker = m_bench.run({"-L", m_bench.path("globals.json"), "--filter", "^alpha$", "a.yaml"});
        VERIFY_RUN(worker.exitCode == 0, worker);
        QCOMPARE(started(worker), QStringList{"alpha"});
    }

    void listAndDumpMarkThePhases()
    {
        const ProgramResult list = m_bench.run({"--list", "--filter", "^plain a$", "--setup", "setup.yaml", "--teardown",
                                                "cleanup.yaml", "a.yaml"});
        VERIFY_RUN(list.exitCode == 0, list);
        QCOMPARE(QString::fromUtf8(list.out).split('\n', Qt::SkipEmptyParts),
                 (QStringList{"setup.yaml:1: log in (set-up)", "a.yaml:8: plain a", "cleanup.yaml:1: clean up (tear-down)"}));
        const ProgramResult dump = m_bench.run({"--dump", "--setup", "setup.yaml", "--teardown", "cleanup.yaml", "a.yaml"});
        VERIFY_RUN(dump.exitCode == 0, dump);
        const QByteArray printed = printedOutput(dump.out);
        // The set-up's dump comes first, and its PHASE line follows its empty DESCRIPTION.
        VERIFY_RUN(printed.startsWith("\nTEST: log in\n  DESCRIPTION: \n  PHASE: set-up\n"), dump);
        VERIFY_RUN(printed.contains("\nTEST: clean up\n  DESCRIPTION: \n  PHASE: tear-down\n"), dump);
        // Exactly two PHASE lines, so the tests of a.yaml carry none.
        VERIFY_RUN(printed.count("PHASE:") == 2, dump);
    }

    void aFileInTwoRolesIsRefused()
    {
        const ProgramResult r = m_bench.run({"--setup", "a.yaml", "a.yaml"});
        VERIFY_RUN(r.exitCode == 2, r);
        // The refusal is an option error on stderr with exit 2, before anything runs.
        VERIFY_RUN(r.err.contains("Invalid file name 'a.yaml' for option --setup: it is the same file as the playbook 'a.yaml'"), r);
    }

private:
    PlayrunBench m_bench;
};

QTEST_GUILESS_MAIN(TestPlayrunSetup)
#include "tst_playrun_setup.moc"
