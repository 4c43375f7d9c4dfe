// Mistakes a new user makes, through the built programs against the daemon simulator and
// php -S: each must end with a message that names the mistake, not with a silent pass or a
// message about something else.

#include "HeadlessChromium.h"
#include "PlayrunBench.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <QXmlStreamReader>

namespace {

// Two tests whose tags together are nightly, slow and smoke; emptySelections expects them listed
// in that sorted order in each message about a selection that picked nothing.
const QByteArray TaggedSuite = R"(test: ping
tags: [smoke]
tasks:
  - rpc: sim.echo
---
test: pong
tags: [nightly, slow]
tasks:
  - rpc: sim.echo
)";

/// The `time` attribute of every testsuite of a JUnit report, by suite name.
QHash<QString, double> suiteTimes(const QByteArray& xml)
{
    // Keyed by suite name, so a second testsuite of the same name replaces the first one's time in
    // the hash.
    QHash<QString, double> times;
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        // Only start elements named testsuite count; the enclosing testsuites element and every
        // testcase are passed over.
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == QLatin1String("testsuite"))
            times.insert(reader.attributes().value(QLatin1String("name")).toString(),
                         reader.attributes().value(QLatin1String("time")).toDouble());
    }
    return times;
}

} // namespace

// Every slot runs the built programs through m_bench, so initTestCase must bring up both servers
// before any of them.
class TestPlayrunMistakes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A failing QVERIFY in initTestCase skips every other slot, so no test runs against a
        // missing server.
        QVERIFY(m_bench.startSimulator());
        QVERIFY(m_bench.startWeb());
    }

    // A selection that selects nothing is a mistake (2); an empty rerun or shard is not (0),
    // but says that nothing ran.
    void emptySelections_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("line");
        // The union of both tests' tags, expected after each message whose selection picked no
        // test.
        const QString tags = "the tags they carry: nightly, slow, smoke";
        QTest::newRow("tag nobody carries") << QStringList{"--tag", "smok"} << 2
                                            << "--tag smok select no test of these playbooks; " + tags;
        // '^pin$' matches neither ping nor pong, and the tag slow is given as well, so both
        // options are echoed back in the order given.
        QTest::newRow("filter that matches no name") << QStringList{"--filter", "^pin$", "--tag", "slow"} << 2
                                                     << "--filter '^pin$' --tag slow select no test of these playbooks; " + tags;
        // Excluding smoke drops ping and excluding slow drops pong, leaving no test.
        QTest::newRow("every test excluded")
            << QStringList{"--exclude-tag", "smoke", "--exclude-tag", "slow"} << 2
            << "--exclude-tag smoke --exclude-tag slow select no test of these playbooks; " + tags;
        // With --list the status is still 2; the expected text stops before the tags clause, and
        // logged only looks for it as a part of the output.
        QTest::newRow("listed, tag nobody carries") << QStringList{"--list", "--tag", "smok"} << 2
                                                    << "--tag smok select no test of these playbooks";
        QTest::newRow("empty shard") << QStringList{"--shard", "2/2"} << 0
                                     << "No test is selected to run: shard 2/2 holds none of the selected tests";
    }

    void emptySelections()
    {
        QFETCH(QStringList, options);
        QFETCH(int, status);
        QFETCH(QString, line);
        const ProgramResult r = m_bench.run(options + QStringList{m_bench.write("tagged.yaml", TaggedSuite)});
        VERIFY_RUN(r.exitCode == status, r);
        VERIFY_RUN(logged(r, line), r);
        // No test may start in any row, including the empty shard whose status is 0.
        VERIFY_RUN(!logged(r, "Running '"), r);
    }

    void nothingToRerunSaysSo()
    {
        const QString file = m_bench.write("ok.yaml", "test: ok\ntasks:\n  - rpc: sim.echo\n");
        // This passing run writes clean.xml, which the rerun then reads as its --last-failed
        // report.
        const ProgramResult first = m_bench.run({"-j", m_bench.path("clean.xml"), file});
        VERIFY_RUN(first.exitCode == 0, first);
        const ProgramResult rerun = m_bench.run({"--last-failed", m_bench.path("clean.xml"), file});
        // Nothing in the report failed, errored or did not run, so the rerun selects nothing and
        // still ends with 0.
        VERIFY_RUN(rerun.exitCode == 0, rerun);
        VERIFY_RUN(logged(rerun, " info  No test is selected to run: the --last-failed report '" + m_bench.path("clean.xml")
                                     + "' holds no test that failed, errored or did not run\n"),
                   rerun);
    }

    // The file is right there: the message says why it did not start.
    void programWithoutExecutePermission()
    {
        QVERIFY(QDir(m_bench.path(".")).mkpath("scripts"));
        const QString script = m_bench.write("scripts/backupctl", "#!/bin/sh\nexit 0\n");
        // Owner read and write only, with no execute bit for anyone, so -p scripts finds the file
        // but cannot start it.
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner);
        const ProgramResult r = m_bench.run({"-p", "scripts", m_bench.write("exec.yaml", "test: backup\ntasks:\n  - exec: backupctl\n")});
        VERIFY_RUN(r.exitCode == 2, r);
        // The message names the path as found through the relative -p entry, not an absolute path.
        VERIFY_RUN(logged(r, "Failed to start the process 'backupctl': found scripts/backupctl, but it is not executable\n"), r);
    }

    // Addresses that lead to the wrong kind of server.
    void wrongAddresses_data()
    {
        QTest::addColumn<QString>("option");
        // The placeholders are replaced by the real ports in wrongAddresses, in the address and in
        // the expected line alike.
        QTest::addColumn<QString>("address"); // WEB: the web server's port, DAEMON: the daemon's
        QTest::addColumn<QString>("line");
        QTest::newRow("-w at the web server")
            << "-w" << "ws://127.0.0.1:WEB/no-such-page"
            << "Websocket error : the server at ws://127.0.0.1:WEB/no-such-page answered HTTP 404 instead of a WebSocket "
               "handshake: is -w the daemon's address?\n";
        QTest::newRow("-s at the daemon")
            << "-s" << "http://127.0.0.1:DAEMON"
            << "Connection closed without a response, requesting http://127.0.0.1:DAEMON/reply.php: the reply was not HTTP; "
               "is -s the web server's address?";
    }

    void wrongAddresses()
    {
        QFETCH(QString, option);
        QFETCH(QString, address);
        QFETCH(QString, line);
        // The text is taken by value, so replace works on a copy and the fetched row is not
        // changed.
        const auto ports = [this](QString text) {
            return text.replace("WEB", QString::number(m_bench.web().port()))
                .replace("DAEMON", QString::number(m_bench.simulator().port()));
        };
        // Given after the bench's own addresses, so that it is the one used.
        const ProgramResult r = m_bench.run({option, ports(address),
                                             m_bench.write("page.yaml", "test: page\ntasks:\n  - get: reply.php\n")});
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(logged(r, ports(line)), r);
    }

    void sockterm_refuses_other_schemes()
    {
        const ProgramResult r = runProgram(QStringLiteral(SOCKTERM_BIN),
                                           {QStringLiteral("http://127.0.0.1:%1").arg(m_bench.simulator().port())}, 10000);
        // Checking finished first makes a program that hangs fail here rather than be judged by
        // its exit code.
        VERIFY_RUN(r.finished && r.exitCode == 1, r);
        // The whole standard output is compared, so any other line written there fails the test.
        QCOMPARE(QString::fromUtf8(r.out),
                 QStringLiteral("Invalid address 'http://127.0.0.1:%1': the console takes ws:// or wss:// addresses, or "
                                "HOST:PORT\n")
                     .arg(m_bench.simulator().port()));
    }

    // Mistakes in a playbook that only show when it runs: each is said where it is made.
    void runtimeHints_data()
    {
        QTest::addColumn<QByteArray>("playbook");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("line");
        // Storing an object only earns a hint: the test still passes and the run ends with 0.
        QTest::newRow("store of an object") << QByteArray(R"(test: account
tasks:
  - rpc: sim.echo
    params: {id: 7}
    store: account
)") << 0 << "(account) JSONRPC sim.echo stores 'account': the value there is an object, and only a string, number, "
            "boolean or null is kept, so 'account' is __undef__; name a member to store, such as 'account.id'\n";
        // The output is one\ntwo\n; matched as a whole, ^ holds only before "one", so ^two$ fails
        // and the hint is added.
        QTest::newRow("^ and $ over lines") << QByteArray(R"(test: lines
tasks:
  - exec: printf 'one\ntwo\n'
    stdout:
      - regexp: ^two$
)") << 1 << "NO MATCH FOR '^two$' IN 'one\ntwo\n'; the whole output is matched, so ^ and $ are its start and end: "
            "begin the pattern with (?m) to match them at each line";
        // An empty expected line makes runtimeHints check that no hint mentioning (?m) is logged.
        QTest::newRow("(?m) given") << QByteArray(R"(test: lines
tasks:
  - exec: printf 'one\ntwo\n'
    stdout:
      - regexp: (?m)^two$
)") << 0 << "";
        QTest::newRow("unknown method at its line") << QByteArray("test: method\ntasks:\n  - rpc: ${METHOD}\n")
                                                    << 1 << "playbook.yaml:3:10: test 'method' failed\n";
    }

    void runtimeHints()
    {
        QFETCH(QByteArray, playbook);
        QFETCH(int, status);
        QFETCH(QString, line);
        // /usr/bin is on the path so that printf in the exec tasks is found.
        const ProgramResult r = m_bench.runPlaybook(playbook, {"-p", "/usr/bin"});
        VERIFY_RUN(r.exitCode == status, r);
        if (line.isEmpty())
            VERIFY_RUN(!logged(r, "(?m)"), r);
        else
            VERIFY_RUN(logged(r, line), r);
    }

    // A suite's time is that of its own tests: a slow suite does not lend its time to the others.
    void suiteTimeIsItsTests()
    {
        const QString slow = m_bench.write("slow.yaml", "test: slow\ntasks:\n  - exec: sleep 0.6\n");
        const QString quick = m_bench.write("quick.yaml", "test: quick\ntasks:\n  - rpc: sim.echo\n");
        const ProgramResult r = m_bench.run({"-p", "/usr/bin", "-p", "/bin", "-j", m_bench.path("times.xml"), slow, quick});
        VERIFY_RUN(r.exitCode == 0, r);
        const QHash<QString, double> times = suiteTimes(m_bench.read("times.xml"));
        // sleep 0.6 puts the slow suite at or above 0.6 s.
        QVERIFY2(times.value("slow") >= 0.6, qPrintable(QString::number(times.value("slow"))));
        // Under 0.3 s shows the quick suite did not inherit the slow suite's 0.6 s, while leaving
        // room for its own time.
        QVERIFY2(times.value("quick") < 0.3, qPrintable(QString::number(times.value("quick"))));
    }

    // The page counts in words that fit the count, the playbooks the run used, and shows a
    // flaky test's status whole.
    void htmlReportOfOneFlakyTest()
    {
        const QString counter = m_bench.path("calls");
        // Removed first so the first attempt finds no file, creates it and exits 3, and the retry
        // finds it and exits 0, which makes the test flaky.
        QFile::remove(counter);
        const QString flaky = m_bench.write("flaky.yaml", "test: flaky\ntasks:\n  - exec: sh -c 'test -e " + counter.toUtf8()
                                                              + " || { touch " + counter.toUtf8() + "; exit 3; }'\n    exit: 0\n");
        const QString other = m_bench.write("other.yaml", "test: left out\ntasks:\n  - rpc: sim.echo\n");
        const QString report = m_bench.path("flaky.html");
        // --retries 1 allows the second attempt; --filter flaky leaves out the test of other.yaml,
        // so one of the two playbooks is used.
        const ProgramResult r = m_bench.run({"--retries", "1", "--filter", "flaky", "-p", "/bin", "-p", "/usr/bin",
                                             "--report-html", report, flaky, other});
        VERIFY_RUN(r.exitCode == 0, r);
        const QString page = QString::fromUtf8(m_bench.read("flaky.html"));
        QVERIFY(page.contains("<dt>Playbooks</dt><dd>1 of the 2 given</dd>"));
        // The count of one is written in the singular: "test that ran".
        QVERIFY(page.contains("1 of 1 test that ran"));

        HeadlessChromium chromium;
        QString error;
        QVERIFY2(chromium.start(&error), qPrintable(error));
        QVERIFY(chromium.open(report));
        // The status cell of the flaky row must read in full, not cut short.
        QCOMPARE(chromium.evaluate("document.querySelector('#tests-table .row.flaky .st').textContent").toString(),
                 "passed (flaky)");
        // Cut with an ellipsis, a cell is wider inside than its box.
        QCOMPARE(chromium.evaluate("[...document.querySelectorAll('#tests-table .st')]"
                                   ".filter(s => s.scrollWidth > s.clientWidth).length")
                     .toInt(-1),
                 0);
    }

private:
    PlayrunBench m_bench;
};

// Runs the slots without creating a GUI application object.
QTEST_GUILESS_MAIN(TestPlayrunMistakes)
#include "tst_playrun_mistakes.moc"
