/*
 * Table-driven Qt tests of classifyFrame, which parses one text frame as JSON and sorts it by its
 * keys. An "id" of exactly session_create or session_destroy gives the session kinds. Any other id
 * present, whether number, text or null, gives Result, even beside "event". An "event" with object
 * "params" gives Notification. Other objects are Invalid, arrays are NotAnObject, and unparsable
 * text is NotJson with the parser's message in detail. Each data function feeds its rows to the
 * slot of the same name through QFETCH.
 */
#include "vt_ws_frame.h"

#include <QJsonDocument>
#include <QTest>

using namespace Tester;

class TestWsFrame : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void classify_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("kind");
        // The session kinds depend on the id alone, so an error member in place of result still
        // gives SessionCreate.
        QTest::newRow("session created") << R"({"id":"session_create","result":{"sid":"s"}})" << int(Frame::SessionCreate);
        QTest::newRow("session create error") << R"({"id":"session_create","error":{}})" << int(Frame::SessionCreate);
        QTest::newRow("session destroyed") << R"({"id":"session_destroy","result":"OK"})" << int(Frame::SessionDestroy);
        // The id is compared exactly; a different letter case falls through to the generic Result
        // kind.
        QTest::newRow("session ids are case-sensitive") << R"({"id":"Session_Create","result":{}})"
                                                        << int(Frame::Result);
        QTest::newRow("numeric id") << R"({"id":7,"result":[1]})" << int(Frame::Result);
        QTest::newRow("error answer of a task") << R"({"id":7,"error":{"code":1,"message":"m"}})"
                                                << int(Frame::Result);
        QTest::newRow("text id") << R"({"id":"abc","result":null})" << int(Frame::Result);
        QTest::newRow("null id") << R"({"id":null,"error":{"code":-32700}})" << int(Frame::Result);
        // The id is checked before "event", so a frame with both is an answer, not a notification.
        QTest::newRow("id wins over event") << R"({"id":3,"event":"e","params":{}})" << int(Frame::Result);
        QTest::newRow("notification") << R"({"event":"e","params":{"a":1}})" << int(Frame::Notification);
        // Only the type of params is checked; an event that is not a text still counts.
        QTest::newRow("notification, event not a text") << R"({"event":5,"params":{}})" << int(Frame::Notification);
        QTest::newRow("event with array params") << R"({"event":"e","params":[]})" << int(Frame::Invalid);
        QTest::newRow("event without params") << R"({"event":"e"})" << int(Frame::Invalid);
        QTest::newRow("params without event") << R"({"params":{}})" << int(Frame::Invalid);
        QTest::newRow("empty object") << "{}" << int(Frame::Invalid);
        QTest::newRow("array") << "[1,2]" << int(Frame::NotAnObject);
        QTest::newRow("empty array") << " [ ] " << int(Frame::NotAnObject);
    }

    void classify()
    {
        QFETCH(QString, text);
        QFETCH(int, kind);
        const Frame frame = classifyFrame(text);
        QCOMPARE(int(frame.kind), kind);
        // Detail is filled only for NotJson, so every parsed kind leaves it empty.
        QVERIFY(frame.detail.isEmpty());
        // Arrays carry no object, so the object comparison is made only for the other kinds.
        if (kind != Frame::NotAnObject)
            QCOMPARE(frame.object, QJsonDocument::fromJson(text.toUtf8()).object());
    }

    void notJson_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("detail");
        // Detail joins the JSON parser's message with the offset it reported, here 8, the end of
        // the 8-character text.
        QTest::newRow("unfinished object") << R"({"id":1,)" << "unterminated object at 8";
        QTest::newRow("empty frame") << "" << "illegal value at 0";
        QTest::newRow("plain text") << "hello" << "illegal value at 1";
        QTest::newRow("trailing garbage") << R"({"id":1} x)" << "garbage at the end of the document at 9";
        // A bare number is not accepted as a document, so it is NotJson rather than NotAnObject.
        QTest::newRow("a bare number") << "42" << "illegal value at 1";
    }

    void notJson()
    {
        QFETCH(QString, text);
        QFETCH(QString, detail);
        const Frame frame = classifyFrame(text);
        QCOMPARE(int(frame.kind), int(Frame::NotJson));
        QCOMPARE(frame.detail, detail);
        QVERIFY(frame.object.isEmpty());
    }

    void largeFrame()
    {
        // A 10 MiB string value checks that a large frame is read whole; the later size comparison
        // catches any truncation.
        const QString blob(10 * 1024 * 1024, QChar('z'));
        const Frame frame = classifyFrame(QStringLiteral(R"({"event":"big","params":{"blob":"%1"}})").arg(blob));
        QCOMPARE(int(frame.kind), int(Frame::Notification));
        QCOMPARE(frame.object.value("params").toObject().value("blob").toString().size(), blob.size());
    }
};

QTEST_GUILESS_MAIN(TestWsFrame)
#include "tst_ws_frame.moc"
