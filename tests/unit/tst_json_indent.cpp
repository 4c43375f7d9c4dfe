// sockterm's --pretty: received JSON indented, in the order and the form it came.

#include "JsonIndent.h"

#include <QTest>

class TestJsonIndent : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void indentedJson_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("output");

        QTest::newRow("object in its order") << QByteArray("{\"b\":1,\"a\":2}") << QByteArray("{\n  \"b\": 1,\n  \"a\": 2\n}");
        QTest::newRow("numbers as written") << QByteArray("[1.50,-0,1e3]") << QByteArray("[\n  1.50,\n  -0,\n  1e3\n]");
        QTest::newRow("nested, empty ones on their line")
            << QByteArray("{\"a\":{\"b\":[]},\"c\":{}}")
            << QByteArray("{\n  \"a\": {\n    \"b\": []\n  },\n  \"c\": {}\n}");
        QTest::newRow("array of objects") << QByteArray("[{},{\"k\":null}]")
                                          << QByteArray("[\n  {},\n  {\n    \"k\": null\n  }\n]");
        QTest::newRow("strings keep their punctuation and escapes")
            << QByteArray("{\"s\":\"a, {b}: [c] \\\"q\\\" \\\\\"}") << QByteArray("{\n  \"s\": \"a, {b}: [c] \\\"q\\\" \\\\\"\n}");
        QTest::newRow("white space between tokens goes") << QByteArray("{ \"a\" :\t[ 1 , 2 ] }\n")
                                                         << QByteArray("{\n  \"a\": [\n    1,\n    2\n  ]\n}");
        QTest::newRow("not JSON stays") << QByteArray("hello {") << QByteArray("hello {");
        QTest::newRow("a scalar stays") << QByteArray("42") << QByteArray("42");
        QTest::newRow("two documents stay") << QByteArray("{}{}") << QByteArray("{}{}");
    }

    void indentedJson()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, output);
        QCOMPARE(::indentedJson(input), output);
    }
};

QTEST_GUILESS_MAIN(TestJsonIndent)
#include "tst_json_indent.moc"
