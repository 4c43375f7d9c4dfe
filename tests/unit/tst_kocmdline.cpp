/*
 * Checks how KoCmdLine walks an argument list, plus two KoUtils text helpers. walk turns each item
 * the parser yields into one string, so each row spells out the full sequence for one command
 * line. Small codes print as digits: the rows use 1 for a plain word, 2 for an unknown option or a
 * flag given a value, and 3 for an option missing its argument. The other tests cover basename on
 * paths, and escapeControls, which writes terminal control bytes as \xNN text but keeps tab, line
 * feed and UTF-8.
 */
#include <kocommon/KoCmdLine.h>
#include <kocommon/KoUtils.h>

#include <QTest>

#include <string>
#include <vector>

namespace {

// Each entry gives a short letter, a long name (v has none) and whether an argument is required;
// the list closes with an all-zero entry.
const KoCmdLine::Option Table[] = {
    {'d', "dump", KoCmdLine::NoArgument},
    {'j', "output-junit", KoCmdLine::RequiredArgument},
    {'v', nullptr, KoCmdLine::NoArgument},
    {0, nullptr, 0},
};

/// Walks a command line and writes each item as "code:text=argument".
QStringList walk(const QStringList& words)
{
    // storage owns the strings for the whole walk, so the pointers in argv stay valid; "prog"
    // fills the program-name slot of argv[0].
    std::vector<std::string> storage{"prog"};
    for (const QString& w : words)
        storage.push_back(w.toStdString());
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());
    // A null pointer follows the last word, as in the argv that main receives; the count passed
    // does not include it.
    argv.push_back(nullptr);

    const KoCmdLine cmdLine(Table, int(storage.size()), argv.data());
    QStringList items;
    int guard = 0;
    // The guard stops after 100 items, so an iterator that never reaches end fails the comparison
    // instead of hanging the test.
    for (auto it = cmdLine.begin(); !(it == cmdLine.end()) && guard < 100; it.next(), ++guard) {
        const int code = it->code;
        // Option letters print as themselves and small codes as digits: code 106 prints j, code 1
        // prints 1.
        const QString codeText = code > 3 ? QString(QChar(code)) : QString::number(code);
        QString entry = codeText + QLatin1Char(':') + QString::fromStdString(it->text);
        // The argument part appears only when the item has one, so -d prints d:-d with no equals
        // sign.
        if (it->argument)
            entry += QLatin1Char('=') + QString::fromStdString(*it->argument);
        items << entry;
    }
    return items;
}

} // namespace

class TestKoCmdLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void items_data()
    {
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("nothing") << QStringList{} << QStringList{};
        // A plain word is both the text and the argument of its item.
        QTest::newRow("plain") << QStringList{"a.yaml", "b.yaml"} << QStringList{"1:a.yaml=a.yaml", "1:b.yaml=b.yaml"};
        QTest::newRow("short flag") << QStringList{"-d"} << QStringList{"d:-d"};
        QTest::newRow("long flag") << QStringList{"--dump"} << QStringList{"d:--dump"};
        QTest::newRow("short with next word") << QStringList{"-j", "r.xml", "x"}
                                              << QStringList{"j:-j=r.xml", "1:x=x"};
        // The argument can follow the letter in the same word, or be the next word as in the row
        // above.
        QTest::newRow("short attached") << QStringList{"-jr.xml"} << QStringList{"j:-jr.xml=r.xml"};
        QTest::newRow("long with next word") << QStringList{"--output-junit", "r.xml"}
                                             << QStringList{"j:--output-junit=r.xml"};
        // The item's text is the whole word, =r.xml included, which is why r.xml appears twice.
        QTest::newRow("long with equals") << QStringList{"--output-junit=r.xml"}
                                          << QStringList{"j:--output-junit=r.xml=r.xml"};
        // An empty value after the equals sign still counts as an argument, unlike a missing one.
        QTest::newRow("long with empty equals") << QStringList{"--output-junit="}
                                                << QStringList{"j:--output-junit=="};
        // Each grouped letter becomes its own item, and all of them share the word as their text.
        QTest::newRow("grouped flags") << QStringList{"-vvd"} << QStringList{"v:-vvd", "v:-vvd", "d:-vvd"};
        QTest::newRow("flag then argument option") << QStringList{"-vj", "r.xml"}
                                                   << QStringList{"v:-vj", "j:-vj=r.xml"};
        QTest::newRow("unknown short") << QStringList{"-x", "a"} << QStringList{"2:-x", "1:a=a"};
        QTest::newRow("unknown long") << QStringList{"--nope"} << QStringList{"2:--nope"};
        // A value attached to an option that takes none is reported as code 2.
        QTest::newRow("argument to a flag") << QStringList{"--dump=yes"} << QStringList{"2:--dump=yes"};
        QTest::newRow("missing short argument") << QStringList{"a", "-j"} << QStringList{"1:a=a", "3:-j"};
        QTest::newRow("missing long argument") << QStringList{"--output-junit"} << QStringList{"3:--output-junit"};
        // -- ends option parsing and yields no item of its own; the -d after it is a plain word.
        QTest::newRow("double dash ends options") << QStringList{"--", "-d"} << QStringList{"1:-d=-d"};
        QTest::newRow("lone dash is plain") << QStringList{"-"} << QStringList{"1:-=-"};
        // A required argument takes the next word even when that word starts with a dash.
        QTest::newRow("option value may look like an option") << QStringList{"-j", "-d"}
                                                              << QStringList{"j:-j=-d"};
    }

    void items()
    {
        QFETCH(QStringList, words);
        QFETCH(QStringList, expected);
        QCOMPARE(walk(words), expected);
    }

    void basename_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("bare") << "sockterm" << "sockterm";
        QTest::newRow("absolute") << "/usr/bin/sockterm" << "sockterm";
        QTest::newRow("relative") << "./build/sockterm" << "sockterm";
        // A path that ends in a slash has an empty last part.
        QTest::newRow("trailing slash") << "dir/" << "";
        QTest::newRow("empty") << "" << "";
    }

    void basename()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(KoUtils::basename(path.toStdString())), expected);
    }

    void escapeControls_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("plain text and backslashes kept")
            << QByteArray(R"({"id":1,"result":"a\\b\x41"})") << QByteArray(R"({"id":1,"result":"a\\b\x41"})");
        QTest::newRow("window title") << QByteArray("\x1b]0;owned\x07rest") << QByteArray(R"(\x1b]0;owned\x07rest)");
        QTest::newRow("clear screen") << QByteArray("\x1b[2J\x1b[H") << QByteArray(R"(\x1b[2J\x1b[H)");
        // Tab and line feed stay raw; a carriage return is shown as \x0d.
        QTest::newRow("tab and line feed kept, carriage return shown")
            << QByteArray("a\tb\r\nc") << QByteArray("a\tb\\x0d\nc");
        // The explicit size of 6 keeps the embedded NUL, which would otherwise end the literal.
        QTest::newRow("NUL, backspace and DEL") << QByteArray("a\0b\bc\x7f", 6) << QByteArray(R"(a\x00b\x08c\x7f)");
        QTest::newRow("UTF-8 kept") << QByteArray("h\xc3\xa9 \xe2\x82\xac") << QByteArray("h\xc3\xa9 \xe2\x82\xac");
        // A two-byte UTF-8 character from U+0080 to U+009F becomes one escape of its code: c2 9b
        // becomes \x9b.
        QTest::newRow("C1 controls: CSI and NEL") << QByteArray("\xc2\x9b" "2J \xc2\x85 \xc2\x80\xc2\x9f")
                                                  << QByteArray(R"(\x9b2J \x85 \x80\x9f)");
        // Bytes 0x80 to 0x9f that are continuation bytes inside valid longer characters are not
        // controls and stay.
        QTest::newRow("characters whose UTF-8 holds bytes 0x80-0x9f kept")
            << QByteArray("\xc2\xa0 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xe2\x82\xac") << QByteArray("\xc2\xa0 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xe2\x82\xac");
        // Lone bytes 0x80 to 0x9f are escaped. Of the cut-off e2 82, the e2 is kept and the 82
        // escaped; ff and a final c2 pass through.
        QTest::newRow("stray bytes 0x80-0x9f escaped, other stray bytes kept")
            << QByteArray("a\x9b[2J\x85 \xe2\x82 \xff\xc2") << QByteArray(R"(a\x9b[2J\x85)" " \xe2" R"(\x82)" " \xff\xc2");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }

    void escapeControls()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, expected);
        // The view takes its size from the array, so embedded NULs reach escapeControls.
        const std::string_view view(text.constData(), std::size_t(text.size()));
        QCOMPARE(QByteArray::fromStdString(KoUtils::escapeControls(view)), expected);
    }

    void escapeControlsShowsEveryOtherC0Character()
    {
        // All 32 C0 bytes except tab and line feed become \x plus two lowercase hex digits, so 13
        // gives \x0d.
        for (int c = 0; c < 0x20; ++c) {
            const QByteArray escaped = QByteArray::fromStdString(KoUtils::escapeControls(std::string(1, char(c))));
            const bool kept = c == '\t' || c == '\n';
            QCOMPARE(escaped, kept ? QByteArray(1, char(c)) : "\\x" + QByteArray::number(c, 16).rightJustified(2, '0'));
        }
    }
};

QTEST_APPLESS_MAIN(TestKoCmdLine)
#include "tst_kocmdline.moc"
