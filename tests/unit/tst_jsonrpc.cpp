/*
 * Table-driven checks of JsonRpc::requestId and JsonRpc::answerId on single messages. requestId
 * gives a key only for a request and answerId only for a result or error; each gives nothing for
 * any other message. A key is the id wrapped in a JSON array, so the number 1 and the text "1"
 * give different keys. A request and its result with the same id give the same key.
 */
#include "JsonRpc.h"

#include <QTest>

#include <optional>

// Which text is a request that waits for an answer, and which message answers it: the pacing of
// piped sockterm input rests on both.
class TestJsonRpc : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void classify_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("request"); // its id key, empty for none
        QTest::addColumn<QByteArray>("answer");

        QTest::newRow("request, number id") << R"({"id":1,"method":"m","params":{}})" << QByteArray("[1]") << QByteArray();
        QTest::newRow("request, text id") << R"({"method":"m","id":"1"})" << QByteArray(R"(["1"])") << QByteArray();
        // A null id, a method that is not text, a batch array and non-JSON text all give no
        // request key.
        QTest::newRow("request, null id: never answered") << R"({"id":null,"method":"m"})" << QByteArray() << QByteArray();
        QTest::newRow("request without an id") << R"({"method":"m","params":{}})" << QByteArray() << QByteArray();
        QTest::newRow("method not a text") << R"({"id":1,"method":5})" << QByteArray() << QByteArray();
        QTest::newRow("a batch is no request") << R"([{"id":1,"method":"m"}])" << QByteArray() << QByteArray();
        QTest::newRow("not JSON") << "not json" << QByteArray() << QByteArray();
        QTest::newRow("result") << R"({"id":1,"result":"OK"})" << QByteArray() << QByteArray("[1]");
        QTest::newRow("error with a text id") << R"({"id":"1","error":{"code":1}})" << QByteArray() << QByteArray(R"(["1"])");
        // An id inside params is not the message's own id, so a notification that carries one is
        // no answer.
        QTest::newRow("notification") << R"({"event":"tick","params":{"id":1}})" << QByteArray() << QByteArray();
    }

    void classify()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answer);
        // Turns an empty optional into an empty array so one column can mean none; real keys are
        // never empty, since they hold at least the brackets.
        const auto orEmpty = [](const std::optional<QByteArray>& id) { return id.value_or(QByteArray()); };
        QCOMPARE(orEmpty(JsonRpc::requestId(text)), request);
        QCOMPARE(orEmpty(JsonRpc::answerId(text)), answer);
    }
};

QTEST_GUILESS_MAIN(TestJsonRpc)
#include "tst_jsonrpc.moc"
