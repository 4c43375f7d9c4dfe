#include "SessionRecorder.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QByteArray Header = "# Recorded by sockterm: run it with playrun -w ws://<address> <this file>\n"
                          "---\n"
                          "test: Recorded session\n"
                          "timeout: 10000 # milliseconds for the whole test; raise it for slow calls\n";

/// Plays a session: "> text" was sent by the console, "< text" received.
QByteArray record(const QStringList& session)
{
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
        QTest::newRow("scalar result, params typed and quoted")
            << QStringList{R"(> {"id":1,"method":"sim.get","params":{"n":42,"r":0.25,"b":false,"s":"42","big":1e300}})",
                           R"(< {"id":1,"result":"blue"})"}
            << QByteArray("tasks:\n  - rpc: \"sim.get\"\n    params:\n      \"b\": false\n      \"big\": 1e+300\n"
                          "      \"n\": 42\n      \"r\": 0.25\n      \"s\": \"42\"\n    result: \"blue\"\n");
        QTest::newRow("object result: scalars by value, the rest by type")
            << QStringList{R"(> {"id":"a","method":"sim.echo"})",
                           R"(< {"id":"a","result":{"i":7,"o":{"x":1},"l":[1],"z":null,"t":"${HOME}","a.b":1}})"}
            << QByteArray("tasks:\n  - rpc: \"sim.echo\"\n    fields:\n      - name: \"i\"\n        value: 7\n"
                          "      - name: \"l\"\n        type: array\n      - name: \"o\"\n        type: object\n"
                          "      - name: \"t\"\n        type: string\n      - name: \"z\"\n        type: \"null\"\n"
                          "      # not checked, a field name cannot hold them: \"a.b\"\n");
        QTest::newRow("array, null and empty object results by type")
            << QStringList{R"(> {"id":1,"method":"m.a"})", R"(> {"id":2,"method":"m.n"})", R"(> {"id":3,"method":"m.o"})",
                           R"(< {"id":3,"result":{}})", R"(< {"id":1,"result":[1,2]})", R"(< {"id":2,"result":null})"}
            << QByteArray("tasks:\n  - rpc: \"m.a\"\n    result:\n      type: array\n  - rpc: \"m.n\"\n    result:\n"
                          "      type: \"null\"\n  - rpc: \"m.o\"\n    result:\n      type: object\n");
        QTest::newRow("error answers")
            << QStringList{R"(> {"id":1,"method":"sim.error","params":{"code":-32001,"message":"no"}})",
                           "< {\"id\":1,\"error\":{\"code\":-32001,\"message\":\"Access \\\"denied\\\"\\n\"}}",
                           R"(> {"id":2,"method":"x"})", R"(< {"id":2,"error":"odd"})"}
            << QByteArray("tasks:\n  - rpc: \"sim.error\"\n    params:\n      \"code\": -32001\n      \"message\": \"no\"\n"
                          "    error:\n      code: -32001\n      message: \"Access \\\"denied\\\"\\n\"\n"
                          "  - rpc: \"x\"\n    error: {}\n");
        QTest::newRow("objects and arrays among params as JSON text, nulls left out")
            << QStringList{R"(> {"id":1,"method":"sim.echo","params":{"o":{"k":"v"},"l":[1,"two"],"n":null}})",
                           R"(< {"id":1,"result":"OK"})"}
            << QByteArray("tasks:\n  - rpc: \"sim.echo\"\n    params:\n      \"l\": \"[1,\\\"two\\\"]\"\n"
                          "      \"o\": \"{\\\"k\\\":\\\"v\\\"}\"\n"
                          "    # left out, a playbook parameter cannot be null: \"n\"\n    result: \"OK\"\n");
        QTest::newRow("controls and line breaks escaped, other characters kept")
            << QStringList{QString::fromUtf8("> {\"id\":1,\"method\":\"sim.echo\",\"params\":{\"s\":\"a\\u001b\\r\\t\\u2028\xc3\xa9\\\\\"}}"),
                           R"(< {"id":1,"result":"OK"})"}
            << QByteArray("tasks:\n  - rpc: \"sim.echo\"\n    params:\n      \"s\": \"a\\u001b\\r\\t\\u2028\xc3\xa9\\\\\"\n"
                          "    result: \"OK\"\n");
        QTest::newRow("notifications until the next request, scalar fields")
            << QStringList{R"(< {"event":"early","params":{}})", R"(> {"id":1,"method":"sim.notify"})",
                           R"(< {"event":"tick","params":{"seq":1,"deep":{"a":1}}})", R"(< {"id":1,"result":"OK"})",
                           R"(< {"event":"tock","params":{}})", R"(< {"event":"bad","params":3})",
                           R"(> {"id":2,"method":"sim.echo"})", R"(< {"id":2,"result":"OK"})"}
            << QByteArray("tasks:\n  - rpc: \"sim.notify\"\n    result: \"OK\"\n    wait_for:\n      events:\n"
                          "        - event: \"tick\"\n          fields:\n            - name: \"seq\"\n"
                          "              value: 1\n        - event: \"tock\"\n  - rpc: \"sim.echo\"\n"
                          "    result: \"OK\"\n");
        QTest::newRow("not JSON-RPC requests, foreign ids and the session's own calls left out")
            << QStringList{"> [1,2]", R"(> {"id":1})", R"(> {"method":"no.id"})", R"(> {"id":null,"method":"n"})",
                           R"(> {"id":2,"method":"positional","params":[1]})", "> not json",
                           R"(> {"id":"c","method":"session.create","params":{}})", R"(< {"id":"c","result":{"sid":"x"}})",
                           R"(< {"event":"after.create","params":{}})", R"(< {"id":99,"result":"stray"})",
                           R"(> {"id":3,"method":"sim.silent"})", R"(< {"id":"3","result":"string id"})",
                           R"(> {"id":4,"method":"session.destroy"})", R"(< {"id":4,"result":"OK"})"}
            << QByteArray("tasks: []\n  # no answer arrived while recording, so this call is not run:\n"
                          "  # - rpc: \"sim.silent\"\n");
        QTest::newRow("the same id twice: answers in order")
            << QStringList{R"(> {"id":1,"method":"a"})", R"(> {"id":1,"method":"b"})", R"(< {"id":1,"result":1})",
                           R"(< {"id":1,"result":2})", R"(< {"id":1,"result":3})"}
            << QByteArray("tasks:\n  - rpc: \"a\"\n    result: 1\n  - rpc: \"b\"\n    result: 2\n");
    }

    void playbook()
    {
        QFETCH(QStringList, session);
        QFETCH(QByteArray, tasks);
        QCOMPARE(record(session), Header + tasks);
    }

    void unansweredCalls_data()
    {
        QTest::addColumn<QStringList>("session");
        QTest::addColumn<QByteArray>("tasks");

        QTest::newRow("notifications after an unanswered call go to the answered one before it")
            << QStringList{R"(> {"id":1,"method":"sim.notify"})", R"(< {"id":1,"result":"OK"})",
                           R"(> {"id":2,"method":"sim.silent","params":{"k":1}})", R"(< {"event":"tick","params":{}})"}
            << QByteArray("tasks:\n  - rpc: \"sim.notify\"\n    result: \"OK\"\n    wait_for:\n      events:\n"
                          "        - event: \"tick\"\n  # no answer arrived while recording, so this call is not run:\n"
                          "  # - rpc: \"sim.silent\"\n  #   params:\n  #     \"k\": 1\n");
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
        QCOMPARE(record(session), Header + tasks);
    }

    void notificationFloodIsCapped()
    {
        QStringList session{R"(> {"id":1,"method":"sim.notify"})"};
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
        QVERIFY(recorder.save(dir.filePath("s.yaml"), error));
        QFile file(dir.filePath("s.yaml"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), recorder.playbook());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"s.yaml"}); // no leftovers

        QVERIFY(!recorder.save(dir.filePath("missing/s.yaml"), error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!SessionRecorder::canWrite(dir.filePath("missing/s.yaml"), error));
        QVERIFY2(error.startsWith("no directory"), qPrintable(error));
        QVERIFY(!SessionRecorder::canWrite(dir.path(), error));
        QCOMPARE(error, QStringLiteral("it is a directory"));
        error.clear();
        QVERIFY(SessionRecorder::canWrite(dir.filePath("new.yaml"), error));
    }
};

QTEST_GUILESS_MAIN(TestSessionRecorder)
#include "tst_session_recorder.moc"
