/*
 * Checks CommandFile's reader of name=text lines: parse() through a table of in-memory texts read
 * from a QBuffer, and load() on real files, including the kinds of file it refuses before reading.
 * Files at the size limit come from writeCommandFile, where only the last line is a command, so
 * finding it shows the whole file was read.
 */
#include "CommandFile.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using Table = QMap<QString, QString>;

class TestCommandFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data()
    {
        QTest::addColumn<QByteArray>("content");
        // Expected tables are maps from name to text, so a repeated name keeps a single entry.
        QTest::addColumn<Table>("expected");

        QTest::newRow("empty file") << QByteArray() << Table{};
        QTest::newRow("one command") << QByteArray("!ping={\"method\":\"sim.echo\"}\n")
                                     << Table{{"!ping", "{\"method\":\"sim.echo\"}"}};
        // Only the first '=' splits a line; the rest stays in the text.
        QTest::newRow("text keeps later equals signs")
            << QByteArray("!set={\"a\":\"x=y\"}=z\n") << Table{{"!set", "{\"a\":\"x=y\"}=z"}};
        // The whole line is trimmed, but the name and text on either side of '=' keep their own
        // spaces, giving "!a " and " b".
        QTest::newRow("line trimmed, parts not trimmed again")
            << QByteArray("  \t!a = b  \r\n") << Table{{"!a ", " b"}};
        // The '# comment' line holds no '=' either, so it is dropped like the other filler.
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
        // Text mode turns "\r\n" into "\n" as the buffer is read.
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
        // After a successful load the error text is empty.
        QVERIFY(error.isEmpty());
    }

    void loadMissingFileGivesTheReason()
    {
        QTemporaryDir dir;
        QString error;
        QVERIFY(!CommandFile::load(dir.filePath("missing"), error));
        // The reason comes from the system, so only part of its wording is checked.
        QVERIFY2(error.contains("No such file"), qPrintable(error));
    }

    void loadRefusesWhatIsNoCommandFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        // Only this row uses its kind as a path; the others name a kind that the test turns into a
        // file below.
        QTest::newRow("endless device") << "/dev/zero" << "Not a regular file";
        QTest::newRow("link to an endless device") << "link to /dev/zero" << "Not a regular file";
        QTest::newRow("FIFO, which would wait for a writer") << "fifo" << "Not a regular file";
        // MaxBytes + 1 bytes, one past the size that loadReadsAFileOfTheLargestSize must accept.
        QTest::newRow("one byte over the limit") << "too large" << "Larger than 1 MiB";
    }

    void loadRefusesWhatIsNoCommandFile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QString fileName = kind;
        if (kind == "link to /dev/zero") {
            fileName = dir.filePath("link");
            QVERIFY(QFile::link("/dev/zero", fileName));
        } else if (kind == "fifo") {
            fileName = dir.filePath("fifo");
            QCOMPARE(::mkfifo(QFile::encodeName(fileName).constData(), 0600), 0);
        } else if (kind == "too large") {
            fileName = dir.filePath("large");
            QVERIFY(writeCommandFile(fileName, CommandFile::MaxBytes + 1));
        }
        QString errorText;
        QVERIFY(!CommandFile::load(fileName, errorText));
        QCOMPARE(errorText, error);
    }

    void loadReadsAFileOfTheLargestSize()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString fileName = dir.filePath("largest");
        // Exactly MaxBytes must still load, and the final !last line shows nothing was cut off.
        QVERIFY(writeCommandFile(fileName, CommandFile::MaxBytes));
        QString error;
        const auto table = CommandFile::load(fileName, error);
        QVERIFY2(table, qPrintable(error));
        QCOMPARE(table->value("!last"), "[1]");
    }

private:
    /// A command file of exactly size bytes: filler lines without '=', then "!last=[1]".
    static bool writeCommandFile(const QString& fileName, qint64 size)
    {
        // The filler is size minus the 10 bytes of the command, with a line feed every 100 bytes
        // and at its end, so no filler line has '='. For size 250: 240 filler bytes with line
        // feeds at 99, 199 and 239, then the command, 250 in all.
        const QByteArray last = "!last=[1]\n";
        QByteArray content(size - last.size(), '#');
        for (qsizetype i = 99; i < content.size(); i += 100)
            content[i] = '\n';
        content.back() = '\n';
        content += last;
        QFile file(fileName);
        return file.open(QIODevice::WriteOnly) && file.write(content) == size;
    }
};

QTEST_GUILESS_MAIN(TestCommandFile)
#include "tst_commandfile.moc"
