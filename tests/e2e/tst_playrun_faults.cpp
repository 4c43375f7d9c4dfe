// Fault injection through the built playrun: daemons that refuse, stall or hang up, a web server
// that is down or slow, children that hang, crash or flood their output, SIGINT and SIGTERM in
// the middle of a test, report and variables files that cannot be written, and a long --loop.
// Each run must end with its own exit status, in bounded time, with a JUnit file that parses
// and adds up, and without losing an earlier variables file.

#include "PlayrunBench.h"
#include "TestCertificates.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTest>
#include <QThread>
#include <QXmlStreamReader>

#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

/// One test case of a JUnit file.
struct JUnitCase
{
    QString suite;
    QString name;
    bool skipped = false;
    QStringList messages; // the message attributes of failure and error elements
    QStringList texts;    // their texts
};

/// A JUnit file, read and checked: it parses, and every count matches the elements.
struct JUnitReport
{
    QString problem; // empty when the file parses and adds up
    QList<JUnitCase> cases;

    const JUnitCase* find(const QString& suite, const QString& name) const
    {
        for (const JUnitCase& c : cases) {
            if (c.suite == suite && c.name == name)
                return &c;
        }
        return nullptr;
    }
    QStringList suites() const
    {
        QStringList names;
        for (const JUnitCase& c : cases) {
            if (!names.contains(c.suite))
                names << c.suite;
        }
        return names;
    }
};

struct Counts
{
    int tests = 0, errors = 0, failures = 0, skipped = 0;
    bool operator==(const Counts&) const = default;
};

Counts countsOf(const QXmlStreamAttributes& attributes)
{
    return {attributes.value(QLatin1String("tests")).toInt(), attributes.value(QLatin1String("errors")).toInt(),
            attributes.value(QLatin1String("failures")).toInt(), attributes.value(QLatin1String("skipped")).toInt()};
}

JUnitReport readJUnit(const QByteArray& xml)
{
    JUnitReport report;
    QXmlStreamReader reader(xml);
    Counts declaredRun, countedRun, declaredSuite, countedSuite;
    QString suite;
    bool rootSeen = false;
    while (!reader.atEnd()) {
        reader.readNext();
        const auto name = reader.name();
        if (reader.isEndElement() && name == QLatin1String("testsuite")) {
            if (!(countedSuite == declaredSuite))
                report.problem += QStringLiteral("suite '%1' counts do not match its cases; ").arg(suite);
            countedRun.tests += countedSuite.tests;
            countedRun.errors += countedSuite.errors;
            countedRun.failures += countedSuite.failures;
            countedRun.skipped += countedSuite.skipped;
        }
        if (!reader.isStartElement())
            continue;
        if (name == QLatin1String("testsuites")) {
            rootSeen = true;
            declaredRun = countsOf(reader.attributes());
        } else if (name == QLatin1String("testsuite")) {
            suite = reader.attributes().value(QLatin1String("name")).toString();
            declaredSuite = countsOf(reader.attributes());
            countedSuite = {};
        } else if (name == QLatin1String("testcase")) {
            report.cases.append({suite, reader.attributes().value(QLatin1String("name")).toString(), false, {}, {}});
            ++countedSuite.tests;
        } else if (name == QLatin1String("skipped")) {
            report.cases.last().skipped = true;
            ++countedSuite.skipped;
        } else if (name == QLatin1String("failure") || name == QLatin1String("error")) {
            JUnitCase& current = report.cases.last();
            // A case counts once however many failure records it has.
            if (current.messages.isEmpty())
                ++(name == QLatin1String("error") ? countedSuite.errors : countedSuite.failures);
            current.messages << reader.attributes().value(QLatin1String("message")).toString();
            current.texts << reader.readElementText();
        }
    }
    if (reader.hasError())
        report.problem += QStringLiteral("does not parse: %1 at line %2; ").arg(reader.errorString()).arg(reader.lineNumber());
    else if (!rootSeen)
        report.problem += QStringLiteral("no testsuites element; ");
    else if (!(countedRun == declaredRun))
        report.problem += QStringLiteral("run counts do not match the suites; ");
    return report;
}

/// The directory of the emit program, for playrun's -p.
QString programs()
{
    return QStringLiteral(TESTS_DIR "/cli");
}

/// Whether playrun logged the text at level 1 (failures that do not stop the run).
bool loggedAsFailure(const ProgramResult& result, const QString& text)
{
    for (const QString& line : QString::fromUtf8(result.out).split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String(" fail  ") + text))
            return true;
    }
    return false;
}

/// A running playrun that a test can signal and then wait for.
class RunningPlayrun
{
public:
    RunningPlayrun(const QStringList& arguments, const QString& workingDirectory,
                   const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                   const std::function<void()>& prepareChild = {})
    {
        m_process.setProcessEnvironment(environment);
        if (prepareChild)
            m_process.setChildProcessModifier(prepareChild);
        m_process.setWorkingDirectory(workingDirectory);
        m_process.start(QStringLiteral(PLAYRUN_BIN), arguments);
        m_clock.start();
    }
    ~RunningPlayrun() { Peers::stopProcess(m_process, 1000); }

    /// Reads the log until the text occurs count times; false when the run ended or the time
    /// ran out first.
    bool waitForLog(const QByteArray& text, int count = 1, int timeoutMs = 30000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (m_out.count(text) < count) {
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(100);
            m_out += m_process.readAllStandardOutput();
        }
        return true;
    }

    qint64 pid() const { return m_process.processId(); }
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }

    /// Waits for the end; the result's finished flag is false when it had to be killed.
    ProgramResult finish(int timeoutMs)
    {
        ProgramResult result;
        result.finished = m_process.waitForFinished(timeoutMs);
        if (!result.finished)
            Peers::stopProcess(m_process, 100);
        result.exitCode = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        result.out = m_out + m_process.readAllStandardOutput();
        result.err = m_process.readAllStandardError();
        return result;
    }

    qint64 elapsed() const { return m_clock.elapsed(); }

private:
    QProcess m_process;
    QByteArray m_out;
    QElapsedTimer m_clock;
};

/// Whether the main thread of the process waits in open() for the other end of a FIFO; polled
/// until then or for at most timeoutMs.
bool waitsForFifoPartner(qint64 pid, int timeoutMs = 15000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QFile wchan(QStringLiteral("/proc/%1/wchan").arg(pid));
        if (wchan.open(QIODevice::ReadOnly) && wchan.readAll() == "wait_for_partner")
            return true;
        QThread::msleep(20);
    }
    return false;
}

/// VmRSS of a process in KiB, 0 when it cannot be read.
qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

/// The largest resident set of any child this test has waited for, in KiB.
qint64 childrenPeakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

/// The environment for runs whose memory is measured: AddressSanitizer keeps freed memory in
/// quarantine (256 MB by default), which would count as growth.
QProcessEnvironment measuredEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString options = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       (options.isEmpty() ? QString() : options + QLatin1Char(':')) + QStringLiteral("quarantine_size_mb=4"));
    return environment;
}

} // namespace

class TestPlayrunFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_bench.startSimulator());
        QVERIFY(m_bench.startWeb(QStringLiteral(PHP_FIXTURES)));
    }

    // ---------------------------------------------------------------------------------------
    // Daemons that misbehave: the status, the time it takes, and what the report says.

    void daemonFaults_data()
    {
        QTest::addColumn<QStringList>("simulator"); // empty: nothing listens
        QTest::addColumn<int>("timeout");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("record");  // the Setup record or test that carries the fault
        QTest::addColumn<QString>("message"); // its failure or error message; empty: none
        QTest::addColumn<QString>("text");

        const QString init = QStringLiteral("Websocket initialization");
        QTest::newRow("nothing listens") << QStringList() << 1000 << 2 << init << "Websocket error"
                                         << "Connection refused, connecting to ws://127.0.0.1:1";
        QTest::newRow("session refused") << QStringList{"--refuse-session"} << 1000 << 2 << init << "Session refused"
                                         << "code: -32000";
        QTest::newRow("session without id") << QStringList{"--no-sid"} << 1000 << 2 << init
                                            << "No 'sid' in the response" << "";
        QTest::newRow("closed before the session") << QStringList{"--close-after", "0"} << 1000 << 2 << init
                                                   << "Websocket error"
                                                   << "Connection closed before the session was established";
        // session.create is answered after 20 s: the set-up gives up after the global timeout
        // (1 s + 300 ms + the second test's 1 s).
        QTest::newRow("session answered too late") << QStringList{"--delay", "20000"} << 300 << 2 << init
                                                    << "Websocket error"
                                                    << "Session not established within 2.3 seconds";
        // In time for the set-up (3.5 s), too late for the test (1.5 s).
        QTest::newRow("answer after the test timeout") << QStringList{"--delay", "2000"} << 1500 << 1 << "echo"
                                                       << "Timed out after"
                                                       << "[5:0]test timed out";
        // The session is made, then a frame that is no JSON ends the run.
        QTest::newRow("frame that is not JSON") << QStringList{"--garbage"} << 1000 << 2 << init << "" << "";
    }

    void daemonFaults()
    {
        QFETCH(QStringList, simulator);
        QFETCH(int, timeout);
        QFETCH(int, status);
        QFETCH(QString, record);
        QFETCH(QString, message);
        QFETCH(QString, text);

        SimulatorProcess daemon;
        QString address = QStringLiteral("ws://127.0.0.1:1");
        if (!simulator.isEmpty()) {
            QVERIFY(daemon.start(simulator));
            address = daemon.url();
        }
        const QString playbook = m_bench.write("daemon.yaml", QStringLiteral(R"(
test: echo
timeout: %1
tasks:
  - rpc: sim.echo
---
test: after
tasks:
  - rpc: sim.echo
)").arg(timeout).toUtf8());
        QElapsedTimer clock;
        clock.start();
        const ProgramResult r = m_bench.run({"-w", address, "-j", m_bench.path("daemon.xml"), playbook});
        const qint64 elapsed = clock.elapsed();
        VERIFY_RUN(r.finished && r.exitCode == status, r);
        // Nothing waits for the 20 s that the slowest daemon takes.
        VERIFY_RUN(elapsed < 15000, r);

        const JUnitReport junit = readJUnit(m_bench.read("daemon.xml"));
        QVERIFY2(junit.problem.isEmpty(), qPrintable(junit.problem));
        QCOMPARE(junit.suites(), (QStringList{"Setup", "daemon"}));
        QCOMPARE(junit.cases.size(), 7);
        const JUnitCase* faulty = junit.find(record == "echo" ? "daemon" : "Setup", record);
        QVERIFY(faulty);
        if (message.isEmpty()) {
            QVERIFY2(faulty->messages.isEmpty(), qPrintable(faulty->messages.join('|')));
        } else {
            QVERIFY2(faulty->messages.value(0).startsWith(message), qPrintable(faulty->messages.join('|')));
            const QString all = (faulty->messages + faulty->texts).join('\n');
            QVERIFY2(all.contains(text), qPrintable(all));
        }
        QVERIFY(junit.find("daemon", "after")->skipped);
    }

    // ---------------------------------------------------------------------------------------
    // The session breaks while a test waits for an answer: the daemon closes the connection,
    // sends frames that the WebSocket client refuses (not UTF-8, too large, a message without
    // end) or floods pings and reads nothing more. Each is a transport error at once, with the
    // report written; a close after session.destroy, at the end of the run, is none.

    void lostSession_data()
    {
        QTest::addColumn<QStringList>("simulator");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error"); // the reason logged at level 0; empty: none

        const QString lost = QStringLiteral("Connection closed during the session");
        QTest::newRow("closed after session.create") << QStringList{"--close-after", "1"} << 2 << lost;
        QTest::newRow("text frame that is not UTF-8")
            << QStringList{"--invalid-utf8"} << 2 << lost + " (close code 1007: Invalid UTF-8 code encountered.)";
        QTest::newRow("frame of 2^63-1 bytes")
            << QStringList{"--huge-frame"} << 2 << lost + " (close code 1009: Maximum framesize exceeded.)";
        QTest::newRow("message without end")
            << QStringList{"--endless-answer"} << 2 << lost + " (close code 1009: Received message is too big.)";
        QTest::newRow("ping flood, nothing read")
            << QStringList{"--ping-flood"} << 2 << "More than 16 MiB wait to be sent: the peer does not read";
        QTest::newRow("closed after session.destroy") << QStringList{"--close-after", "3"} << 0 << "";
    }

    void lostSession()
    {
        QFETCH(QStringList, simulator);
        QFETCH(int, status);
        QFETCH(QString, error);

        SimulatorProcess daemon;
        QVERIFY(daemon.start(simulator));
        const QString playbook = m_bench.write("lost.yaml", R"(
test: echo
timeout: 15000
tasks:
  - rpc: sim.echo
---
test: after
tasks:
  - assert: HOME
    ne: ""
)");
        QElapsedTimer clock;
        clock.start();
        const ProgramResult r = runProgram(QStringLiteral(PLAYRUN_BIN),
                                           {"-w", daemon.url(), "-j", m_bench.path("lost.xml"), playbook}, 60000,
                                           m_bench.path("."), measuredEnvironment());
        const qint64 elapsed = clock.elapsed();
        const qint64 peakKiB = childrenPeakKiB();
        qInfo("ended after %lld ms; largest resident set of a run so far: %lld KiB", elapsed, peakKiB);
        VERIFY_RUN(r.finished && r.exitCode == status, r);
        // Without the limits the message without end took 4 GB, the flood 1 GB in 15 s.
        QVERIFY2(peakKiB < 1024 * 1024, "a run held more than 1 GiB");
        // Nothing waits for the test's 15 s.
        VERIFY_RUN(elapsed < 10000, r);
        const JUnitReport junit = readJUnit(m_bench.read("lost.xml"));
        QVERIFY2(junit.problem.isEmpty(), qPrintable(junit.problem));
        QCOMPARE(junit.suites(), (QStringList{"Setup", "lost"}));
        if (error.isEmpty()) {
            VERIFY_RUN(!logged(r, "Websocket error"), r);
            QVERIFY(!junit.find("lost", "after")->skipped);
            return;
        }
        VERIFY_RUN(loggedCount(r, " error Websocket error : ") == 1, r);
        VERIFY_RUN(logged(r, " error Websocket error : " + error + "\n"), r);
        // The test the error interrupted is an error of the report, the next one never ran.
        const JUnitCase* interrupted = junit.find("lost", "echo");
        QVERIFY(interrupted && !interrupted->skipped);
        QCOMPARE(interrupted->messages, QStringList{"Stopped by a transport error"});
        // The report says what the transport said, not only that it failed.
        QCOMPARE(interrupted->texts, QStringList{error});
        QVERIFY(junit.find("lost", "after")->skipped);
    }

    // ---------------------------------------------------------------------------------------
    // The web server: down, or slower than the test.

    void webServerDown()
    {
        const ProgramResult r = m_bench.run({"-s", "http://127.0.0.1:1", "-j", m_bench.path("down.xml"),
                                             m_bench.write("down.yaml", R"(
test: page
tasks:
  - get: index.php
---
test: after
tasks:
  - rpc: sim.echo
)")});
        VERIFY_RUN(r.exitCode == 2, r);
        const JUnitReport junit = readJUnit(m_bench.read("down.xml"));
        QVERIFY2(junit.problem.isEmpty(), qPrintable(junit.problem));
        const JUnitCase* page = junit.find("down", "page");
        QVERIFY(page);
        // No response came: the log says nothing about a response code, the report keeps its
        // message, and the URL is named.
        QCOMPARE(page->messages.value(0), QString("Invalid HTTP response code"));
        VERIFY_RUN(!logged(r, "Invalid HTTP response code"), r);
        VERIFY_RUN(logged(r, "GET index.php has failed: NETWORK ERROR: Connection refused, requesting http://127.0.0.1:1/index.php"), r);
        QVERIFY2(page->texts.join('\n').contains("NETWORK ERROR: Connection refused, requesting http://127.0.0.1:1/index.php"),
                 qPrintable(page->texts.join('\n')));
        QVERIFY(junit.find("down", "after")->skipped);
    }

    // With -k a web server or a program that fails is the fault of the test that used it: that
    // test is an error with the reason and the next tests run; a lost daemon session still ends
    // the run with 2. "-s stopped" points -s at a php -S that was stopped by its PID.
    void keepGoingPastFailedTransports_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("failing"); // the first test's task
        QTest::addColumn<QStringList>("simulator"); // empty: the bench's own daemon
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message"); // of the first test's error
        QTest::addColumn<QString>("text");    // in its text

        const QByteArray get = "get: index.php";
        QTest::newRow("web server on a free port")
            << QStringList{"-k", "-s", "http://127.0.0.1:1"} << get << QStringList{} << 1
            << "Invalid HTTP response code" << "Connection refused, requesting http://127.0.0.1:1/index.php";
        QTest::newRow("php -S stopped") << QStringList{"-k", "-s", "stopped"} << get << QStringList{} << 1
                                        << "Invalid HTTP response code" << "Connection refused, requesting http://127.0.0.1:";
        QTest::newRow("program that cannot start")
            << QStringList{"-k", "-p", programs()} << QByteArray("exec: no-such-program here") << QStringList{} << 1
            << "Program runner error" << "";
        QTest::newRow("daemon lost with -k") << QStringList{"-k"} << QByteArray("rpc: sim.echo")
                                             << QStringList{"--close-after", "1"} << 2
                                             << "Stopped by a transport error" << "Connection closed during the session";
    }

    void keepGoingPastFailedTransports()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, failing);
        QFETCH(QStringList, simulator);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(QString, text);

        PhpServer stopped;
        if (const qsizetype at = arguments.indexOf("stopped"); at >= 0) {
            QVERIFY(stopped.start(QStringLiteral(PHP_FIXTURES)));
            stopped.stop();
            arguments[at] = stopped.baseUrl();
        }
        SimulatorProcess daemon;
        if (!simulator.isEmpty()) {
            QVERIFY(daemon.start(simulator));
            arguments << "-w" << daemon.url();
        }
        const QString playbook = m_bench.write("kept.yaml", "test: first\ntasks:\n  - " + failing + R"(
---
test: second
tasks:
  - rpc: sim.echo
---
test: third
tasks:
  - assert: HOME
    ne: ""
)");
        arguments.append({"-j", m_bench.path("kept.xml"), playbook});
        // The bench's own web server and daemon come first; a row's -s and -w take their place.
        const ProgramResult r = m_bench.run(arguments);
        VERIFY_RUN(r.finished && r.exitCode == status, r);
        const JUnitReport junit = readJUnit(m_bench.read("kept.xml"));
        QVERIFY2(junit.problem.isEmpty(), qPrintable(junit.problem));
        const JUnitCase* first = junit.find("kept", "first");
        QVERIFY(first && !first->skipped);
        QCOMPARE(first->messages.value(0), message);
        QVERIFY2(first->texts.join('\n').contains(text), qPrintable(first->texts.join('\n')));
        const bool lost = status == 2;
        for (const char* later : {"second", "third"}) {
            const JUnitCase* test = junit.find("kept", later);
            QVERIFY(test);
            // After a lost daemon nothing runs; else each later test runs and passes.
            QCOMPARE(test->skipped, lost);
            QVERIFY2(test->messages.isEmpty(), qPrintable(test->messages.join('\n')));
        }
        if (!lost)
            VERIFY_RUN(logged(r, "Summary: 2 passed, 0 failed, 0 timed out, 1 errored, 0 not run"), r);
    }

    void slowPage()
    {
        // A server of its own: php -S answers one request at a time and this one sleeps 20 s.
        PhpServer slow;
        QVERIFY(slow.start(QStringLiteral(PHP_FIXTURES)));
        QElapsedTimer clock;
        clock.start();
        const ProgramResult r = m_bench.run({"-s", slow.baseUrl(), "-j", m_bench.path("slow.xml"),
                                             m_bench.write("slow.yaml", R"(
test: slow page
timeout: 500
tasks:
  - get: slow.php?ms=20000
    name: sleeping page
    response: 200
)")});
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "Test 'slow page' timed out after "), r);
        VERIFY_RUN(logged(r, "sleeping page was not completed: test timed out"), r);
        // The request still open at the end does not hold the runner.
        VERIFY_RUN(clock.elapsed() < 10000, r);
        const JUnitReport junit = readJUnit(m_bench.read("slow.xml"));
        QVERIFY2(junit.problem.isEmpty(), qPrintable(junit.problem));
        QVERIFY(junit.find("slow", "slow page")->messages.value(0).startsWith("Timed out after "));
    }

    // ---------------------------------------------------------------------------------------
    // Children.

    void crashWithoutExpectedExitCode()
    {
        const ProgramResult r = m_bench.run({"-p", programs(), m_bench.write("crash.yaml", R"(
test: crash
tasks:
  - exec: emit out before crash
    stdout:
      - regexp: before
)")});
        VERIFY_RUN(r.exitCode == 0, r);
        VERIFY_RUN(logged(r, "Test 'crash' completed in"), r);
    }

    void floodedOutput()
    {
        // The runner keeps a bounded part of what a child writes: three times the flood must not
        // make it grow by anything like the difference. The check that misses quotes the output.
        qint64 peaks[2] = {0, 0};
        const int megabytes[2] = {80, 240};
        for (int i = 0; i < 2; ++i) {
            const QString playbook = m_bench.write("flood.yaml", QStringLiteral(R"(
test: flood
timeout: 60000
tasks:
  - exec: emit err "on stderr" errbytes %1 bytes %1
    name: floods
    exit: 0
    stderr:
      - regexp: on stderr
    stdout:
      - regexp: not there
)").arg(megabytes[i] * 1000 * 1000).toUtf8());
            QProcess playrun;
            playrun.setProcessEnvironment(measuredEnvironment());
            playrun.setWorkingDirectory(m_bench.path("."));
            playrun.setStandardOutputFile(m_bench.path("flood.log"));
            playrun.start(QStringLiteral(PLAYRUN_BIN), m_bench.peerArguments()
                                                           + QStringList{"-p", programs(), "-j", m_bench.path("flood.xml"), playbook});
            QVERIFY(playrun.waitForFinished(120000));
            peaks[i] = childrenPeakKiB();
            const QByteArray log = m_bench.read("flood.log");
            QVERIFY2(playrun.exitStatus() == QProcess::NormalExit && playrun.exitCode() == 1, log.right(2000).constData());
            QVERIFY2(log.contains("floods has failed: stdout check \"\" failed: NO MATCH FOR 'not there' IN 'xxxx"),
                     log.right(2000).constData());
            QVERIFY2(log.contains("more characters]'"), log.right(2000).constData());
            QVERIFY2(log.size() < 1024 * 1024, "the log quotes the whole flood");
            const JUnitReport junit = readJUnit(m_bench.read("flood.xml"));
            QVERIFY2(junit.problem.isEmpty(), qPrintable(junit.problem));
            QVERIFY(m_bench.read("flood.xml").size() < 1024 * 1024);
        }
        qInfo("largest resident set of a run so far: %lld KiB after %d MB on each stream, %lld KiB after %d MB",
              peaks[0], megabytes[0], peaks[1], megabytes[1]);
        QVERIFY(peaks[0] > 0);
        QVERIFY2(peaks[1] - peaks[0] < 64 * 1024, "memory grows with the output");
    }

    // ---------------------------------------------------------------------------------------
    // SIGINT and SIGTERM while a test waits for the daemon and while a child runs.

    void terminationSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QByteArray>("task");
        QTest::addColumn<QString>("running"); // logged when the task is under way
        QTest::addColumn<QString>("failure"); // the waiting test's failure text; empty: it was interrupted

        const QByteArray rpc = "  - rpc: sim.silent\n";
        const QByteArray child = "  - exec: emit out started hang\n";
        const QString cancelled = "EXEC 'emit out started hang' failed: cancelled by a termination signal";
        QTest::newRow("SIGINT waiting for the daemon") << SIGINT << rpc << "executing JSONRPC sim.silent" << "";
        QTest::newRow("SIGTERM waiting for the daemon") << SIGTERM << rpc << "executing JSONRPC sim.silent" << "";
        QTest::newRow("SIGINT while a child runs") << SIGINT << child << "executing CLI command" << cancelled;
        QTest::newRow("SIGTERM while a child runs") << SIGTERM << child << "executing CLI command" << cancelled;
    }

    void terminationSignal()
    {
        QFETCH(int, signal);
        QFETCH(QByteArray, task);
        QFETCH(QString, running);
        QFETCH(QString, failure);

        const QString playbook = m_bench.write("signal.yaml", "test: waits\ntimeout: 60000\ntasks:\n" + task
                                                                  + "---\ntest: never\ntasks:\n  - rpc: sim.echo\n");
        RunningPlayrun playrun(m_bench.peerArguments() + QStringList{"-v", "-p", programs(), "-j",
                                                                     m_bench.path("signal.xml"), playbook},
                               m_bench.path("."));
        QVERIFY(playrun.waitForLog(running.toUtf8()));
        QTest::qWait(200);
        const qint64 signalled = playrun.elapsed();
        playrun.signal(signal);
        const ProgramResult r = playrun.finish(20000);
        VERIFY_RUN(r.finished && r.exitCode == 3, r);
        // The child would run for 60 s; it is killed at once instead.
        VERIFY_RUN(playrun.elapsed() - signalled < 5000, r);

        const JUnitReport junit = readJUnit(m_bench.read("signal.xml"));
        QVERIFY2(junit.problem.isEmpty(), qPrintable(junit.problem));
        QCOMPARE(junit.cases.size(), 7);
        const JUnitCase* waits = junit.find("signal", "waits");
        QVERIFY(waits);
        if (failure.isEmpty()) {
            // Stopped without a result of its own: an error that names the signal.
            QVERIFY(!waits->skipped);
            QCOMPARE(waits->messages, QStringList{signal == SIGINT ? "Cancelled by SIGINT" : "Cancelled by SIGTERM"});
        } else {
            QVERIFY2(waits->texts.join('\n').contains(failure), qPrintable(waits->texts.join('\n')));
            VERIFY_RUN(logged(r, "Cancelled the process 'emit': a termination signal arrived"), r);
        }
        QVERIFY(junit.find("signal", "never")->skipped);
    }

    void hangingScriptLeavesNothing_data()
    {
        QTest::addColumn<int>("timeout");
        QTest::addColumn<int>("signal"); // 0: the task's timeout ends the script
        QTest::addColumn<int>("status");
        QTest::newRow("timeout") << 500 << 0 << 2;
        QTest::newRow("SIGTERM") << 60000 << SIGTERM << 3;
    }

    void hangingScriptLeavesNothing()
    {
        QFETCH(int, timeout);
        QFETCH(int, signal);
        QFETCH(int, status);
        // A script that hangs in a program it started: killing the script alone would leave
        // the program running after the runner has gone.
        const QString marker = QStringLiteral("3599.%1").arg(QCoreApplication::applicationPid());
        const QString playbook = m_bench.write("script.yaml", QStringLiteral(R"(
test: script
timeout: %1
tasks:
  - exec: sh -c "sleep %2; echo never"
)").arg(timeout).arg(marker).toUtf8());
        RunningPlayrun playrun(m_bench.peerArguments() + QStringList{"-v", "-p", "/bin", "-p", "/usr/bin", playbook},
                               m_bench.path("."));
        QVERIFY(playrun.waitForLog("executing CLI command"));
        if (signal != 0) {
            QTest::qWait(300);
            playrun.signal(signal);
        }
        const ProgramResult r = playrun.finish(20000);
        VERIFY_RUN(r.finished && r.exitCode == status, r);
        // A killed process dies when it is next scheduled: on a busy machine that can be after
        // the runner has ended, so give it a bounded moment.
        const QByteArray sleeping = QByteArray("sleep\0", 6) + marker.toUtf8();
        waitUntil([&] { return processesRunning(sleeping).isEmpty(); });
        const QStringList left = processesRunning(sleeping);
        for (const QString& pid : left)
            ::kill(pid_t(pid.toInt()), SIGKILL); // ours: the marker holds this test's PID
        QVERIFY2(left.isEmpty(), "the script's program still runs");
    }

    // ---------------------------------------------------------------------------------------
    // A hangup (a closed terminal, a CI runner's stop) cancels the run like SIGTERM, unless the
    // runner was started under nohup; every cancelled run says which signal ended it, once.

    void cancelledRun_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("nohup");      // SIGHUP ignored when playrun starts
        QTest::addColumn<QByteArray>("task"); // %1: a marker that names this test's programs
        QTest::addColumn<QString>("running"); // logged when the task is under way
        QTest::addColumn<int>("status");

        const QByteArray rpc = "  - rpc: sim.silent\n";
        const QByteArray script = "  - exec: sh -c \"sleep %1; echo never\"\n";
        const QString rpcRunning = "executing JSONRPC sim.silent";
        const QString execRunning = "executing CLI command";
        QTest::newRow("SIGHUP while a script runs") << SIGHUP << "SIGHUP" << false << script << execRunning << 3;
        QTest::newRow("SIGHUP waiting for the daemon") << SIGHUP << "SIGHUP" << false << rpc << rpcRunning << 3;
        QTest::newRow("SIGTERM while a script runs") << SIGTERM << "SIGTERM" << false << script << execRunning << 3;
        QTest::newRow("SIGINT waiting for the daemon") << SIGINT << "SIGINT" << false << rpc << rpcRunning << 3;
        // The program ends on its own 1.5 s later, and so does the run.
        QTest::newRow("SIGHUP under nohup") << SIGHUP << "SIGHUP" << true << QByteArray("  - exec: sleep 1.5\n")
                                            << execRunning << 0;
    }

    void cancelledRun()
    {
        QFETCH(int, signal);
        QFETCH(QString, name);
        QFETCH(bool, nohup);
        QFETCH(QByteArray, task);
        QFETCH(QString, running);
        QFETCH(int, status);

        const QString marker = QStringLiteral("3598.%1").arg(QCoreApplication::applicationPid());
        const QString playbook = m_bench.write("cancel.yaml", "test: waits\ntimeout: 60000\ntasks:\n"
                                                                  + task.replace("%1", marker.toUtf8())
                                                                  + "---\ntest: never\ntasks:\n  - rpc: sim.echo\n");
        QFile::remove(m_bench.path("cancel.xml"));
        QFile::remove(m_bench.path("cancel.json"));
        RunningPlayrun playrun(m_bench.peerArguments() + QStringList{"-v", "-p", "/bin", "-p", "/usr/bin", "-j",
                                                                     m_bench.path("cancel.xml"), "-S",
                                                                     m_bench.path("cancel.json"), playbook},
                               m_bench.path("."), QProcessEnvironment::systemEnvironment(),
                               [nohup] { ::signal(SIGHUP, nohup ? SIG_IGN : SIG_DFL); });
        QVERIFY(playrun.waitForLog(running.toUtf8()));
        QTest::qWait(300);
        playrun.signal(signal);
        const ProgramResult r = playrun.finish(20000);
        // A killed process dies when it is next scheduled: on a busy machine that can be after
        // the runner has ended, so give it a bounded moment.
        const QByteArray sleeping = QByteArray("sleep\0", 6) + marker.toUtf8();
        waitUntil([&] { return processesRunning(sleeping).isEmpty(); });
        const QStringList left = processesRunning(sleeping);
        for (const QString& pid : left)
            ::kill(pid_t(pid.toInt()), SIGKILL); // ours: the marker holds this test's PID
        VERIFY_RUN(r.finished && r.exitCode == status, r);
        QVERIFY2(left.isEmpty(), "the script's program still runs");

        const QString cancelled = QStringLiteral("Run cancelled by ");
        if (status == 3) {
            VERIFY_RUN(loggedAsFailure(r, cancelled + name), r);
            VERIFY_RUN(loggedCount(r, cancelled) == 1, r);
        } else {
            VERIFY_RUN(!logged(r, cancelled), r);
        }
        const JUnitReport junit = readJUnit(m_bench.read("cancel.xml"));
        QVERIFY2(junit.problem.isEmpty(), qPrintable(junit.problem));
        QVERIFY(junit.find("cancel", "waits"));
        QCOMPARE(junit.find("cancel", "never")->skipped, status == 3);
        QVERIFY(QJsonDocument::fromJson(m_bench.read("cancel.json")).isObject());
    }

    // A runner killed outright cannot kill its child itself: the child must not outlive it.
    void killedRunnerTakesItsChild()
    {
        const QString marker = QStringLiteral("3597.%1").arg(QCoreApplication::applicationPid());
        const QString playbook = m_bench.write("killed.yaml", QStringLiteral(R"(
test: killed
timeout: 60000
tasks:
  - exec: sleep %1
)").arg(marker).toUtf8());
        RunningPlayrun playrun(m_bench.peerArguments() + QStringList{"-v", "-p", "/bin", "-p", "/usr/bin", playbook},
                               m_bench.path("."));
        QVERIFY(playrun.waitForLog("executing CLI command"));
        const QByteArray commandLine = QByteArray("sleep\0", 6) + marker.toUtf8();
        QVERIFY(waitUntil([&] { return !processesRunning(commandLine).isEmpty(); }));
        playrun.signal(SIGKILL);
        playrun.finish(5000);
        const bool gone = waitUntil([&] { return processesRunning(commandLine).isEmpty(); });
        for (const QString& pid : processesRunning(commandLine))
            ::kill(pid_t(pid.toInt()), SIGKILL); // ours: the marker holds this test's PID
        QVERIFY2(gone, "the program outlived the runner by more than 5 s");
    }

    // ---------------------------------------------------------------------------------------
    // A log read by a pipeline that has already ended (`playrun ... | head` after head quit):
    // the lines are lost, the run and its files are not. The runner's programs still end by
    // SIGPIPE as they would in a shell (`yes` would complain about its write error otherwise).

    void closedStandardOutput()
    {
        QFile::remove(m_bench.path("piped.xml"));
        QFile::remove(m_bench.path("piped.json"));
        QProcess playrun;
        playrun.setChildProcessModifier([] {
            int ends[2];
            if (::pipe(ends) != 0)
                ::_exit(120);
            ::close(ends[0]);
            ::dup2(ends[1], STDOUT_FILENO);
            ::close(ends[1]);
        });
        playrun.start(QStringLiteral(PLAYRUN_BIN),
                      m_bench.peerArguments() + QStringList{"-v", "-j", m_bench.path("piped.xml"), "-S",
                                                            m_bench.path("piped.json"),
                                                            m_bench.write("piped.yaml", R"(
test: passes
tasks:
  - rpc: sim.echo
  - exec: sh -c "yes | head -c 1"
    name: a program gets the default SIGPIPE
    exit: 0
    stderr:
      - check: no write error
        regexp: ^$
)")});
        QVERIFY(playrun.waitForFinished(30000));
        ProgramResult r;
        r.finished = true;
        r.exitCode = playrun.exitStatus() == QProcess::NormalExit ? playrun.exitCode() : -playrun.exitCode();
        r.err = playrun.readAllStandardError();
        VERIFY_RUN(r.exitCode == 0, r);
        const JUnitReport junit = readJUnit(m_bench.read("piped.xml"));
        QVERIFY2(junit.problem.isEmpty(), qPrintable(junit.problem));
        QVERIFY(junit.find("piped", "passes"));
        QVERIFY(QJsonDocument::fromJson(m_bench.read("piped.json")).isObject());
    }

    // ---------------------------------------------------------------------------------------
    // How far past the global timeout a run can go: a child that runs when the global timer
    // is due holds the loop up to its own timeout plus 1 s to start and 1 s after a kill, and
    // the end waits up to 1 s for session.destroy.

    void globalTimeoutSlack()
    {
        QElapsedTimer clock;
        clock.start();
        const ProgramResult r = m_bench.run({"-p", programs(), "-p", "/bin", "-p", "/usr/bin",
                                             m_bench.write("slack.yaml", R"(
test: late hang
timeout: 3000
tasks:
  - exec: sleep 2.5
  - exec: emit hang
)")});
        VERIFY_RUN(r.finished, r);
        // The hanging child outlives its timeout: an error of the process runner.
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(logged(r, "Running tests with the global timeout in 4.0 seconds"), r);
        const QRegularExpression total(QStringLiteral("Total run time: ([0-9.]+) (seconds|milliseconds)"));
        const QRegularExpressionMatch match = total.match(QString::fromUtf8(r.out));
        VERIFY_RUN(match.hasMatch(), r);
        const double seconds = match.captured(1).toDouble() / (match.captured(2) == "seconds" ? 1 : 1000);
        const double wall = clock.elapsed() / 1000.0;
        qInfo("global timeout 4.0 s: the run ended after %.1f s, the program after %.1f s", seconds, wall);
        // The bound is the global timeout + the child's timeout + 2 s, and 1 s for the end; the
        // margin is generous.
        VERIFY_RUN(wall < 4.0 + 3.0 + 2.0 + 1.0 + 5.0, r);
    }

    // ---------------------------------------------------------------------------------------
    // A JUnit file or a variables file that cannot be written: a run that passed ends with 2, the
    // reason is logged at level 1, an earlier file stays byte for byte, and no partial file is
    // left behind. Run as root, so a read-only directory would not stop anything.

    void unwritableOutput_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("inside a regular file") << "file";
        QTest::newRow("full device") << "device";
        QTest::newRow("disk full") << "limit";
    }

    void unwritableOutput()
    {
        QFETCH(QString, target);
        QTemporaryDir dir;
        QString junitPath;
        QString varsPath;
        const QByteArray earlierReport = "<?xml version=\"1.0\"?>\n<testsuites name=\"earlier\"/>\n";
        const QByteArray earlierVars = "{\n    \"kept\": \"from the run before\"\n}\n";
        QProcess playrun;
        if (target == "file") {
            QFile plain(dir.filePath("plain"));
            QVERIFY(plain.open(QIODevice::WriteOnly));
            junitPath = dir.filePath("plain/report.xml");
            varsPath = dir.filePath("plain/vars.json");
        } else if (target == "device") {
            junitPath = varsPath = fullDevice(dir);
            if (junitPath.isEmpty())
                QSKIP("no device node like /dev/full that this test may write to");
        } else {
            junitPath = dir.filePath("report.xml");
            varsPath = dir.filePath("vars.json");
            writeFile(junitPath, earlierReport);
            writeFile(varsPath, earlierVars);
            // Every write to a regular file fails as on a full disk; the log is a pipe.
            playrun.setChildProcessModifier([] {
                const rlimit none{0, 0};
                ::setrlimit(RLIMIT_FSIZE, &none);
                ::signal(SIGXFSZ, SIG_IGN);
            });
        }

        playrun.start(QStringLiteral(PLAYRUN_BIN),
                      m_bench.peerArguments() + QStringList{"-j", junitPath, "-S", varsPath,
                                                            m_bench.write("output.yaml", R"(
test: passes
tasks:
  - rpc: sim.echo
)")});
        QVERIFY(playrun.waitForFinished(30000));
        ProgramResult r;
        r.finished = true;
        r.exitCode = playrun.exitStatus() == QProcess::NormalExit ? playrun.exitCode() : -1;
        r.out = playrun.readAllStandardOutput();
        r.err = playrun.readAllStandardError();
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(loggedAsFailure(r, QStringLiteral("Failed to %1 the JUnit XML file '%2': ")
                                          .arg(target == "file" ? "open" : "write", junitPath)),
                   r);
        VERIFY_RUN(loggedAsFailure(r, QStringLiteral("Failed to save global variables to '%1': ").arg(varsPath)), r);

        if (target == "device") {
            struct stat info{};
            QVERIFY(::stat(QFile::encodeName(junitPath).constData(), &info) == 0);
            QVERIFY2(S_ISCHR(info.st_mode), "the device was replaced");
        } else if (target == "limit") {
            QCOMPARE(readFile(junitPath), earlierReport);
            QCOMPARE(readFile(varsPath), earlierVars);
        }
        // Nothing written aside is left over.
        const QStringList expected = target == "file"     ? QStringList{"plain"}
                                     : target == "device" ? QStringList{QFileInfo(junitPath).fileName()}
                                                          : QStringList{"report.xml", "vars.json"};
        const QStringList left = QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden
                                                            | QDir::NoDotAndDotDot, QDir::Name);
        if (junitPath.startsWith(dir.path()))
            QCOMPARE(left, expected);
    }

    // A dump or a list that could not be written is a lost report too; its JUnit file as well.
    void dumpNotWritten_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("toStandardOutput"); // else the JUnit file goes to the device
        QTest::newRow("standard output") << "--dump" << true;
        QTest::newRow("JUnit file") << "--dump" << false;
        QTest::newRow("list to standard output") << "--list" << true;
    }

    void dumpNotWritten()
    {
        QFETCH(QString, mode);
        QFETCH(bool, toStandardOutput);
        QTemporaryDir dir;
        const QString full = fullDevice(dir);
        if (full.isEmpty())
            QSKIP("no device node like /dev/full that this test may write to");
        const QString playbook = m_bench.write("dumped.yaml", "test: dumped\ntasks:\n  - rpc: sim.echo\n");
        QProcess playrun;
        QStringList arguments{mode, playbook};
        if (toStandardOutput)
            playrun.setStandardOutputFile(full);
        else
            arguments << "-j" << full;
        playrun.start(QStringLiteral(PLAYRUN_BIN), arguments);
        QVERIFY(playrun.waitForFinished(30000));
        QCOMPARE(playrun.exitStatus(), QProcess::NormalExit);
        QCOMPARE(playrun.exitCode(), 2);
    }

    // The global-variables file is read up to 256 MiB: a device that never ends, or a file of
    // gigabytes, would fill the memory. A pipe within the limit still works.
    void variablesFileBounded_data()
    {
        QTest::addColumn<QString>("source"); // "zero", "sparse" or "pipe"
        QTest::addColumn<int>("status");
        QTest::newRow("endless device") << "zero" << 2;
        QTest::newRow("file of 300 MiB") << "sparse" << 2;
        QTest::newRow("process substitution") << "pipe" << 0;
    }

    void variablesFileBounded()
    {
        QFETCH(QString, source);
        QFETCH(int, status);
        const QString playbook = m_bench.write("bounded.yaml", "test: loaded\ntasks:\n  - assert: word\n    eq: hello\n");
        ProgramResult r;
        if (source == "pipe") {
            r = runProgram(QStringLiteral("/bin/bash"),
                           QStringList{"-c", R"(exec "$@" -L <(printf '{"word": "hello"}'))", "bash", PLAYRUN_BIN}
                               + m_bench.peerArguments() + QStringList{playbook});
        } else {
            QString vars = QStringLiteral("/dev/zero");
            if (source == "sparse") {
                vars = m_bench.path("sparse.json");
                QFile file(vars);
                QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(qint64(300) << 20));
            }
            r = m_bench.run({"-L", vars, playbook});
            QFile::remove(m_bench.path("sparse.json"));
        }
        VERIFY_RUN(r.finished && r.exitCode == status, r);
        if (status != 0)
            VERIFY_RUN(logged(r, " error Invalid JSON format; expected an object: the file is larger than 256 MiB"), r);
    }

    // ---------------------------------------------------------------------------------------
    // SIGINT and SIGTERM while a file is read or written: the run ends at once with 3.

    void signalWhileFileWaits_data()
    {
        QTest::addColumn<QString>("option"); // the option naming the FIFO; empty for the playbook
        QTest::addColumn<QString>("waiting"); // logged just before the wait
        QTest::addColumn<int>("signal");
        QTest::newRow("dump of a playbook without writer") << "" << "Processing playbook file" << SIGTERM;
        QTest::newRow("-L without writer") << "-L" << "Loading global variables from" << SIGTERM;
        QTest::newRow("-L without writer, SIGINT") << "-L" << "Loading global variables from" << SIGINT;
        QTest::newRow("-S without reader") << "-S" << "Saving global variables to" << SIGTERM;
        QTest::newRow("-j without reader") << "-j" << "Total run time" << SIGINT;
    }

    void signalWhileFileWaits()
    {
        QFETCH(QString, option);
        QFETCH(QString, waiting);
        QFETCH(int, signal);
        const QString fifo = m_bench.path("waits.fifo");
        QFile::remove(fifo);
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        QStringList arguments = m_bench.peerArguments() << "-v";
        if (option.isEmpty())
            arguments << "--dump" << fifo;
        else
            arguments << option << fifo << m_bench.write("fifo.yaml", "test: passes\ntasks:\n  - rpc: sim.echo\n");
        RunningPlayrun playrun(arguments, m_bench.path("."));
        QVERIFY(playrun.waitForLog(waiting.toUtf8()));
        QTest::qWait(300); // into the wait for the other end
        const qint64 signalled = playrun.elapsed();
        playrun.signal(signal);
        const ProgramResult r = playrun.finish(10000);
        QFile::remove(fifo);
        VERIFY_RUN(r.finished && r.exitCode == 3, r);
        VERIFY_RUN(playrun.elapsed() - signalled < 5000, r);
    }

    // Every input file waits alike for the writer of a FIFO, and SIGTERM ends every wait alike:
    // status 3, the file named in the log, the cancelled run logged, and a JUnit file that says
    // which step it stopped. The TLS files and the --last-failed report are read before the run.
    void signalWhileInputFileWaits_data()
    {
        QTest::addColumn<QStringList>("options"); // FIFO stands for the FIFO's path
        QTest::addColumn<QString>("reading");     // the log line of the interrupted reading; %1 the FIFO
        QTest::addColumn<QString>("record");      // the Setup record with the error
        QTest::addColumn<QString>("message");     // its message
        const QString cancelled = QStringLiteral("Cancelled by SIGTERM");
        QTest::newRow("--ca-file") << QStringList{"--ca-file", "FIFO"}
                                   << "Invalid file '%1' for option --ca-file: cancelled by a termination signal"
                                   << "Process playbooks" << cancelled;
        QTest::newRow("--client-cert") << QStringList{"--client-cert", "FIFO", "--client-key", "client.key"}
                                       << "Invalid file '%1' for option --client-cert: cancelled by a termination signal"
                                       << "Process playbooks" << cancelled;
        QTest::newRow("--client-key") << QStringList{"--client-cert", "client.pem", "--client-key", "FIFO"}
                                      << "Invalid file '%1' for option --client-key: cancelled by a termination signal"
                                      << "Process playbooks" << cancelled;
        QTest::newRow("--last-failed") << QStringList{"--last-failed", "FIFO"}
                                       << "Invalid value '%1' for --last-failed: cannot read '%1': cancelled by a "
                                          "termination signal"
                                       << "Process playbooks" << cancelled;
        QTest::newRow("-L") << QStringList{"-L", "FIFO"}
                            << "Failed to load global variables from '%1': cancelled by a termination signal"
                            << "Global storage initialization" << "Failed to open file";
    }

    void signalWhileInputFileWaits()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, reading);
        QFETCH(QString, record);
        QFETCH(QString, message);
        TestCertificates certificates;
        if (options.contains("client.pem") || options.contains("client.key")) {
            QVERIFY2(certificates.make(), qPrintable(certificates.error()));
            options.replaceInStrings(QRegularExpression("^client\\.(pem|key)$"), certificates.dir() + "client.\\1");
        }
        const QString fifo = m_bench.path("input.fifo");
        QFile::remove(fifo);
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        options.replaceInStrings(QRegularExpression("^FIFO$"), fifo);
        const QString junit = m_bench.path("input-fifo.xml");
        QFile::remove(junit);
        const QString playbook = m_bench.write("input-fifo.yaml", "test: passes\ntasks:\n  - rpc: sim.echo\n");
        RunningPlayrun playrun(m_bench.peerArguments() + options + QStringList{"-j", junit, playbook}, m_bench.path("."));
        const bool waited = waitsForFifoPartner(playrun.pid());
        const qint64 signalled = playrun.elapsed();
        playrun.signal(SIGTERM);
        const ProgramResult r = playrun.finish(10000);
        QFile::remove(fifo);
        VERIFY_RUN(waited, r);
        VERIFY_RUN(r.finished && r.exitCode == 3, r);
        VERIFY_RUN(playrun.elapsed() - signalled < 5000, r);
        VERIFY_RUN(logged(r, " error " + reading.arg(fifo)), r);
        VERIFY_RUN(loggedAsFailure(r, "Run cancelled by SIGTERM"), r);
        const JUnitReport report = readJUnit(m_bench.read("input-fifo.xml"));
        QVERIFY2(report.problem.isEmpty(), qPrintable(report.problem));
        const JUnitCase* stopped = report.find("Setup", record);
        QVERIFY2(stopped, m_bench.read("input-fifo.xml").constData());
        QCOMPARE(stopped->messages, QStringList{message});
    }

    void signalWhileDumping()
    {
        // Reading and printing this takes seconds; the signal comes when reading has begun.
        QByteArray document = "---\ntest: t\ntimeout: 1000\ntasks:\n";
        for (int i = 0; i < 20; ++i)
            document += "  - rpc: sim.echo\n    params:\n      a: 1\n    fields:\n      - name: a\n        value: 1\n";
        QByteArray text;
        text.reserve(document.size() * 10000);
        for (int i = 0; i < 10000; ++i)
            text += document;
        const QString playbook = m_bench.write("large.yaml", text);
        text.clear();
        RunningPlayrun playrun({"--dump", playbook}, m_bench.path("."));
        QVERIFY(playrun.waitForLog("Processing playbook file"));
        const qint64 signalled = playrun.elapsed();
        playrun.signal(SIGINT);
        const ProgramResult r = playrun.finish(30000);
        QFile::remove(playbook);
        VERIFY_RUN(r.finished && r.exitCode == 3, r);
        // Nothing of the dump is printed: it appears whole or not at all.
        VERIFY_RUN(printedOutput(r.out).isEmpty(), r);
        qInfo("the dump of %lld MB ended %lld ms after the signal", qint64(document.size()) * 10000 / 1000000,
              playrun.elapsed() - signalled);
    }

    // ---------------------------------------------------------------------------------------
    // A few hundred runs of --loop keep a flat memory footprint.

    void loopMemory()
    {
        const QString playbook = m_bench.write("loop.yaml", R"(
test: round
timeout: 5000
tasks:
  - rpc: sim.echo
    params: {word: hello}
    fields:
      - name: word
        value: hello
        store: word
  - get: json.php
    response: 200
  - exec: emit out "word=${word}"
    exit: 0
    stdout:
      - regexp: word=(\w+)
        captures:
          - store: echoed
  - assert: echoed
    eq: hello
expect:
  http: 200
)");
        RunningPlayrun playrun(m_bench.peerArguments() + QStringList{"--loop", "-p", programs(), "-j",
                                                                     m_bench.path("loop.xml"), "-S",
                                                                     m_bench.path("loop.json"), playbook},
                               m_bench.path("."), measuredEnvironment());
        const QByteArray started = "Processing playbook file";
        QVERIFY(playrun.waitForLog(started, 30, 60000));
        const qint64 early = residentKiB(playrun.pid());
        QVERIFY(playrun.waitForLog(started, 330, 300000));
        const qint64 late = residentKiB(playrun.pid());
        playrun.signal(SIGTERM);
        const ProgramResult r = playrun.finish(20000);
        qInfo("VmRSS %lld KiB after 30 runs, %lld KiB after 330 runs", early, late);
        VERIFY_RUN(r.finished && r.exitCode == 3, r);
        VERIFY_RUN(!logged(r, "failed in"), r);
        QVERIFY(early > 0 && late > 0);
        QVERIFY2(late - early < 20 * 1024, "memory grows from run to run");
        const JUnitReport junit = readJUnit(m_bench.read("loop.xml"));
        QVERIFY2(junit.problem.isEmpty(), qPrintable(junit.problem));
    }

private:
    /// A device that fails every write like /dev/full. As root, a node of our own: a bug that
    /// replaced the device must not replace the system's.
    static QString fullDevice(const QTemporaryDir& dir)
    {
        if (::geteuid() != 0)
            return QStringLiteral("/dev/full");
        const QString path = dir.filePath("full");
        if (::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0666, makedev(1, 7)) != 0)
            return {};
        return path;
    }

    /// Polls the condition for up to 5 s.
    static bool waitUntil(const std::function<bool()>& condition)
    {
        QDeadlineTimer deadline(5000);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(50);
        }
        return true;
    }

    /// The PIDs of running processes whose command line contains the bytes.
    static QStringList processesRunning(const QByteArray& commandLine)
    {
        QStringList found;
        const QStringList pids = QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs);
        for (const QString& pid : pids) {
            QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(commandLine))
                found << pid;
        }
        return found;
    }

    static void writeFile(const QString& path, const QByteArray& data)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            qFatal("cannot write %s", qPrintable(path));
    }

    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    PlayrunBench m_bench;
};

QTEST_GUILESS_MAIN(TestPlayrunFaults)
#include "tst_playrun_faults.moc"
