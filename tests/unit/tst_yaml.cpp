/*
 * Qt tests of YAML::Parser, a reader of libyaml events, run on real temporary files opened with
 * fopen. The helpers root and walk drive it as playbook classes do: next() yields single events,
 * while map, sequence and scalar each consume one node from its first event and return the event
 * after it. Their callbacks must in turn return the event that follows the value they consumed.
 * walkDocument turns any ParserError into a Thrown record with message, line and column. The tests
 * cover event order, scalar text and quoting, error marks, duplicate keys, aliases and merge keys,
 * the alias node budget, nesting depth and reading a recorded document again.
 */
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
    // The stream stays null if the temporary file cannot be opened. The content is flushed before
    // fopen so the second handle sees all of it.
    explicit YamlFile(const QByteArray& content)
    {
        if (m_file.open()) {
            m_file.write(content);
            m_file.flush();
            // Binary mode passes the bytes to the parser unchanged, including byte order marks and
            // invalid UTF-8.
            m_stream = std::fopen(QFile::encodeName(m_file.fileName()).constData(), "rb");
        }
    }
    // Only the FILE handle is closed here; the temporary file object is destroyed after this body
    // runs.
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
    // The event's type picks the consumer, and any event other than a mapping or sequence start is
    // handed to scalar.
    switch (event->type) {
    case YAML_MAPPING_START_EVENT:
        // The callback gets the value's first event, the key text and the key's mark, and returns
        // the event after the value so map can go on to the next key.
        return parser.map(std::move(event), [&](EventPtr&& value, const QString& key, const YAML::Mark& mark) {
            seen->append(QStringLiteral("%1@%2:%3").arg(key).arg(mark.line).arg(mark.column));
            return walk(parser, std::move(value), seen);
        });
    case YAML_SEQUENCE_START_EVENT:
        return parser.sequence(std::move(event), [&](EventPtr&& item) { return walk(parser, std::move(item), seen); });
    default: {
        YAML::Scalar scalar = parser.scalar(std::move(event));
        seen->append(scalar.text);
        // The event after the scalar is handed back so the enclosing map or sequence can continue.
        return std::move(scalar.next);
    }
    }
}

/// Reads stream start and document start, returning the root node's first event.
EventPtr root(Parser& parser)
{
    // A null pointer is returned when either opening event is missing. For an empty file, stream
    // start is followed by stream end, so the second check fails.
    EventPtr event = parser.next();
    if (event->type != YAML_STREAM_START_EVENT)
        return {};
    event = parser.next();
    if (event->type != YAML_DOCUMENT_START_EVENT)
        return {};
    return parser.next();
}

// The default thrown = false means no exception; message, line and column are set only from a
// caught ParserError.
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
    // The file is declared outside the try block so its stream stays open for the parser's whole
    // life.
    YamlFile file(yaml);
    // This collects the output when the caller passes no list, so the callbacks never write
    // through a null pointer.
    QStringList ignored;
    Thrown result;
    try {
        Parser parser(file.stream());
        EventPtr event = root(parser);
        // A text with no document, such as an empty one, is returned as not thrown.
        if (!event)
            return result;
        // Every node start reaches map, so a scalar or sequence root makes map throw "expected a
        // map" at that node, as the error rows expect.
        if (event->type == YAML_MAPPING_START_EVENT || event->type == YAML_SCALAR_EVENT
            || event->type == YAML_SEQUENCE_START_EVENT || event->type == YAML_ALIAS_EVENT) {
            // The document root must be a mapping, as in a playbook.
            parser.map(std::move(event), [&](EventPtr&& value, const QString& key, const YAML::Mark& mark) {
                (seen ? seen : &ignored)->append(QStringLiteral("%1@%2:%3").arg(key).arg(mark.line).arg(mark.column));
                // Values below the root are walked with the same list as the keys, so keys and
                // scalar texts stay interleaved in reading order.
                return walk(parser, std::move(value), seen ? seen : &ignored);
            });
        }
    } catch (const ParserError& e) {
        // The exception's mark holds the position it reports, and only line and column are kept.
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
        // With no content the parser yields stream start and stream end, with no document events
        // between them.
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
        // The loop stops on stream end, so for "a: [1]\n" exactly ten event types are collected.
        for (EventPtr event = parser.next();; event = parser.next()) {
            types << int(event->eventType());
            if (event->type == YAML_STREAM_END_EVENT)
                break;
        }
        // The order is stream start, document start, the mapping with its scalar key and a
        // sequence holding one scalar, then the closing ends in reverse.
        QCOMPARE(types, QList<int>({1, 3, 9, 6, 7, 6, 8, 10, 4, 2}));
    }

    void walksMappingsAndSequences()
    {
        QStringList seen;
        // The key "test" is given twice and no error is expected, since this parser is not set to
        // reject duplicate keys.
        const Thrown thrown = walkDocument("test: one\n"
                                           "tasks:\n"
                                           "  - rpc: x\n"
                                           "    params: {a: 1, b: [2, 3]}\n"
                                           "test: again\n",
                                           &seen);
        QVERIFY2(!thrown.thrown, qPrintable(thrown.message));
        // The columns count from zero: in "    params: {a: 1, b: [2, 3]}" the brace is at column
        // 12, so a is at 13 and b at 19.
        QCOMPARE(seen, QStringList({"test@0:0", "one", "tasks@1:0", "rpc@2:4", "x", "params@3:4", "a@3:13", "1",
                                    "b@3:19", "2", "3", "test@4:0", "again"}));
    }

    void mapReturnsTheEventAfterIt()
    {
        // The first item is a flow mapping and the second a plain scalar, so the event returned by
        // map must be that scalar.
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
        // After the last item the sequence returns the event after its end, which here is document
        // end.
        QCOMPARE(event->type, YAML_DOCUMENT_END_EVENT);
    }

    void scalars_data()
    {
        QTest::addColumn<QByteArray>("yaml");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("quoted");
        // Quoted is false for plain, tagged, empty and anchored values, and true for single,
        // double and literal block values. Tags and anchors never enter the text.
        QTest::newRow("plain") << QByteArray("v: 123") << "123" << false;
        QTest::newRow("single quotes") << QByteArray("v: '123'") << "123" << true;
        QTest::newRow("double quotes") << QByteArray("v: \"123\"") << "123" << true;
        QTest::newRow("tagged") << QByteArray("v: !!str 123") << "123" << false;
        QTest::newRow("empty value") << QByteArray("v:\n") << "" << false;
        QTest::newRow("empty quotes") << QByteArray("v: ''") << "" << true;
        QTest::newRow("escapes") << QByteArray("v: \"a\\tb\\u00e4\"") << QString::fromUtf16(u"a\tb\u00e4") << true;
        // Raw UTF-8 bytes in the file must come out as the same characters as the UTF-16 literal.
        QTest::newRow("utf8") << QByteArray("v: \xc3\xa4\xe2\x82\xac") << QString::fromUtf16(u"\u00e4\u20ac") << false;
        QTest::newRow("literal block") << QByteArray("v: |\n  line\n") << "line\n" << true;
        QTest::newRow("anchored") << QByteArray("v: &x 5") << "5" << false;
        // A length of 3 keeps the NUL inside the expected text, so the scalar must not be cut at
        // it.
        QTest::newRow("embedded nul") << QByteArray("v: \"a\\0b\"") << QString::fromUtf16(u"a\0b", 3) << true;
        // Escaped byte order marks inside a quoted scalar are part of its text and are kept.
        QTest::newRow("byte order marks that start a text")
            << QByteArray("v: \"\\ufeff\\ufeffhello\"") << QStringView(u"\ufeff\ufeffhello").toString() << true;
        // A real byte order mark before the stream is not part of any scalar, while the escaped
        // one inside the quotes is kept.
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
        // Starting from the opposite of the expected flag makes the comparison fail if the
        // callback never runs.
        bool gotQuoted = !quoted;
        EventPtr after = parser.map(std::move(event), [&](EventPtr&& value, const QString& key, const YAML::Mark&) {
            gotKey = key;
            YAML::Scalar scalar = parser.scalar(std::move(value));
            gotText = scalar.text;
            gotQuoted = scalar.quoted;
            return std::move(scalar.next);
        });
        // The document holds one entry, so the event after the mapping must be document end.
        QCOMPARE(after->type, YAML_DOCUMENT_END_EVENT);
        QCOMPARE(gotKey, QString("v"));
        QCOMPARE(gotText, text);
        QCOMPARE(gotQuoted, quoted);
    }

    void longScalar()
    {
        // A 4 MiB plain scalar checks that long values are read whole.
        const QByteArray big(4 * 1024 * 1024, 'x');
        QStringList seen;
        const Thrown thrown = walkDocument("v: " + big + "\n", &seen);
        QVERIFY(!thrown.thrown);
        // The list holds just the key and the scalar, and the scalar's length must equal the
        // input's.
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
        // The error is reported at the last event that parsed, nine lines before the quote.
        QTest::newRow("unclosed quote") << QByteArray("tasks:\n"
                                                      "  - 1\n"
                                                      "\n\n\n\n\n\n\n\n"
                                                      "  - \"unclosed\n")
                                        << "failed to parse input" << 1 << 4;
        // The mark points at "c" on the third line, whose single leading space puts it at column
        // 1.
        QTest::newRow("bad indentation") << QByteArray("a:\n  b: 1\n c: 2\n") << "failed to parse input" << 2 << 1;
        // The reader checks the encoding before any event: no event to point at.
        QTest::newRow("invalid utf8") << QByteArray("a: 1\nb: \xff\xfe\n") << "failed to parse input" << 0 << 0;
        // As with invalid UTF-8, the expected mark is all zero.
        QTest::newRow("tab indentation") << QByteArray("a:\n\tb: 1\n") << "failed to parse input" << 0 << 0;
        // An alias is checked where it stands, a merge key where its value does.
        QTest::newRow("undefined alias") << QByteArray("a: *nothing\n") << "alias '*nothing' names no anchor" << 0 << 3;
        QTest::newRow("alias before its anchor")
            << QByteArray("a: *x\nb: &x 1\n") << "alias '*x' names no anchor" << 0 << 3;
        // In "a: &x [1, *x]" the inner alias starts at column 10.
        QTest::newRow("alias inside its own node")
            << QByteArray("a: &x [1, *x]\n") << "alias '*x' stands inside the node that '&x' marks" << 0 << 10;
        // The mark is the merge value's: in "a: {<<: 5}" the 5 is at column 8.
        QTest::newRow("merge of a scalar") << QByteArray("a: {<<: 5}\n") << "'<<' takes a mapping or a list of mappings"
                                           << 0 << 8;
        QTest::newRow("merge of a list with a scalar")
            << QByteArray("d: &d {k: 1}\na:\n  <<: [*d, x]\n") << "'<<' takes a mapping or a list of mappings" << 2 << 11;
        QTest::newRow("merge key twice")
            << QByteArray("d: &d {k: 1}\na:\n  <<: *d\n  <<: *d\n") << "'<<' is given twice in one mapping" << 3 << 2;
    }
    void errors()
    {
        QFETCH(QByteArray, yaml);
        QFETCH(QString, message);
        QFETCH(int, line);
        QFETCH(int, column);
        // No list is passed, since only the exception is checked.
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
        // The rows place keys below, at and past this limit, relying on the limit to pick the
        // array or the hashing side.
        const int limit = int(YAML::KeySet::linearLimit);
        QTest::newRow("none of 3") << 3 << -1;
        QTest::newRow("first of 3") << 3 << 0;
        QTest::newRow("last of 3") << 3 << 2;
        // With exactly limit keys the repeat is searched while all earlier keys are still in the
        // array.
        QTest::newRow("last of a full array") << limit << limit - 1;
        QTest::newRow("none past the array") << limit * 4 << -1;
        // One key more than the limit forces the set past the array, and the first key is
        // repeated.
        QTest::newRow("first past the array") << limit + 1 << 0;
        // This repeats a key that was added after the set left the array.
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
            // The root's first event is passed straight to walk, so a root mapping is walked like
            // any other mapping.
            walk(parser, root(parser), &seen);
            QCOMPARE(repeated, -1);
            // Each entry adds its key and its scalar, hence twice the key count.
            QCOMPARE(seen.size(), keys * 2);
        } catch (const ParserError& e) {
            // An exception is expected only when a repeat was appended.
            QVERIFY2(repeated >= 0, e.what());
            QCOMPARE(QString(e.what()), QStringLiteral("duplicate key 'k%1'").arg(repeated));
            // The mark points at the repeated key, on zero-based line keys.
            QCOMPARE(int(e.mark().line), keys);
            QCOMPARE(e.detail(), QStringLiteral("first given at %1:1").arg(repeated + 1));
        }
    }

    // An alias gives its anchor's node again, with the anchor's positions; a merge key gives the
    // entries of its mappings where it stands, less the keys the mapping has itself (before or
    // after it) and, in a list, those that an earlier mapping gave.
    void aliasesAndMergeKeys_data()
    {
        QTest::addColumn<QByteArray>("yaml");
        QTest::addColumn<QStringList>("seen");
        QTest::newRow("scalar") << QByteArray("a: &x 1\nb: *x\n") << QStringList{"a@0:0", "1", "b@1:0", "1"};
        // An aliased key takes the anchor's text and the anchor scalar's position, 0:3, not the
        // alias's own position.
        QTest::newRow("as a key") << QByteArray("a: &k b\n*k : 2\n") << QStringList{"a@0:0", "b", "b@0:3", "2"};
        QTest::newRow("sequence, as an item")
            << QByteArray("a: &x [1, 2]\nb:\n  - *x\n") << QStringList{"a@0:0", "1", "2", "b@1:0", "1", "2"};
        QTest::newRow("mapping") << QByteArray("a: &m {k: v}\nb: *m\n")
                                 << QStringList{"a@0:0", "k@0:7", "v", "b@1:0", "k@0:7", "v"};
        QTest::newRow("nested aliases")
            << QByteArray("a: &x 1\nb: &y [*x, *x]\nc: [*y, *y]\n")
            << QStringList{"a@0:0", "1", "b@1:0", "1", "1", "c@2:0", "1", "1", "1", "1"};
        // Anchor x is set again later to 2, but *y keeps the 1 it referred to when it was read,
        // and the last *x gives 2.
        QTest::newRow("anchor given again: an alias names the one before it")
            << QByteArray("a: &x 1\nb: &y [*x]\nc: &x 2\nd: [*y, *x]\n")
            << QStringList{"a@0:0", "1", "b@1:0", "1", "c@2:0", "2", "d@3:0", "1", "2"};
        QTest::newRow("merge key")
            << QByteArray("d: &d {a: 1, b: 2}\nm:\n  <<: *d\n  c: 3\n")
            << QStringList{"d@0:0", "a@0:7", "1", "b@0:13", "2", "m@1:0", "a@0:7", "1", "b@0:13", "2", "c@3:2", "3"};
        // In m, b before the merge and c after it keep their own values, so only a comes from the
        // merge. It is listed where the merge key stands, with the anchor's position.
        QTest::newRow("keys of the mapping win, before and after the merge key")
            << QByteArray("d: &d {a: 1, b: 2, c: 3}\nm: {b: x, <<: *d, c: y}\n")
            << QStringList{"d@0:0", "a@0:7", "1", "b@0:13", "2", "c@0:19", "3", "m@1:0", "b@1:4", "x", "a@0:7", "1",
                           "c@1:18", "y"};
        // Key a comes from the first mapping in the list (1), and b, absent from the first, comes
        // from the second.
        QTest::newRow("list of mappings: the earlier wins")
            << QByteArray("m:\n  <<: [{a: 1}, {a: 2, b: 2}]\n") << QStringList{"m@0:0", "a@1:8", "1", "b@1:22", "2"};
        QTest::newRow("merged mapping with a merge key of its own")
            << QByteArray("b: &b {x: 1}\nd: &d {<<: *b, y: 2}\nm: {<<: *d}\n")
            << QStringList{"b@0:0", "x@0:7", "1", "d@1:0", "x@0:7", "1", "y@1:15", "2", "m@2:0", "x@0:7", "1", "y@1:15", "2"};
        // The merge inside d's value is resolved again when d is merged into m, giving x at its
        // anchor position.
        QTest::newRow("merge key deeper in a merged value")
            << QByteArray("b: &b {x: 1}\nd: &d {in: {<<: *b}}\nm: {<<: *d}\n")
            << QStringList{"b@0:0", "x@0:7", "1", "d@1:0", "in@1:7", "x@0:7", "1", "m@2:0", "in@1:7", "x@0:7", "1"};
        // The quoted key is not a merge key: it is listed as "<<" with its own mapping value.
        QTest::newRow("quoted << is an ordinary key")
            << QByteArray("m: {'<<': {a: 1}}\n") << QStringList{"m@0:0", "<<@0:4", "a@0:11", "1"};
        // The merge gives only a, which m already has, so nothing is listed in its place.
        QTest::newRow("merge key with nothing to add")
            << QByteArray("d: &d {a: 1}\nm: {a: 2, <<: *d}\nn: 3\n")
            << QStringList{"d@0:0", "a@0:7", "1", "m@1:0", "a@1:4", "2", "n@2:0", "3"};
    }
    void aliasesAndMergeKeys()
    {
        QFETCH(QByteArray, yaml);
        QFETCH(QStringList, seen);
        QStringList walked;
        const Thrown thrown = walkDocument(yaml, &walked);
        // The message is printed on failure, so an unexpected exception names its cause.
        QVERIFY2(!thrown.thrown, qPrintable(thrown.message));
        QCOMPARE(walked, seen);
    }

    // A document read again from its recording (a retried test) holds the aliases and merge
    // keys as written, and resolves them as the first reading did.
    void recordedDocumentResolvesAgain()
    {
        // b's alias repeats the whole mapping, and the merge repeats its entries, both with the
        // anchor's positions.
        const QByteArray yaml = "d: &d {a: 1}\nm: {<<: *d, b: *d}\n";
        YamlFile file(yaml);
        Parser parser(file.stream());
        QCOMPARE(parser.next()->type, YAML_STREAM_START_EVENT);
        QCOMPARE(parser.next()->type, YAML_DOCUMENT_START_EVENT);
        // Recording starts after document start, so the recording begins with the root node's
        // first event.
        parser.startRecording();
        QStringList first;
        // The walk must consume the whole root and stop at document end.
        QCOMPARE(walk(parser, parser.next(), &first)->type, YAML_DOCUMENT_END_EVENT);
        // A second Parser is built from the recorded events, and the same walk must resolve the
        // aliases and merges again.
        Parser again(parser.takeRecording());
        QStringList second;
        QCOMPARE(walk(again, again.next(), &second)->type, YAML_DOCUMENT_END_EVENT);
        QCOMPARE(first, QStringList({"d@0:0", "a@0:7", "1", "m@1:0", "a@0:7", "1", "b@1:12", "a@0:7", "1"}));
        QCOMPARE(second, first);
    }

    // Aliases of aliases grow as a power: nine levels of nine would give 387 million nodes. The
    // reader stops at its budget, naming the outermost alias, without taking that time or memory.
    void aliasBombIsRefused_data()
    {
        QTest::addColumn<QByteArray>("yaml");
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("column");
        // Level 0 holds nine scalars and each later level holds nine aliases of the level below,
        // so level n expands to nine to the power n + 1 scalars.
        QByteArray sequences = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
        for (int level = 1; level < 10; ++level) {
            const QByteArray below = "*a" + QByteArray::number(level - 1);
            sequences += "a" + QByteArray::number(level) + ": &a" + QByteArray::number(level) + " ["
                         + QList<QByteArray>(9, below).join(", ") + "]\n";
        }
        QTest::newRow("sequences") << sequences << 6 << 9;
        // The same through merge keys, which read each merged mapping whole.
        QByteArray mappings = "m0: &m0 {x: 1}\n";
        for (int level = 1; level < 10; ++level) {
            const QByteArray below = "*m" + QByteArray::number(level - 1);
            // Each level merges the mapping below it and adds nine keys whose values alias it
            // again.
            mappings += "m" + QByteArray::number(level) + ": &m" + QByteArray::number(level) + " {<<: " + below;
            for (int key = 0; key < 9; ++key)
                mappings += ", k" + QByteArray::number(key) + ": " + below;
            mappings += "}\n";
        }
        // In "m6: &m6 {<<: *m5, k0: *m5" the merge value at column 13 passes, and the limit is
        // passed at k0's alias at column 22.
        QTest::newRow("mappings") << mappings << 6 << 22;
    }
    void aliasBombIsRefused()
    {
        QFETCH(QByteArray, yaml);
        QFETCH(int, line);
        QFETCH(int, column);
        const Thrown thrown = walkDocument(yaml);
        QVERIFY(thrown.thrown);
        // The message names the budget, so the expected text is built from Parser::maxNodes.
        QCOMPARE(thrown.message, QStringLiteral("more than %1 nodes once aliases are expanded").arg(Parser::maxNodes));
        QCOMPARE(int(thrown.line), line);
        QCOMPARE(int(thrown.column), column);
    }

    // The budget is for what aliases repeat: a large suite written out in full is read whole.
    void manyNodesWithoutAliasesAreRead()
    {
        QByteArray yaml = "k: [";
        // The loop adds maxNodes + 1 items and the closing item one more, so the list has maxNodes
        // + 2 scalars and no alias.
        for (qsizetype node = 0; node <= Parser::maxNodes; ++node)
            yaml += "1,";
        yaml += "1]\n";
        QVERIFY(!walkDocument(yaml).thrown);
    }

    void expectedSequence()
    {
        YamlFile file("a: 1\n");
        Parser parser(file.stream());
        EventPtr event = root(parser);
        try {
            // The root event is a mapping start, so sequence throws before the callback ever runs.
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
        // fopen of a directory is expected to succeed, and the failure is expected from the first
        // read.
        FILE* stream = std::fopen(QFile::encodeName(dir.path()).constData(), "r");
        QVERIFY(stream);
        try {
            Parser parser(stream);
            parser.next();
            // The stream is closed on both paths, before QFAIL and in the handler.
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
            // A null stream makes the constructor itself throw, so no parser object is created.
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
        // For a depth of d, d brackets open around "x" and d close after it, all on one line.
        const QByteArray yaml = "v: " + QByteArray(depth, '[') + "x" + QByteArray(depth, ']') + "\n";
        QStringList seen;
        const Thrown thrown = walkDocument(yaml, &seen);
        QVERIFY2(!thrown.thrown, qPrintable(thrown.message));
        // The nested sequences hold no keys, so only the root key and the innermost scalar are
        // listed.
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
        // A depth of 10000 is far beyond the limit, so the parser must fail with an error, not a
        // crash.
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
        // The unclosed flow sequence "[1, 2" throws from inside walk, and the parser is then
        // destroyed at the end of scope.
        QVERIFY_THROWS_EXCEPTION(ParserError, walk(parser, root(parser), &seen));
    }
};

QTEST_GUILESS_MAIN(TestYaml)
#include "tst_yaml.moc"
