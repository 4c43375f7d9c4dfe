// A test's life against the daemon simulator: the test is decided once, after every item saw
// the event that decided it and after the transports handed over what they held; the status,
// the log, JUnit and the HTML report say the same; after a timeout only the first item marked
// is reported; an attempt sees only what its own requests caused and leaves no stores behind
// when it is retried; a quiet period never ends early.

#include "PlayrunBench.h"

#include <QTest>
#include <QXmlStreamReader>

namespace {

/// One testcase of a JUnit file: its name and the message and text of each failure or error.
struct Reported
{
    QString name;
    QStringList messages;
    QStringList texts;
    bool flaky = false;
};

QList<Reported> readCases(const QByteArray& xml)
{
    QList<Reported> cases;
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement())
            continue;
        const auto name = reader.name();
        if (name == QLatin1String("testcase")) {
            cases.append({reader.attributes().value(QLatin1String("name")).toString(), {}, {}, false});
        } else if (name == QLatin1String("failure") || name == QLatin1String("error")) {
            cases.last().messages.append(reader.attributes().value(QLatin1String("message")).toString());
            cases.last().texts.append(reader.readElementText());
        } else if (name == QLatin1String("flakyFailure")) {
            cases.last().flaky = true;
        }
    }
    return cases;
}

Reported caseNamed(const QList<Reported>& cases, const QString& name)
{
    for (const Reported& c : cases) {
        if (c.name == name)
            return c;
    }
    return {};
}

// The task waits for the notification that the expectation forbids: the same message decides
// both, and the test must fail however the task saw it first.
const QByteArray AbsentFixture = R"(test: absent
timeout: 3000
tasks:
  - rpc: sim.notify      # answers, then sends job.failed after 20 ms
    params:
      event: job.failed
      delay: 20
    wait_for:
      events:
        - event: job.failed
expect:
  events:
    - event: job.failed
      absent: true
)";

} // namespace

class TestPlayrunLife : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_bench.startSimulator()); }

    void absentNotificationThatATaskAwaitedFailsEveryOutput()
    {
        const ProgramResult r = m_bench.run({"-j", m_bench.path("absent.xml"), "--report-html", m_bench.path("absent.html"),
                                             m_bench.write("absent.yaml", AbsentFixture)});
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "Test 'absent' failed in"), r);
        VERIFY_RUN(logged(r, "Event job.failed has failed: UNEXPECTED NOTIFICATION job.failed"), r);
        VERIFY_RUN(logged(r, "Summary: 0 passed, 1 failed, 0 timed out, 0 errored, 0 not run\n"), r);
        const Reported junit = caseNamed(readCases(m_bench.read("absent.xml")), "absent");
        QCOMPARE(junit.messages, QStringList{"Event job.failed has failed"});
        const QByteArray html = m_bench.read("absent.html");
        QVERIFY(html.contains("id=\"exit-status\">Exit status 1:"));
        QVERIFY(html.contains("data-count=\"passed\"><b>0</b>"));
        QVERIFY(html.contains("data-count=\"failed\"><b>1</b>"));
    }

    void notificationThatCameWhileAProgramRanReachesItsTest()
    {
        // The notification arrives while the program holds the event loop; the next test
        // must not be the one that receives it.
        const ProgramResult r = m_bench.run({"-k", "-vvvv", m_bench.write("blocked.yaml", R"(test: blocked
timeout: 3000
tasks:
  - rpc: sim.notify
    params: {event: job.failed, delay: 100}
  - exec: sleep 0.5
expect:
  events:
    - event: job.failed
      absent: true
---
test: next
tasks:
  - rpc: sim.echo
)")});
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "Test 'blocked' failed in"), r);
        VERIFY_RUN(logged(r, "UNEXPECTED NOTIFICATION job.failed"), r);
        VERIFY_RUN(!logged(r, "(next) Check JSONRPC notification event job.failed"), r);
        VERIFY_RUN(logged(r, "Summary: 1 passed, 1 failed, 0 timed out, 0 errored, 0 not run\n"), r);
    }

    void lateNotificationOfAFailedAttemptNeverPassesTheNext()
    {
        // Every attempt times out before its own notification comes; the one its predecessor
        // asked for comes during it and must not count.
        const ProgramResult r = m_bench.run({"-v", "--retries", "2", "--trace", "-j", m_bench.path("late.xml"),
                                             m_bench.write("late.yaml", R"(test: late
timeout: 500
tasks:
  - rpc: sim.notify
    params: {event: job.done, delay: 700}
    wait_for:
      events:
        - event: job.done
)")});
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(!logged(r, "flaky"), r);
        VERIFY_RUN(loggedCount(r, "Test 'late': attempt ") == 2, r);
        VERIFY_RUN(logged(r, "Summary: 0 passed, 0 failed, 1 timed out, 0 errored, 0 not run\n"), r);
        VERIFY_RUN(logged(r, "(late) Notification job.done discarded: an earlier attempt waited for event 'job.done'"), r);
        VERIFY_RUN(logged(r, "RECV notification job.done (discarded: an earlier attempt waited for event 'job.done')"), r);
        const Reported junit = caseNamed(readCases(m_bench.read("late.xml")), "late");
        QVERIFY(!junit.messages.isEmpty() && junit.messages.first().startsWith("Timed out after"));
        QVERIFY(!junit.flaky);
    }

    void timeoutReportsOnlyTheFirstItemMarked()
    {
        const ProgramResult r = m_bench.run({"-vvv", "--trace", "-j", m_bench.path("timeout.xml"),
                                             m_bench.write("timeout.yaml", R"(test: slow
timeout: 300
tasks:
  - rpc: sim.silent
    name: first
  - rpc: sim.echo
    name: after
expect:
  events:
    - event: never
    - event: never.either
)")});
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "first was not completed: test timed out"), r);
        VERIFY_RUN(!logged(r, "after was not completed"), r);
        VERIFY_RUN(!logged(r, "Event never was not completed"), r);
        VERIFY_RUN(!logged(r, "Event never.either was not completed"), r);
        VERIFY_RUN(loggedCount(r, "(slow) Task \"first\" finished with status \"timeout\"") == 1, r);
        VERIFY_RUN(!logged(r, "(slow) Task \"after\" finished"), r);
        VERIFY_RUN(logged(r, "TIMEOUT also pending, not reported: \"after\", \"Event never\", \"Event never.either\""), r);
        const Reported junit = caseNamed(readCases(m_bench.read("timeout.xml")), "slow");
        QCOMPARE(junit.messages.size(), 2);
        QVERIFY(junit.messages[0].startsWith("Timed out after"));
        QCOMPARE(junit.messages[1], QString("first was not completed"));
    }

    void retriedTestKeepsOnlyTheCountingAttemptsStores()
    {
        // The first attempt stores the counter's first value and fails; the second must not
        // see it (the program would fail), and only its own value is saved.
        const ProgramResult r = m_bench.run({"--retries", "2", "-p", "/bin", "-p", "/usr/bin", "-S",
                                             m_bench.path("vars.json"), "-j", m_bench.path("stores.xml"),
                                             m_bench.write("stores.yaml", R"(test: stores
tasks:
  - exec: "false"
    name: sees nothing of the failed attempt
    if_has_var: seen
    exit: 0
  - rpc: sim.counter
    params: {key: stores}
    store_global: seen.count
  - assert: seen
    eq: 2
---
test: later
tasks:
  - assert: seen
    eq: 2
)")});
        VERIFY_RUN(r.exitCode == 0, r);
        VERIFY_RUN(logged(r, "Test 'stores' is flaky: it passed on attempt 2 of 3"), r);
        VERIFY_RUN(logged(r, "Test 'later' completed in"), r);
        const QByteArray saved = m_bench.read("vars.json");
        QVERIFY2(saved.contains("\"seen\": 2"), saved.constData());
        QVERIFY(caseNamed(readCases(m_bench.read("stores.xml")), "stores").flaky);
    }

    void quietPeriodNeverEndsEarly()
    {
        // A coarse timer may end a quiet period of 1000 ms after 950 ms: the notification sent
        // 975 ms after the request would pass unseen. How early depends on where in the second
        // the period starts: the runs start at different phases (tst_playbook covers them all).
        const QString playbook = m_bench.write("quiet.yaml", R"(test: quiet
timeout: 5000
tasks:
  - rpc: sim.notify
    params: {event: job.failed, delay: 975}
expect:
  events:
    - event: job.failed
      absent: true
      quiet: 1000
)");
        for (int run = 0; run < 5; ++run) {
            QTest::qWait(130 * run);
            const ProgramResult r = m_bench.run({playbook});
            VERIFY_RUN(r.exitCode == 1, r);
            VERIFY_RUN(logged(r, "Event job.failed has failed: UNEXPECTED NOTIFICATION job.failed"), r);
        }
    }

private:
    PlayrunBench m_bench;
};

QTEST_GUILESS_MAIN(TestPlayrunLife)
#include "tst_playrun_life.moc"
