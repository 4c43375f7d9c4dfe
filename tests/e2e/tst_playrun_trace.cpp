// Failures that explain themselves: --trace through the built playrun against the daemon
// simulator and php -S, in the console and in the JUnit report; --secret keeps the values of
// the variables it names out of every output but the saved variables.

#include "PlayrunBench.h"

#include <QTest>
#include <QXmlStreamReader>

#include <sys/resource.h>

namespace {

/// One testcase of a JUnit file as a CI server reads it.
struct Case
{
    // Name, file and line are the testcase's attributes as read, so line is compared as a string,
    // and an attribute that is absent reads as empty.
    QString name;
    QString file;
    QString line;
    // The message attribute of each failure or error element, in the order they appear.
    QStringList problems;
    // The text of every system-out element of the case, appended in order; systemOuts counts those
    // elements, so a test can require exactly one or none.
    QString systemOut;
    QString systemErr;
    int systemOuts = 0;
};

/// The cases of a JUnit file; fails the test when the file does not parse.
QList<Case> readCases(const QByteArray& xml, QString* error)
{
    QList<Case> cases;
    QXmlStreamReader reader(xml);
    // Only start elements are examined; failure, error, system-out and system-err are added to the
    // testcase that was opened most recently.
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto name = reader.name();
        const QXmlStreamAttributes attributes = reader.attributes();
        if (name == QLatin1String("testcase")) {
            cases.append(Case{attributes.value(QLatin1String("name")).toString(),
                              attributes.value(QLatin1String("file")).toString(),
                              attributes.value(QLatin1String("line")).toString(), {}, {}, {}, 0});
        } else if (name == QLatin1String("failure") || name == QLatin1String("error")) {
            cases.last().problems << attributes.value(QLatin1String("message")).toString();
        } else if (name == QLatin1String("system-out")) {
            // readElementText consumes the element up to its end tag, so the reader continues
            // after it.
            cases.last().systemOut += reader.readElementText();
            ++cases.last().systemOuts;
        } else if (name == QLatin1String("system-err")) {
            cases.last().systemErr += reader.readElementText();
        }
    }
    // On a parse error the cases read so far are still returned; error is written only here, so
    // callers pass in an empty QString and check it afterwards.
    if (reader.hasError())
        *error = reader.errorString();
    return cases;
}

// Returns the first case with that name, or a default Case with empty fields and no system-out
// when none matches, so later comparisons fail instead of reading missing data.
Case caseNamed(const QList<Case>& cases, const QString& name)
{
    for (const Case& c : cases) {
        if (c.name == name)
            return c;
    }
    return {};
}

/// The lines of the console trace of one test: those after its "Trace of the test:" line.
QStringList consoleTrace(const ProgramResult& r, const QString& test)
{
    // Splits stdout into lines and returns the block that follows the line ending in "(<test>)
    // Trace of the test:"; endsWith lets any prefix come before the header. A following line
    // belongs to the block while it holds "   +" with " ms " somewhere after it, and is kept from
    // the "+" on, so "   +12 ms SEND rpc x" gives "+12 ms SEND rpc x". A line that mentions
    // "earlier events dropped" is kept whole. Any other line ends the block, and an unknown test
    // name gives an empty list.
    const QStringList lines = QString::fromUtf8(r.out).split('\n');
    const QString header = QStringLiteral("(%1) Trace of the test:").arg(test);
    QStringList trace;
    bool inside = false;
    for (const QString& line : lines) {
        if (line.endsWith(header)) {
            inside = true;
            continue;
        }
        const qsizetype at = line.indexOf(QLatin1String("   +"));
        if (inside && at >= 0 && line.indexOf(QLatin1String(" ms ")) > at)
            trace << line.mid(at + 3);
        else if (inside && line.contains(QLatin1String("earlier events dropped")))
            trace << line;
        else
            inside = false;
    }
    return trace;
}

// True when a single line holds both a and b; b defaults to an empty QString, which every line
// contains, so a one-argument call tests a alone.
bool anyContains(const QStringList& lines, const QString& a, const QString& b = {})
{
    for (const QString& line : lines) {
        if (line.contains(a) && line.contains(b))
            return true;
    }
    return false;
}

// RUSAGE_CHILDREN covers child processes that have ended and been waited for, so this is the
// largest resident set of any such run up to now, in KiB on Linux.
qint64 childrenPeakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

} // namespace

// Every slot except transportErrorKeepsTheTrace runs the built playrun through m_bench against the
// one simulator and web server started in initTestCase.
class TestPlayrunTrace : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A failed QVERIFY in initTestCase skips every test function that follows it.
        QVERIFY(m_bench.startSimulator());
        QVERIFY(m_bench.startWeb());
    }

    void failedRpcShowsRequestAnswerAndUnselectedNotification()
    {
        const QString xml = m_bench.path("rpc.xml");
        // The first step sends a notification that nothing waits for; the echo returns x = 1 while
        // 2 is expected, so the test fails with exit code 1 and the trace should show the request,
        // the answer and the unselected notification.
        const ProgramResult r = m_bench.runPlaybook(R"(test: wrong answer
tasks:
  - rpc: sim.notify
    name: notify
    params: {event: unrelated, params: '{"n": 7}'}
  - rpc: sim.echo
    name: echo
    params: {x: 1}
    result: {fields: [{name: x, value: 2}]}
)", {"--trace", "-j", xml});
        VERIFY_RUN(r.exitCode == 1, r);
        const QStringList trace = consoleTrace(r, "wrong answer");
        VERIFY_RUN(anyContains(trace, "SEND rpc sim.echo", "\"x\":1"), r);
        VERIFY_RUN(anyContains(trace, "RECV answer", "\"x\":1"), r);
        VERIFY_RUN(anyContains(trace, "RECV notification unrelated", "taken by none"), r);
        // The timeline comes after the failure text.
        const QString out = QString::fromUtf8(r.out);
        // A missing trace header makes indexOf return -1, so this check also fails when the trace
        // is absent.
        VERIFY_RUN(out.indexOf("Trace of the test:") > out.indexOf("failed in"), r);

        QString error;
        const QList<Case> cases = readCases(m_bench.read("rpc.xml"), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const Case c = caseNamed(cases, "wrong answer");
        // The wrong answer must yield exactly one failure or error element in the report.
        QCOMPARE(c.problems.size(), 1);
        QVERIFY2(c.systemOut.contains("SEND rpc sim.echo"), qPrintable(c.systemOut));
        QVERIFY2(c.systemOut.contains("RECV answer"), qPrintable(c.systemOut));
        QVERIFY2(c.systemOut.contains("RECV notification unrelated"), qPrintable(c.systemOut));
    }

    void timedOutWaitForShowsWhatCameInstead()
    {
        // The simulator sends three "progress" notifications, but the wait_for is looking for
        // "done", so the 800 ms timeout expires; each of the three must appear once as taken by
        // none, in the console and in the report.
        const ProgramResult r = m_bench.runPlaybook(R"(test: never done
timeout: 800
tasks:
  - rpc: sim.notify
    name: notify
    params: {event: progress, count: 3}
    wait_for:
      events:
        - event: done
)", {"--trace", "-j", m_bench.path("wait.xml")});
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "STILL WAITING FOR"), r);
        const QStringList trace = consoleTrace(r, "never done");
        int unselected = 0;
        for (const QString& line : trace)
            unselected += line.contains("RECV notification progress") && line.contains("taken by none") ? 1 : 0;
        VERIFY_RUN(unselected == 3, r);
        QString error;
        const Case c = caseNamed(readCases(m_bench.read("wait.xml"), &error), "never done");
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(c.systemOut.count("taken by none"), 3);
    }

    void notificationTakenByWaitForAndExpectation()
    {
        // The trace says who took a notification; the test fails later, at an assert.
        const ProgramResult r = m_bench.runPlaybook(R"(test: taken
tasks:
  - rpc: sim.notify
    name: notify
    params: {event: done, params: '{"state": "ok"}'}
    wait_for:
      events:
        - event: done
          fields:
            - {name: state, value: ok, store: state}
  - assert: state
    eq: broken
expect:
  events:
    - event: done
)", {"--trace"});
        VERIFY_RUN(r.exitCode == 1, r);
        const QStringList trace = consoleTrace(r, "taken");
        VERIFY_RUN(anyContains(trace, "RECV notification done", "taken by the wait_for of \"notify\" and the expectation"), r);
        VERIFY_RUN(anyContains(trace, "ASSERT 'state' (ok) == 'broken'"), r);
    }

    void failedExecKeepsItsOutputAndAddsTheTrace()
    {
        const QString xml = m_bench.path("exec.xml");
        // The program's output holds characters that XML 1.0 forbids: the report must still parse.
        const ProgramResult r = m_bench.runPlaybook(R"(test: bad program
tasks:
  - rpc: sim.echo
    params: {v: 5}
    store: v
  - exec: sh -c "printf 'partial\001\033[2J'; echo oops >&2; exit 3"
    exit: 0
)", {"--trace", "-j", xml});
        VERIFY_RUN(r.exitCode == 1, r);
        const QStringList trace = consoleTrace(r, "bad program");
        VERIFY_RUN(anyContains(trace, "STORE v = "), r);
        VERIFY_RUN(anyContains(trace, "EXEC sh -c"), r);
        VERIFY_RUN(anyContains(trace, "EXIT 3; stdout: partial", "stderr: oops"), r);
        // The console escapes the terminal controls of the output.
        VERIFY_RUN(!r.out.contains('\033'), r);

        QString error;
        const Case c = caseNamed(readCases(m_bench.read("exec.xml"), &error), "bad program");
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The program output and the timeline share a single system-out element; "TRACE:" at an
        // index above 0 means the output comes first.
        QCOMPARE(c.systemOuts, 1);
        // The program's output as without --trace, then the timeline.
        QVERIFY2(c.systemOut.startsWith("partial\\x01\\x1b[2J"), qPrintable(c.systemOut));
        QVERIFY2(c.systemOut.indexOf("TRACE:") > 0, qPrintable(c.systemOut));
        QVERIFY2(c.systemOut.contains("EXIT 3"), qPrintable(c.systemOut));
        QVERIFY2(c.systemErr.contains("oops"), qPrintable(c.systemErr));
    }

    void failedHttpShowsTheExchange()
    {
        // The query makes the PHP server reply with status 503 and the error "busy", while the
        // step expects 200.
        const ProgramResult r = m_bench.runPlaybook(R"(test: bad page
tasks:
  - get: reply.php?status=503&error=busy
    response: 200
)", {"--trace"});
        VERIFY_RUN(r.exitCode == 1, r);
        const QStringList trace = consoleTrace(r, "bad page");
        VERIFY_RUN(anyContains(trace, "HTTP GET ", "reply.php?status=503"), r);
        VERIFY_RUN(anyContains(trace, "HTTP status 503 from http://127.0.0.1:", "Content-Type: application/json"), r);
        VERIFY_RUN(anyContains(trace, "HTTP body: ", "busy"), r);
    }

    void passedTestsKeepNoTraceAndEveryCaseHasItsSource()
    {
        const QString file = m_bench.write("two.yaml", R"(---
test: fine
tasks:
  - rpc: sim.echo
---
# a comment first
test: broken
tasks:
  - assert: HOME
    eq: nowhere
)");
        const ProgramResult r = m_bench.run({"--trace", "-k", "-j", m_bench.path("two.xml"), file});
        VERIFY_RUN(r.exitCode == 1, r);
        // A passing test gets no console trace and no system-out element, even with --trace.
        VERIFY_RUN(consoleTrace(r, "fine").isEmpty(), r);
        VERIFY_RUN(!consoleTrace(r, "broken").isEmpty(), r);
        QString error;
        const QList<Case> cases = readCases(m_bench.read("two.xml"), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const Case fine = caseNamed(cases, "fine");
        const Case broken = caseNamed(cases, "broken");
        QCOMPARE(fine.systemOuts, 0);
        QCOMPARE(fine.file, file);
        QCOMPARE(fine.line, QStringLiteral("2"));
        QCOMPARE(broken.file, file);
        QCOMPARE(broken.line, QStringLiteral("7"));
        QVERIFY2(broken.systemOut.contains("ASSERT 'HOME'"), qPrintable(broken.systemOut));
    }

    void withoutTraceNothingChanges()
    {
        const ProgramResult r = m_bench.runPlaybook(R"(test: wrong answer
tasks:
  - rpc: sim.echo
    params: {x: 1}
    result: {fields: [{name: x, value: 2}]}
)", {"-j", m_bench.path("plain.xml")});
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(!logged(r, "Trace of the test"), r);
        const QByteArray xml = m_bench.read("plain.xml");
        // Without --trace the report has neither file attributes nor system-out elements.
        QVERIFY2(!xml.contains("file=") && !xml.contains("system-out"), xml.constData());
    }

    void floodKeepsTheTraceBounded()
    {
        // Thousands of notifications of 64 KiB that nobody selects until the test times out:
        // the timeline keeps the last few hundred, each cut, and notes what it dropped.
        const QByteArray big(64 * 1024, 'z');
        // 3000 notifications of 64 KiB each, with a wait_for for an event that never arrives, so
        // all are taken by none until the 5000 ms timeout.
        const QByteArray playbook = "test: flood\ntimeout: 5000\ntasks:\n  - rpc: sim.notify\n    params: {event: noise, count: 3000, "
                                    "params: '{\"blob\": \""
                                    + big + "\"}'}\n    wait_for:\n      events:\n        - event: never\n";
        const ProgramResult r = m_bench.runPlaybook(playbook, {"--trace", "-j", m_bench.path("flood.xml")});
        VERIFY_RUN(r.exitCode == 1, r);
        const QStringList trace = consoleTrace(r, "flood");
        // The timeline is expected to hold 300 or 301 lines, starting with the dropped-events
        // marker and then only notification entries.
        QVERIFY2(trace.size() <= 301, qPrintable(QString::number(trace.size())));
        QVERIFY2(trace.size() >= 300, qPrintable(QString::number(trace.size())));
        QVERIFY(trace.first().contains(QRegularExpression("\\[\\.\\.\\. \\d+ earlier events dropped\\]")));
        for (const QString& line : trace.mid(1))
            QVERIFY2(line.contains("RECV notification noise (taken by none): "), qPrintable(line.left(200)));
        qsizetype longest = 0;
        for (const QString& line : trace)
            longest = std::max(longest, line.size());
        // Every entry is cut to about 4096 characters; the 100 leaves room for the timestamp and
        // the cut notice.
        QVERIFY2(longest < 4096 + 100, qPrintable(QString::number(longest)));
        VERIFY_RUN(logged(r, "more characters cut]"), r);
        QString error;
        const Case c = caseNamed(readCases(m_bench.read("flood.xml"), &error), "flood");
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The report is bounded by 301 entries of at most 4096 + 200 characters each.
        QVERIFY(c.systemOut.size() < 301 * (4096 + 200));
        // Only logged for information; the peak memory is not asserted.
        qInfo("3000 notifications of 64 KiB with --trace; largest resident set of a run so far: %lld KiB",
              childrenPeakKiB());
    }

    // Failing tests that each received hundreds of notifications of 4 KiB: a test's report keeps
    // its last events, those nearest the failure, within 256 KiB, and says what it left out.
    void reportsKeepTheEndOfLongTraces()
    {
        // Four tests, each with 300 notifications of 4000 characters that the wait_for takes, then
        // an assert that fails; each trace is well above the 256 KiB report limit, and 1024
        // characters of slack are allowed beyond it.
        const QByteArray blob(4000, 'q');
        QByteArray playbook;
        for (int i = 1; i <= 4; ++i) {
            playbook += "---\ntest: flood " + QByteArray::number(i) + "\ntimeout: 10000\ntasks:\n  - rpc: sim.notify\n"
                        "    params: {event: noise, count: 300, params: '{\"blob\": \"" + blob + "\"}'}\n"
                        "    wait_for:\n      events:\n        - event: noise\n          count: 300\n"
                        "  - assert: HOME\n    eq: nowhere\n";
        }
        const ProgramResult r = m_bench.runPlaybook(playbook, {"--trace", "-k", "-j", m_bench.path("floods.xml")});
        VERIFY_RUN(r.exitCode == 1, r);
        QString error;
        const QList<Case> cases = readCases(m_bench.read("floods.xml"), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        for (int i = 1; i <= 4; ++i) {
            const Case c = caseNamed(cases, QStringLiteral("flood %1").arg(i));
            QVERIFY2(c.systemOut.size() <= 256 * 1024 + 1024, qPrintable(QString::number(c.systemOut.size())));
            QVERIFY2(c.systemOut.contains(QRegularExpression("\\[\\.\\.\\. \\d+ earlier lines \\(\\d+ characters\\) left out of the report\\]")),
                     qPrintable(c.systemOut.left(300)));
            // The last notification, the one nearest the failure, is kept.
            QVERIFY2(c.systemOut.contains(QLatin1String("\"seq\":300}")), qPrintable(c.systemOut.right(300)));
        }
    }

    void hugeNotificationIsCutInTheTrace()
    {
        // A single 10 MiB notification; the traced line is 44 characters longer than the blob and
        // 4096 are kept, so the notice reads 10485760 + 44 - 4096 = 10481708 more characters cut.
        const QByteArray big(10 * 1024 * 1024, 'z');
        const QByteArray playbook = "test: huge\ntimeout: 2000\ntasks:\n  - rpc: sim.notify\n    params: {event: big, params: '{\"blob\": \""
                                    + big + "\"}'}\n    wait_for:\n      events:\n        - event: never\n";
        const ProgramResult r = m_bench.runPlaybook(playbook, {"--trace", "-j", m_bench.path("huge.xml")});
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(anyContains(consoleTrace(r, "huge"), "RECV notification big (taken by none)",
                               QStringLiteral("[... %1 more characters cut]").arg(big.size() + 44 - 4096)),
                   r);
        const QByteArray xml = m_bench.read("huge.xml");
        // The cut entry keeps the whole JUnit file under 64 KiB.
        QVERIFY2(xml.size() < 64 * 1024, qPrintable(QString::number(xml.size())));
        QString error;
        QVERIFY(caseNamed(readCases(xml, &error), "huge").systemOut.contains("more characters cut]"));
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void transportErrorKeepsTheTrace()
    {
        // The daemon answers with a frame that is not UTF-8: the run stops, and the test it
        // stopped is an error that still shows what it had sent.
        PlayrunBench broken;
        QVERIFY(broken.startSimulator({"--invalid-utf8"}));
        const ProgramResult r = broken.runPlaybook(R"(test: cut off
tasks:
  - rpc: sim.echo
    params: {x: 1}
)", {"--trace", "-j", broken.path("broken.xml")});
        // Exit code 2 marks a run stopped by a transport error, unlike 1 for failed tests; the
        // problem message is exactly "Stopped by a transport error".
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(anyContains(consoleTrace(r, "cut off"), "SEND rpc sim.echo"), r);
        QString error;
        const Case c = caseNamed(readCases(broken.read("broken.xml"), &error), "cut off");
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(c.problems, QStringList{"Stopped by a transport error"});
        QVERIFY2(c.systemOut.contains("SEND rpc sim.echo"), qPrintable(c.systemOut));
    }

    void secretsAreMaskedInEveryReport()
    {
        // One value under two names; a secret inside an ordinary word (the test's name); the
        // value's base64 and URL-encoded forms; a value that becomes secret by a store.
        const QString vars = m_bench.write("vars.json", R"({"TOKEN": "s3cr3t Tok/en", "ALIAS": "s3cr3t Tok/en", "MID": "idd"})");
        const QString playbook = m_bench.write("secret.yaml", R"(test: hidden
tasks:
  - rpc: sim.echo
    params: {t: "${TOKEN}", b: "czWaujE9LVNpih4gac==", u: "s3cr3t%20Tok%2Fen", v: fresh-Value-42}
    store_global: SESSION.v
  - assert: SESSION
    eq: nope
)");
        // SESSION has no value at the start; it becomes secret once store_global gives it a value.
        const QStringList secrets{"--secret", "TOKEN", "--secret", "ALIAS", "--secret", "SESSION", "--secret", "MID"};
        const ProgramResult r = m_bench.run(secrets + QStringList{"--trace", "-vvv", "-L", vars, "-S", m_bench.path("saved.json"),
                                                                  "-j", m_bench.path("secret.xml"), playbook});
        VERIFY_RUN(r.exitCode == 1, r);
        const QByteArray xml = m_bench.read("secret.xml");
        // No secret form may appear in stdout, stderr or the JUnit file; the base64 form is
        // searched without its padding.
        for (const QByteArray& text : {r.out + r.err, xml}) {
            for (const char* secret : {"s3cr3t", "czWaujE9LVNpih4gac", "s3cr3t%20Tok%2Fen", "hidden"})
                QVERIFY2(!text.contains(secret), text.constData());
        }
        // The -vvv flag makes the assertion log line appear; the stored value shows as ***.
        VERIFY_RUN(logged(r, "ASSERT SESSION has failed: 'SESSION' (***) EXPECTED == 'nope'"), r);
        VERIFY_RUN(logged(r, "Test 'h***en' failed"), r);
        // All four params are masked in the SEND line, including v, whose value only later becomes
        // SESSION's.
        VERIFY_RUN(anyContains(consoleTrace(r, "h***en"), "SEND rpc sim.echo", "\"b\":\"***\",\"t\":\"***\",\"u\":\"***\",\"v\":\"***\""), r);
        QString error;
        const Case c = caseNamed(readCases(xml, &error), "h***en");
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(c.systemOut.contains("STORE_GLOBAL SESSION = ***"), qPrintable(c.systemOut));
        // The saved variables are data, not a report: they keep the real values.
        const QByteArray saved = m_bench.read("saved.json");
        QVERIFY2(saved.contains("\"SESSION\": \"fresh-Value-42\"") && saved.contains("\"TOKEN\": \"s3cr3t Tok/en\""),
                 saved.constData());

        // The dump masks what the playbook writes out, and only with the option.
        const ProgramResult dumped = m_bench.run({"--secret", "TOKEN", "-d", "-L", vars, playbook});
        VERIFY_RUN(dumped.exitCode == 0, dumped);
        VERIFY_RUN(!dumped.out.contains("czWaujE9LVNpih4gac") && !dumped.out.contains("s3cr3t%20Tok%2Fen"), dumped);
        VERIFY_RUN(dumped.out.contains("b: ***"), dumped);
        const ProgramResult plain = m_bench.run({"-d", "-L", vars, playbook});
        VERIFY_RUN(plain.out.contains("czWaujE9LVNpih4gac=="), plain);
    }

    void emptySecretNameIsRejected()
    {
        // An empty --secret name is refused with exit code 2 and a message that names the option.
        const ProgramResult r = m_bench.run({"--secret", "", "none.yaml"});
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(r.err.contains("Invalid value '' for --secret: the name is empty"), r);
    }

private:
    // Shared by every slot; path() and write() place files in its directory, and read() fetches
    // them by that same name.
    PlayrunBench m_bench;
};

// QTEST_GUILESS_MAIN uses a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(TestPlayrunTrace)
#include "tst_playrun_trace.moc"
