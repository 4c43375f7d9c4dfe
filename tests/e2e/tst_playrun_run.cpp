// Whole runs of playrun against the daemon simulator and php -S: exit statuses, timeouts,
// the JUnit report, loops, global variables and the session token.

#include "PlayrunBench.h"
#include "RawFile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <QUuid>
#include <QXmlStreamReader>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The echo reply returns the word it was sent, so this playbook passes whenever a session is set
// up. Rows that fail earlier use it only as a valid test that never gets to run.
const QByteArray EchoPlaybook = R"(
test: echo
timeout: 5000
tasks:
  - rpc: sim.echo
    params:
      word: hello
    fields:
      - name: word
        value: hello
)";

/// One test case of a JUnit file.
struct JUnitCase
{
    // This is the name attribute of the enclosing testsuite element. It is empty if the testcase
    // appears before any testsuite.
    QString suite;
    QString name;
    bool skipped = false;
    QStringList failures; // the texts of failure and error elements
    // This holds the message attributes, one per failure or error element, in the same order as
    // failures.
    QStringList failureMessages;
};

// This is the report as readJUnit reads it: suite names in document order, every testcase
// flattened into cases, and the attributes of the testsuites root.
struct JUnitFile
{
    QStringList suites;
    QList<JUnitCase> cases;
    // This stays empty if the report has no testsuites element.
    QXmlStreamAttributes root;

    // The search is linear and returns the first case that matches both suite and name, or
    // nullptr. The pointer stays valid only while this file exists and cases is not changed.
    const JUnitCase* find(const QString& suite, const QString& name) const
    {
        for (const JUnitCase& c : cases) {
            if (c.suite == suite && c.name == name)
                return &c;
        }
        return nullptr;
    }
};

// Reads start elements only. A testcase is assigned to the last testsuite seen, and skipped,
// failure and error elements are attached to the last testcase read, so they must follow their
// testcase in the file.
JUnitFile readJUnit(const QByteArray& xml)
{
    JUnitFile file;
    QXmlStreamReader reader(xml);
    // This holds the name of the enclosing suite. It carries over to every following testcase
    // until the next testsuite element.
    QString suite;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto name = reader.name();
        if (name == QLatin1String("testsuites")) {
            file.root = reader.attributes();
        } else if (name == QLatin1String("testsuite")) {
            suite = reader.attributes().value(QLatin1String("name")).toString();
            file.suites << suite;
        } else if (name == QLatin1String("testcase")) {
            JUnitCase testCase;
            testCase.suite = suite;
            testCase.name = reader.attributes().value(QLatin1String("name")).toString();
            file.cases.append(testCase);
        } else if (name == QLatin1String("skipped")) {
            file.cases.last().skipped = true;
        } else if (name == QLatin1String("failure") || name == QLatin1String("error")) {
            file.cases.last().failureMessages << reader.attributes().value(QLatin1String("message")).toString();
            // readElementText reads up to the matching end element, which captures the failure
            // text and moves the reader past it.
            file.cases.last().failures << reader.readElementText();
        }
    }
    // A parse error only produces a warning. The cases read so far are still returned, so a later
    // find or comparison in the test fails instead.
    if (reader.hasError())
        qWarning("JUnit file does not parse: %s", qPrintable(reader.errorString()));
    return file;
}

} // namespace

// Runs whole playrun processes against the bench's servers, or against a simulator of their own,
// and checks exit statuses, log lines and the JUnit report they write.
class TestPlayrunRun : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_bench.startSimulator());
        QVERIFY(m_bench.startWeb());
    }

    // The expected statuses are 0 when every test completed, 1 when a test failed, and 2 when
    // setup or transport failed. An empty logText means only the status is checked.
    void exitStatus_data()
    {
        QTest::addColumn<QByteArray>("playbook");
        QTest::addColumn<QStringList>("simulatorArguments");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("logText");

        // An empty list of simulator arguments selects the bench's shared simulator. Any other
        // list starts a separate simulator with those options.
        const QStringList shared; // the shared simulator of the bench
        QTest::newRow("every test completed") << EchoPlaybook << shared << QStringList() << 0
                                              << "Test 'echo' completed in";
        QTest::newRow("a test failed") << QByteArray(R"(
test: wrong
tasks:
  - rpc: sim.echo
    params: {word: hello}
    fields:
      - name: word
        value: goodbye
)") << shared << QStringList() << 1 << "Test 'wrong' failed in";
        // Nothing listens on port 1, so the request cannot connect and the run ends with status 2
        // and a network error instead of a test failure.
        QTest::newRow("web server unreachable") << QByteArray(R"(
test: offline
tasks:
  - get: index.php
)") << shared << QStringList{"-s", "http://127.0.0.1:1"} << 2 << "NETWORK ERROR: ";
        QTest::newRow("no playbook in the file") << QByteArray("# nothing\n") << shared << QStringList() << 2
                                                 << "No playbooks to run";
        QTest::newRow("global variables not loaded") << EchoPlaybook << shared
                                                     << QStringList{"-L", "/nonexistent/vars.json"} << 2
                                                     << "Failed to load global variables from '/nonexistent/vars.json'";
        // No log text is checked for this row, only the status 2.
        QTest::newRow("session refused") << EchoPlaybook << QStringList{"--refuse-session"} << QStringList() << 2
                                         << "";
        QTest::newRow("session without id") << EchoPlaybook << QStringList{"--no-sid"} << QStringList() << 2
                                            << "No 'sid' in the response";
        // As with the web server above, port 1 has no listener, so the session is never set up.
        QTest::newRow("daemon not listening") << EchoPlaybook << shared
                                              << QStringList{"-w", "ws://127.0.0.1:1"} << 2 << "";
        QTest::newRow("frame that is not JSON") << EchoPlaybook << QStringList{"--garbage"} << QStringList() << 2
                                                << "Invalid json document";
        // A daemon that hangs up ends the session: a transport error at once, the call after it
        // is not waited for.
        QTest::newRow("connection closed while running") << QByteArray(R"(
test: lost
timeout: 1000
tasks:
  - rpc: sim.echo
  - rpc: sim.echo
    name: second call
)") << QStringList{"--close-after", "2"} << QStringList() << 2
                                                         << "Websocket error : Connection closed during the session";
    }

    // Starts the row's own simulator when one is asked for, writes the playbook and checks that
    // the run finished, its status and, if given, the log text.
    void exitStatus()
    {
        QFETCH(QByteArray, playbook);
        QFETCH(QStringList, simulatorArguments);
        QFETCH(QStringList, extra);
        QFETCH(int, status);
        QFETCH(QString, logText);

        // Only started when the row gives simulator arguments. It lives until the end of the slot,
        // so it outlasts the run.
        SimulatorProcess own;
        QStringList arguments = extra;
        if (!simulatorArguments.isEmpty()) {
            QVERIFY(own.start(simulatorArguments));
            arguments = QStringList{"-w", own.url()} + arguments;
        }
        // Later options win, so the row's addresses replace the bench's.
        const ProgramResult r = m_bench.run(arguments << m_bench.write("status.yaml", playbook));
        VERIFY_RUN(r.finished, r);
        VERIFY_RUN(r.exitCode == status, r);
        VERIFY_RUN(logText.isEmpty() || logged(r, logText), r);
    }

    // Both signals must end playrun in the same way; only the signal name in the report changes.
    void terminationSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGTERM") << SIGTERM;
    }

    void terminationSignal()
    {
        QFETCH(int, signal);
        // sim.silent keeps the first test running, with its 60 s timeout, until the signal
        // arrives. The second test never starts.
        const QString playbook = m_bench.write("silent.yaml", R"(
test: silent
timeout: 60000
tasks:
  - rpc: sim.silent
---
test: never started
tasks:
  - rpc: sim.echo
)");
        const QString report = m_bench.path("cancelled.xml");
        QProcess playrun;
        // m_bench.run cannot be used here because the process has to be signalled while it runs.
        // peerArguments supplies the bench's addresses.
        playrun.start(QStringLiteral(PLAYRUN_BIN), m_bench.peerArguments() + QStringList{"-j", report, playbook});
        QVERIFY(playrun.waitForStarted(5000));
        QByteArray out;
        QElapsedTimer waited;
        waited.start();
        // The loop stops on the "Running 'silent'" line, after 20 s, or when playrun exits.
        // waitForReadyRead(200) limits each wait so that elapsed is checked again.
        while (!out.contains("Running 'silent'") && waited.elapsed() < 20000 && playrun.state() == QProcess::Running) {
            playrun.waitForReadyRead(200);
            out += playrun.readAllStandardOutput();
        }
        // Signalling before this line appears would stop playrun before the test started, which is
        // not the case under test.
        QVERIFY2(out.contains("Running 'silent'"), out.constData());
        ::kill(pid_t(playrun.processId()), signal);
        QVERIFY(playrun.waitForFinished(20000));
        // A normal exit with code 3 shows that playrun handled the signal and exited by itself,
        // rather than being killed by it.
        QCOMPARE(playrun.exitStatus(), QProcess::NormalExit);
        QCOMPARE(playrun.exitCode(), 3);

        // A CI server that reads only the report must not see a green run: the interrupted
        // test is an error naming the signal; the test that never started stays skipped.
        const JUnitFile junit = readJUnit(m_bench.read("cancelled.xml"));
        QCOMPARE(junit.root.value("errors").toString(), QString("1"));
        const JUnitCase* interrupted = junit.find("silent", "silent");
        QVERIFY(interrupted);
        QVERIFY(!interrupted->skipped);
        QCOMPARE(interrupted->failureMessages,
                 QStringList{signal == SIGINT ? "Cancelled by SIGINT" : "Cancelled by SIGTERM"});
        const JUnitCase* notStarted = junit.find("silent", "never started");
        QVERIFY(notStarted && notStarted->skipped);
    }

    // Each row times out after 400 ms. The failure text names either the task still open, with
    // every awaited event and its count, or the unmet expectation.
    void testTimeout_data()
    {
        QTest::addColumn<QByteArray>("playbook");
        QTest::addColumn<QString>("failure");

        QTest::newRow("no answer") << QByteArray(R"(
test: slow
timeout: 400
tasks:
  - rpc: sim.silent
    name: never answered
)") << "[5:4] never answered was not completed: test timed out";
        QTest::newRow("awaited notification") << QByteArray(R"(
test: slow
timeout: 400
tasks:
  - rpc: sim.echo
    name: waits
    wait_for:
      events:
        - event: never.sent
        - event: job.done
          count: 2
)") << "[5:4] waits was not completed: test timed out, STILL WAITING FOR event 'never.sent', event 'job.done' x2";
        QTest::newRow("expectation") << QByteArray(R"(
test: slow
timeout: 400
tasks:
  - rpc: sim.echo
expect:
  events:
    - event: never.sent
)") << "Event never.sent was not completed: test timed out";
    }

    // The report's suite is named after the playbook file, so the test slow is looked up in suite
    // "timeout".
    void testTimeout()
    {
        QFETCH(QByteArray, playbook);
        QFETCH(QString, failure);
        const ProgramResult r = m_bench.run({"-j", m_bench.path("timeout.xml"), m_bench.write("timeout.yaml", playbook)});
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "Test 'slow' timed out after "), r);
        VERIFY_RUN(logged(r, "(timeout: 400 milliseconds)"), r);
        VERIFY_RUN(logged(r, failure), r);

        const JUnitFile junit = readJUnit(m_bench.read("timeout.xml"));
        const JUnitCase* slow = junit.find("timeout", "slow");
        QVERIFY(slow);
        QVERIFY2(slow->failureMessages.value(0).startsWith("Timed out after "), qPrintable(slow->failureMessages.join('|')));
    }

    // With -k every test runs despite earlier timeouts, which the final count of 7 requires. Each
    // log line's elapsed time must be at least its timeout once both are converted to
    // milliseconds.
    void timedOutTestsNeverReportLessThanTheirTimeout()
    {
        // The test timer may fire early unless it is precise ("timed out after 189 milliseconds
        // (timeout: 200 milliseconds)"); several timeouts in one run give it every chance to.
        const QList<int> timeouts{150, 200, 250, 300, 400, 600, 1000};
        QByteArray playbook;
        for (int timeout : timeouts)
            playbook += QStringLiteral("---\ntest: waits %1\ntimeout: %1\ntasks:\n  - rpc: sim.silent\n").arg(timeout).toUtf8();
        const ProgramResult r = m_bench.run({"-k", m_bench.write("early.yaml", playbook)});
        VERIFY_RUN(r.exitCode == 1, r);
        static const QRegularExpression line(
            R"(Test 'waits (\d+)' timed out after ([\d.]+) (\w+) \(timeout: ([\d.]+) (\w+)\))");
        // "1.4 seconds" becomes 1400 and "189 milliseconds" becomes 189. Any other unit is
        // multiplied by 0.001.
        const auto milliseconds = [](const QString& number, const QString& unit) {
            const double factor = unit == "seconds" ? 1000.0 : unit == "milliseconds" ? 1.0 : 0.001;
            return number.toDouble() * factor;
        };
        int seen = 0;
        for (QRegularExpressionMatchIterator it = line.globalMatch(QString::fromUtf8(r.out)); it.hasNext(); ++seen) {
            const QRegularExpressionMatch m = it.next();
            const double elapsed = milliseconds(m.captured(2), m.captured(3));
            const double timeout = milliseconds(m.captured(4), m.captured(5));
            // The timeout printed must equal the one in the test's name, so a unit converted
            // wrongly fails here before the elapsed check.
            QCOMPARE(timeout, m.captured(1).toDouble());
            QVERIFY2(elapsed >= timeout, qPrintable(m.captured(0)));
        }
        // Without this count, a test that printed no timeout line would escape the check in the
        // loop.
        VERIFY_RUN(seen == timeouts.size(), r);
    }

    void failedTestsNameTheirFileLineAndColumn()
    {
        // The lines of a failure give line and column (counted from 0) without the file; with
        // several files only this line, counted from 1 as editors count, says where to look.
        const QString first = m_bench.write("first-place.yaml", R"(test: assert
tasks:
  - assert: nothing_of_that_name
    eq: 1
---
test: passes
tasks:
  - rpc: sim.echo
)");
        const QString second = m_bench.write("second-place.yaml", R"(test: field
tasks:
  - rpc: sim.echo
    params: {n: 2}
    fields:
      - name: n
        value: 3
---
test: slow
timeout: 200
tasks:
  - rpc: sim.silent
)");
        // -k lets the run continue after the first failure, so every test in both files reports.
        const ProgramResult r = m_bench.run({"-k", first, second});
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(logged(r, " fail  " + first + ":4:5: test 'assert' failed\n"), r);
        VERIFY_RUN(logged(r, " fail  " + second + ":7:9: test 'field' failed\n"), r);
        VERIFY_RUN(logged(r, " fail  " + second + ":13:1: test 'slow' timed out\n"), r);
        // A test that passes gets no fail line, even when it sits in a file with failures.
        VERIFY_RUN(!logged(r, "test 'passes'"), r);
    }

    // The test's 800 ms times -t 0.5 is expected as a 400 ms timeout.
    void timeoutMultiplier()
    {
        const ProgramResult r = m_bench.run({"-t", "0.5", m_bench.write("scaled.yaml", R"(
test: scaled
timeout: 800
tasks:
  - rpc: sim.silent
)")});
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "(timeout: 400 milliseconds)"), r);
        VERIFY_RUN(logged(r, "Running tests with the global timeout in 1.4 seconds"), r);
    }

    // Two sleeps of 2.3 s need 4.6 s, but the test has 3 s, so the second program gets about 0.7
    // s. -p names /bin and /usr/bin, which hold sleep.
    void programsShareTheTestTimeout()
    {
        // A CLI task holds the event loop while its program runs. Each program gets what is
        // left of the test's time, so the second one is stopped when the test's 3 s are used
        // up instead of running its whole 2.3 s after them.
        const ProgramResult r = m_bench.run({"-p", "/bin", "-p", "/usr/bin", m_bench.write("late.yaml", R"(
test: late
timeout: 3000
tasks:
  - exec: sleep 2.3
  - exec: sleep 2.3
)")});
        // A program that has to be stopped counts as an error, status 2, not as a test failure.
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(logged(r, "Failed to finish the process 'sleep'"), r);
        VERIFY_RUN(!logged(r, "Test 'late' completed in"), r);
    }

    // -n sets the root's name. Each file becomes a suite named after it without .yaml, after a
    // Setup suite. Without -k the run stops at the failing test, and every later test is reported
    // as skipped.
    void mixedRunReport()
    {
        const QString first = m_bench.write("first.yaml", R"(
test: one
timeout: 5000
tasks:
  - rpc: sim.echo
---
test: two
description: several tasks and an expectation
timeout: 5000
tasks:
  - rpc: sim.echo
  - get: reply.php
expect:
  http: 200
)");
        // The failing test names itself after its tasks: its failures must still be reported.
        const QString second = m_bench.write("second.suite.yaml", R"(
test: passes
timeout: 5000
tasks:
  - rpc: sim.echo
---
timeout: 5000
tasks:
  - rpc: sim.error
    name: an unexpected error
    params: {message: out of cheese}
  - rpc: sim.echo
    name: never runs
test: fails
---
test: after the failure
tasks:
  - rpc: sim.echo
)");
        // A test with no tasks. It only checks that a file after the failure is still listed, with
        // its test skipped.
        const QString third = m_bench.write("third.yaml", "test: never started\n");
        const ProgramResult r = m_bench.run({"-n", "mixed", "-j", m_bench.path("mixed.xml"), first, second, third});
        VERIFY_RUN(r.exitCode == 1, r);
        // The test whose test key comes after its tasks must still report its failure, with its
        // position and the error text.
        VERIFY_RUN(logged(r, "[9:4] an unexpected error has failed: ERROR 'out of cheese'"), r);
        QVERIFY(!logged(r, "Running 'after the failure'"));

        const JUnitFile junit = readJUnit(m_bench.read("mixed.xml"));
        QCOMPARE(junit.root.value("name").toString(), QString("mixed"));
        QCOMPARE(junit.suites, (QStringList{"Setup", "first", "second.suite", "third"}));
        const JUnitCase* processing = junit.find("Setup", "Process playbooks");
        // The setup cases are expected as passed entries of their own, before any playbook suite.
        QVERIFY(processing && !processing->skipped && processing->failures.isEmpty());
        QVERIFY(junit.find("Setup", "Global storage initialization"));
        QVERIFY(junit.find("Setup", "Websocket initialization"));
        for (const char* name : {"one", "two"}) {
            const JUnitCase* passed = junit.find("first", name);
            QVERIFY2(passed && !passed->skipped && passed->failures.isEmpty(), name);
        }
        const JUnitCase* fails = junit.find("second.suite", "fails");
        QVERIFY(fails);
        QCOMPARE(fails->failures.size(), 1);
        QCOMPARE(fails->failureMessages.first(), QString("an unexpected error has failed"));
        QVERIFY2(fails->failures.first().contains("ERROR 'out of cheese'"), qPrintable(fails->failures.first()));
        QVERIFY(junit.find("second.suite", "passes") && !junit.find("second.suite", "passes")->skipped);
        QVERIFY(junit.find("second.suite", "after the failure")->skipped);
        QVERIFY(junit.find("third", "never started")->skipped);
    }

    void loopStopsAtFirstFailure()
    {
        const QString name = QUuid::createUuid().toString(QUuid::Id128);
        const QString counter = QDir::temp().filePath("playrun-counter-" + name);
        const QString playbook = m_bench.write("loop.yaml", QStringLiteral(R"(
test: count
timeout: 5000
tasks:
  - get: counter.php?name=%1&run=${SESSION_ID}&fail_at=3
    response: 200
)").arg(name).toUtf8());
        // --loop repeats the file. counter.php, called with fail_at=3, answers 500 on the third
        // run, so 3 passes are processed and 2 complete before the failure stops the loop.
        const ProgramResult r = m_bench.run({"--loop", playbook});
        // Removes the count the page keeps under this name in the temp directory, so later runs
        // start from nothing.
        QFile::remove(counter);
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(loggedCount(r, "Processing playbook file") == 3, r);
        VERIFY_RUN(loggedCount(r, "Test 'count' completed") == 2, r);
        VERIFY_RUN(logged(r, "EXPECTED 200, ACTUAL 500"), r);
    }

    void loopEndsOnSetupFailure()
    {
        // A playbook that does not parse stops --loop after its first pass with status 2, instead
        // of repeating it.
        const ProgramResult r = m_bench.run({"--loop", m_bench.write("broken.yaml", "test: [\n")});
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(loggedCount(r, "Processing playbook file") == 1, r);
    }

    void globalVariablesRoundTrip()
    {
        // The loaded values cover a string, an integer, a real number and a boolean, and each must
        // reach the saved file with its JSON type unchanged.
        m_bench.write("in.json", R"({"greeting": "hello", "count": 5, "ratio": 1.5, "flag": true})");
        const QString playbook = m_bench.write("vars.yaml", R"(
test: uses and stores globals
timeout: 5000
tasks:
  - rpc: sim.echo
    params:
      count: ${count}
      text: "${greeting} world"
      ratio: ${ratio}
      flag: ${flag}
    fields:
      - name: count
        type: int
        value: 5
      - name: text
        value: hello world
      - name: ratio
        value: 1.5
      - name: flag
        value: true
    store_global: echoed.text
)");
        // -L loads in.json and -S saves out.json. -T sets TMPDIR, which is expected back in the
        // saved file as "/".
        const ProgramResult r =
            m_bench.run({"-L", m_bench.path("in.json"), "-S", m_bench.path("out.json"), "-T", "/", playbook});
        VERIFY_RUN(r.exitCode == 0, r);
        const QJsonObject saved = QJsonDocument::fromJson(m_bench.read("out.json")).object();
        QCOMPARE(saved.value("greeting").toString(), QString("hello"));
        QCOMPARE(saved.value("count").toInteger(), 5);
        QCOMPARE(saved.value("ratio").toDouble(), 1.5);
        QCOMPARE(saved.value("flag").toBool(), true);
        // store_global echoed.text saves the echoed field text under the variable echoed, so the
        // saved file holds "hello world".
        QCOMPARE(saved.value("echoed").toString(), QString("hello world"));
        QCOMPARE(saved.value("TMPDIR").toString(), QString("/"));
        QVERIFY(!saved.value("SESSION_ID").toString().isEmpty());
        // The token variable is expected to carry the session id.
        QCOMPARE(saved.value("SKEIN_TOKEN").toString(), saved.value("SESSION_ID").toString());
    }

    // A run whose set-up failed has no new variables to save: the -S file keeps what it held,
    // also when it is the file -L loaded.
    void failedSetupKeepsSavedVariables_data()
    {
        QTest::addColumn<QStringList>("simulator"); // empty: nothing listens
        QTest::addColumn<bool>("loadFromIt");
        QTest::newRow("daemon not listening") << QStringList() << false;
        QTest::newRow("session refused, file loaded") << QStringList{"--refuse-session"} << true;
    }

    // Uses either a simulator that refuses the session or port 1, where nothing listens. Both end
    // with status 2 and a saved file that is byte for byte what it was before.
    void failedSetupKeepsSavedVariables()
    {
        QFETCH(QStringList, simulator);
        QFETCH(bool, loadFromIt);
        SimulatorProcess own;
        QString address = QStringLiteral("ws://127.0.0.1:1");
        if (!simulator.isEmpty()) {
            QVERIFY(own.start(simulator));
            address = own.url();
        }
        const QByteArray earlier = "{\n    \"kept\": \"from the run before\"\n}\n";
        const QString keep = m_bench.write("keep.json", earlier);
        QStringList arguments{"-w", address, "-S", keep};
        // Loading from the same file must not make playrun rewrite it when setup fails.
        if (loadFromIt)
            arguments << "-L" << keep;
        const ProgramResult r = m_bench.run(arguments << m_bench.write("keep.yaml", EchoPlaybook));
        VERIFY_RUN(r.exitCode == 2, r);
        QCOMPARE(m_bench.read("keep.json"), earlier);
        VERIFY_RUN(logged(r, " fail  Global variables not saved to '" + keep
                                 + "': no test ran, so the file keeps its earlier contents"),
                   r);
    }

    void loadAndSaveOneFile()
    {
        const QString vars = m_bench.write("carried.json", R"({"runs": 1})");
        const QString playbook = m_bench.write("carry.yaml", R"(
test: carries a variable
tasks:
  - assert: runs
    eq: 1
  - rpc: sim.echo
    params: {next: 2}
    store_global: runs.next
)");
        // The assert reads runs=1 from the loaded file. store_global runs.next writes 2 back into
        // the same file, which is read again below.
        const ProgramResult r = m_bench.run({"-L", vars, "-S", vars, playbook});
        VERIFY_RUN(r.exitCode == 0, r);
        QCOMPARE(QJsonDocument::fromJson(m_bench.read("carried.json")).object().value("runs").toInteger(), 2);
    }

    // Names that are not UTF-8 reach their files and show in the log as given.
    void namesThatAreNotUtf8()
    {
        QTemporaryDir dir;
        // The byte \xff cannot appear in valid UTF-8, so each of these names is not UTF-8.
        const QByteArray base = QFile::encodeName(dir.path()) + "/bad\xff";
        const QByteArray playbook = base + "name.yaml";
        const QByteArray load = base + "in.json";
        const QByteArray save = base + "out.json";
        const QByteArray report = base + "report.xml";
        const QByteArray tmp = base + "dir";
        QVERIFY(writeRaw(playbook, "test: odd names\ntasks:\n  - assert: word\n    eq: hello\n"));
        QVERIFY(writeRaw(load, R"({"word": "hello"})"));
        QVERIFY(::mkdir(tmp.constData(), 0755) == 0);

        // QProcess passes arguments as texts; the shell makes the bytes.
        const QString script = QStringLiteral(R"sh(b="$1/bad$(printf '\377')"; shift
exec "$@" -v -L "${b}in.json" -S "${b}out.json" -j "${b}report.xml" -T "${b}dir" "${b}name.yaml")sh");
        const ProgramResult r = runProgram(QStringLiteral("/bin/sh"), QStringList{"-c", script, "sh", dir.path(),
                                                                                  QStringLiteral(PLAYRUN_BIN)}
                                                                          + m_bench.peerArguments());
        // Both files are read before they are removed below, so the checks that follow need none
        // of them on disk.
        const QByteArray saved = readRaw(save);
        const QByteArray written = readRaw(report);
        for (const QByteArray& name : {playbook, load, save, report})
            ::unlink(name.constData());
        ::rmdir(tmp.constData());

        VERIFY_RUN(r.exitCode == 0, r);
        VERIFY_RUN(r.out.contains("Processing playbook file '" + playbook + "'"), r);
        VERIFY_RUN(r.out.contains("Loading global variables from '" + load + "'"), r);
        VERIFY_RUN(r.out.contains("Saving global variables to '" + save + "'"), r);
        QCOMPARE(QJsonDocument::fromJson(saved).object().value("word").toString(), QString("hello"));
        QVERIFY2(written.contains("<testcase name=\"odd names\""), written.constData());
    }

    void sessionIdAsToken()
    {
        // Without a token the page is expected to report a null token. With ${SKEIN_TOKEN} it must
        // see the value of ${SESSION_ID}.
        const ProgramResult r = m_bench.runPlaybook(R"(
test: token
timeout: 5000
tasks:
  - get: token.php
    name: plain request
    result:
      fields:
        - name: token
          type: "null"
  - get: token.php
    token: ${SKEIN_TOKEN}
    fields:
      - name: token
        value: ${SESSION_ID}
)");
        VERIFY_RUN(r.exitCode == 0, r);
    }

private:
    // One bench for every slot. Rows that need a differently behaving daemon start their own
    // SimulatorProcess instead.
    PlayrunBench m_bench;
};

// Creates a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestPlayrunRun)
#include "tst_playrun_run.moc"
