// CLI and assert tasks through the built playrun: skipping, exit codes with the child's output in
// the log and the JUnit report, output checks with their captures, variables passed on to later
// asserts and JSON-RPC calls, every assert operator, parse errors, --dump, and programs that do
// not exist, hang, crash or write megabytes or invalid UTF-8. The programs are tests/cli/emit.

#include "Golden.h"
#include "PlayrunBench.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTest>
#include <QXmlStreamReader>

namespace {

/// The directory of the emit program, for playrun's -p.
QString programs()
{
    // TESTS_DIR is a string literal joined to "/cli" by the preprocessor, so the path is fixed
    // when the test is built.
    return QStringLiteral(TESTS_DIR "/cli");
}

/// What the JUnit file says about one test case.
struct JUnitCase
{
    // found becomes true at the first testcase with the name and stays true, even after later
    // cases with other names.
    bool found = false;
    bool skipped = false;
    QStringList failures; // text of each failure element
    // One entry per system-out element inside the case, so comparing against a one-entry list also
    // checks that the stream was not split over several elements.
    QStringList systemOut;
    QStringList systemErr;
};

// Reads the XML in one pass and keeps only the records between the start and end tags of a
// testcase with exactly this name. Cases that share the name are merged into one result. On
// malformed XML, atEnd() turns true and whatever was read so far is returned.
JUnitCase junitCase(const QByteArray& xml, const QString& name)
{
    JUnitCase result;
    QXmlStreamReader reader(xml);
    bool inCase = false;
    while (!reader.atEnd()) {
        reader.readNext();
        // The end tag is checked before the start-tag filter, so output elements after the case at
        // suite level are not counted to it.
        if (reader.isEndElement() && reader.name() == QLatin1String("testcase"))
            inCase = false;
        if (!reader.isStartElement())
            continue;
        const auto element = reader.name();
        if (element == QLatin1String("testcase")) {
            inCase = reader.attributes().value(QLatin1String("name")) == name;
            result.found = result.found || inCase;
        } else if (!inCase) {
            continue;
        } else if (element == QLatin1String("skipped")) {
            result.skipped = true;
        } else if (element == QLatin1String("failure") || element == QLatin1String("error")) {
            // readElementText() takes the element's text, not its message attribute, and leaves
            // the reader at the end tag, so the next readNext() continues after the element.
            result.failures << reader.readElementText();
        } else if (element == QLatin1String("system-out")) {
            result.systemOut << reader.readElementText();
        } else if (element == QLatin1String("system-err")) {
            result.systemErr << reader.readElementText();
        }
    }
    return result;
}

/// The global variables playrun saved with -S, as JSON.
QJsonObject savedVariables(const PlayrunBench& bench)
{
    // A missing or invalid saved.json yields an empty object, so later value() calls give
    // undefined and the checks fail instead of crashing.
    return QJsonDocument::fromJson(bench.read(QStringLiteral("saved.json"))).object();
}

} // namespace

class TestPlayrunExec : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // If this QVERIFY fails, QtTest runs none of the other test functions, and every playbook
    // below with an rpc task depends on the simulator.
    void initTestCase() { QVERIFY(m_bench.startSimulator()); }

    // Five tasks exercise skip and if_has_var. Both tasks that run 'emit exit 1' expect exit 0, so
    // if either one ran, the run would fail. The second task stores 'have', which lets the last
    // task run. That last task's store_global is then checked in saved.json, and the JUnit case
    // must count as neither skipped nor failed.
    void skipAndCondition()
    {
        const ProgramResult r = run(R"(
test: conditions
timeout: 5000
tasks:
  - exec: emit exit 1
    name: not here
    skip: not on this host
    exit: 0
  - exec: emit out have=yes
    stdout:
      - regexp: have=(\w+)
        captures:
          - store: have
  - exec: emit exit 1
    name: without the variable
    if_has_var: nothing_of_that_name
    exit: 0
  - exec: emit out ran
    name: with the variable
    if_has_var: have
    stdout:
      - regexp: (ran)
        captures:
          - store_global: ran
)", {"-vvv"});
        VERIFY_RUN(r.exitCode == 0, r);
        VERIFY_RUN(logged(r, "(conditions) Task \"not here\" was skipped: not on this host"), r);
        VERIFY_RUN(logged(r, "Task without the variable skipped, because the condition variable "
                             "'nothing_of_that_name' does not exist"),
                   r);
        // Both skipped tasks have the same command, so one absence check covers both.
        VERIFY_RUN(!logged(r, "executing CLI command 'emit exit 1'"), r);
        VERIFY_RUN(logged(r, "executing CLI command 'emit out ran'"), r);
        // 'ran' is written with store_global, which is what -S saves.
        QCOMPARE(savedVariables(m_bench).value("ran").toString(), QString("ran"));
        const JUnitCase test = junitCase(m_bench.read("report.xml"), "conditions");
        QVERIFY(test.found);
        QVERIFY(!test.skipped);
        QCOMPARE(test.failures, QStringList());
    }

    // An exit-code mismatch and a missing output match in the same task must be reported together,
    // once, in the log and in the JUnit report.
    void exitCodeMismatch()
    {
        // The stdout check fails as well: the task finishes once, with both failures.
        const ProgramResult r = run(R"(
test: exit code
tasks:
  - exec: emit out "to stdout" err "to stderr" exit 3
    exit: 0
    stdout:
      - check: never
        regexp: never
)");
        // Status 1 is a failed test, unlike the status 2 of runner errors in runFailures.
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "[4:4] EXEC emit has failed: EXPECTED EXIT CODE 0 ACTUAL 3.\n"
                             "stdout check \"never\" failed: NO MATCH FOR 'never' IN 'to stdout\n'\n"
                             "STDOUT:\nto stdout\n\nSTDERR:\nto stderr\n"),
                   r);
        // Exactly one "has failed" line proves the task did not finish a second time for its
        // second failure.
        VERIFY_RUN(r.out.count("has failed") == 1, r);
        const JUnitCase test = junitCase(m_bench.read("report.xml"), "exit code");
        // The report's failure text keeps the failures but not the STDOUT and STDERR blocks; those
        // go to system-out and system-err, as the next two comparisons show.
        QCOMPARE(test.failures, QStringList{"[4:4]EXPECTED EXIT CODE 0 ACTUAL 3.\n"
                                            "stdout check \"never\" failed: NO MATCH FOR 'never' IN 'to stdout\n'"});
        QCOMPARE(test.systemOut, QStringList{"to stdout\n"});
        QCOMPARE(test.systemErr, QStringList{"to stderr\n"});
    }

    // Raw NUL and ESC bytes from a child must appear in the log as \x00 and \x1b escapes, and the
    // text after them must survive.
    void controlCharactersInOutputAreEscaped()
    {
        // A NUL used to cut the log line (the rest of STDOUT and all of STDERR vanished), and an
        // escape sequence reached the terminal.
        const ProgramResult r = run(R"(
test: controls
tasks:
  - exec: emit raw 'a\000b\033[2J\n' err after
    exit: 1
)");
        // The task's exit: 1 makes the run fail, which is what puts the STDOUT and STDERR blocks
        // in the log.
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "STDOUT:\na\\x00b\\x1b[2J\n"), r);
        VERIFY_RUN(logged(r, "STDERR:\nafter\n"), r);
        // Checks the whole log, not only the blocks: no raw NUL or ESC byte may pass through
        // anywhere.
        VERIFY_RUN(!r.out.contains('\0') && !r.out.contains('\x1b'), r);
    }

    // Output checks run in order and stop at the first miss. 'first' is stored before the miss,
    // while the later stdout check and every stderr check never run, so their captures are absent.
    void firstFailingCheckStops()
    {
        const ProgramResult r = run(R"(
test: checks
tasks:
  - exec: emit out a=1 out b=2 err c=3
    stdout:
      - check: first
        regexp: a=(\d)
        captures:
          - store_global: first
      - check: missing
        regexp: z=(\d)
        captures:
          - store_global: missing
      - check: third
        regexp: b=(\d)
        captures:
          - store_global: third
    stderr:
      - check: fourth
        regexp: c=(\d)
        captures:
          - store_global: fourth
)");
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "EXEC emit has failed: stdout check \"missing\" failed: "
                             "NO MATCH FOR 'z=(\\d)' IN 'a=1\nb=2\n' at 10:8"),
                   r);
        const QJsonObject saved = savedVariables(m_bench);
        // toInteger() gives 1 only if the capture was saved as a JSON number; a string "1" would
        // give 0.
        QCOMPARE(saved.value("first").toInteger(), 1);
        QVERIFY(!saved.contains("missing"));
        QVERIFY(!saved.contains("third"));
        QVERIFY(!saved.contains("fourth"));
    }

    // A missing match in a task without an exit key fails the task, and the message adds the exit
    // code and both streams.
    void outputCheckFailureShowsExitCodeAndOutput()
    {
        // Without an exit check a missing match used to say neither how the program ended nor
        // what it wrote to stderr, though that is usually why the match is missing.
        const ProgramResult r = run(R"(
test: migration
tasks:
  - exec: emit out "applied=3" err "table locked" exit 4
    stdout:
      - check: applied
        regexp: ^applied=12$
)");
        // Exit code 4 alone does not fail the task here because no exit key is given; it only
        // appears as the "EXIT CODE: 4" line.
        VERIFY_RUN(r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "EXEC emit has failed: stdout check \"applied\" failed: NO MATCH FOR '^applied=12$' IN "
                             "'applied=3\n' at 6:8\nEXIT CODE: 4\nSTDOUT:\napplied=3\n\nSTDERR:\ntable locked\n"),
                   r);
        const JUnitCase test = junitCase(m_bench.read("report.xml"), "migration");
        // The report keeps the EXIT CODE line in the failure text, while the streams go to their
        // own elements.
        QCOMPARE(test.failures, QStringList{"[4:4]stdout check \"applied\" failed: NO MATCH FOR '^applied=12$' IN "
                                            "'applied=3\n'\nEXIT CODE: 4"});
        QCOMPARE(test.systemOut, QStringList{"applied=3\n"});
        QCOMPARE(test.systemErr, QStringList{"table locked\n"});
    }

    // The stdout lines carry v=1, 2 and 3. 'eq: 3' passes, so eq is tried on later matches, not
    // just the first. A plain store keeps the first match (first=1). store followed by eq keeps
    // storing until eq passes, so key ends as y from "k=y v=2". The optional check stores last=z.
    // The rpc then gets the expanded values number 1 and text k-y.
    void capturesPassedOn()
    {
        const ProgramResult r = run(R"(
test: captures
timeout: 5000
tasks:
  - exec: emit out "k=x v=1" out "k=y v=2" out "k=z v=3" err e=7
    exit: 0
    stdout:
      - optional: not there
        regexp: nothing like this
      - check: eq on a later match
        regexp: v=(\d)
        captures:
          - eq: 3
      - check: store keeps the first match
        regexp: v=(\d)
        captures:
          - store: first
      - check: store until eq passes
        regexp: k=(\w) v=(\d)
        captures:
          - store: key
          - eq: 2
      - optional: optional store
        regexp: k=(z)
        captures:
          - store: last
    stderr:
      - regexp: e=(\d)
        captures:
          - store_global: from_stderr
  - assert: first
    eq: 1
  - assert: key
    eq: y
  - assert: last
    eq: z
  - rpc: sim.echo
    params:
      number: ${first}
      text: k-${key}
    fields:
      - name: text
        value: k-y
    store: echoed.number
  - assert: echoed
    eq: 1
)");
        VERIFY_RUN(r.exitCode == 0, r);
        // from_stderr is the only store_global in the playbook, so it is the value expected in
        // saved.json, as the number 7.
        QCOMPARE(savedVariables(m_bench).value("from_stderr").toInteger(), 7);
    }

    // An exec task with wait_for completes only after the awaited notification arrives, and times
    // out when the notification never comes.
    void waitsForNotifications()
    {
        // The program ends at once; the task completes only when the notification has come.
        const ProgramResult ok = run(R"(
test: notified
timeout: 5000
tasks:
  - rpc: sim.notify
    params: {event: cli.tick, delay: 200}
  - exec: emit out started
    wait_for:
      events:
        - event: cli.tick
)");
        // The notification is sent 200 ms after sim.notify, so it can only arrive while the exec
        // task is already waiting.
        VERIFY_RUN(ok.exitCode == 0, ok);

        const ProgramResult waiting = run(R"(
test: waiting
timeout: 300
tasks:
  - exec: emit out started
    wait_for:
      events:
        - event: cli.never
)");
        // The 300 ms test timeout ends the wait for cli.never; the log reports the task as not
        // completed and lists what it was still waiting for.
        VERIFY_RUN(waiting.exitCode == 1, waiting);
        VERIFY_RUN(logged(waiting, "EXEC emit was not completed: test timed out, STILL WAITING FOR"), waiting);
    }

    void operators_data()
    {
        QTest::addColumn<QByteArray>("assert");
        // Rows with an empty failure must end with status 0; the others must fail with exactly
        // this text.
        QTest::addColumn<QString>("failure"); // empty when the assert passes

        // Variables of the run: i 5, d 2.5, s abc, t true, f false, n null, empty "".
        QTest::newRow("int eq") << QByteArray("assert: i\n    eq: 5") << "";
        // 5.0004 counts as equal to 5, and the "lt 5.0005" row counts 5.0005 as equal too, so the
        // tolerance lets the lt assert fail.
        QTest::newRow("int eq within the tolerance") << QByteArray("assert: i\n    eq: 5.0004") << "";
        // The quote makes '5' a string, and eq does not convert between string and int.
        QTest::newRow("int eq a quoted number") << QByteArray("assert: i\n    eq: '5'") << "'i' (5) EXPECTED == '5' (types: expected string, actual int)";
        QTest::newRow("int eq a variable") << QByteArray("assert: i\n    eq: ${i}") << "";
        QTest::newRow("int ne text") << QByteArray("assert: i\n    ne: abc") << "";
        QTest::newRow("int ne its value") << QByteArray("assert: i\n    ne: 5") << "'i' (5) EXPECTED != '5'";
        QTest::newRow("int gt double") << QByteArray("assert: i\n    gt: 4.5") << "";
        QTest::newRow("int lt equal within the tolerance")
            << QByteArray("assert: i\n    lt: 5.0005") << "'i' (5) EXPECTED < '5.0005'";
        // ne accepts an int against text, as the row above shows, but ordering them is an error of
        // incompatible types.
        QTest::newRow("int gt text") << QByteArray("assert: i\n    gt: abc")
                                     << "'i' (5) cannot be ordered against 'abc': incompatible types";
        QTest::newRow("double lt int") << QByteArray("assert: d\n    lt: 3") << "";
        QTest::newRow("double gt") << QByteArray("assert: d\n    gt: 2.6") << "'d' (2.5) EXPECTED > '2.6'";
        QTest::newRow("string gt") << QByteArray("assert: s\n    gt: abb") << "";
        QTest::newRow("string lt") << QByteArray("assert: s\n    lt: abd") << "";
        // Comparison is case-sensitive: 'a' (0x61) sorts after 'A' (0x41), so 'abc' is not less
        // than 'ABC'.
        QTest::newRow("string lt case-sensitive") << QByteArray("assert: s\n    lt: ABC") << "'s' (abc) EXPECTED < 'ABC'";
        QTest::newRow("string eq") << QByteArray("assert: s\n    eq: \"abc\"") << "";
        QTest::newRow("string gt number") << QByteArray("assert: s\n    gt: 1")
                                          << "'s' (abc) cannot be ordered against '1': incompatible types";
        QTest::newRow("bool eq") << QByteArray("assert: t\n    eq: true") << "";
        QTest::newRow("bool gt") << QByteArray("assert: t\n    gt: false") << "";
        QTest::newRow("bool lt") << QByteArray("assert: t\n    lt: false") << "'t' (true) EXPECTED < 'false'";
        // false is not equal to the number 0: no bool-to-number conversion takes place.
        QTest::newRow("bool ne number") << QByteArray("assert: f\n    ne: 0") << "";
        QTest::newRow("bool gt number") << QByteArray("assert: t\n    gt: 0")
                                        << "'t' (true) cannot be ordered against '0': incompatible types";
        // The expected value 'null' is taken as text, so it never equals the JSON null of n.
        QTest::newRow("null eq text null") << QByteArray("assert: n\n    eq: null") << "'n' (null) EXPECTED == 'null' (types: expected string, actual null)";
        QTest::newRow("null ne text null") << QByteArray("assert: n\n    ne: null") << "";
        QTest::newRow("empty text eq") << QByteArray("assert: empty\n    eq: ''") << "";
        QTest::newRow("regexp") << QByteArray("assert: s\n    regexp: ^a.c$") << "";
        // A regexp on a double matches its text form, here 2.5.
        QTest::newRow("regexp on a number") << QByteArray("assert: d\n    regexp: ^2\\.5$") << "";
        QTest::newRow("regexp fails") << QByteArray("assert: s\n    regexp: ^b") << "'s' (abc) EXPECTED =~ '^b'";
        QTest::newRow("regexp with a variable") << QByteArray("assert: s\n    regexp: ^${s}$") << "";
        // ${empty} expands to nothing at run time, making '[]', so this fails while running rather
        // than when parsing, unlike "invalid assert regexp" in parseErrors_data.
        QTest::newRow("regexp invalid at run time")
            << QByteArray("assert: s\n    regexp: '[${empty}]'")
            << "INVALID REGEXP: '[]': missing terminating ] for character class";
        // HOME is not in vars.json: an assert falls back to the environment.
        QTest::newRow("environment") << QByteArray("assert: HOME\n    regexp: ^/") << "";
        QTest::newRow("not defined") << QByteArray("assert: nothing_of_that_name\n    eq: 1")
                                     << "'nothing_of_that_name' is not defined";
        // The asserted name is used literally; ${i} is not expanded in it.
        QTest::newRow("name not expanded") << QByteArray("assert: ${i}\n    eq: 5") << "'${i}' is not defined";
    }

    void operators()
    {
        QFETCH(QByteArray, assert);
        QFETCH(QString, failure);
        m_bench.write("vars.json", R"({"i": 5, "d": 2.5, "s": "abc", "t": true, "f": false, "n": null, "empty": ""})");
        // Each data row holds two lines whose second line is indented by four spaces, so it lines
        // up under "  - ". The name line sets the label used in the log.
        const ProgramResult r = run("test: assert\ntasks:\n  - " + assert + "\n    name: the assert\n",
                                    {"-L", m_bench.path("vars.json")});
        if (failure.isEmpty()) {
            VERIFY_RUN(r.exitCode == 0, r);
        } else {
            VERIFY_RUN(r.exitCode == 1, r);
            // The trailing newline requires the failure text to end the line, with nothing
            // appended.
            VERIFY_RUN(logged(r, "[3:4] the assert has failed: " + failure + "\n"), r);
            // The JUnit case is named after the test, "assert", and its failure text carries the
            // task's position prefix with no space after it.
            QCOMPARE(junitCase(m_bench.read("report.xml"), "assert").failures, QStringList{"[3:4]" + failure});
        }
    }

    void runFailures_data()
    {
        QTest::addColumn<QByteArray>("tasks");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("failure");

        // A child that cannot start or end is an error of the process runner: the run ends with 2
        // although the failed test stops it first.
        QTest::newRow("no such program") << QByteArray("  - exec: no-such-program-here ${x} b\n") << 2
                                         << "EXEC 'no-such-program-here __undef__ b' failed: execvp: No such file or directory";
        // emit hangs past runFailures' 500 ms timeout, so the runner fails the task with status 2.
        QTest::newRow("hangs past the timeout") << QByteArray("  - exec: emit out started hang\n") << 2
                                                << "EXEC 'emit out started hang' failed: Process operation timed out";
        // A crash appears as a negative actual code. An expected 0 does not match it, and the run
        // fails as a test failure (status 1), not a runner error.
        QTest::newRow("crash with an expected exit code")
            << QByteArray("  - exec: emit out before crash\n    exit: 0\n") << 1
            << "EXPECTED EXIT CODE 0 ACTUAL -11.\nSTDOUT:\nbefore\n";
        // Expecting 11 still fails against -11, because the sign keeps a crash apart from a normal
        // exit.
        QTest::newRow("crash expected as an exit code")
            << QByteArray("  - exec: emit out before crash\n    exit: 11\n") << 1
            << "EXPECTED EXIT CODE 11 ACTUAL -11.\nSTDOUT:\nbefore\n";
        // Two stores for a regexp with one group is a failure of the check.
        QTest::newRow("more captures than groups")
            << QByteArray("  - exec: emit out a=1\n    stdout:\n      - check: pairs\n        regexp: a=(\\d)\n"
                          "        captures:\n          - store: a\n          - store: b\n")
            << 1 << "stdout check \"pairs\" failed: EXPECTED 2 CAPTURES, ACTUAL 1 IN 'a=(\\d)' at 6:8";
        // The first task stores an empty capture, since \w* matches nothing after "v=". The second
        // task's pattern then becomes '[]' only at run time.
        QTest::newRow("regexp invalid at run time")
            << QByteArray("  - exec: emit out v=\n    stdout:\n      - regexp: v=(\\w*)\n        captures:\n"
                          "          - store: empty\n"
                          "  - exec: emit out x\n    stderr:\n      - check: class\n        regexp: '[${empty}]'\n")
            << 1 << "stderr check \"class\" failed: INVALID REGEXP: '[]' at 11:8";
        // vars.json defines program as emit, yet ${program} in the program position is not
        // expanded. In argument position, as the first row shows, an unknown variable becomes
        // __undef__.
        QTest::newRow("variable in an argument, not in the program")
            << QByteArray("  - exec: ${program} out x\n") << 2 << "EXEC '${program} out x' failed: execvp: ";
    }

    void runFailures()
    {
        QFETCH(QByteArray, tasks);
        QFETCH(int, status);
        QFETCH(QString, failure);
        m_bench.write("vars.json", R"({"program": "emit"})");
        // The 500 ms timeout bounds the hanging row, and vars.json supplies the variable for the
        // last row.
        const ProgramResult r = run("test: failing\ntimeout: 500\ntasks:\n" + tasks, {"-L", m_bench.path("vars.json")});
        VERIFY_RUN(r.exitCode == status, r);
        // The failure is matched as a substring, so the execvp row accepts any reason after
        // "execvp: ".
        VERIFY_RUN(logged(r, "has failed: " + failure), r);
        // Every row ends with the test failed, whether the run's status is 1 or 2.
        VERIFY_RUN(logged(r, "Test 'failing' failed in"), r);
    }

    void largeAndInvalidOutput()
    {
        // The delimiter is needed because the second regexp contains )" which would close a plain
        // R"( string. The bytes \377\376 are invalid UTF-8 and reach the regexp as two U+FFFD
        // characters, after 5 MB of output before the tail.
        const ProgramResult r = run(R"yaml(
test: output
timeout: 20000
tasks:
  - exec: emit bytes 5000000 out " tail=42" raw "\377\376 bad=1\n"
    exit: 0
    stdout:
      - regexp: tail=(\d+)
        captures:
          - store: tail
      - regexp: "\uFFFD\uFFFD bad=(\\d)"
        captures:
          - store: bad
  - assert: tail
    eq: 42
  - assert: bad
    eq: 1
)yaml");
        VERIFY_RUN(r.exitCode == 0, r);
    }

    void outputCutAtTheLimit()
    {
        // Far more than the 64 MiB kept of a stream: the start is checked, the cut is logged,
        // and the other stream is whole.
        const ProgramResult r = run(R"(
test: flood
timeout: 30000
tasks:
  - exec: sh -c "yes | head -c 200000000; echo tail >&2"
    exit: 0
    stdout:
      - regexp: ^y\ny\n
    stderr:
      - regexp: ^tail\n$
)");
        // sh writes 200 MB to stdout. The kept start still matches ^y\ny\n, and stderr, which
        // holds only "tail", must match whole.
        VERIFY_RUN(r.exitCode == 0, r);
        // 67108864 is 64 × 1024 × 1024. The cut is logged exactly once, since only stdout was cut.
        VERIFY_RUN(loggedCount(r, "Output of the process 'sh' was cut to its first 67108864 bytes per stream") == 1, r);
    }

    // A program that writes 240 MB on each stream: 64 MiB of each are kept, as bytes. Only the
    // checks need a stream as text (twice its bytes), and one stream at a time; a run whose
    // checks are none needs no more than the bytes. Once both streams were text beside their
    // bytes, 347 MB in both cases.
    void peakMemoryOfAFlood_data()
    {
        QTest::addColumn<QByteArray>("checks");
        QTest::addColumn<double>("keptTimes"); // the most the run may grow, in multiples of what is kept
        // The limits are growth over a run of "true", in units of both kept streams: 1.25 × 131072
        // KiB without checks, 2.4 × with one check per stream.
        QTest::newRow("no checks") << QByteArray() << 1.25;
        QTest::newRow("a check on each stream") << QByteArray("    stdout:\n      - regexp: ^y\\ny\\n\n"
                                                              "    stderr:\n      - regexp: ^y\\ny\\n\n")
                                                << 2.4;
    }
    void peakMemoryOfAFlood()
    {
        QFETCH(QByteArray, checks);
        QFETCH(double, keptTimes);
        // Runs playrun under /usr/bin/time -f %M, which writes the peak resident set in KiB as the
        // last line of stderr. Only that last line is parsed, so earlier stderr output does not
        // matter.
        const auto peakKiB = [this](const QByteArray& task) {
            const QString playbook = m_bench.write("flood.yaml", "test: flood\ntimeout: 60000\ntasks:\n" + task);
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            // AddressSanitizer's quarantine of freed memory would count as growth.
            environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":quarantine_size_mb=4");
            const ProgramResult r = runProgram("/usr/bin/time", QStringList{"-f", "%M", PLAYRUN_BIN} + m_bench.peerArguments() + QStringList{playbook},
                                               60000, m_bench.path("."), environment);
            // If the time line is missing, toLongLong() gives 0, which the baseline > 0 check
            // below catches.
            return std::make_pair(r, r.err.trimmed().split('\n').last().toLongLong());
        };
        // The baseline is playrun's own peak with a child that writes nothing.
        const auto [quiet, baseline] = peakKiB("  - exec: \"true\"\n    exit: 0\n");
        VERIFY_RUN(quiet.exitCode == 0 && baseline > 0, quiet);
        // One pipeline runs in the background and the other in the foreground, then wait, so both
        // streams flood at the same time.
        const auto [flood, peak] = peakKiB("  - exec: sh -c \"yes | head -c 240000000 & yes | head -c 240000000 >&2; wait\"\n"
                                           "    exit: 0\n"
                                           + checks);
        VERIFY_RUN(flood.exitCode == 0, flood);
        // Two streams × 64 MiB = 131072 KiB.
        const qint64 keptKiB = 2 * 64 * 1024;
        qInfo("peak %lld KiB, %lld KiB without output: grew by %.2f times what is kept", peak, baseline,
              double(peak - baseline) / keptKiB);
        // For example, with checks the growth must stay under 2.4 × 131072 = 314572 KiB.
        QVERIFY2(peak - baseline < qint64(keptTimes * keptKiB), qPrintable(QString::number(peak)));
    }

    // A directory named "true" and a plain file named "false" in the working directory must not be
    // run in place of the programs.
    void programNameShadowedInTheCurrentDirectory()
    {
        // The default path is the current directory: a folder or a data file there that is
        // named like a program must not hide the program.
        QVERIFY(QDir(m_bench.path(".")).mkdir("true"));
        m_bench.write("false", "not a program\n");
        // runPlaybook is called directly, without run()'s -p, so the default path applies.
        const ProgramResult r = m_bench.runPlaybook(R"(
test: shadowed
tasks:
  - exec: true
    exit: 0
  - exec: false
    exit: 1
)");
        // Cleanup comes before the verify, because a failing VERIFY_RUN returns early and would
        // leave these entries for later tests.
        QDir(m_bench.path(".")).rmdir("true");
        QFile::remove(m_bench.path("false"));
        VERIFY_RUN(r.exitCode == 0, r);
    }

    void parseErrors_data()
    {
        QTest::addColumn<QByteArray>("task");
        QTest::addColumn<QString>("error"); // message and position counted from 1

        QTest::newRow("unterminated single quote") << QByteArray("  - exec: emit 'open\n    exit: 0\n")
                                                   << "unterminated single quote in the command at 4:5";
        QTest::newRow("unterminated double quote") << QByteArray("  - exec: 'emit \"open'\n")
                                                   << "unterminated double quote in the command at 4:1";
        QTest::newRow("trailing backslash") << QByteArray("  - exec: emit a\\\n    name: x\n")
                                            << "trailing backslash at the end of the command at 4:5";
        QTest::newRow("empty command") << QByteArray("  - exec: \"''\"\n    name: x\n") << "empty command at 4:5";
        QTest::newRow("command not a scalar") << QByteArray("  - exec: [emit]\n") << "expected a scalar at 3:11";
        QTest::newRow("exit code text") << QByteArray("  - exec: emit\n    exit: zero\n")
                                        << "exit code must be an integer at 4:11";
        // 4294967296 is 2^32, one past what 32 bits hold unsigned, so it is rejected like text.
        QTest::newRow("exit code beyond 32 bits") << QByteArray("  - exec: emit\n    exit: 4294967296\n")
                                                  << "exit code must be an integer at 4:11";
        // store belongs to other task kinds; an exec task rejects it.
        QTest::newRow("common key of other tasks") << QByteArray("  - exec: emit\n    store: x\n")
                                                   << "unknown key 'store' in exec task at 4:5";
        QTest::newRow("stdout not a sequence") << QByteArray("  - exec: emit\n    stdout: {regexp: x}\n")
                                               << "expected a sequence at 4:13";
        // check and optional both name the check, so only one may appear.
        QTest::newRow("check and optional") << QByteArray("  - exec: emit\n    stderr:\n      - check: a\n        optional: b\n")
                                            << "duplicate 'check' or 'optional' at 6:19";
        QTest::newRow("unknown check key") << QByteArray("  - exec: emit\n    stdout:\n      - regex: a\n")
                                           << "unknown key 'regex' in output check at 5:9";
        // A regexp without variables is compiled while parsing, so errors in it are found before
        // anything runs.
        QTest::newRow("invalid check regexp") << QByteArray("  - exec: emit\n    stdout:\n      - regexp: a(\n")
                                              << "invalid regexp: 'a(': missing closing parenthesis at 5:17";
        QTest::newRow("unknown capture key")
            << QByteArray("  - exec: emit\n    stdout:\n      - regexp: (a)\n        captures:\n          - save: x\n")
            << "unknown key 'save' in captures at 7:13";
        QTest::newRow("two operators") << QByteArray("  - assert: x\n    eq: 1\n    ne: 2\n")
                                       << "assert accepts only one of 'eq', 'ne', 'gt', 'lt', 'regexp' at 5:5";
        QTest::newRow("operator and regexp") << QByteArray("  - assert: x\n    regexp: a\n    lt: 2\n")
                                             << "assert accepts only one of 'eq', 'ne', 'gt', 'lt', 'regexp' at 5:5";
        QTest::newRow("no operator") << QByteArray("  - assert: x\n    name: y\n")
                                     << "assert requires exactly one of 'eq', 'ne', 'gt', 'lt', 'regexp' at 4:5";
        QTest::newRow("unknown assert key") << QByteArray("  - assert: x\n    ge: 1\n")
                                            << "unknown key 'ge' in assert task at 4:5";
        QTest::newRow("invalid assert regexp") << QByteArray("  - assert: x\n    regexp: '[a'\n")
                                               << "invalid regexp: '[a': missing terminating ] for character class at 4:13";
        QTest::newRow("variable not a scalar") << QByteArray("  - assert: {x: 1}\n") << "expected a scalar at 3:13";
    }

    void parseErrors()
    {
        QFETCH(QByteArray, task);
        QFETCH(QString, error);
        const QString file = m_bench.write("bad.yaml", "test: bad\ntasks:\n" + task);
        // --dump parses without running, so each row shows the error alone.
        const ProgramResult r = m_bench.run({"--dump", file});
        VERIFY_RUN(r.exitCode != 0, r);
        VERIFY_RUN(logged(r, QString("Failed to parse the input file '%1': %2\n").arg(file, error)), r);
        // A parse error prints no partial dump: the "TEST: bad" header must be absent.
        VERIFY_RUN(!r.out.contains("TEST: bad"), r);
    }

    void dump()
    {
        // Run with only --dump and the playbook, without the bench's arguments; the printed part
        // of the output must equal the golden file.
        const ProgramResult r = runProgram(QStringLiteral(PLAYRUN_BIN),
                                           {"--dump", QStringLiteral(TESTS_DIR "/playbooks/exec-assert.yaml")});
        VERIFY_RUN(r.exitCode == 0, r);
        QCOMPARE(printedOutput(r.out), golden("exec-assert.dump"));
    }

    void examples()
    {
        const QString examples = QStringLiteral(TESTS_DIR "/../examples");
        // Both example playbooks run with their own bin directory on the path.
        const ProgramResult r = m_bench.run({"-p", examples + "/bin", examples + "/exec.yaml", examples + "/assert.yaml"});
        VERIFY_RUN(r.exitCode == 0, r);
        // Six completed tests across the two playbooks; one task is skipped by its own skip key.
        VERIFY_RUN(loggedCount(r, "' completed in") == 6, r);
        VERIFY_RUN(logged(r, "Task \"EXEC appctl\" was skipped: takes a minute; run it by hand"), r);
    }

private:
    /// Runs one playbook with the emit program on the path, a JUnit report and saved globals.
    ProgramResult run(const QByteArray& playbook, const QStringList& extra = {})
    {
        // Stale files are removed so that a run which writes neither file cannot pass on data from
        // an earlier run.
        QFile::remove(m_bench.path("saved.json"));
        QFile::remove(m_bench.path("report.xml"));
        // -p puts emit on the path, -j writes the report and -S saves the globals; the extra
        // arguments follow these.
        return m_bench.runPlaybook(playbook, QStringList{"-p", programs(), "-j", m_bench.path("report.xml"), "-S",
                                                         m_bench.path("saved.json")}
                                                 + extra);
    }

    // One bench for all slots; files such as vars.json and report.xml are overwritten by each row.
    PlayrunBench m_bench;
};

// A QCoreApplication main without GUI, which runs every private slot in turn.
QTEST_GUILESS_MAIN(TestPlayrunExec)
#include "tst_playrun_exec.moc"
