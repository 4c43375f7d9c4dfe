#include "CommandFile.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QTest>

using Table = QMap<QString, QString>;

class TestCommandFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<Table>("expected");

        QTest::newRow("empty file") << QByteArray() << Table{};
        QTest::newRow("one command") << QByteArray("!ping={\"method\":\"sim.echo\"}\n")
                                     << Table{{"!ping", "{\"method\":\"sim.echo\"}"}};
        QTest::newRow("text keeps later equals signs")
            << QByteArray("!set={\"a\":\"x=y\"}=z\n") << Table{{"!set", "{\"a\":\"x=y\"}=z"}};
        QTest::newRow("line trimmed, parts not trimmed again")
            << QByteArray("  \t!a = b  \r\n") << Table{{"!a ", " b"}};
        QTest::newRow("blank lines and lines without equals skipped")
            << QByteArray("\n   \n# comment\n!x=1\nnothing here\n") << Table{{"!x", "1"}};
        QTest::newRow("later line replaces earlier") << QByteArray("!x=1\n!y=2\n!x=3\n") << Table{{"!x", "3"}, {"!y", "2"}};
        QTest::newRow("empty text and empty name") << QByteArray("!x=\n=text\n") << Table{{"!x", ""}, {"", "text"}};
        QTest::newRow("last line without line feed") << QByteArray("!a=1\n!b=2") << Table{{"!a", "1"}, {"!b", "2"}};
        QTest::newRow("utf-8 text") << QByteArray("!name={\"n\":\"\xc3\xa9t\xc3\xa9\"}\n")
                                    << Table{{"!name", QString::fromUtf8("{\"n\":\"\xc3\xa9t\xc3\xa9\"}")}};
    }

    void parse()
    {
        QFETCH(QByteArray, content);
        QFETCH(Table, expected);
        QBuffer buffer(&content);
        QVERIFY(buffer.open(QIODevice::ReadOnly | QIODevice::Text));
        QCOMPARE(CommandFile::parse(buffer), expected);
    }

    void loadReadsTheFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile file(dir.filePath("commands"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("!a=[1]\n");
        file.close();

        QString error;
        const auto table = CommandFile::load(file.fileName(), error);
        QVERIFY(table);
        QCOMPARE(*table, (Table{{"!a", "[1]"}}));
        QVERIFY(error.isEmpty());
    }

    void loadMissingFileGivesTheReason()
    {
        QTemporaryDir dir;
        QString error;
        QVERIFY(!CommandFile::load(dir.filePath("missing"), error));
        QVERIFY2(error.contains("No such file"), qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(TestCommandFile)
#include "tst_commandfile.moc"
