// Reading playbooks: every parse error with its message and position, repeated keys, large
// files, and the --dump output compared with a golden file. No peer is needed: set-up stops
// before the transports start, and --dump never starts them.

#include "Golden.h"
#include "PlayrunBench.h"

#include <QRegularExpression>
#include <QTest>

namespace {

// A minimal playbook that parses: one test named good with a single rpc task. parseErrors and
// fileErrors put it before and after a broken file, which shows that files ahead of the error are
// read and files after it are not. dumpIsWholeOrNothing dumps it twice.
const QByteArray GoodPlaybook = "test: good\ntasks:\n  - rpc: sim.echo\n";

} // namespace

// QtTest pairs each slot named foo_data with the slot foo and runs foo once per row. Every slot
// here runs the program on written or checked-in playbooks, then checks its exit code, its log and
// the dump it prints. No slot reaches the point where transports start.
class TestPlayrunParse : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The playbook "test: a\ntask: []\n" expects "unknown key at 2:1" here, while
    // parseErrorReasons expects a longer message for it. These rows therefore check the message
    // only up to its first position and leave the reason after it unchecked.
    void parseErrors_data()
    {
        QTest::addColumn<QByteArray>("playbook");
        QTest::addColumn<QString>("error"); // message and position counted from 1

        // Positions are line:column counted from 1. A root sequence is reported at its first
        // character.
        QTest::newRow("root is not a mapping") << QByteArray("- a\n") << "expected a map at 1:1";
        // The unclosed quote is reported at 2:1, where the key whose value fails to scan begins.
        // The libyaml detail that follows is checked in parseErrorReasons.
        QTest::newRow("syntax error") << QByteArray("test: a\ndescription: \"open\n") << "failed to parse input at 2:1";
        QTest::newRow("unknown key") << QByteArray("test: a\ntask: []\n") << "unknown key at 2:1";
        // A second 'test' key is an error. In repeatedKeys, by contrast, a second 'description',
        // 'timeout' or 'tasks' only gives a warning.
        QTest::newRow("duplicate test name") << QByteArray("test: a\ntasks: []\ntest: b\n")
                                             << "duplicate test name at 3:1";
        // Column 7 is the '[' of the flow sequence that follows "test: ".
        QTest::newRow("test name not a scalar") << QByteArray("test: [a]\n") << "expected a scalar at 1:7";
        QTest::newRow("timeout not an integer") << QByteArray("timeout: 1.5\ntest: a\n")
                                                << "invalid timeout value at 2:1";
        // 4294967296 is 2^32, one more than the largest unsigned 32-bit value, so it fails the
        // range check. With only one line in the file, the position is 2:1.
        QTest::newRow("timeout beyond 32 bits") << QByteArray("timeout: 4294967296\n")
                                                << "invalid timeout value at 2:1";
        // A 0b prefix is rejected, although the timeouts rows show that 010 (octal) and 0x10
        // (hexadecimal) are accepted.
        QTest::newRow("binary timeout") << QByteArray("test: a\ntimeout: 0b101\n") << "invalid timeout value at 3:1";
        // 2:8 is where the value starts after "cases: ". The reason after the position says what
        // 'cases' must hold.
        QTest::newRow("cases not a list") << QByteArray("test: a\ncases: {a: 1}\n")
                                          << "'cases' is not a list at 2:8: 'cases' is a list of mappings";
        // An empty list is an error, reported at its '['.
        QTest::newRow("cases an empty list") << QByteArray("test: a\ncases: []\n") << "'cases' is an empty list at 2:8";
        // Cases are numbered from 1. The second item, '[2]', starts at 4:5.
        QTest::newRow("a case not a mapping") << QByteArray("test: a\ncases:\n  - a: 1\n  - [2]\n")
                                              << "case 2 is not a mapping at 4:5";
        // Counting "  - {a: 1, b: [1]}" from column 1 puts b's '[' at column 15. The message names
        // both the key and the case number.
        QTest::newRow("a case value not a scalar") << QByteArray("cases:\n  - {a: 1, b: [1]}\n")
                                                   << "the value of 'b' in case 1 is not a scalar at 2:15";
        // The repeat is reported where the second case starts, 3:5, and the reason names both case
        // numbers.
        QTest::newRow("two cases of one name") << QByteArray("cases:\n  - {name: x, a: 1}\n  - {name: x, a: 2}\n")
                                               << "duplicate case name 'x' at 3:5: case 2 has the name of case 1";
        // Case 1 has no name, yet 'name: 1' on case 2 collides with it. A case without a name is
        // therefore known by its number.
        QTest::newRow("a case named as another's number") << QByteArray("cases:\n  - {a: 1}\n  - {name: 1}\n")
                                                          << "duplicate case name '1' at 3:5";
        // A mapping where a sequence is required is reported at its first key, 2:3.
        QTest::newRow("tasks not a sequence") << QByteArray("tasks:\n  rpc: a\n") << "expected a sequence at 2:3";
        QTest::newRow("task not a mapping") << QByteArray("tasks:\n  - rpc\n") << "expected a map at 2:5";
        // The first key of a task is read as its kind, so 'name' placed before 'rpc' becomes an
        // unknown task at 2:5.
        QTest::newRow("unknown task") << QByteArray("tasks:\n  - name: x\n    rpc: a\n")
                                      << "unknown task 'name' at 2:5";
        // 2:10 is the '{' that follows "  - rpc: ".
        QTest::newRow("kind without a scalar") << QByteArray("tasks:\n  - rpc: {a: 1}\n")
                                               << "expected a scalar at 2:10";
        // Keys are checked per task kind. 'response' is accepted in a get task (see "response
        // code") but rejected in an rpc task, and the reverse holds for 'params'.
        QTest::newRow("unknown rpc key") << QByteArray("tasks:\n  - rpc: a\n    response: 200\n")
                                         << "unknown key 'response' in rpc task at 3:5";
        QTest::newRow("unknown get key") << QByteArray("tasks:\n  - get: a\n    params: {}\n")
                                         << "unknown key 'params' in get task at 3:5";
        // 3:15 points at the value "ok", not at the key.
        QTest::newRow("response code") << QByteArray("tasks:\n  - get: a\n    response: ok\n")
                                       << "response code must be an integer at 3:15";
        // 3:13 is the '[' after "    params: ".
        QTest::newRow("params not a mapping") << QByteArray("tasks:\n  - rpc: a\n    params: [1]\n")
                                              << "expected a map at 3:13";
        // Counting "    params: {a: [1]}" puts the '[' of a's value at column 17.
        // parseErrorReasons shows the hint given for nested values.
        QTest::newRow("param not a scalar") << QByteArray("tasks:\n  - rpc: a\n    params: {a: [1]}\n")
                                            << "expected a scalar at 3:17";
        // 1e3 denotes a whole number, but exponent notation is still rejected. The position is
        // that of the value.
        QTest::newRow("error code") << QByteArray("tasks:\n  - rpc: a\n    error:\n      code: 1e3\n")
                                    << "error code must be an integer at 4:13";
        QTest::newRow("unknown error key") << QByteArray("tasks:\n  - rpc: a\n    error:\n      text: x\n")
                                           << "unknown key 'text' in an error at 4:7";
        // The conflict is reported at the first of the two keys, 'message' at 4:7.
        QTest::newRow("error message and regexp")
            << QByteArray("tasks:\n  - rpc: a\n    error:\n      message: x\n      regexp: y\n")
            << "'message' and 'regexp' cannot be used together in an error at 4:7";
        // The regular expression is compiled while the playbook is parsed, and the compiler's
        // reason becomes part of the message. 3:21 is the opening quote of "a(".
        QTest::newRow("error regexp") << QByteArray("tasks:\n  - rpc: a\n    error: {regexp: \"a(\"}\n")
                                      << "invalid regexp 'a(': missing closing parenthesis at 3:21";
        // A result mapping does not accept 'name'. The error points at that key, 5:7, not at the
        // mapping.
        QTest::newRow("name in a result") << QByteArray("tasks:\n  - rpc: a\n    result:\n      name: x\n      value: 1\n")
                                          << "'name' cannot be used in a result at 5:7";
        // wait_for takes 'events' as a sequence. The singular 'event' is an unknown key.
        QTest::newRow("unknown wait_for key") << QByteArray("tasks:\n  - rpc: a\n    wait_for:\n      event: x\n")
                                              << "unknown key 'event' in wait_for at 4:7";
        QTest::newRow("wait_for events not a sequence")
            << QByteArray("tasks:\n  - rpc: a\n    wait_for:\n      events: x\n") << "expected a sequence at 4:15";
        QTest::newRow("fields not a sequence") << QByteArray("tasks:\n  - rpc: a\n    fields: {name: x}\n")
                                               << "expected a sequence at 3:13";
        // Keys under expect come from a fixed set. parseErrorReasons shows that 'https' draws the
        // suggestion 'http'.
        QTest::newRow("unknown expect") << QByteArray("expect:\n  https: 200\n") << "unknown expect at 2:3";
        QTest::newRow("expect not a mapping") << QByteArray("expect:\n  - http: 200\n") << "expected a map at 2:3";
        QTest::newRow("expect events not a sequence") << QByteArray("expect:\n  events: {event: a}\n")
                                                      << "expected a sequence at 2:11";

        // An expectation that must not be met: its flag, its quiet period and the keys it excludes.
        const QByteArray absent = "expect:\n  events:\n    - event: e\n";
        QTest::newRow("absent not a boolean") << absent + "      absent: yes\n" << "invalid absent value 'yes' at 4:15";
        // The conflict is always reported at the excluded key itself. Here that is count at 5:7;
        // in the next row, where count comes first, it is 4:7.
        QTest::newRow("absent with count") << absent + "      absent: true\n      count: 2\n"
                                           << "event key 'count' cannot be used with 'absent: true' at 5:7";
        QTest::newRow("count before absent") << absent + "      count: 2\n      absent: true\n"
                                             << "event key 'count' cannot be used with 'absent: true' at 4:7";
        QTest::newRow("absent with fields") << absent + "      absent: true\n      fields:\n        - name: a\n"
                                            << "event key 'fields' cannot be used with 'absent: true' at 5:7";
        QTest::newRow("absent with regexp") << absent + "      absent: true\n      regexp: x\n"
                                            << "event key 'regexp' cannot be used with 'absent: true' at 5:7";
        // 'quiet' is accepted only together with 'absent: true'. Without it, the error points at
        // the quiet key.
        QTest::newRow("quiet without absent") << absent + "      quiet: 100\n"
                                              << "event key 'quiet' needs 'absent: true' at 4:7";
        // Negative and fractional quiet periods are both reported at the value, column 14, and the
        // message quotes the text as written.
        QTest::newRow("negative quiet") << absent + "      absent: true\n      quiet: -1\n"
                                        << "invalid quiet value '-1' at 5:14";
        QTest::newRow("quiet not an integer") << absent + "      absent: true\n      quiet: 0.5\n"
                                              << "invalid quiet value '0.5' at 5:14";
        // 'absent' belongs to expect events only. Inside wait_for events it is an unknown key,
        // reported at its place in the flow mapping, 5:22.
        QTest::newRow("absent in a wait_for")
            << QByteArray("tasks:\n  - rpc: a\n    wait_for:\n      events:\n        - {event: e, absent: true}\n")
            << "unknown key 'absent' in wait_for at 5:22";
    }

    // What the message adds after the position: libyaml's own reason, the key it is about and
    // the closest known key, the values that are accepted.
    void parseErrorReasons_data()
    {
        // Each expected message ends in "\n", so the check covers the whole reason up to the end
        // of the line.
        QTest::addColumn<QByteArray>("playbook");
        QTest::addColumn<QString>("error"); // the whole message, to its line end

        // A tab cannot indent YAML. The message carries the playbook position (2:1), then
        // libyaml's own text with its own position (3:1).
        QTest::newRow("tab before a task")
            << QByteArray("test: a\ntasks:\n\t- rpc: x\n")
            << "failed to parse input at 2:1: found character that cannot start any token at 3:1, while scanning "
               "for the next token\n";
        QTest::newRow("unclosed quote")
            << QByteArray("test: a\ndescription: \"open\n")
            << "failed to parse input at 2:1: found unexpected end of stream at 3:1, while scanning a quoted scalar "
               "at 2:14\n";
        QTest::newRow("mapping inside a plain value")
            << QByteArray("test: a\ndescription: a: b\n")
            << "failed to parse input at 2:14: mapping values are not allowed in this context at 2:15\n";
        // The playbook position falls back to 1:1, and libyaml counts bytes from 0. The 8 bytes of
        // "test: a\n" plus the 13 of "description: " put \xff at byte 21.
        QTest::newRow("not UTF-8") << QByteArray("test: a\ndescription: \xff\n")
                                   << "failed to parse input at 1:1: invalid leading UTF-8 octet at byte 21\n";
        // A suggestion is added only when a known key is close to the unknown one. 'task' is one
        // letter short of 'tasks'; 'setup' is close to nothing and gets no suggestion.
        QTest::newRow("document key, close to one") << QByteArray("test: a\ntask: []\n")
                                                    << "unknown key at 2:1: 'task'; did you mean 'tasks'?\n";
        QTest::newRow("document key, close to none") << QByteArray("test: a\nsetup: x\n")
                                                     << "unknown key at 2:1: 'setup'\n";
        // Suggestions come from the keys of the task's own kind. One dropped letter (parms), two
        // swapped letters (resopnse) and two missing letters (store_glob) all still find their
        // key.
        QTest::newRow("rpc key, a letter dropped") << QByteArray("tasks:\n  - rpc: a\n    parms: {}\n")
                                                   << "unknown key 'parms' in rpc task at 3:5: did you mean 'params'?\n";
        QTest::newRow("get key, two letters swapped")
            << QByteArray("tasks:\n  - get: a\n    resopnse: 200\n")
            << "unknown key 'resopnse' in get task at 3:5: did you mean 'response'?\n";
        // Only 'stdot', the first of the two misspelled keys, appears in the message. 'exti' is
        // not named.
        QTest::newRow("exec key") << QByteArray("tasks:\n  - exec: a\n    stdot: []\n    exti: 0\n")
                                  << "unknown key 'stdot' in exec task at 3:5: did you mean 'stdout'?\n";
        QTest::newRow("rpc key, two edits") << QByteArray("tasks:\n  - rpc: a\n    store_glob: x\n")
                                            << "unknown key 'store_glob' in rpc task at 3:5: did you mean 'store_global'?\n";
        // One edit in a two-letter word makes another word: no guess.
        QTest::newRow("assert key, too short to guess") << QByteArray("tasks:\n  - assert: a\n    ge: 1\n")
                                                        << "unknown key 'ge' in assert task at 3:5\n";
        // Keys inside a field are matched against the field's keys and reported as "in a field".
        QTest::newRow("field key") << QByteArray("tasks:\n  - rpc: a\n    fields:\n      - name: x\n        valeu: 1\n")
                                   << "unknown key 'valeu' in a field at 5:9: did you mean 'value'?\n";
        // 'response' is a valid key of get tasks, but it draws no suggestion here, because
        // suggestions come only from rpc keys.
        QTest::newRow("rpc key, close to none") << QByteArray("tasks:\n  - rpc: a\n    response: 200\n")
                                                << "unknown key 'response' in rpc task at 3:5\n";
        // The message lists the task kinds that may start a task. In the next row, 'gett' is one
        // edit from 'get', so the guess follows after a semicolon.
        QTest::newRow("task kind") << QByteArray("tasks:\n  - options: x\n")
                                   << "unknown task 'options' at 2:5: a task starts with its kind: rpc, get, exec, assert, post, put, patch, delete, head\n";
        QTest::newRow("task kind, close to one")
            << QByteArray("tasks:\n  - gett: x\n")
            << "unknown task 'gett' at 2:5: a task starts with its kind: rpc, get, exec, assert, post, put, patch, delete, head; did you mean 'get'?\n";
        // An unknown field type lists the accepted type names instead of guessing one.
        QTest::newRow("field type") << QByteArray("tasks:\n  - rpc: a\n    fields:\n      - name: x\n        type: integer\n")
                                    << "invalid type 'integer' in a field at 5:9: valid types are null, bool, int, "
                                       "double, string, array, object\n";
        QTest::newRow("nested param") << QByteArray("tasks:\n  - rpc: a\n    params: {a: [1]}\n")
                                      << "expected a scalar at 3:17: nested values are written as quoted JSON, such as "
                                         "'{\"a\": [1, 2]}'\n";
        // The reason writes 1.5 seconds in the three accepted bases: 1500 = 0x5dc (5*256+13*16+12)
        // = 02734 (2*512+7*64+3*8+4).
        QTest::newRow("timeout") << QByteArray("timeout: 1.5\ntest: a\n")
                                 << "invalid timeout value at 2:1: '1.5' is not a whole number of milliseconds: write it "
                                    "in decimal (1500), hexadecimal (0x5dc) or octal (02734), within 32 bits\n";
        // A leading minus sign is reported at the value itself, 2:10, unlike the format errors
        // that point past the document. The next row shows that the sign is caught before the
        // hexadecimal prefix is read.
        QTest::newRow("negative timeout")
            << QByteArray("test: a\ntimeout: -5\n")
            << "invalid timeout value at 2:10: '-5' is negative: a timeout is a number of milliseconds from 0\n";
        QTest::newRow("negative hexadecimal timeout")
            << QByteArray("test: a\ntimeout: -0x10\ntasks: []\n")
            << "invalid timeout value at 2:10: '-0x10' is negative: a timeout is a number of milliseconds from 0\n";
        // 2:8 is where the alias '*steps' starts. The reason says where the anchor must appear.
        QTest::newRow("alias without its anchor")
            << QByteArray("test: a\ntasks: *steps\n")
            << "alias '*steps' names no anchor at 2:8: '&steps' must mark a node before the alias, in the same document\n";
        // What an alias repeats is checked where it is used, and the error points at the text.
        QTest::newRow("alias of the wrong kind")
            << QByteArray("test: a\ndescription: &d text\ntags: *d\n") << "expected a sequence at 2:14\n";
        // 3:9 is the scalar 'get' given to the merge key '<<'. The hint shows the two accepted
        // forms.
        QTest::newRow("merge key of a scalar")
            << QByteArray("test: a\ntasks:\n  - <<: get\n") << "'<<' takes a mapping or a list of mappings at 3:9: such "
                                                                 "as '<<: *defaults' or '<<: [*a, *b]'\n";
        // A task's 'secret: true' needs a store key in the same task. The reason says that fields
        // and output captures carry their own secret flag; the next rows check those and report at
        // each one's own secret value.
        QTest::newRow("secret without a store")
            << QByteArray("test: a\ntasks:\n  - rpc: a\n    secret: true\n")
            << "'secret' needs 'store' or 'store_global' in the same task at 4:13: a field or an output capture that "
               "stores takes a 'secret: true' of its own\n";
        // Only true or false are accepted. 'yes' is reported at its value.
        QTest::newRow("secret that is not a yes or no")
            << QByteArray("test: a\ntasks:\n  - rpc: a\n    store: t\n    secret: yes\n")
            << "invalid secret value 'yes' at 5:13: write true or false\n";
        QTest::newRow("secret of a field without a store")
            << QByteArray("test: a\ntasks:\n  - rpc: a\n    fields:\n      - {name: t, secret: true}\n")
            << "'secret' needs 'store' or 'store_global' in the same field at 5:27\n";
        QTest::newRow("secret of a capture without a store")
            << QByteArray("test: a\ntasks:\n  - exec: ls\n    stdout:\n      - regexp: (x)\n        captures:\n"
                          "          - {eq: x, secret: true}\n")
            << "'secret' needs 'store' or 'store_global' in the same capture at 7:29\n";
        // The expect section suggests the closest expect key in the same way task keys do.
        QTest::newRow("expect") << QByteArray("expect:\n  https: 200\n")
                                << "unknown expect at 2:3: 'https'; did you mean 'http'?\n";
        // Messages that pointed away from the mistake.
        QTest::newRow("fields indented under params")
            << QByteArray("tasks:\n  - rpc: a\n    params:\n      x: 1\n      fields:\n        - name: x\n")
            << "'fields' is inside 'params' at 6:9: 'fields' belongs to the task: indent it as far as 'params'\n";
        // attempts counts every run of the task, including the first. A value of 1 would mean no
        // retry, so the minimum is 2.
        QTest::newRow("one attempt") << QByteArray("tasks:\n  - rpc: a\n    retry: {attempts: 1, interval: 0}\n")
                                     << "invalid attempts value '1' at 3:23: attempts counts every run of the task: a "
                                        "whole number, at least 2\n";
        // The same check as the "absent not a boolean" row in parseErrors. This row adds the
        // reason text.
        QTest::newRow("absent: yes")
            << QByteArray("tasks: []\nexpect:\n  events:\n    - event: x\n      absent: yes\n")
            << "invalid absent value 'yes' at 5:15: expected true or false\n";
        // A trailing '---' opens an empty document. It is reported at 4:1, the line after the
        // separator.
        QTest::newRow("a --- at the end") << QByteArray("test: a\ntasks: []\n---\n")
                                          << "empty document at 4:1: a '---' with no test after it; remove it or write "
                                             "the test\n";
    }

    // Each row is parsed alone with --dump, which never starts the transports. A parse error must
    // give exit code 2, and the message must follow the file path prefix.
    void parseErrorReasons()
    {
        QFETCH(QByteArray, playbook);
        QFETCH(QString, error);
        const QString bad = m_bench.write("bad.yaml", playbook);
        const ProgramResult r = m_bench.run({"--dump", bad});
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(logged(r, QString("Failed to parse the input file '%1': %2").arg(bad, error)), r);
    }

    // The bad file sits between two good ones. This shows that files before it are read, files
    // after it are not, and no test starts once any file fails.
    void parseErrors()
    {
        QFETCH(QByteArray, playbook);
        QFETCH(QString, error);
        const QString good = m_bench.write("good.yaml", GoodPlaybook);
        const QString bad = m_bench.write("bad.yaml", playbook);
        const QString later = m_bench.write("later.yaml", GoodPlaybook);
        // -j names the report file, which is read back at the end.
        const ProgramResult r = m_bench.run({"-j", m_bench.path("report.xml"), good, bad, later});
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(logged(r, QString("Failed to parse the input file '%1': %2").arg(bad, error)), r);
        VERIFY_RUN(logged(r, QString("Processing playbook file '%1'").arg(good)), r);
        // The path of later.yaml never appears in the log, so reading stops at the file that
        // fails.
        VERIFY_RUN(!logged(r, later), r);
        // No "Running '" line appears, so all files are parsed before any test runs. One bad file
        // therefore stops the whole run.
        VERIFY_RUN(!logged(r, "Running '"), r);
        const QByteArray report = m_bench.read("report.xml");
        // The report is still written, and it records the failure as an error element with the
        // message "Parse error".
        QVERIFY2(report.contains("<error message=\"Parse error\">Failed to parse the input file"), report.constData());
    }

    void fileErrors_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("error");
        // The message keeps its space before the colon and names the file exactly as given on the
        // command line.
        QTest::newRow("missing file") << QStringList{"good.yaml", "missing.yaml", "later.yaml"}
                                      << "Failed to open the input file 'missing.yaml' : No such file or directory";
        // Empty and comment-only files add no playbook, so the run ends with exit code 2 and no
        // test.
        QTest::newRow("empty files only") << QStringList{"empty.yaml", "comment.yaml"} << "No playbooks to run";
        // A directory fails at 1:1. The next row checks the same message with the system's reason
        // appended, and that the file after the directory is not read.
        QTest::newRow("a directory") << QStringList{"good.yaml", "."} << "Failed to parse the input file '.': failed to parse input at 1:1";
        QTest::newRow("a directory, with the reason")
            << QStringList{"good.yaml", ".", "later.yaml"}
            << "Failed to parse the input file '.': failed to parse input at 1:1: Is a directory";
    }

    // All four files are written on every row, whether or not the row names them, so each row's
    // file list decides what is read.
    void fileErrors()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, error);
        m_bench.write("good.yaml", GoodPlaybook);
        m_bench.write("later.yaml", GoodPlaybook);
        m_bench.write("empty.yaml", "");
        m_bench.write("comment.yaml", "# only a comment\n");
        const ProgramResult r = m_bench.run(files);
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(logged(r, error), r);
        // The rows that omit later.yaml pass this check trivially. It matters in the rows that
        // list it after the failing file.
        VERIFY_RUN(!logged(r, "later.yaml"), r);
    }

    void repeatedKeys()
    {
        const ProgramResult r = m_bench.run({"--dump", m_bench.write("repeated.yaml", R"(
test: repeated
description: first
timeout: 100
tasks:
  - rpc: first
description: second
timeout: 0x10
tasks:
  - rpc: second
    name: one
    name: two
    params:
      a: 1
      b: 2
      a: 3
    store: x
    store: y
)")});
        // Exit code 0 is expected: without --strict, repeats are warnings, not parse errors.
        VERIFY_RUN(r.exitCode == 0, r);
        // For scalar keys the later value wins: description second, timeout 0x10 shown as 16 ms,
        // name two, param a 3, store y. Both 'tasks' lists are kept, in order. A task with no name
        // shows its kind and target as its name.
        const QByteArray expected = "\nTEST: repeated\n"
                                    "  DESCRIPTION: second\n"
                                    "  TASKS:\n"
                                    "\tJSONRPC first\n"
                                    "\t  NAME: JSONRPC first\n"
                                    "\tJSONRPC second\n"
                                    "\t  NAME: two\n"
                                    "\t  PARAMS:\n"
                                    "\t\t  a: 3\n"
                                    "\t\t  b: 2\n"
                                    "\t  STORE: y\n"
                                    "  EXPECTS:\n"
                                    "    TIMEOUT: 16 ms\n"
                                    "\n";
        QCOMPARE(printedOutput(r.out), expected);
        // Each repeat is a mistake nobody would see: a warning names both places.
        const QString file = m_bench.path("repeated.yaml");
        // Each warning names the key and both positions as line:column, and each must appear
        // exactly once, prefixed with the playbook's full path.
        for (const char* repeat : {"'description' is given twice in one mapping, at 3:1 and at 7:1",
                                   "'timeout' is given twice in one mapping, at 4:1 and at 8:1",
                                   "'tasks' is given twice in one mapping, at 5:1 and at 9:1",
                                   "'name' is given twice in one mapping, at 11:5 and at 12:5",
                                   "'a' is given twice in one mapping, at 14:7 and at 16:7",
                                   "'store' is given twice in one mapping, at 17:5 and at 18:5"})
            VERIFY_RUN(loggedCount(r, QString(" fail  Playbook '%1': key %2\n").arg(file, repeat)) == 1, r);
        // Exactly six warnings: one per repeated key above, and no others.
        VERIFY_RUN(loggedCount(r, "is given twice") == 6, r);
    }

    void strictRejectsRepeatedKeys_data()
    {
        QTest::addColumn<QByteArray>("playbook");
        QTest::addColumn<QString>("error");
        // With --strict, the error points at the repeat and the reason gives the position of the
        // first occurrence.
        QTest::newRow("document key") << QByteArray("test: a\ntimeout: 5\ntimeout: 6\n")
                                      << "duplicate key 'timeout' at 3:1: first given at 2:1";
        QTest::newRow("task key") << QByteArray("tasks:\n  - get: a\n    token: x\n    response: 200\n    token: y\n")
                                  << "duplicate key 'token' at 5:5: first given at 3:5";
        // In the flow mapping, the first a is at column 14 and the repeat at column 26.
        QTest::newRow("param") << QByteArray("tasks:\n  - rpc: a\n    params: {a: 1, b: 2, a: 3}\n")
                               << "duplicate key 'a' at 3:26: first given at 3:14";
        QTest::newRow("two values in a field")
            << QByteArray("tasks:\n  - rpc: a\n    fields:\n      - name: x\n        value: 1\n        value: 2\n")
            << "duplicate key 'value' at 6:9: first given at 5:9";
    }

    // The same file is run twice. Without --strict it exits 0 and logs a warning. With --strict it
    // fails with exit code 2 and prints no dump at all.
    void strictRejectsRepeatedKeys()
    {
        QFETCH(QByteArray, playbook);
        QFETCH(QString, error);
        const QString file = m_bench.write("repeated.yaml", playbook);
        const ProgramResult warned = m_bench.run({"--dump", file});
        VERIFY_RUN(warned.exitCode == 0 && logged(warned, " fail  Playbook '" + file + "': key "), warned);
        const ProgramResult r = m_bench.run({"--strict", "--dump", file});
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(logged(r, QString("Failed to parse the input file '%1': %2\n").arg(file, error)), r);
        VERIFY_RUN(printedOutput(r.out).isEmpty(), r);
    }

    // Each row gives the playbook's timeout (empty means none is written), the -t multiplier and
    // the millisecond value the dump should show.
    void timeouts_data()
    {
        QTest::addColumn<QString>("timeout");
        QTest::addColumn<QString>("multiplier");
        QTest::addColumn<QString>("shown");
        // With no timeout in the file, the default of 1000 ms is shown. The "default scaled" row
        // multiplies it to 2500.
        QTest::newRow("default") << "" << "1" << "1000";
        QTest::newRow("octal") << "010" << "1" << "8";
        QTest::newRow("hexadecimal") << "0x10" << "1" << "16";
        // 3 × 2.5 = 7.5 is shown as 7, so the fraction is dropped, not rounded.
        QTest::newRow("truncated") << "3" << "2.5" << "7";
        QTest::newRow("default scaled") << "" << "2.5" << "2500";
        // 2000000000 × 4 = 8000000000 is capped at 2147483647, the largest signed 32-bit value.
        QTest::newRow("beyond a timer") << "2000000000" << "4" << "2147483647";
    }

    void timeouts()
    {
        QFETCH(QString, timeout);
        QFETCH(QString, multiplier);
        QFETCH(QString, shown);
        // The playbook holds only a test name and, when given, a timeout. It has no tasks, yet the
        // dump still succeeds.
        QByteArray playbook = "test: t\n";
        if (!timeout.isEmpty())
            playbook += "timeout: " + timeout.toUtf8() + "\n";
        const ProgramResult r = m_bench.run({"--dump", "-t", multiplier, m_bench.write("t.yaml", playbook)});
        VERIFY_RUN(r.exitCode == 0, r);
        // The TIMEOUT line sits under EXPECTS with four spaces of indent, as in repeatedKeys'
        // expected dump.
        VERIFY_RUN(r.out.contains("    TIMEOUT: " + shown.toUtf8() + " ms\n"), r);
    }

    void dump()
    {
        // This playbook comes from the source tree and is run directly, not through m_bench. Any
        // change to the dump format must be matched in the golden file every-key.dump.
        const QString playbook = QStringLiteral(TESTS_DIR "/playbooks/every-key.yaml");
        const ProgramResult r = runProgram(QStringLiteral(PLAYRUN_BIN), {"--dump", playbook});
        VERIFY_RUN(r.exitCode == 0, r);
        QCOMPARE(printedOutput(r.out), golden("every-key.dump"));
    }

    void dumpAbsentEvents()
    {
        const QString playbook = QStringLiteral(TESTS_DIR "/playbooks/absent-events.yaml");
        // Running with -t 2 means the golden output shows values after the multiplier is applied,
        // just as the TIMEOUT line does in timeouts.
        const ProgramResult r = runProgram(QStringLiteral(PLAYRUN_BIN), {"--dump", "-t", "2", playbook});
        VERIFY_RUN(r.exitCode == 0, r);
        QCOMPARE(printedOutput(r.out), golden("absent-events.dump"));
    }

    void dumpIsWholeOrNothing()
    {
        // The good file is read and printed first, but a later file that does not parse
        // leaves the dump out altogether.
        const QString good = m_bench.write("good.yaml", GoodPlaybook);
        // "test: [\n" leaves a flow sequence unclosed in the second file.
        const ProgramResult failed = m_bench.run({"--dump", good, m_bench.write("bad.yaml", "test: [\n")});
        VERIFY_RUN(failed.exitCode == 2, failed);
        // Nothing from the good file is printed, so the dump is held back until every file has
        // parsed.
        VERIFY_RUN(!failed.out.contains("TEST: good"), failed);
        VERIFY_RUN(failed.out.contains("Failed to parse the input file"), failed);

        // The same path given twice is read and dumped twice. Input files are not deduplicated.
        const ProgramResult printed = m_bench.run({"--dump", good, good});
        VERIFY_RUN(printed.exitCode == 0, printed);
        QCOMPARE(printed.out.count("\nTEST: good\n"), 2);
    }

    void dumpManyDocuments()
    {
        QByteArray documents;
        // 10000 documents separated by '---'. Each has its own test name and param n, so the first
        // and last can be told apart in the output.
        for (int i = 0; i < 10000; ++i)
            documents += "---\ntest: t" + QByteArray::number(i) + "\ntasks:\n  - rpc: m\n    params: {n: " +
                         QByteArray::number(i) + "}\n";
        // This large input gets a larger second argument to run, 120000.
        const ProgramResult r = m_bench.run({"--dump", m_bench.write("many.yaml", documents)}, 120000);
        VERIFY_RUN(r.exitCode == 0, r);
        // Every document must be dumped. The last test and its parameter confirm that none were
        // cut short.
        QCOMPARE(r.out.count("\nTEST: t"), 10000);
        QVERIFY(r.out.contains("\nTEST: t9999\n"));
        QVERIFY(r.out.contains("\t\t  n: 9999\n"));
    }

private:
    // Shared by every slot. Slots write their files through it, reuse names such as bad.yaml and
    // good.yaml across rows, and run the program with the paths it returns.
    PlayrunBench m_bench;
};

// Builds a main function without a GUI application that runs every private slot. The .moc include
// that follows is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestPlayrunParse)
#include "tst_playrun_parse.moc"
