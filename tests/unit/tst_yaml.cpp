#include "vt_yaml.h"

#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <cstdio>

using YAML::EventPtr;
using YAML::Parser;
using YAML::ParserError;

namespace {

/// A YAML text in a real file, opened with fopen as the runner opens playbooks.
class YamlFile
{
public:
    explicit YamlFile(const QByteArray& content)
    {
        if (m_file.open()) {
            m_file.write(content);
            m_file.flush();
            m_stream = std::fopen(QFile::encodeName(m_file.fileName()).constData(), "rb");
        }
    }
    ~YamlFile()
    {
        if (m_stream)
            std::fclose(m_stream);
    }
    FILE* stream() const { return m_stream; }

private:
    QTemporaryFile m_file;
    FILE* m_stream = nullptr;
};

/// Consumes any node the way playbook classes do, recursing through map and sequence;
/// lists what it saw as "key@line:column" and scalar texts.
EventPtr walk(Parser& parser, EventPtr&& event, QStringList* seen)
{
    switch (event->type) {
    case YAML_MAPPING_START_EVENT:
        return parser.map(std::move(event), [&](EventPtr&& value, const QString& key, const YAML::Mark& mark) {
            seen->append(QStringLiteral("%1@%2:%3").arg(key).arg(mark.line).arg(mark.column));
            return walk(parser, std::move(value), seen);
        });
    case YAML_SEQUENCE_START_EVENT:
        return parser.sequence(std::move(event), [&](EventPtr&& item) { return walk(parser, std::move(item), seen); });
    default: {
        YAML::Scalar scalar = parser.scalar(std::move(event));
        seen->append(scalar.text);
        return std::move(scalar.next);
    }
    }
}

/// Reads stream start and document start, returning the root node's first event.
EventPtr root(Parser& parser)
{
    EventPtr event = parser.next();
    if (event->type != YAML_STREAM_START_EVENT)
        return {};
    event = parser.next();
    if (event->type != YAML_DOCUMENT_START_EVENT)
        return {};
    return parser.next();
}

struct Thrown
{
    QString message;
    size_t line = 0;
    size_t column = 0;
    bool thrown = false;
};

/// Walks the whole first document as a mapping and reports the exception, if any.
Thrown walkDocument(const QByteArray& yaml, QStringList* seen = nullptr)
{
    YamlFile file(yaml);
    QStringList ignored;
    Thrown result;
    try {
        Parser parser(file.stream());
        EventPtr event = root(parser);
        if (!event)
            return result;
        if (event->type == YAML_MAPPING_START_EVENT || event->type == YAML_SCALAR_EVENT
            || event->type == YAML_SEQUENCE_START_EVENT || event->type == YAML_ALIAS_EVENT) {
            // The document root must be a mapping, as in a playbook.
            parser.map(std::move(event), [&](EventPtr&& value, const QString& key, const YAML::Mark& mark) {
                (seen ? seen : &ignored)->append(QStringLiteral("%1@%2:%3").arg(key).arg(mark.line).arg(mark.column));
                return walk(parser, std::move(value), seen ? seen : &ignored);
            });
        }
    } catch (const ParserError& e) {
        result.thrown = true;
        result.message = QString::fromUtf8(e.what());
        result.line = e.mark().line;
        result.column = e.mark().column;
    }
    return result;
}

} // namespace

class TestYaml : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void emptyFile()
    {
        YamlFile file("");
        Parser parser(file.stream());
        QCOMPARE(parser.next()->type, YAML_STREAM_START_EVENT);
        QCOMPARE(parser.next()->type, YAML_STREAM_END_EVENT);
    }

    void eventsOfADocument()
    {
        YamlFile file("a: [1]\n");
        Parser parser(file.stream());
        QList<int> types;
        for (EventPtr event = parser.next();; event = parser.next()) {
            types << int(event->eventType());
            if (event->type == YAML_STREAM_END_EVENT)
                break;
        }
        QCOMPARE(types, QList<int>({1, 3, 9, 6, 7, 6, 8, 10, 4, 2}));
    }

    void walksMappingsAndSequences()
    {
        QStringList seen;
        const Thrown thrown = walkDocument("test: one\n"
                                           "tasks:\n"
                                           "  - rpc: x\n"
                                           "    params: {a: 1, b: [2, 3]}\n"
                                           "test: again\n",
                                           &seen);
        QVERIFY2(!thrown.thrown, qPrintable(thrown.message));
        QCOMPARE(seen, QStringList({"test@0:0", "one", "tasks@1:0", "rpc@2:4", "x", "params@3:4", "a@3:13", "1",
                                    "b@3:19", "2", "3", "test@4:0", "again"}));
    }

    void mapReturnsTheEventAfterIt()
    {
        YamlFile file("- {a: 1}\n- last\n");
        Parser parser(file.stream());
        EventPtr event = root(parser);
        event = parser.sequence(std::move(event), [&](EventPtr&& item) {
            if (item->type == YAML_MAPPING_START_EVENT) {
                EventPtr after = parser.map(std::move(item), [&](EventPtr&& value, const QString&, const YAML::Mark&) {
                    return parser.scalar(std::move(value)).next;
                });
                // The mapping is done: what follows is the next item.
                if (after->type != YAML_SCALAR_EVENT)
                    throw std::logic_error("wrong event after the mapping");
                return after;
            }
            return parser.scalar(std::move(item)).next;
        });
        QCOMPARE(event->type, YAML_DOCUMENT_END_EVENT);
    }

    void scalars_data()
    {
        QTest::addColumn<QByteArray>("yaml");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("quoted");
        QTest::newRow("plain") << QByteArray("v: 123") << "123" << false;
        QTest::newRow("single quotes") << QByteArray("v: '123'") << "123" << true;
        QTest::newRow("double quotes") << QByteArray("v: \"123\"") << "123" << true;
        QTest::newRow("tagged") << QByteArray("v: !!str 123") << "123" << false;
        QTest::newRow("empty value") << QByteArray("v:\n") << "" << false;
        QTest::newRow("empty quotes") << QByteArray("v: ''") << "" << true;
        QTest::newRow("escapes") << QByteArray("v: \"a\\tb\\u00e4\"") << QString::fromUtf16(u"a\tb\u00e4") << true;
        QTest::newRow("utf8") << QByteArray("v: \xc3\xa4\xe2\x82\xac") << QString::fromUtf16(u"\u00e4\u20ac") << false;
        QTest::newRow("literal block") << QByteArray("v: |\n  line\n") << "line\n" << true;
        QTest::newRow("anchored") << QByteArray("v: &x 5") << "5" << false;
        QTest::newRow("embedded nul") << QByteArray("v: \"a\\0b\"") << QString::fromUtf16(u"a\0b", 3) << true;
        QTest::newRow("byte order marks that start a text")
            << QByteArray("v: \"\\ufeff\\ufeffhello\"") << QStringView(u"\ufeff\ufeffhello").toString() << true;
        QTest::newRow("one of the stream, one of the text")
            << QByteArray("\xef\xbb\xbfv: \"\\ufeffhi\"") << QStringView(u"\ufeffhi").toString() << true;
    }
    void scalars()
    {
        QFETCH(QByteArray, yaml);
        QFETCH(QString, text);
        QFETCH(bool, quoted);
        YamlFile file(yaml);
        Parser parser(file.stream());
        EventPtr event = root(parser);
        QString gotKey;
        QString gotText;
        bool gotQuoted = !quoted;
        EventPtr after = parser.map(std::move(event), [&](EventPtr&& value, const QString& key, const YAML::Mark&) {
            gotKey = key;
            YAML::Scalar scalar = parser.scalar(std::move(value));
            gotText = scalar.text;
            gotQuoted = scalar.quoted;
            return std::move(scalar.next);
        });
        QCOMPARE(after->type, YAML_DOCUMENT_END_EVENT);
        QCOMPARE(gotKey, QString("v"));
        QCOMPARE(gotText, text);
        QCOMPARE(gotQuoted, quoted);
    }

    void longScalar()
    {
        const QByteArray big(4 * 1024 * 1024, 'x');
        QStringList seen;
        const Thrown thrown = walkDocument("v: " + big + "\n", &seen);
        QVERIFY(!thrown.thrown);
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[1].size(), big.size());
    }

    void errors_data()
    {
        QTest::addColumn<QByteArray>("yaml");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("column");
        QTest::newRow("root scalar") << QByteArray("\n  just text\n") << "expected a map" << 1 << 2;
        QTest::newRow("root sequence") << QByteArray("- a\n- b\n") << "expected a map" << 0 << 0;
        QTest::newRow("complex key") << QByteArray("a: 1\n? {k: v}\n: b\n") << "expected a scalar" << 1 << 2;
        QTest::newRow("sequence key") << QByteArray("[x]: 1\n") << "expected a scalar" << 0 << 0;
        // Aliases are named wherever a value is expected, at the alias.
        QTest::newRow("alias as value") << QByteArray("a: &x 1\nb: *x\n") << "alias '*x' is not supported" << 1 << 3;
        QTest::newRow("alias as key") << QByteArray("a: &k b\n*k : 2\n") << "alias '*k' is not supported" << 1 << 0;
        QTest::newRow("alias as root") << QByteArray("*x\n") << "alias '*x' is not supported" << 0 << 0;
        QTest::newRow("alias as sequence item")
            << QByteArray("a: &x [1]\nb:\n  - *x\n") << "alias '*x' is not supported" << 2 << 4;
        // The error is reported at the last event that parsed, nine lines before the quote.
        QTest::newRow("unclosed quote") << QByteArray("tasks:\n"
                                                      "  - 1\n"
                                                      "\n\n\n\n\n\n\n\n"
                                                      "  - \"unclosed\n")
                                        << "failed to parse input" << 1 << 4;
        QTest::newRow("bad indentation") << QByteArray("a:\n  b: 1\n c: 2\n") << "failed to parse input" << 2 << 1;
        // The reader checks the encoding before any event: no event to point at.
        QTest::newRow("invalid utf8") << QByteArray("a: 1\nb: \xff\xfe\n") << "failed to parse input" << 0 << 0;
        QTest::newRow("tab indentation") << QByteArray("a:\n\tb: 1\n") << "failed to parse input" << 0 << 0;
        QTest::newRow("undefined alias") << QByteArray("a: *nothing\n") << "alias '*nothing' is not supported" << 0 << 3;
    }
    void errors()
    {
        QFETCH(QByteArray, yaml);
        QFETCH(QString, message);
        QFETCH(int, line);
        QFETCH(int, column);
        const Thrown thrown = walkDocument(yaml);
        QVERIFY(thrown.thrown);
        QCOMPARE(thrown.message, message);
        QCOMPARE(int(thrown.line), line);
        QCOMPARE(int(thrown.column), column);
    }

    // The repeated-key check searches a few keys in a small array and hashes many: a repeat
    // must be found on both sides of that switch, pointing at the first occurrence.
    void repeatedKeys_data()
    {
        QTest::addColumn<int>("keys");
        QTest::addColumn<int>("repeated"); // the index of the key given again at the end, or -1
        const int limit = int(YAML::KeySet::linearLimit);
        QTest::newRow("none of 3") << 3 << -1;
        QTest::newRow("first of 3") << 3 << 0;
        QTest::newRow("last of 3") << 3 << 2;
        QTest::newRow("last of a full array") << limit << limit - 1;
        QTest::newRow("none past the array") << limit * 4 << -1;
        QTest::newRow("first past the array") << limit + 1 << 0;
        QTest::newRow("one that came after the switch") << limit * 4 << limit * 3;
    }
    void repeatedKeys()
    {
        QFETCH(int, keys);
        QFETCH(int, repeated);
        QByteArray yaml;
        for (int i = 0; i < keys; ++i)
            yaml += "k" + QByteArray::number(i) + ": v\n";
        if (repeated >= 0)
            yaml += "k" + QByteArray::number(repeated) + ": again\n";
        YamlFile file(yaml);
        Parser parser(file.stream());
        parser.setDuplicateKeys(Parser::DuplicateKeys::Reject, "keys.yaml");
        QStringList seen;
        try {
            walk(parser, root(parser), &seen);
            QCOMPARE(repeated, -1);
            QCOMPARE(seen.size(), keys * 2);
        } catch (const ParserError& e) {
            QVERIFY2(repeated >= 0, e.what());
            QCOMPARE(QString(e.what()), QStringLiteral("duplicate key 'k%1'").arg(repeated));
            QCOMPARE(int(e.mark().line), keys);
            QCOMPARE(e.detail(), QStringLiteral("first given at %1:1").arg(repeated + 1));
        }
    }

    // An alias where a sequence or mapping is expected is named as well, not taken for a scalar.
    void aliasWhereANodeIsExpected()
    {
        YamlFile file("a: &list [1]\nb: *list\n");
        Parser parser(file.stream());
        EventPtr event = root(parser);
        try {
            parser.map(std::move(event), [&](EventPtr&& value, const QString& key, const YAML::Mark&) {
                if (key == QLatin1String("a"))
                    return parser.sequence(std::move(value), [&](EventPtr&& item) { return parser.scalar(std::move(item)).next; });
                return parser.sequence(std::move(value), [](EventPtr&& item) { return std::move(item); });
            });
            QFAIL("no exception");
        } catch (const ParserError& e) {
            QCOMPARE(QString(e.what()), QString("alias '*list' is not supported"));
            QCOMPARE(e.detail(), QString("write out the value that '&list' marks"));
            QCOMPARE(YAML::positionText(e.mark()), QString("2:4"));
        }
    }

    void expectedSequence()
    {
        YamlFile file("a: 1\n");
        Parser parser(file.stream());
        EventPtr event = root(parser);
        try {
            parser.sequence(std::move(event), [](EventPtr&& e) { return std::move(e); });
            QFAIL("no exception");
        } catch (const ParserError& e) {
            QCOMPARE(QString(e.what()), QString("expected a sequence"));
            QCOMPARE(e.mark().line, size_t(0));
        }
    }

    void errorBeforeAnyEvent()
    {
        // Reading a directory fails at once: there is no event to point at, so the mark is all zero.
        QTemporaryDir dir;
        FILE* stream = std::fopen(QFile::encodeName(dir.path()).constData(), "r");
        QVERIFY(stream);
        try {
            Parser parser(stream);
            parser.next();
            std::fclose(stream);
            QFAIL("no exception");
        } catch (const ParserError& e) {
            std::fclose(stream);
            QCOMPARE(QString(e.what()), QString("failed to parse input"));
            QCOMPARE(e.mark().index, size_t(0));
            QCOMPARE(e.mark().line, size_t(0));
            QCOMPARE(e.mark().column, size_t(0));
        }
    }

    void noFile()
    {
        try {
            Parser parser(nullptr);
            QFAIL("no exception");
        } catch (const ParserError& e) {
            QCOMPARE(QString(e.what()), QString("failed to initialize parser"));
            QCOMPARE(e.mark().line, size_t(0));
        }
    }

    void nestingWithinTheLimit()
    {
        const int depth = Parser::maxDepth - 1; // the document's root mapping is one level
        const QByteArray yaml = "v: " + QByteArray(depth, '[') + "x" + QByteArray(depth, ']') + "\n";
        QStringList seen;
        const Thrown thrown = walkDocument(yaml, &seen);
        QVERIFY2(!thrown.thrown, qPrintable(thrown.message));
        QCOMPARE(seen, QStringList({"v@0:0", "x"}));
    }

    void deepNestingFailsCleanly_data()
    {
        QTest::addColumn<QByteArray>("open");
        QTest::addColumn<QByteArray>("close");
        QTest::newRow("flow sequences") << QByteArray("[") << QByteArray("]");
        QTest::newRow("flow mappings") << QByteArray("{a: ") << QByteArray("}");
    }
    void deepNestingFailsCleanly()
    {
        QFETCH(QByteArray, open);
        QFETCH(QByteArray, close);
        const int depth = 10000;
        const QByteArray yaml = "v: " + open.repeated(depth) + "x" + close.repeated(depth) + "\n";
        const Thrown thrown = walkDocument(yaml);
        QVERIFY(thrown.thrown);
        QCOMPARE(thrown.message, QString("failed to parse input"));
        QCOMPARE(thrown.line, size_t(0));
        // At the first node that would go one level too deep (the root mapping is level one).
        QCOMPARE(int(thrown.column), 3 + int(open.size()) * (Parser::maxDepth - 1));
    }

    void parserUsableAfterCaughtError()
    {
        // A caller may catch and drop the parser; its destructor must release everything.
        YamlFile file("a: [1, 2\n");
        Parser parser(file.stream());
        QStringList seen;
        QVERIFY_THROWS_EXCEPTION(ParserError, walk(parser, root(parser), &seen));
    }
};

QTEST_GUILESS_MAIN(TestYaml)
#include "tst_yaml.moc"
