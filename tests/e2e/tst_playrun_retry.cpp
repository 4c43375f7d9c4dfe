// Tasks that try again: rpc, get and exec tasks with retry polling the daemon simulator, a
// page of php -S and a program until their checks pass, an rpc task waiting for the
// notification each attempt announces, attempts used up, a test that times
// out while retrying, the parse errors of retry and its --dump.

#include "PlayrunBench.h"

#include <QFile>
#include <QTest>
#include <QUuid>

// Checks the retry key of rpc, get and exec tasks end to end: each row of runs gives a playbook,
// the exit status expected and texts that must or must not appear in the log, and the other slots
// cover interval scaling, storing only from the attempt that passes, parse errors and the dump.
class TestPlayrunRetry : public QObject
{
    Q_OBJECT

private:
    /// A name no earlier run used, for the counters of the page.
    static QByteArray unique() { return QUuid::createUuid().toByteArray(QUuid::Id128).left(12); }

private Q_SLOTS:
    // The simulator and web server started here serve every row. The poll script is written once,
    // and runs deletes its counter file before each row, so any row that calls it sees runs 1, 2,
    // 3 again.
    void initTestCase()
    {
        QVERIFY(m_bench.startSimulator());
        QVERIFY(m_bench.startWeb());
        // Counts its runs in a file beside it; says "done" from the third run on.
        const QString poll = m_bench.write("poll.sh", R"(f="$(dirname "$0")/polls"
n=$(( $(cat "$f" 2>/dev/null || echo 0) + 1 ))
echo $n > "$f"
if [ $n -ge 3 ]; then echo "state=done after $n"; else echo "state=running"; fi
)");
        // runs replaces ${poll} with this path, so a missing script would make the exec row fail
        // for a reason unrelated to retry.
        QVERIFY(QFile::exists(poll));
    }

    // runs puts "test: row" and a 5000 ms timeout in front of every playbook, which is why the
    // store lines name the test 'row'.
    void runs_data()
    {
        QTest::addColumn<QByteArray>("playbook");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("texts");    // logged
        QTest::addColumn<QStringList>("notTexts"); // never logged

        // Under key a the counter reports "running" until its third call. With 5 attempts,
        // attempts 1 and 2 fail and attempt 3 passes, so "attempt 3 of 5" is logged but "attempt 3
        // of 5 failed" is not, and the stored count makes the assert see 3.
        QTest::newRow("rpc passes on its third attempt") << QByteArray(R"(tasks:
  - rpc: sim.counter
    name: job
    params: {key: a, done_after: 3}
    fields:
      - {name: state, value: done}
    store: job.count
    retry: {attempts: 5, interval: 20}
  - assert: job
    eq: 3
)") << 0 << QStringList{"Task \"job\" attempt 1 of 5 failed, trying again in 20 ms: 'state' value: EXPECTED 'done', ACTUAL 'running'",
                      "Task \"job\" attempt 3 of 5"}
          << QStringList{"attempt 3 of 5 failed", "has failed"};
        // The page counts requests, and the HTTP client may send one again on a new connection:
        // the row asserts polling, not the exact number of polls.
        QTest::newRow("get polls a page until it says done") << QByteArray(R"(tasks:
  - get: job.php?name=)" + unique() + R"(&done_after=4
    name: page
    response: 200
    fields:
      - {name: state, value: done}
    store: page.calls
    retry: {attempts: 6, interval: 10}
  - assert: page
    eq: 4
)") << 0 << QStringList{"Task \"page\" attempt 1 of 6 failed, trying again in 10 ms: 'state' value: EXPECTED 'done', ACTUAL 'running'"}
          << QStringList{"attempt 4 of 6 failed", "has failed"};
        // poll.sh prints "state=done after 3" only on its third run. The regexp therefore fails on
        // attempts 1 and 2 and passes on attempt 3, one short of the 4 allowed.
        QTest::newRow("exec polls a program") << QByteArray(R"(tasks:
  - exec: sh ${poll}
    name: poll
    exit: 0
    stdout:
      - regexp: state=done after 3
    retry: {attempts: 4, interval: 10}
)") << 0 << QStringList{"Task \"poll\" attempt 2 of 4 failed", "Task \"poll\" attempt 3 of 4"}
          << QStringList{"attempt 3 of 4 failed"};
        // done_after 9 is more than the 3 attempts allow. The single failure line ends with
        // "(after 3 attempts)", and no line announces a retry after the last attempt.
        QTest::newRow("attempts used up") << QByteArray(R"(tasks:
  - rpc: sim.counter
    name: never done
    params: {key: b, done_after: 9}
    fields:
      - {name: state, value: done}
    retry: {attempts: 3, interval: 10}
)") << 1 << QStringList{"never done has failed: 'state' value: EXPECTED 'done', ACTUAL 'running' (after 3 attempts)"}
          << QStringList{"attempt 3 of 3 failed", "attempt 4"};
        // The bodies of the failed attempts arrive after their status: they decide nothing.
        QTest::newRow("status code used up") << QByteArray(R"(tasks:
  - get: 'reply.php?status=500&result={"n":1}'
    name: broken page
    response: 200
    store: n
    retry: {attempts: 3, interval: 10}
)") << 1 << QStringList{"broken page has failed: EXPECTED 200, ACTUAL 500 (after 3 attempts)",
                      "Task \"broken page\" attempt 2 of 3 failed"}
          << QStringList{"Store LOCAL ('row') variable: n"};
        // The command exits 4 every time, so both attempts fail. The exit code message is reported
        // once, with the number of attempts appended.
        QTest::newRow("exit code used up") << QByteArray(R"(tasks:
  - exec: sh -c 'echo still; exit 4'
    name: stubborn
    exit: 0
    retry: {attempts: 2, interval: 10}
)") << 1 << QStringList{"stubborn has failed: EXPECTED EXIT CODE 0 ACTUAL 4. (after 2 attempts)"}
          << QStringList{"attempt 3"};
        // sim.echo answers with a result, never an error, so the error check fails on both
        // attempts. Interval 0 makes the second attempt follow at once.
        QTest::newRow("error check used up") << QByteArray(R"(tasks:
  - rpc: sim.echo
    name: no error
    error: {code: 7}
    retry: {attempts: 2, interval: 0}
)") << 1 << QStringList{"no error has failed: EXPECTED an error, ACTUAL result '[object]' (after 2 attempts)"}
          << QStringList{};
        // Each attempt calls again and waits for the notification that call announces; what
        // the failed attempts' notifications would store is never stored.
        QTest::newRow("rpc retries until its awaited notification matches") << QByteArray(R"(tasks:
  - rpc: sim.counter
    name: announced job
    params: {key: w, done_after: 3, notify: job.state}
    wait_for:
      events:
        - event: job.state
          fields:
            - {name: count, store: seen}
            - {name: state, value: done}
    retry: {attempts: 5, interval: 20}
  - assert: seen
    eq: 3
)") << 0 << QStringList{"Task \"announced job\" attempt 1 of 5 failed, trying again in 20 ms: 'state' value: EXPECTED 'done', ACTUAL 'running'",
                      "Task \"announced job\" attempt 3 of 5", "Store LOCAL ('row') variable: seen='3'"}
          << QStringList{"attempt 3 of 5 failed", "has failed", "variable: seen='1'", "variable: seen='2'"};
        // With done_after 9 and only 2 attempts, no notification carries state done. The row
        // expects exit 1 and no store of seen at all.
        QTest::newRow("awaited notification never matches") << QByteArray(R"(tasks:
  - rpc: sim.counter
    name: announced forever
    params: {key: x, done_after: 9, notify: job.state}
    wait_for:
      events:
        - event: job.state
          cfields:
            - {name: count, store: seen}
          fields:
            - {name: state, value: done}
    retry: {attempts: 2, interval: 10}
)") << 1 << QStringList{"announced forever has failed: 'state' value: EXPECTED 'done', ACTUAL 'running' (after 2 attempts)"}
          << QStringList{"variable: seen="};
        // 1000 attempts at 50 ms each would need 50 s, far beyond either timeout the playbook text
        // holds. The test therefore times out in the middle of retrying: the message counts the
        // attempts made, and "(after " never appears because the attempts were not used up.
        QTest::newRow("timeout while retrying") << QByteArray(R"(timeout: 400
tasks:
  - rpc: sim.counter
    name: slow job
    params: {key: c, done_after: 1000}
    fields:
      - {name: state, value: done}
    retry: {attempts: 1000, interval: 50}
)") << 1 << QStringList{"slow job was not completed: test timed out after ", " attempts"}
          << QStringList{"(after "};
    }

    void runs()
    {
        QFETCH(QByteArray, playbook);
        QFETCH(int, status);
        QFETCH(QStringList, texts);
        QFETCH(QStringList, notTexts);
        // The substitution happens before playrun reads the playbook. Rows that do not mention
        // ${poll} are left unchanged.
        playbook.replace("${poll}", m_bench.path("poll.sh").toUtf8());
        // Without this reset, the exec row would see a count carried over from earlier runs of the
        // script and would pass or fail on the wrong attempt.
        QFile::remove(m_bench.path("polls"));
        // The row's own keys come after this header. -vvv is the verbosity at which the rows
        // expect the attempt lines to appear.
        const ProgramResult r = m_bench.runPlaybook("test: row\ntimeout: 5000\n" + playbook, {"-vvv"});
        VERIFY_RUN(r.finished && r.exitCode == status, r);
        // On a miss, the whole output is printed beside the text that was looked for, so a wording
        // change shows at once.
        for (const QString& text : texts)
            QVERIFY2(logged(r, text), (text.toUtf8() + "\nnot in\n" + outputOf(r)).constData());
        for (const QString& text : notTexts)
            QVERIFY2(!logged(r, text), (text.toUtf8() + "\nlogged in\n" + outputOf(r)).constData());
    }

    /// The interval is a playbook time: the timeout multiplier scales it.
    void intervalIsScaled()
    {
        // The interval of 30 ms, multiplied by -t 3, is expected in the log as 90 ms. done_after 2
        // lets the second and last attempt pass, so the run exits 0.
        const ProgramResult r = m_bench.runPlaybook(R"(test: scaled
timeout: 2000
tasks:
  - rpc: sim.counter
    name: scaled
    params: {key: m, done_after: 2}
    fields:
      - {name: state, value: done}
    retry: {attempts: 2, interval: 30}
)", {"-vvv", "-t", "3"});
        VERIFY_RUN(r.finished && r.exitCode == 0, r);
        VERIFY_RUN(logged(r, "Task \"scaled\" attempt 1 of 2 failed, trying again in 90 ms"), r);
    }

    /// Values come from the attempt that passed only: the failed attempts store nothing.
    void storesFromThePassingAttemptOnly()
    {
        // The first task passes on attempt 3 and stores job.count only then. The second never
        // passes, so never.count is never stored. --trace produces the STORE and RETRY lines
        // checked below.
        const ProgramResult r = m_bench.runPlaybook(R"(test: stores
timeout: 5000
tasks:
  - rpc: sim.counter
    params: {key: s, done_after: 3}
    fields:
      - {name: state, value: done}
    store: job.count
    retry: {attempts: 3, interval: 10}
  - rpc: sim.counter
    name: used up
    params: {key: t, done_after: 9}
    fields:
      - {name: state, value: done}
    store: never.count
    retry: {attempts: 2, interval: 10}
)", {"--trace"});
        VERIFY_RUN(r.finished && r.exitCode == 1, r);
        // A count of exactly 1 shows that failed attempts 1 and 2 of the first task stored
        // nothing.
        VERIFY_RUN(loggedCount(r, "STORE job = ") == 1, r);
        VERIFY_RUN(logged(r, "STORE job = 3"), r);
        VERIFY_RUN(!logged(r, "STORE never"), r);
        // This RETRY line proves the second task did run, so the missing STORE never line above
        // comes from its failures, not from it being skipped.
        VERIFY_RUN(logged(r, "RETRY \"used up\" after attempt 1: "), r);
    }

    // Each expected position is the line and column of the offending node, both counted from 1,
    // after parseErrors adds one line in front of the playbook.
    void parseErrors_data()
    {
        QTest::addColumn<QByteArray>("playbook");
        QTest::addColumn<QString>("error"); // message and position counted from 1

        QTest::newRow("not a mapping") << QByteArray("tasks:\n  - rpc: a\n    retry: 3\n")
                                       << "retry must be a mapping with 'attempts' and 'interval' at 4:12";
        // The position points at the key: in "    retry: {attempts: 2, delay: 5}" the d of delay
        // is at column 26.
        QTest::newRow("unknown key") << QByteArray("tasks:\n  - get: a\n    retry: {attempts: 2, delay: 5}\n")
                                     << "unknown key 'delay' in retry at 4:26";
        // A single attempt is rejected, while 2 attempts are accepted in the other rows. The
        // position points at the value 1, at column 23.
        QTest::newRow("one attempt") << QByteArray("tasks:\n  - rpc: a\n    retry: {attempts: 1, interval: 5}\n")
                                     << "invalid attempts value '1' at 4:23";
        QTest::newRow("attempts not an integer")
            << QByteArray("tasks:\n  - rpc: a\n    retry: {attempts: two, interval: 5}\n")
            << "invalid attempts value 'two' at 4:23";
        // Here the value -5 is reported, at column 36, just after "interval: ".
        QTest::newRow("negative interval") << QByteArray("tasks:\n  - exec: a\n    retry: {attempts: 2, interval: -5}\n")
                                           << "invalid interval value '-5' at 4:36";
        QTest::newRow("fractional interval")
            << QByteArray("tasks:\n  - rpc: a\n    retry:\n      attempts: 2\n      interval: 0.5\n")
            << "invalid interval value '0.5' at 6:17";
        // A missing key has no node of its own, so the position is the retry key itself at 4:5.
        QTest::newRow("no interval") << QByteArray("tasks:\n  - rpc: a\n    retry: {attempts: 2}\n")
                                     << "retry requires 'attempts' and 'interval' at 4:5";
        QTest::newRow("on an assert") << QByteArray("tasks:\n  - assert: a\n    eq: 1\n    retry: {attempts: 2, interval: 5}\n")
                                      << "'retry' cannot be used in an assert task: the values it compares do not "
                                         "change at 5:5";
    }

    // Each row must end playrun with exit status 2 and the parse message, which carries the file
    // path, the error and its position.
    void parseErrors()
    {
        QFETCH(QByteArray, playbook);
        QFETCH(QString, error);
        const QString bad = m_bench.write("bad.yaml", "test: bad\n" + playbook);
        const ProgramResult r = runProgram(QStringLiteral(PLAYRUN_BIN), {"--dump", bad});
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(logged(r, QString("Failed to parse the input file '%1': %2").arg(bad, error)), r);
    }

    // The playbook sets no timeout, and the dump shows 1000 ms. Interval 0 is printed as given.
    // The comparison is exact, tabs included, and the expected EXEC entry has no NAME line while
    // the JSONRPC and GET entries do.
    void dump()
    {
        const QString playbook = m_bench.write("dump.yaml", R"(test: polls
tasks:
  - rpc: sim.counter
    retry: {attempts: 3, interval: 250}
  - get: job.php
    retry: {attempts: 2, interval: 0}
  - exec: poll
    retry: {attempts: 10, interval: 1000}
  - rpc: sim.echo
)");
        // No bench addresses are passed, only the file, so this run depends on nothing but parsing
        // and printing.
        const ProgramResult r = runProgram(QStringLiteral(PLAYRUN_BIN), {"--dump", playbook});
        VERIFY_RUN(r.exitCode == 0, r);
        QCOMPARE(printedOutput(r.out), QByteArray(R"(
TEST: polls
  DESCRIPTION: 
  TASKS:
	JSONRPC sim.counter
	  NAME: JSONRPC sim.counter
	  RETRY:
		  ATTEMPTS: 3
		  INTERVAL: 250
	GET job.php
	  NAME: GET job.php
	  RETRY:
		  ATTEMPTS: 2
		  INTERVAL: 0
	EXEC poll
	  RETRY:
		  ATTEMPTS: 10
		  INTERVAL: 1000
	JSONRPC sim.echo
	  NAME: JSONRPC sim.echo
  EXPECTS:
    TIMEOUT: 1000 ms

)"));
    }

private:
    // A single bench serves all slots: the servers started in initTestCase stay up for every row,
    // and write and path refer to the files it holds.
    PlayrunBench m_bench;
};

// Creates a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestPlayrunRetry)
#include "tst_playrun_retry.moc"
