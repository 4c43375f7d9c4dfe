// Parallel runs (--jobs N) through the built playrun against the daemon simulator: the hand-out
// of files to workers, one log, one JUnit file, one summary and the exit status of one run,
// failures and signals, the merged saved variables, the order of the hand-out, the selection
// options, and --merge of shard reports.

#include "JUnitCases.h"
#include "PlayrunBench.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QThread>

#include <csignal>
#include <sys/stat.h>

namespace {

using Case = JUnitCase;

/// "suite/name" of the cases of the playbooks' suites, in the file's order.
QStringList testNames(const QList<Case>& cases)
{
    QStringList names;
    for (const Case& c : cases) {
        if (!c.isRunnerSetup())
            names << c.path();
    }
    return names;
}

/// The names of the suites that hold set-up records.
QStringList setupSuites(const QList<Case>& cases)
{
    QStringList names;
    for (const Case& c : cases) {
        if (c.isRunnerSetup() && !names.contains(c.suite))
            names << c.suite;
    }
    return names;
}

QString problemOf(const QList<Case>& cases, const QString& name)
{
    for (const Case& c : cases) {
        if (c.name == name)
            return c.problem();
    }
    return QStringLiteral("<no such test>");
}

QByteArray passing(const QByteArray& name)
{
    return "---\ntest: " + name + "\ntasks:\n  - rpc: sim.echo\n";
}

QByteArray failing(const QByteArray& name)
{
    return "---\ntest: " + name + "\ntasks:\n  - assert: HOME\n    eq: nowhere\n";
}

/// A test that waits for a notification `ms` after its call, so that its worker stays busy.
QByteArray waiting(const QByteArray& name, int ms)
{
    return "---\ntest: " + name + "\ntimeout: 10000\ntasks:\n  - rpc: sim.notify\n    params: {event: late, delay: "
           + QByteArray::number(ms) + "}\nexpect:\n  events:\n    - event: late\n";
}

/// A test that never gets its answer before the signal comes.
QByteArray hanging(const QByteArray& name)
{
    return "---\ntest: " + name + "\ntimeout: 20000\ntasks:\n  - rpc: sim.silent\n";
}

QByteArray storing(const QByteArray& name, const QByteArray& variable, const QByteArray& value)
{
    return "---\ntest: " + name + "\ntasks:\n  - rpc: sim.echo\n    params: {" + variable + ": " + value
           + "}\n    store_global: " + variable + "." + variable + "\n";
}

/// A test that passes only when the set-up file's token reached its worker.
QByteArray usesToken(const QByteArray& name)
{
    return "---\ntest: " + name + "\ntasks:\n  - assert: token\n    eq: s3cr3t\n";
}

/// The set-up: stores the token as a global from the daemon's answer.
const QByteArray LogIn = "test: log in\ntasks:\n  - rpc: sim.echo\n    params:\n      token: s3cr3t\n"
                         "    fields:\n      - name: token\n        store_global: token\n";

/// The problems of the cases of one suite, in order.
QStringList problemsIn(const QList<Case>& cases, const QString& suite)
{
    QStringList problems;
    for (const Case& c : cases) {
        if (c.suite == suite)
            problems << c.problem();
    }
    return problems;
}

/// The position of each text in the output, -1 for one that is not there.
QList<qsizetype> positions(const ProgramResult& r, const QStringList& texts)
{
    QList<qsizetype> at;
    const QString out = QString::fromUtf8(r.out);
    for (const QString& text : texts)
        at << out.indexOf(text);
    return at;
}

bool ascending(const QList<qsizetype>& at)
{
    for (qsizetype i = 0; i < at.size(); ++i) {
        if (at[i] < 0 || (i > 0 && at[i] <= at[i - 1]))
            return false;
    }
    return true;
}

/// The PIDs of the children of `parent` that are its worker of that number (the worker of a
/// set-up or tear-down is not), read from /proc.
QList<qint64> workerPids(qint64 parent, int number)
{
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool isNumber = false;
        const qint64 pid = entry.toLongLong(&isNumber);
        if (!isNumber)
            continue;
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!status.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = status.readAll();
        const qsizetype at = text.indexOf("\nPPid:");
        if (at < 0 || text.mid(at + 6, text.indexOf('\n', at + 1) - at - 6).trimmed().toLongLong() != parent)
            continue;
        const QByteArray arguments = '\0' + cmdline.readAll();
        if (arguments.contains(QByteArray("\0--jobs-worker\0", 15) + QByteArray::number(number) + '\0')
            && arguments.contains(QByteArray("\0--jobs-dir\0", 12)))
            pids << pid;
    }
    return pids;
}

} // namespace

class TestPlayrunJobs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_bench.startSimulator()); }

    // Every file runs once, in a worker; its lines stay together, in the order given or as the
    // files end; one summary and one JUnit file in the order given, with a set-up per worker.
    void filesSpreadOverWorkers_data()
    {
        QTest::addColumn<QString>("order");
        QTest::addColumn<QStringList>("printed");
        QTest::newRow("given") << "given" << QStringList{"Running 'slow'", "Running 'fast1'", "Running 'fast2'", "Running 'other'"};
        QTest::newRow("finish") << "finish" << QStringList{"Running 'fast1'", "Running 'fast2'", "Running 'other'", "Running 'slow'"};
    }

    void filesSpreadOverWorkers()
    {
        QFETCH(QString, order);
        QFETCH(QStringList, printed);
        const QStringList files{m_bench.write("slow.yaml", waiting("slow", 1500)),
                                m_bench.write("fast.yaml", passing("fast1") + passing("fast2")),
                                m_bench.write("other.yaml", passing("other"))};
        const ProgramResult r = m_bench.run(QStringList{"-J", "2", "--jobs-order", order, "-j", m_bench.path("jobs.xml")} + files);
        VERIFY_RUN(r.exitCode == 0, r);
        VERIFY_RUN(ascending(positions(r, printed)), r);
        VERIFY_RUN(loggedCount(r, "Summary:") == 1, r);
        VERIFY_RUN(logged(r, "Summary: 4 passed, 0 failed, 0 timed out, 0 errored, 0 not run\n"), r);
        const QList<Case> cases = readJUnitCases(m_bench.read("jobs.xml"));
        QCOMPARE(testNames(cases), (QStringList{"slow/slow", "fast/fast1", "fast/fast2", "other/other"}));
        QCOMPARE(setupSuites(cases), (QStringList{"Setup", "Setup (worker 1)", "Setup (worker 2)"}));
        // Each worker opened one session for all the files it ran: worker 2 ran two of them.
        for (const QString& worker : {QStringLiteral("Setup (worker 1)"), QStringLiteral("Setup (worker 2)")}) {
            const auto sessions = std::count_if(cases.cbegin(), cases.cend(), [&](const Case& c) {
                return c.suite == worker && c.name == QLatin1String("Websocket initialization");
            });
            QCOMPARE(sessions, 1);
        }
        QCOMPARE(problemOf(cases, "Websocket initialization"), QString());
    }

    // A worker keeps its session for file after file, but each file starts from the globals
    // the session began with: what one file stored is not there for the next.
    void filesOfOneWorkerShareNoGlobals()
    {
        const QByteArray seesColour = "---\ntest: sees\ntasks:\n  - rpc: sim.echo\n    params:\n      seen: \"${colour}\"\n"
                                      "    fields:\n      - name: seen\n        value: __undef__\n";
        const QStringList files{m_bench.write("busy.yaml", waiting("busy", 1500)),
                                m_bench.write("stores.yaml", storing("stores", "colour", "red")),
                                m_bench.write("reads.yaml", seesColour)};
        const ProgramResult r = m_bench.run(QStringList{"-v", "-J", "2", "-j", m_bench.path("share.xml")} + files);
        VERIFY_RUN(r.exitCode == 0, r);
        VERIFY_RUN(logged(r, "Worker 2 runs '" + files[1] + "'") && logged(r, "Worker 2 runs '" + files[2] + "'"), r);
        const QList<Case> cases = readJUnitCases(m_bench.read("share.xml"));
        QCOMPARE(problemOf(cases, "sees"), QString());
    }

    // A worker reads ahead the file it is likely to be given first; when the selection leaves
    // that file out, it runs the one it is given, never the one it read.
    void readAheadOfAnotherFile()
    {
        const QStringList files{m_bench.write("left.yaml", passing("left out")),
                                m_bench.write("k1.yaml", passing("keep one")),
                                m_bench.write("k2.yaml", passing("keep two"))};
        const ProgramResult r = m_bench.run(QStringList{"-J", "2", "--filter", "keep", "-j", m_bench.path("ahead.xml")} + files);
        VERIFY_RUN(r.exitCode == 0, r);
        VERIFY_RUN(logged(r, "Summary: 2 passed, 0 failed, 0 timed out, 0 errored, 0 not run\n"), r);
        QCOMPARE(testNames(readJUnitCases(m_bench.read("ahead.xml"))), (QStringList{"k1/keep one", "k2/keep two"}));
    }

    // Without -k a file that fails stops the hand-out: the running file ends, the files not
    // started are not run. With -k everything runs.
    void failingFileStopsTheHandOut_data()
    {
        QTest::addColumn<bool>("keepGoing");
        QTest::addColumn<QString>("later");
        QTest::addColumn<QString>("summary");
        QTest::newRow("fail fast") << false << "skipped" << "Summary: 1 passed, 1 failed, 0 timed out, 0 errored, 2 not run\n";
        QTest::newRow("keep going") << true << "" << "Summary: 3 passed, 1 failed, 0 timed out, 0 errored, 0 not run\n";
    }

    void failingFileStopsTheHandOut()
    {
        QFETCH(bool, keepGoing);
        QFETCH(QString, later);
        QFETCH(QString, summary);
        const QStringList files{m_bench.write("bad.yaml", failing("bad")), m_bench.write("running.yaml", waiting("running", 800)),
                                m_bench.write("later1.yaml", passing("later1")), m_bench.write("later2.yaml", passing("later2"))};
        const QStringList keep = keepGoing ? QStringList{"-k"} : QStringList{};
        const ProgramResult r = m_bench.run(keep + QStringList{"-J", "2", "-j", m_bench.path("stop.xml")} + files);
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(logged(r, summary), r);
        VERIFY_RUN(logged(r, "Running 'later1'") == keepGoing, r);
        const QList<Case> cases = readJUnitCases(m_bench.read("stop.xml"));
        QCOMPARE(testNames(cases), (QStringList{"bad/bad", "running/running", "later1/later1", "later2/later2"}));
        QCOMPARE(problemOf(cases, "bad"), QString("ASSERT HOME has failed"));
        QCOMPARE(problemOf(cases, "running"), QString());
        QCOMPARE(problemOf(cases, "later1"), later);
        QCOMPARE(problemOf(cases, "later2"), later);
    }

    // SIGINT to the parent reaches every worker; each records its interrupted test, the files
    // not started are not run, the reports are whole, status 3.
    void signalReachesEveryWorker()
    {
        const QStringList files{m_bench.write("h1.yaml", hanging("h1")), m_bench.write("h2.yaml", hanging("h2")),
                                m_bench.write("h3.yaml", hanging("h3"))};
        QProcess playrun;
        playrun.setWorkingDirectory(m_bench.path("."));
        playrun.start(QStringLiteral(PLAYRUN_BIN), m_bench.peerArguments()
                                                       + QStringList{"-J", "2", "-j", m_bench.path("sig.xml"), "--report-html",
                                                                     m_bench.path("sig.html")}
                                                       + files);
        QVERIFY(playrun.waitForStarted());
        QVERIFY(waitForWorkers(playrun.processId(), {1, 2}));
        QThread::msleep(300); // the workers' tests are under way
        ::kill(pid_t(playrun.processId()), SIGINT);
        const ProgramResult r = collectResult(playrun, playrun.waitForFinished(30000));
        VERIFY_RUN(r.finished && r.exitCode == 3, r);
        VERIFY_RUN(logged(r, "Summary: 0 passed, 0 failed, 0 timed out, 2 errored, 1 not run\n"), r);
        const QList<Case> cases = readJUnitCases(m_bench.read("sig.xml"));
        QCOMPARE(testNames(cases), (QStringList{"h1/h1", "h2/h2", "h3/h3"}));
        QCOMPARE(problemOf(cases, "h1"), QString("Cancelled by SIGINT"));
        QCOMPARE(problemOf(cases, "h2"), QString("Cancelled by SIGINT"));
        QCOMPARE(problemOf(cases, "h3"), QString("skipped"));
        QVERIFY(m_bench.read("sig.html").contains("Cancelled by SIGINT"));
    }

    // A worker killed by a signal: its file is an error naming the signal, the others go on.
    void killedWorkerIsAnError()
    {
        const QStringList files{m_bench.write("victim.yaml", hanging("victim")),
                                m_bench.write("one.yaml", waiting("one", 600) + passing("one2")),
                                m_bench.write("two.yaml", passing("two"))};
        QProcess playrun;
        playrun.setWorkingDirectory(m_bench.path("."));
        playrun.start(QStringLiteral(PLAYRUN_BIN),
                      m_bench.peerArguments() + QStringList{"-k", "-J", "2", "-j", m_bench.path("kill.xml")} + files);
        QVERIFY(playrun.waitForStarted());
        // Worker 1 takes the first file.
        QVERIFY(waitForWorkers(playrun.processId(), {1}));
        const QList<qint64> victim = workerPids(playrun.processId(), 1);
        QCOMPARE(victim.size(), 1);
        QThread::msleep(200);
        QCOMPARE(::kill(pid_t(victim.first()), SIGKILL), 0);
        const ProgramResult r = collectResult(playrun, playrun.waitForFinished(30000));
        VERIFY_RUN(r.finished && r.exitCode == 2, r);
        VERIFY_RUN(logged(r, "Worker 1 was killed by SIGKILL while running"), r);
        VERIFY_RUN(logged(r, "Summary: 3 passed, 0 failed, 0 timed out, 1 errored, 0 not run\n"), r);
        const QList<Case> cases = readJUnitCases(m_bench.read("kill.xml"));
        QCOMPARE(testNames(cases), (QStringList{"victim/victim", "one/one", "one/one2", "two/two"}));
        QCOMPARE(problemOf(cases, "victim"), QString("Worker 1 was killed by SIGKILL"));
        QCOMPARE(problemOf(cases, "one"), QString());
        QCOMPARE(problemOf(cases, "two"), QString());
    }

    // With --repeat and -k a file's report is its first iteration that did not pass: a later
    // iteration that passes must not leave a clean report behind a status of 1.
    void repeatKeepsTheFailedIteration()
    {
        const QStringList files{m_bench.write("second.yaml", "---\ntest: second time\ntasks:\n  - assert: LOOP_ITERATION\n    eq: 2\n"),
                                m_bench.write("other.yaml", passing("other"))};
        const ProgramResult r = m_bench.run(QStringList{"-k", "--repeat", "2", "-J", "2", "-j", m_bench.path("repeat.xml")} + files);
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "Summary: 1 passed, 1 failed, 0 timed out, 0 errored, 0 not run\n"), r);
        const QList<Case> cases = readJUnitCases(m_bench.read("repeat.xml"));
        QVERIFY(!problemOf(cases, "second time").isEmpty());
        QCOMPARE(problemOf(cases, "other"), QString());
    }

    // A worker whose loop stands still (a body read from a FIFO that nobody writes) is killed
    // once its file outlasts every timeout it has: its file is an error, the others run.
    void stuckWorkerIsKilled()
    {
        const QString fifo = m_bench.path("nobody-writes");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const QStringList files{m_bench.write("stuck.yaml", "---\ntest: stuck\ntimeout: 500\ntasks:\n  - post: echo.php\n"
                                                             "    body: {file: " + fifo.toUtf8() + "}\n"),
                                m_bench.write("fine.yaml", passing("fine"))};
        const ProgramResult r = m_bench.run(QStringList{"-k", "-J", "2", "-j", m_bench.path("stuck.xml")} + files);
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(logged(r, "Summary: 1 passed, 0 failed, 0 timed out, 1 errored, 0 not run\n"), r);
        const QList<Case> cases = readJUnitCases(m_bench.read("stuck.xml"));
        QCOMPARE(problemOf(cases, "stuck"), QString("Worker 1 did not end the file within every timeout of its tests and was killed"));
        QCOMPARE(problemOf(cases, "fine"), QString());
    }

    // -S merges the files' variables in file order and names a variable two files stored
    // differently; the session's variables, which every worker has its own of, are not named.
    void savedVariablesMerged()
    {
        const QStringList files{m_bench.write("v1.yaml", storing("s1", "colour", "red") + storing("s1b", "shape", "round")),
                                m_bench.write("v2.yaml", storing("s2", "colour", "blue") + storing("s2b", "shape", "round")),
                                m_bench.write("v3.yaml", storing("s3", "size", "9"))};
        const ProgramResult r = m_bench.run(QStringList{"-J", "3", "-S", m_bench.path("vars.json")} + files);
        VERIFY_RUN(r.exitCode == 0, r);
        const QJsonObject saved = QJsonDocument::fromJson(m_bench.read("vars.json")).object();
        QCOMPARE(saved.value("colour").toString(), QString("blue"));
        QCOMPARE(saved.value("shape").toString(), QString("round"));
        QCOMPARE(saved.value("size").toInt(), 9);
        QVERIFY(saved.contains("SESSION_ID"));
        VERIFY_RUN(loggedCount(r, "stored with different values") == 1, r);
        VERIFY_RUN(logged(r, QStringLiteral("Global variable 'colour' was stored with different values by '%1' and '%2'")
                                 .arg(files[0], files[1])),
                   r);
    }

    // Longest files first by an earlier report (--durations, else --last-failed); files it does
    // not know go first, in the order given.
    void durationsOrderTheHandOut_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QStringList>("order");
        // --last-failed selects the failed tests: the new file has none.
        QTest::newRow("--durations") << "--durations" << QStringList{"new", "long", "mid", "short"};
        QTest::newRow("--last-failed") << "--last-failed" << QStringList{"long", "mid", "short"};
    }

    void durationsOrderTheHandOut()
    {
        QFETCH(QString, option);
        QFETCH(QStringList, order);
        QStringList files;
        for (const char* name : {"new", "short", "long", "mid"})
            files << m_bench.write(QStringLiteral("%1.yaml").arg(name), passing(name));
        const QString report = m_bench.write("earlier.xml", R"(<?xml version="1.0"?>
<testsuites name="vorat">
  <testsuite name="Setup"><testcase name="Process playbooks" time="30"/></testsuite>
  <testsuite name="short"><testcase name="short" time="0.5"><failure message="x"/></testcase></testsuite>
  <testsuite name="long"><testcase name="long" time="3.0"><failure message="x"/></testcase>
                         <testcase name="gone" time="4.0"/></testsuite>
  <testsuite name="mid"><testcase name="mid" time="2.0"><failure message="x"/></testcase></testsuite>
</testsuites>
)");
        const ProgramResult r = m_bench.run(QStringList{"-v", "-J", "2", option, report} + files);
        VERIFY_RUN(r.exitCode == 0, r);
        QStringList handedOut;
        for (const QString& name : order)
            handedOut << QStringLiteral("runs '%1'").arg(m_bench.path(name + ".yaml"));
        VERIFY_RUN(ascending(positions(r, handedOut)), r);
        VERIFY_RUN(loggedCount(r, "Worker ") == order.size(), r);
    }

    // Shards split first, then the shard's files go to the workers; --last-failed selects
    // across the files, and each worker runs the selected tests of its file.
    void composesWithShardAndLastFailed()
    {
        QStringList files;
        for (const char* name : {"p", "q", "r", "t"})
            files << m_bench.write(QStringLiteral("%1.yaml").arg(name), passing(QByteArray(name) + "1") + passing(QByteArray(name) + "2"));
        for (const char* shard : {"1/2", "2/2"}) {
            const ProgramResult listed = m_bench.run(QStringList{"--list", "--shard", shard} + files);
            const ProgramResult r = m_bench.run(QStringList{"-J", "2", "--shard", shard, "-j", m_bench.path("shard.xml")} + files);
            VERIFY_RUN(r.exitCode == 0, r);
            QStringList expected;
            for (const QString& line : QString::fromUtf8(listed.out).split('\n', Qt::SkipEmptyParts)) {
                const QString file = line.section(':', 0, 0);
                expected << QFileInfo(file).completeBaseName() + '/' + line.section(": ", 1);
            }
            QCOMPARE(expected.size(), 4);
            QCOMPARE(testNames(readJUnitCases(m_bench.read("shard.xml"))), expected);
        }

        m_bench.write("failed.xml", R"(<?xml version="1.0"?>
<testsuites name="vorat">
  <testsuite name="Setup"><testcase name="Process playbooks"/></testsuite>
  <testsuite name="q"><testcase name="q1"/><testcase name="q2"><failure message="x"/></testcase></testsuite>
  <testsuite name="t"><testcase name="t1"><error message="x"/></testcase><testcase name="t2"/></testsuite>
</testsuites>
)");
        const ProgramResult r = m_bench.run(QStringList{"-J", "2", "--last-failed", m_bench.path("failed.xml"), "-j",
                                                        m_bench.path("rerun.xml")}
                                            + files);
        VERIFY_RUN(r.exitCode == 0, r);
        QCOMPARE(testNames(readJUnitCases(m_bench.read("rerun.xml"))), (QStringList{"q/q2", "t/t1"}));
    }

    // --merge joins the shards' reports: every test once, one set-up suite per shard.
    void mergeShardReports()
    {
        const QStringList files{m_bench.write("m1.yaml", passing("m1")), m_bench.write("m2.yaml", failing("m2")),
                                m_bench.write("m3.yaml", passing("m3"))};
        for (const char* shard : {"1/2", "2/2"})
            m_bench.run(QStringList{"-k", "--shard", shard, "-j", m_bench.path(QStringLiteral("part%1.xml").arg(shard[0]))} + files);
        const ProgramResult r = runProgram(QStringLiteral(PLAYRUN_BIN),
                                           {"--merge", m_bench.path("all.xml"), m_bench.path("part1.xml"), m_bench.path("part2.xml")});
        VERIFY_RUN(r.exitCode == 0, r);
        VERIFY_RUN(logged(r, "Summary: 2 passed, 1 failed, 0 timed out, 0 errored, 0 not run\n"), r);
        const QByteArray merged = m_bench.read("all.xml");
        const QList<Case> cases = readJUnitCases(merged);
        QStringList names = testNames(cases);
        names.sort();
        QCOMPARE(names, (QStringList{"m1/m1", "m2/m2", "m3/m3"}));
        QCOMPARE(setupSuites(cases), (QStringList{"Setup (shard 1/2)", "Setup (shard 2/2)"}));
        QCOMPARE(problemOf(cases, "m2"), QString("ASSERT HOME has failed"));
        QVERIFY2(merged.contains("tests=\"13\" errors=\"0\" failures=\"1\""), merged.constData());

        // The merged report feeds --last-failed like one run's: its set-up suites are left out.
        const ProgramResult rerun = m_bench.run(QStringList{"--list", "--last-failed", m_bench.path("all.xml")} + files);
        VERIFY_RUN(rerun.exitCode == 0, rerun);
        QCOMPARE(QString::fromUtf8(rerun.out).trimmed(), files[1] + ":2: m2");
    }

    // A worker whose session is refused fails its own file's tests with the session's error.
    void refusedSessionFailsItsFiles()
    {
        SimulatorProcess refusing;
        QVERIFY(refusing.start({"--refuse-session"}));
        const QStringList files{m_bench.write("r1.yaml", passing("r1")), m_bench.write("r2.yaml", passing("r2"))};
        const ProgramResult r = runProgram(QStringLiteral(PLAYRUN_BIN),
                                           QStringList{"-w", refusing.url(), "-k", "-J", "2", "-j", m_bench.path("refused.xml")} + files);
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(logged(r, "Summary: 0 passed, 0 failed, 0 timed out, 2 errored, 0 not run\n"), r);
        const QList<Case> cases = readJUnitCases(m_bench.read("refused.xml"));
        QCOMPARE(problemOf(cases, "r1"), QString("Session refused"));
        QCOMPARE(problemOf(cases, "r2"), QString("Session refused"));
    }

    // The set-up runs once, before the workers, whatever the selection or shard, and its
    // globals (with those of -L) reach every worker; the tear-down runs once, after every file. Both are reported
    // in suites of their own, printed first and last; -S holds the set-up's globals.
    void setupRunsOnceForAllWorkers_data()
    {
        QTest::addColumn<QStringList>("selection");
        QTest::addColumn<QStringList>("tests");
        QTest::newRow("all") << QStringList{} << QStringList{"a/alpha", "b/beta", "c/gamma"};
        QTest::newRow("filter") << QStringList{"--filter", "^(beta|gamma)$"} << QStringList{"b/beta", "c/gamma"};
        QTest::newRow("shard") << QStringList{"--shard", "2/2"} << QStringList{"b/beta"};
    }

    void setupRunsOnceForAllWorkers()
    {
        QFETCH(QStringList, selection);
        QFETCH(QStringList, tests);
        const QString setup = m_bench.write("setup.yaml", LogIn);
        const QString teardown = m_bench.write("cleanup.yaml", passing("clean up"));
        const QStringList files{m_bench.write("a.yaml", usesToken("alpha")), m_bench.write("b.yaml", usesToken("beta")),
                                m_bench.write("c.yaml", usesToken("gamma") + "  - assert: colour\n    eq: red\n")};
        // The user's -L reaches the workers through the set-up's globals.
        const QString loaded = m_bench.write("loaded.json", R"({"colour": "red"})");
        const ProgramResult r = m_bench.run(selection
                                            + QStringList{"-J", "2", "-L", loaded, "--setup", setup, "--teardown", teardown, "-j",
                                                          m_bench.path("setup.xml"), "-S", m_bench.path("setup.json")}
                                            + files);
        VERIFY_RUN(r.exitCode == 0, r);
        VERIFY_RUN(loggedCount(r, "Running 'log in'") == 1, r);
        VERIFY_RUN(loggedCount(r, "Running 'clean up'") == 1, r);
        QStringList printed{"Running 'log in'"};
        for (const QString& test : tests)
            printed << QStringLiteral("Running '%1'").arg(test.section('/', 1));
        printed << "Running 'clean up'" << "Summary:";
        VERIFY_RUN(ascending(positions(r, printed)), r);
        const QList<Case> cases = readJUnitCases(m_bench.read("setup.xml"));
        QCOMPARE(testNames(cases), QStringList{"set-up: setup/log in"} + tests + QStringList{"tear-down: cleanup/clean up"});
        for (const QString& test : testNames(cases))
            QCOMPARE(problemOf(cases, test.section('/', 1)), QString());
        QVERIFY(QJsonDocument::fromJson(m_bench.read("setup.json")).object().value("token") == QJsonValue("s3cr3t"));
    }

    // A set-up test that does not complete ends the run with 2 and names itself; no file and
    // no tear-down runs, and they are reported as not run.
    void failedSetupRunsNoFile()
    {
        const QString setup = m_bench.write("broken.yaml", failing("broken set-up"));
        const QString teardown = m_bench.write("cleanup.yaml", passing("clean up"));
        const QStringList files{m_bench.write("a.yaml", passing("alpha")), m_bench.write("b.yaml", passing("beta"))};
        const ProgramResult r = m_bench.run(QStringList{"-k", "-J", "2", "--setup", setup, "--teardown", teardown, "-j",
                                                        m_bench.path("broken.xml")}
                                            + files);
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(logged(r, "Set-up test 'broken set-up' (" + setup + ":2) did not complete: no other test runs"), r);
        VERIFY_RUN(!logged(r, "Running 'alpha'") && !logged(r, "Running 'beta'") && !logged(r, "Running 'clean up'"), r);
        VERIFY_RUN(logged(r, "Summary: 0 passed, 1 failed, 0 timed out, 0 errored, 3 not run\n"), r);
        const QList<Case> cases = readJUnitCases(m_bench.read("broken.xml"));
        QCOMPARE(testNames(cases), (QStringList{"set-up: broken/broken set-up", "a/alpha", "b/beta", "tear-down: cleanup/clean up"}));
        QCOMPARE(problemOf(cases, "broken set-up"), QString("ASSERT HOME has failed"));
        QCOMPARE(problemOf(cases, "alpha"), QString("skipped"));
        QCOMPARE(problemOf(cases, "clean up"), QString("skipped"));
    }

    // The tear-down runs once after a failed file, with -k and without, and its own failure is
    // reported beside the file's.
    void teardownRunsAfterFailures_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("teardown");
        QTest::addColumn<QStringList>("problems"); // of bad, good, later, the tear-down's tests
        QTest::newRow("fail fast") << QStringList{} << passing("clean up")
                                   << QStringList{"ASSERT HOME has failed", "", "skipped", ""};
        QTest::newRow("keep going") << QStringList{"-k"} << passing("clean up")
                                    << QStringList{"ASSERT HOME has failed", "", "", ""};
        QTest::newRow("failing tear-down") << QStringList{"-k"} << failing("clean up")
                                           << QStringList{"ASSERT HOME has failed", "", "", "ASSERT HOME has failed"};
    }

    void teardownRunsAfterFailures()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, teardown);
        QFETCH(QStringList, problems);
        const QString down = m_bench.write("down.yaml", teardown);
        const QStringList files{m_bench.write("bad.yaml", failing("bad")), m_bench.write("good.yaml", waiting("good", 800)),
                                m_bench.write("later.yaml", passing("later"))};
        const ProgramResult r = m_bench.run(options + QStringList{"-J", "2", "--teardown", down, "-j", m_bench.path("down.xml")} + files);
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(loggedCount(r, "Running 'clean up'") == 1, r);
        VERIFY_RUN(ascending(positions(r, {"Running 'good'", "Running 'clean up'", "Summary:"})), r);
        const QList<Case> cases = readJUnitCases(m_bench.read("down.xml"));
        QCOMPARE(testNames(cases), (QStringList{"bad/bad", "good/good", "later/later", "tear-down: down/clean up"}));
        QCOMPARE((QStringList{problemOf(cases, "bad"), problemOf(cases, "good"), problemOf(cases, "later"),
                              problemOf(cases, "clean up")}),
                 problems);
        QCOMPARE(problemsIn(cases, "tear-down: down").size(), 1);
    }

    void loopIsRefused()
    {
        const ProgramResult r = m_bench.run({"-J", "2", "--loop", m_bench.write("x.yaml", passing("x"))});
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(r.err.contains("Option --loop cannot be combined with --jobs"), r);
    }

private:
    /// Waits until the parent runs a worker for each of the files.
    static bool waitForWorkers(qint64 parent, const QList<int>& numbers)
    {
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            if (std::all_of(numbers.cbegin(), numbers.cend(), [&](int number) { return !workerPids(parent, number).isEmpty(); }))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    PlayrunBench m_bench;
};

QTEST_GUILESS_MAIN(TestPlayrunJobs)
#include "tst_playrun_jobs.moc"
