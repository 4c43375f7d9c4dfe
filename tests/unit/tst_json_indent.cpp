// sockterm's --pretty: received JSON indented, in the order and the form it came.

#include "JsonIndent.h"

#include <QTest>

class TestJsonIndent : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row pairs a message with the exact expected text: two spaces per level, one space after
    // a colon, and each element on its own line.
    void indentedJson_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("output");

        // Keys keep the order they arrived in, b before a, rather than being sorted.
        QTest::newRow("object in its order") << QByteArray("{\"b\":1,\"a\":2}") << QByteArray("{\n  \"b\": 1,\n  \"a\": 2\n}");
        // Numbers are copied as written: 1.50 keeps its zero, -0 its sign and 1e3 its exponent.
        QTest::newRow("numbers as written") << QByteArray("[1.50,-0,1e3]") << QByteArray("[\n  1.50,\n  -0,\n  1e3\n]");
        // An empty object or array stays as {} or [] on one line, even inside an indented parent.
        QTest::newRow("nested, empty ones on their line")
            << QByteArray("{\"a\":{\"b\":[]},\"c\":{}}")
            << QByteArray("{\n  \"a\": {\n    \"b\": []\n  },\n  \"c\": {}\n}");
        QTest::newRow("array of objects") << QByteArray("[{},{\"k\":null}]")
                                          << QByteArray("[\n  {},\n  {\n    \"k\": null\n  }\n]");
        // Commas, colons and brackets inside a string, and its escaped quote and backslash, must
        // not be read as structure.
        QTest::newRow("strings keep their punctuation and escapes")
            << QByteArray("{\"s\":\"a, {b}: [c] \\\"q\\\" \\\\\"}") << QByteArray("{\n  \"s\": \"a, {b}: [c] \\\"q\\\" \\\\\"\n}");
        QTest::newRow("white space between tokens goes") << QByteArray("{ \"a\" :\t[ 1 , 2 ] }\n")
                                                         << QByteArray("{\n  \"a\": [\n    1,\n    2\n  ]\n}");
        // Text that does not parse, a bare scalar, and two documents back to back all come out
        // unchanged.
        QTest::newRow("not JSON stays") << QByteArray("hello {") << QByteArray("hello {");
        QTest::newRow("a scalar stays") << QByteArray("42") << QByteArray("42");
        QTest::newRow("two documents stay") << QByteArray("{}{}") << QByteArray("{}{}");
    }

    void indentedJson()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, output);
        // The leading :: calls the free function, because this slot has the same name,
        // indentedJson.
        const IndentedJson shown = ::indentedJson(input);
        QCOMPARE(shown.text, output);
        // Every row in this table expects no note: the text is either indented or returned exactly
        // as given.
        QCOMPARE(shown.note, QByteArray());
    }

    // Indenting repeats each level's indentation on every line below it: past a depth or a growth
    // the text comes compact, never larger than the message, with a note that says why.
    void boundedByDepthAndGrowth_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("note"); // empty: indented
        // Wraps inner in depth brackets on each side, so nested(2, "1") gives [[1]].
        const auto nested = [](int depth, const QByteArray& inner) {
            return QByteArray(depth, '[') + inner + QByteArray(depth, ']');
        };
        // ones is 1 followed by 499999 copies of ,1, which is 999999 bytes: the megabyte of the
        // rows below.
        QByteArray ones = "1";
        for (int i = 1; i < 500000; ++i)
            ones += ",1";
        const QByteArray deep = "(--pretty: nested deeper than 64 levels, shown compact)";
        const QByteArray large = "(--pretty: over 8 times its size indented, shown compact)";
        QTest::newRow("64 levels: indented") << nested(MaxIndentedDepth, "1") << QByteArray();
        QTest::newRow("65 levels") << nested(MaxIndentedDepth + 1, "1") << deep;
        // The input is both too deep and too large; the depth note is the one given.
        QTest::newRow("1 MB nested 1000 deep") << nested(1000, ones) << deep;
        // At depth 40 each element gets 80 spaces of indentation plus "1,\n", about 83 bytes for
        // each 2 it had, well past 8 times the size.
        QTest::newRow("1 MB of elements 40 deep") << nested(40, ones) << large;
        // At depth 3 an element takes 6 spaces plus "1,\n", 9 bytes for 2, which stays under 8
        // times.
        QTest::newRow("1 MB of elements 3 deep: indented") << nested(3, ones) << QByteArray();
        // This makes 71 levels, padded inside and out; the spaces in the key "a b" and in " x , y
        // " must survive compacting.
        QTest::newRow("white space goes in the compact text too")
            << QByteArray(" [ ") + nested(70, "{ \"a b\" : [ 1 , \" x , y \" ] }") + " ] " << deep;
    }

    void boundedByDepthAndGrowth()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, note);
        const IndentedJson shown = ::indentedJson(input);
        QCOMPARE(shown.note, note);
        // Whatever the note, the text never exceeds MaxIndentedGrowth times the input plus
        // MaxIndentedSlack bytes.
        QVERIFY(shown.text.size() <= input.size() * MaxIndentedGrowth + MaxIndentedSlack);
        if (note.isEmpty()) {
            QVERIFY(shown.text.contains("\n  "));
            return;
        }
        QVERIFY(shown.text.size() <= input.size());
        QVERIFY(!shown.text.contains('\n'));
        // The compact text is the message without the white space between its tokens.
        QByteArray expected;
        // Each quote toggles inString. These inputs hold no escaped quotes, so the toggle alone
        // tells strings from the space between tokens.
        bool inString = false;
        for (const char c : input) {
            if (c == '"')
                inString = !inString;
            // Outside strings only spaces and line feeds are dropped; they are the only white
            // space these inputs hold.
            if (inString || (c != ' ' && c != '\n'))
                expected += c;
        }
        QCOMPARE(shown.text, expected);
    }
};

QTEST_GUILESS_MAIN(TestJsonIndent)
#include "tst_json_indent.moc"
