/*
 * Tests SessionRecorder, which turns a console's JSON-RPC traffic into a playrun playbook in YAML.
 * The record helper replays lines starting with "> " through requestSent and every other line
 * through messageReceived, then takes playbook(). Most tests compare that text byte for byte with
 * Header plus the expected tasks and then require playrunParseError to return an empty text, so
 * each expected output is also a playbook that playrun reads without error. The cases cover how
 * answers, errors and notifications are paired with calls, how texts are escaped and kept from
 * ${...} expansion, what is checked only by type or left out with a comment, the size bounds and
 * saving to disk.
 */
#include "PlayrunParse.h"
#include "SessionRecorder.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Every recorded playbook starts with exactly these bytes, so the expected tasks are written
// without them.
const QByteArray Header = "# Recorded by sockterm: run it with playrun -w ws://<address> <this file>\n"
                          "---\n"
                          "test: Recorded session\n"
                          "timeout: 10000 # milliseconds for the whole test; raise it for slow calls\n";

/// Plays a session: "> text" was sent by the console, "< text" received.
QByteArray record(const QStringList& session)
{
    // Any line that does not start with "> " counts as received; both kinds lose their
    // two-character prefix.
    SessionRecorder recorder;
    for (const QString& line : session) {
        if (line.startsWith(QLatin1String("> ")))
            recorder.requestSent(line.mid(2));
        else
            recorder.messageReceived(line.mid(2));
    }
    return recorder.playbook();
}

} // namespace

class TestSessionRecorder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void playbook_data()
    {
        QTest::addColumn<QStringList>("session");
        QTest::addColumn<QByteArray>("tasks"); // what follows the header

        QTest::newRow("nothing sent") << QStringList{} << QByteArray("tasks: []\n");
        // Params are written sorted by key, the string "42" stays quoted so it remains a string,
        // and 1e300 comes back as 1e+300.
        QTest::newRow("scalar result, params typed and quoted")
            << QStringList{R"(> {"id":1,"method":"sim.get","params":{"n":42,"r":0.25,"b":false,"s":"42","big":1e300}})",
                           R"(< {"id":1,"result":"blue"})"}
            << QByteArray("tasks:\n  - rpc: \"sim.get\"\n    params:\n      \"b\": false\n      \"big\": 1e+300\n"
                          "      \"n\": 42\n      \"r\": 0.25\n      \"s\": \"42\"\n    result: \"blue\"\n");
        // Only scalar members are checked by value; arrays, objects and null are checked by type.
        // Fields are sorted by name, "${HOME}" is written "$${HOME}" so playrun keeps it as text,
        // and "a.b" cannot be a field name, so it only appears in a comment.
        QTest::newRow("object result: scalars by value, the rest by type")
            << QStringList{R"(> {"id":"a","method":"sim.echo"})",
                           R"(< {"id":"a","result":{"i":7,"o":{"x":1},"l":[1],"z":null,"t":"${HOME}","a.b":1}})"}
            << QByteArray("tasks:\n  - rpc: \"sim.echo\"\n    fields:\n      - name: \"i\"\n        value: 7\n"
                          "      - name: \"l\"\n        type: array\n      - name: \"o\"\n        type: object\n"
                          "      - name: \"t\"\n        value: \"$${HOME}\"\n      - name: \"z\"\n        type: \"null\"\n"
                          "      # not checked, a field name cannot hold them: \"a.b\"\n");
        // The answers arrive as 3, 1, 2, but the tasks follow the order of the requests; the ids
        // pair each answer with its call.
        QTest::newRow("array, null and empty object results by type")
            << QStringList{R"(> {"id":1,"method":"m.a"})", R"(> {"id":2,"method":"m.n"})", R"(> {"id":3,"method":"m.o"})",
                           R"(< {"id":3,"result":{}})", R"(< {"id":1,"result":[1,2]})", R"(< {"id":2,"result":null})"}
            << QByteArray("tasks:\n  - rpc: \"m.a\"\n    result:\n      type: array\n  - rpc: \"m.n\"\n    result:\n"
                          "      type: \"null\"\n  - rpc: \"m.o\"\n    result:\n      type: object\n");
        // An error object gives checks of its code and message, while the string error "odd" turns
        // the whole call into a comment.
        QTest::newRow("error answers")
            << QStringList{R"(> {"id":1,"method":"sim.error","params":{"code":-32001,"message":"no"}})",
                           "< {\"id\":1,\"error\":{\"code\":-32001,\"message\":\"Access \\\"denied\\\"\\n\"}}",
                           R"(> {"id":2,"method":"x"})", R"(< {"id":2,"error":"odd"})"}
            << QByteArray("tasks:\n  - rpc: \"sim.error\"\n    params:\n      \"code\": -32001\n      \"message\": \"no\"\n"
                          "    error:\n      code: -32001\n      message: \"Access \\\"denied\\\"\\n\"\n"
                          "  # its answer holds an error that is not an object, which a playbook cannot expect, so this call is not run:\n"
                          "  # - rpc: \"x\"\n");
        // Object and array params become their compact JSON text, held as a string; a null param
        // is dropped with a comment.
        QTest::newRow("objects and arrays among params as JSON text, nulls left out")
            << QStringList{R"(> {"id":1,"method":"sim.echo","params":{"o":{"k":"v"},"l":[1,"two"],"n":null}})",
                           R"(< {"id":1,"result":"OK"})"}
            << QByteArray("tasks:\n  - rpc: \"sim.echo\"\n    params:\n      \"l\": \"[1,\\\"two\\\"]\"\n"
                          "      \"o\": \"{\\\"k\\\":\\\"v\\\"}\"\n"
                          "    # left out, a playbook parameter cannot be null: \"n\"\n    result: \"OK\"\n");
        // ESC, carriage return, tab, U+2028 and the backslash are escaped, while é is kept as raw
        // UTF-8.
        QTest::newRow("controls and line breaks escaped, other characters kept")
            << QStringList{QString::fromUtf8("> {\"id\":1,\"method\":\"sim.echo\",\"params\":{\"s\":\"a\\u001b\\r\\t\\u2028\xc3\xa9\\\\\"}}"),
                           R"(< {"id":1,"result":"OK"})"}
            << QByteArray("tasks:\n  - rpc: \"sim.echo\"\n    params:\n      \"s\": \"a\\u001b\\r\\t\\u2028\xc3\xa9\\\\\"\n"
                          "    result: \"OK\"\n");
        // Notifications belong to the last answered call until the next request, including "tock",
        // which arrives after the answer. "early", sent before any request, and "bad", whose
        // params are not an object, appear nowhere. The nested "deep" member is not listed, and
        // "tock" has no params, so it gets no fields.
        QTest::newRow("notifications until the next request, scalar fields")
            << QStringList{R"(< {"event":"early","params":{}})", R"(> {"id":1,"method":"sim.notify"})",
                           R"(< {"event":"tick","params":{"seq":1,"deep":{"a":1}}})", R"(< {"id":1,"result":"OK"})",
                           R"(< {"event":"tock","params":{}})", R"(< {"event":"bad","params":3})",
                           R"(> {"id":2,"method":"sim.echo"})", R"(< {"id":2,"result":"OK"})"}
            << QByteArray("tasks:\n  - rpc: \"sim.notify\"\n    result: \"OK\"\n    wait_for:\n      events:\n"
                          "        - event: \"tick\"\n          fields:\n            - name: \"seq\"\n"
                          "              value: 1\n        - event: \"tock\"\n  - rpc: \"sim.echo\"\n"
                          "    result: \"OK\"\n");
        // Non-objects, a missing or null id or method, positional params and non-JSON text leave
        // no task. session.create, session.destroy and the event after create leave none either,
        // and id 99 answers nothing. The string id "3" does not answer the numeric id 3, so
        // sim.silent stays unanswered and is commented out after tasks: [].
        QTest::newRow("not JSON-RPC requests, foreign ids and the session's own calls left out")
            << QStringList{"> [1,2]", R"(> {"id":1})", R"(> {"method":"no.id"})", R"(> {"id":null,"method":"n"})",
                           R"(> {"id":2,"method":"positional","params":[1]})", "> not json",
                           R"(> {"id":"c","method":"session.create","params":{}})", R"(< {"id":"c","result":{"sid":"x"}})",
                           R"(< {"event":"after.create","params":{}})", R"(< {"id":99,"result":"stray"})",
                           R"(> {"id":3,"method":"sim.silent"})", R"(< {"id":"3","result":"string id"})",
                           R"(> {"id":4,"method":"session.destroy"})", R"(< {"id":4,"result":"OK"})"}
            << QByteArray("tasks: []\n  # no answer arrived while recording, so this call is not run:\n"
                          "  # - rpc: \"sim.silent\"\n");
        // Two requests with id 1 take the answers in the order they arrive; the third answer has
        // no call left and is ignored.
        QTest::newRow("the same id twice: answers in order")
            << QStringList{R"(> {"id":1,"method":"a"})", R"(> {"id":1,"method":"b"})", R"(< {"id":1,"result":1})",
                           R"(< {"id":1,"result":2})", R"(< {"id":1,"result":3})"}
            << QByteArray("tasks:\n  - rpc: \"a\"\n    result: 1\n  - rpc: \"b\"\n    result: 2\n");
    }

    void playbook()
    {
        QFETCH(QStringList, session);
        QFETCH(QByteArray, tasks);
        const QByteArray playbook = record(session);
        QCOMPARE(playbook, Header + tasks);
        // An empty error text means playrun reads the recording without error.
        QCOMPARE(playrunParseError(playbook), QString());
    }

    // Whatever a peer sends, the recording reads back as what came: characters YAML cannot carry are
    // escaped, texts with ${...} are written so that playrun does not expand them, and what a
    // playbook cannot check is checked by type or left out, with a comment.
    void receivedTextsReadBackAsTheyCame_data()
    {
        QTest::addColumn<QStringList>("session");
        QTest::addColumn<QByteArray>("tasks");

        // The byte order mark, C0 controls including NUL, C1 controls, DEL, the line and paragraph
        // separators and U+FFFE/U+FFFF are escaped, while a no-break space and an emoji sent as a
        // surrogate pair stay raw UTF-8.
        QTest::newRow("controls, non-characters, separators and a leading byte order mark escaped")
            << QStringList{R"(> {"id":1,"method":"m"})",
                           R"(< {"id":1,"result":{"bom":"\ufeffhello","c0":"a\u0001\u0000b","c1":"\u0085\u009b",)"
                           R"("del":"\u007f","ls":"\u2028\u2029","nc":"\ufffe\uffff","ok":"\u00a0\ud83d\ude00"}})"}
            << QByteArray("tasks:\n  - rpc: \"m\"\n    fields:\n"
                          "      - name: \"bom\"\n        value: \"\\ufeffhello\"\n"
                          "      - name: \"c0\"\n        value: \"a\\u0001\\u0000b\"\n"
                          "      - name: \"c1\"\n        value: \"\\u0085\\u009b\"\n"
                          "      - name: \"del\"\n        value: \"\\u007f\"\n"
                          "      - name: \"ls\"\n        value: \"\\u2028\\u2029\"\n"
                          "      - name: \"nc\"\n        value: \"\\ufffe\\uffff\"\n"
                          "      - name: \"ok\"\n        value: \"\xc2\xa0\xf0\x9f\x98\x80\"\n");
        // A lone surrogate cannot be written in YAML, so a value holding one is checked by type
        // with its escaped text in a comment, and a name holding one joins the comment of names
        // that cannot be checked.
        QTest::newRow("lone surrogates: by type, named in a comment")
            << QStringList{R"(> {"id":1,"method":"m"})", R"(< {"id":1,"result":{"s":"a\ud800","\udc00":1}})",
                           R"(> {"id":2,"method":"m"})", R"(< {"id":2,"result":"\udbff"})"}
            << QByteArray("tasks:\n  - rpc: \"m\"\n    fields:\n      - name: \"s\"\n        type: string\n"
                          "        # not checked by value, YAML cannot hold it: \"a\\ud800\"\n"
                          "      # not checked, a field name cannot hold them: \"\\udc00\"\n"
                          "  - rpc: \"m\"\n    result:\n      type: string\n"
                          "      # not checked by value, YAML cannot hold it: \"\\udbff\"\n");
        // As these expectations show, the method name, the event name, param names and the error
        // message are written as they came. Param values, result texts, field names and
        // notification fields get a "$" added before each "${", so "$${X}" becomes "$$${X}", while
        // "a$b${}" stays as it is.
        QTest::newRow("${...} kept from expansion where playrun expands, as it came elsewhere")
            << QStringList{R"(> {"id":1,"method":"m.${X}","params":{"k${X}":"${HOME}","j":{"a":"${A}"}}})",
                           R"(< {"id":1,"result":{"key ${PATH}":"${HOME}/x","$${X}":"a$b${}"}})",
                           R"(< {"event":"e${X}","params":{"${Y}":"${Z}"}})",
                           R"(> {"id":2,"method":"m"})", R"(< {"id":2,"result":"${ONE}${TWO}"})",
                           R"(> {"id":3,"method":"m"})", R"(< {"id":3,"error":{"code":1,"message":"no ${X}"}})"}
            << QByteArray("tasks:\n  - rpc: \"m.${X}\"\n    params:\n      \"j\": \"{\\\"a\\\":\\\"$${A}\\\"}\"\n"
                          "      \"k${X}\": \"$${HOME}\"\n    fields:\n"
                          "      - name: \"$$${X}\"\n        value: \"a$b${}\"\n"
                          "      - name: \"key $${PATH}\"\n        value: \"$${HOME}/x\"\n"
                          "    wait_for:\n      events:\n        - event: \"e${X}\"\n          fields:\n"
                          "            - name: \"$${Y}\"\n              value: \"$${Z}\"\n"
                          "  - rpc: \"m\"\n    result: \"$${ONE}$${TWO}\"\n"
                          "  - rpc: \"m\"\n    error:\n      code: 1\n      message: \"no ${X}\"\n");
        // A leading space, a trailing tab, a ']' or an empty name cannot be a field path, so only
        // "c" is checked and the rest are listed, sorted, in one comment.
        QTest::newRow("names that a field path trims or splits")
            << QStringList{R"(> {"id":1,"method":"m"})", "< {\"id\":1,\"result\":{\" a\":1,\"b\\t\":2,\"c\":3,\"d]\":4,\"\":5}}"}
            << QByteArray("tasks:\n  - rpc: \"m\"\n    fields:\n      - name: \"c\"\n        value: 3\n"
                          "      # not checked, a field name cannot hold them: \"\", \" a\", \"b\\t\", \"d]\"\n");
        // When no member can be checked, the result falls back to type: object and the event keeps
        // only its comment, so no empty fields list is written.
        QTest::newRow("no member to check: by type, never an empty list")
            << QStringList{R"(> {"id":1,"method":"m"})", R"(< {"event":"e","params":{"a.b":1}})",
                           R"(< {"id":1,"result":{"a.b":1}})"}
            << QByteArray("tasks:\n  - rpc: \"m\"\n    result:\n      type: object\n"
                          "      # not checked, a field name cannot hold them: \"a.b\"\n"
                          "    wait_for:\n      events:\n        - event: \"e\"\n"
                          "            # not checked, a field name cannot hold them: \"a.b\"\n");

        // playrun reads an expected code as an int.
        const QByteArray uncheckable = "not checked: a playbook checks whole numbers from -2147483648 to 2147483647";
        // The int limits themselves still come back as checked codes.
        QStringList codes{R"(> {"id":1,"method":"m"})", R"(< {"id":1,"error":{"code":-2147483648}})",
                          R"(> {"id":2,"method":"m"})", R"(< {"id":2,"error":{"code":2147483647,"message":"m"}})"};
        QByteArray codeTasks = "tasks:\n  - rpc: \"m\"\n    error:\n      code: -2147483648\n"
                               "  - rpc: \"m\"\n    error:\n      code: 2147483647\n      message: \"m\"\n";
        // Each pair is the code as sent and as its comment shows it: 1e20 comes back as 1e+20 and
        // null as a quoted "null".
        const QList<std::pair<QByteArray, QByteArray>> uncheckableCodes{
            {"1.5", "1.5"},           {"4294967296", "4294967296"}, {"1e20", "1e+20"},
            {"-2147483649", "-2147483649"}, {"\"7\"", "\"7\""},      {"null", "\"null\""}};
        int id = 3;
        for (const auto& [code, shown] : uncheckableCodes) {
            codes << QStringLiteral("> {\"id\":%1,\"method\":\"m\"}").arg(id)
                  << QStringLiteral("< {\"id\":%1,\"error\":{\"code\":%2,\"message\":\"m\"}}").arg(id).arg(QString::fromLatin1(code));
            // The message is still checked; only the code is replaced by a comment.
            codeTasks += "  - rpc: \"m\"\n    error:\n      message: \"m\"\n      # error code " + shown + ' ' + uncheckable + '\n';
            ++id;
        }
        codes << QStringLiteral("> {\"id\":%1,\"method\":\"m\"}").arg(id) << QStringLiteral("< {\"id\":%1,\"error\":{\"code\":0.5}}").arg(id);
        // With no message and a code that cannot be checked, nothing is left to check, so the
        // error is written as an empty map with the comment after it.
        codeTasks += "  - rpc: \"m\"\n    error: {}\n    # error code 0.5 " + uncheckable + '\n';
        QTest::newRow("error codes that are no int as comments") << codes << codeTasks;
    }

    void receivedTextsReadBackAsTheyCame()
    {
        QFETCH(QStringList, session);
        QFETCH(QByteArray, tasks);
        const QByteArray playbook = record(session);
        QCOMPARE(playbook, Header + tasks);
        QCOMPARE(playrunParseError(playbook), QString());
    }

    // A peer's flood costs the checks written for it, never the messages: long texts are cut to a
    // check of their type and a comment with their start, a call's checks and the session's are bounded.
    void longTextsAreCut()
    {
        // 10 × 1024 × 1024 = 10485760 characters, the count the cut comment shows, followed by the
        // first 64 characters.
        const QString big(10 * 1024 * 1024, u'x');
        const QByteArray playbook = record({R"(> {"id":1,"method":"m"})",
                                            R"(< {"id":1,"result":{"data":")" + big + R"(","n":1}})",
                                            R"(> {"id":2,"method":"m"})", R"(< {"id":2,"result":")" + big + R"("})",
                                            R"(< {"event":"e","params":{"data":")" + big + R"("}})",
                                            R"(> {"id":3,"method":"m"})",
                                            R"(< {"id":3,"error":{"code":1,"message":")" + big + R"("}})"});
        const QByteArray cut = "10485760 characters long: \"" + QByteArray(64, 'x') + "\"...\n";
        // Four texts of 10485760 characters still give a playbook under 4096 bytes.
        QVERIFY2(playbook.size() < 4096, playbook.left(4096).constData());
        QCOMPARE(playbook.count(cut), 4);
        // The indents tell the places apart: 8 spaces for a member of an object result, 6 for a
        // scalar result and 14 for a notification's field; the fourth cut is the error message.
        QCOMPARE(playbook.count("type: string\n        # not checked by value, " + cut), 1);
        QCOMPARE(playbook.count("type: string\n      # not checked by value, " + cut), 1);
        QCOMPARE(playbook.count("type: string\n              # not checked by value, " + cut), 1);
        QVERIFY(playbook.contains("    error:\n      code: 1\n      # message not checked, " + cut));
        QCOMPARE(playrunParseError(playbook), QString());
    }

    void checksOfACallAreBounded()
    {
        QString members;
        for (int i = 0; i < 20000; ++i)
            members += QStringLiteral(R"("m%1":"value %1",)").arg(i);
        members.chop(1);
        QStringList session{R"(> {"id":1,"method":"m"})", R"(< {"id":1,"result":{)" + members + "}}"};
        // Every notification carries the same 20000 members as the result, so the call's checks
        // far exceed MaxChecksPerCall.
        for (int i = 0; i < SessionRecorder::MaxNotificationsPerCall; ++i)
            session << R"(< {"event":"e","params":{)" + members + "}}";
        const QByteArray playbook = record(session);
        QVERIFY2(playbook.size() < SessionRecorder::MaxChecksPerCall + 4096, QByteArray::number(playbook.size()).constData());
        QVERIFY(playbook.contains(" more members not checked, past the size a recording keeps\n"));
        // Only MaxNotificationsPerCall notifications arrive, so this trailing count shows that the
        // size bound, not the count cap, left some of them out.
        QVERIFY(QString::fromUtf8(playbook).contains(QRegularExpression(R"(    # \d+ more notifications arrived, not checked\n$)")));
        QCOMPARE(playrunParseError(playbook), QString());
    }

    void checksOfASessionAreBounded()
    {
        QString members;
        for (int i = 0; i < 2000; ++i)
            members += QStringLiteral(R"("m%1":"value %1",)").arg(i);
        members.chop(1);
        QStringList session;
        // Taking about 40 bytes per member, these calls carry roughly twice MaxChecks, so the
        // later ones must pass the session bound.
        const int calls = 2 * SessionRecorder::MaxChecks / (40 * 2000);
        for (int i = 1; i <= calls; ++i)
            session << QStringLiteral(R"(> {"id":%1,"method":"m"})").arg(i)
                    << QStringLiteral(R"(< {"id":%1,"result":{%2}})").arg(i).arg(members);
        session << QStringLiteral(R"(> {"id":0,"method":"m"})") << QStringLiteral(R"(< {"id":0,"error":{"code":3}})");
        const QByteArray playbook = record(session);
        QVERIFY2(playbook.size() < SessionRecorder::MaxChecks + calls * 200, QByteArray::number(playbook.size()).constData());
        // Every call is still run, and an error is still expected past the bound.
        QCOMPARE(playbook.count("  - rpc: "), calls + 1);
        QVERIFY(playbook.endsWith("  - rpc: \"m\"\n    error:\n      code: 3\n"));
        // Calls past the bound fall back to a type check, with a count of the members left out.
        QVERIFY(playbook.contains("    result:\n      type: object\n      # 2000 more members not checked"));
        QCOMPARE(playrunParseError(playbook), QString());
    }

    void unansweredCalls_data()
    {
        QTest::addColumn<QStringList>("session");
        QTest::addColumn<QByteArray>("tasks");

        // The unanswered call becomes a comment with its params, and the notification arriving
        // after it goes to sim.notify, the answered call before it.
        QTest::newRow("notifications after an unanswered call go to the answered one before it")
            << QStringList{R"(> {"id":1,"method":"sim.notify"})", R"(< {"id":1,"result":"OK"})",
                           R"(> {"id":2,"method":"sim.silent","params":{"k":1}})", R"(< {"event":"tick","params":{}})"}
            << QByteArray("tasks:\n  - rpc: \"sim.notify\"\n    result: \"OK\"\n    wait_for:\n      events:\n"
                          "        - event: \"tick\"\n  # no answer arrived while recording, so this call is not run:\n"
                          "  # - rpc: \"sim.silent\"\n  #   params:\n  #     \"k\": 1\n");
        // The notification follows an unanswered call with no answered call before it, so it is
        // only counted in a comment at the end.
        QTest::newRow("notifications with no answered call before them are counted")
            << QStringList{R"(> {"id":1,"method":"sim.silent"})", R"(< {"event":"tick","params":{}})",
                           R"(> {"id":2,"method":"sim.echo"})", R"(< {"id":2,"result":"OK"})"}
            << QByteArray("tasks:\n  # no answer arrived while recording, so this call is not run:\n"
                          "  # - rpc: \"sim.silent\"\n  - rpc: \"sim.echo\"\n    result: \"OK\"\n"
                          "  # 1 notifications arrived before any answered call, not checked\n");
    }

    void unansweredCalls()
    {
        QFETCH(QStringList, session);
        QFETCH(QByteArray, tasks);
        // Only the tasks are compared here, without the parse check.
        QCOMPARE(record(session), Header + tasks);
    }

    void notificationFloodIsCapped()
    {
        QStringList session{R"(> {"id":1,"method":"sim.notify"})"};
        // 250 past the cap: exactly MaxNotificationsPerCall events are written and the rest are
        // counted, even though the answer comes only after the flood.
        const int flood = SessionRecorder::MaxNotificationsPerCall + 250;
        for (int i = 0; i < flood; ++i)
            session << R"(< {"event":"e","params":{}})";
        session << R"(< {"id":1,"result":"OK"})";
        const QByteArray playbook = record(session);
        QCOMPARE(playbook.count("- event: \"e\"\n"), SessionRecorder::MaxNotificationsPerCall);
        QVERIFY(playbook.endsWith("    # 250 more notifications arrived, not checked\n"));
    }

    void savedAtomically()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        SessionRecorder recorder;
        recorder.requestSent(R"({"id":1,"method":"m"})");
        QString error;
        // save writes the same bytes as playbook(), and afterwards no other file, hidden ones
        // included, is left in the directory.
        QVERIFY(recorder.save(dir.filePath("s.yaml"), error));
        QFile file(dir.filePath("s.yaml"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), recorder.playbook());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"s.yaml"}); // no leftovers

        // A missing directory makes save fail with an error text; canWrite reports the same case
        // before anything is written, and it refuses a path that is a directory.
        QVERIFY(!recorder.save(dir.filePath("missing/s.yaml"), error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!SessionRecorder::canWrite(dir.filePath("missing/s.yaml"), error));
        QVERIFY2(error.startsWith("no directory"), qPrintable(error));
        QVERIFY(!SessionRecorder::canWrite(dir.path(), error));
        QCOMPARE(error, QStringLiteral("it is a directory"));
        error.clear();
        // A new file in an existing directory counts as writable even though it does not exist
        // yet.
        QVERIFY(SessionRecorder::canWrite(dir.filePath("new.yaml"), error));
    }
};

// No application object is created, so the recorder has to work without one.
QTEST_APPLESS_MAIN(TestSessionRecorder)
#include "tst_session_recorder.moc"
