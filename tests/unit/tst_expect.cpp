/*
 * Exercises the two expectation kinds of a playbook, the HTTP result and the notification, from
 * YAML text to verdict. Parsed<T> builds a Playbook over a YamlSource, parses one expectation from
 * the document's root node and keeps either the finished object or the ParserError with its mark;
 * notification() turns a written "name {json}" into the event name, params and JSON-RPC text that
 * ws_event() takes. Data rows check parse errors with zero-based marks, which notifications an
 * expectation takes with what result and failure text, and the output of describe() and dump(),
 * the latter caught through StdoutCapture.
 */
#include "vt_expect.h"
#include "vt_playbook.h"
#include "vt_playbook_storage.h"

#include "StdoutCapture.h"
#include "YamlSource.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using Tester::ExpectEvent;
using Tester::ExpectHttp;
using Tester::Value;


namespace {

/// A notification written as "name {params}": the name, the params and the raw message text.
struct Notification
{
    QString event;
    QJsonObject params;
    // The full JSON-RPC text, which a regexp expectation searches and its failure shows as ACTUAL.
    QString message;
};

Notification notification(const QString& written)
{
    // The name ends at the first space: " {}" gives an empty name and "{}" as params.
    const qsizetype space = written.indexOf(QLatin1Char(' '));
    Notification n;
    n.event = written.left(space);
    n.params = QJsonDocument::fromJson(written.mid(space + 1).toUtf8()).object();
    // Rebuilt from the parsed object, so keys come out compact and in QJsonObject's sorted order:
    // e {"n":1,"state":"ready","x":2} becomes
    // {"jsonrpc":"2.0","method":"e","params":{"n":1,"state":"ready","x":2}}.
    n.message = QStringLiteral(R"({"jsonrpc":"2.0","method":"%1","params":%2})")
                    .arg(n.event, QString::fromUtf8(QJsonDocument(n.params).toJson(QJsonDocument::Compact)));
    return n;
}

/// One expectation read from a YAML text, with the playbook that owns it.
template <typename T>
class Parsed
{
public:
    // m_source is declared before m_playbook, so its parser already exists when the playbook is
    // built from it here.
    explicit Parsed(const QByteArray& yaml, const QHash<QString, Value>& variables = {})
        : m_source(yaml), m_playbook(nullptr, nullptr, m_source.parser())
    {
        // Variables go in before parsing, so the expectation sees them from the start.
        m_playbook.storage()->variables().insert(variables);
        // root() has skipped the stream and document starts; the expectation is placed at the root
        // node's start mark.
        YAML::EventPtr root = m_source.root();
        m_expect = new T(&m_playbook, root->start_mark);
        try {
            // parse() consumes the node and returns the event after it; only a document end there
            // means the text held that one node and nothing more.
            const YAML::EventPtr after = m_expect->parse(std::move(root));
            m_complete = after->type == YAML_DOCUMENT_END_EVENT;
        } catch (const YAML::ParserError& e) {
            m_error = QString::fromUtf8(e.what());
            m_errorMark = e.mark();
        }
    }

    T* operator->() const { return m_expect; }
    T* get() const { return m_expect; }
    bool ok() const { return m_complete && m_error.isEmpty(); }
    const QString& error() const { return m_error; }
    const YAML::Mark& errorMark() const { return m_errorMark; }
    Tester::Storage* storage() const { return m_playbook.storage(); }

private:
    YamlSource m_source;
    Tester::Playbook m_playbook;
    T* m_expect = nullptr;
    bool m_complete = false;
    QString m_error;
    YAML::Mark m_errorMark{};
};

} // namespace

class TestExpect : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Zero, negative, fractional, non-numeric and out-of-range values are all refused with the raw
    // text in the message; code is only checked on valid rows.
    void httpParse_data()
    {
        QTest::addColumn<QByteArray>("yaml");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("error");

        QTest::newRow("404") << QByteArray("404\n") << 404 << QString();
        QTest::newRow("zero") << QByteArray("0\n") << 0 << "invalid HTTP result value 0";
        QTest::newRow("negative") << QByteArray("-1\n") << 0 << "invalid HTTP result value -1";
        QTest::newRow("fraction") << QByteArray("2.5\n") << 0 << "invalid HTTP result value 2.5";
        QTest::newRow("word") << QByteArray("ok\n") << 0 << "invalid HTTP result value ok";
        QTest::newRow("beyond 32 bits") << QByteArray("99999999999\n") << 0 << "invalid HTTP result value 99999999999";
        QTest::newRow("mapping") << QByteArray("code: 200\n") << 0 << "expected a scalar";
    }

    void httpParse()
    {
        QFETCH(QByteArray, yaml);
        QFETCH(int, code);
        QFETCH(QString, error);

        Parsed<ExpectHttp> expect("# c\n" + yaml);
        QCOMPARE(expect.error(), error);
        if (!error.isEmpty()) {
            QCOMPARE(int(expect.errorMark().line), 1);
            QCOMPARE(int(expect.errorMark().column), 0);
            return;
        }
        QVERIFY(expect.ok());
        QCOMPARE(expect->code(), code);
        QCOMPARE(expect->name(), QString("HTTP result"));
    }

    void httpResponse()
    {
        Parsed<ExpectHttp> first("200\n");
        Parsed<ExpectHttp> second("404\n");
        QVERIFY(first.ok() && second.ok());
        QSignalSpy firstFinished(first.get(), &Tester::PlaybookItem::finished);

        // The first pending HTTP expectation takes any response, right or wrong.
        QVERIFY(first->http_response(404));
        QCOMPARE(first->result(), Tester::Failed);
        QCOMPARE(first->failure().text, QString("EXPECTED 200, ACTUAL 404"));
        QCOMPARE(firstFinished.size(), 1);
        QCOMPARE(firstFinished.at(0).at(0).value<Tester::Result>(), Tester::Failed);
        // Each expectation judges only the responses given to it, and the second has had none yet.
        QCOMPARE(second->result(), Tester::Pending);

        QVERIFY(second->http_response(404));
        QCOMPARE(second->result(), Tester::Completed);
        QVERIFY(second->failure().ok);

        // Notifications are not for HTTP expectations.
        QVERIFY(!second->ws_event("e", QJsonObject(), "{}"));
    }

    void eventParseErrors_data()
    {
        QTest::addColumn<QByteArray>("yaml");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("column");

        // Marks are zero-based: column 7 is where the value starts after "count: ", column 8 after
        // "regexp: " and "fields: ".
        QTest::newRow("count 0") << QByteArray("event: e\ncount: 0\n") << "invalid count value '0'" << 1 << 7;
        QTest::newRow("count negative") << QByteArray("event: e\ncount: -2\n") << "invalid count value '-2'" << 1 << 7;
        QTest::newRow("count word") << QByteArray("event: e\ncount: many\n") << "invalid count value 'many'" << 1 << 7;
        QTest::newRow("count beyond 32 bits") << QByteArray("count: 4294967297\n") << "invalid count value '4294967297'" << 0 << 7;
        QTest::newRow("regexp") << QByteArray("event: e\nregexp: 'a('\n") << "invalid regexp 'a(': missing closing parenthesis" << 1 << 8;
        // 'field' is not 'fields', so the key itself, at column 0, is refused.
        QTest::newRow("unknown key") << QByteArray("event: e\nfield:\n  - name: a\n") << "unknown event key 'field'" << 1 << 0;
        QTest::newRow("field error") << QByteArray("event: e\ncfields:\n  - name: a\n    type: uint\n")
                                     << "invalid type 'uint' in a field" << 3 << 4;
        QTest::newRow("fields not a list") << QByteArray("event: e\nfields: a\n") << "expected a sequence" << 1 << 8;
        QTest::newRow("not a mapping") << QByteArray("- event: e\n") << "expected a map" << 0 << 0;
    }

    void eventParseErrors()
    {
        QFETCH(QByteArray, yaml);
        QFETCH(QString, error);
        QFETCH(int, line);
        QFETCH(int, column);

        Parsed<ExpectEvent> expect(yaml);
        QCOMPARE(expect.error(), error);
        QCOMPARE(int(expect.errorMark().line), line);
        QCOMPARE(int(expect.errorMark().column), column);
    }

    void wsEvent_data()
    {
        QTest::addColumn<QByteArray>("yaml");
        QTest::addColumn<QStringList>("notifications");
        QTest::addColumn<QString>("taken"); // one letter per notification: T taken, F left
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("failure");

        // The Result values become ints so they fit a data column.
        const int pending = Tester::Pending;
        const int completed = Tester::Completed;
        const int failed = Tester::Failed;

        // Names match exactly, so "Ready" is left.
        QTest::newRow("name") << QByteArray("event: ready\n") << QStringList{"other {}", "Ready {}", "ready {}"} << "FFT"
                              << completed << QString();
        // Without an event key only a notification with an empty name is taken.
        QTest::newRow("no name awaits the empty name") << QByteArray("count: 1\n") << QStringList{"x {}", " {}"} << "FT"
                                                       << completed << QString();
        // Condition fields only choose notifications: a missing or different id leaves them
        // untaken rather than failing.
        QTest::newRow("condition missing or different")
            << QByteArray("event: e\ncfields:\n  - name: id\n    value: 1\n") << QStringList{"e {}", R"(e {"id":2})", R"(e {"id":1})"}
            << "FFT" << completed << QString();
        // An absent condition takes a notification only when that field is missing.
        QTest::newRow("absent condition") << QByteArray("event: e\ncfields:\n  - name: id\n    flags: absent\n")
                                          << QStringList{R"(e {"id":1})", R"(e {"other":1})"} << "FT" << completed << QString();
        // Once the conditions choose a notification the fields judge it, so it is taken and
        // failed.
        QTest::newRow("conditions then fields")
            << QByteArray("event: e\ncfields:\n  - name: id\n    value: 1\nfields:\n  - name: ok\n    value: true\n")
            << QStringList{R"(e {"id":2,"ok":false})", R"(e {"id":1,"ok":false})"} << "FT" << failed
            << "'ok' value: EXPECTED 'true', ACTUAL 'false'";
        // After three taken notifications the expectation is complete, so the fourth is left.
        QTest::newRow("count 3") << QByteArray("event: e\ncount: 3\nfields:\n  - name: ok\n    value: true\n")
                                 << QStringList{R"(e {"ok":true})", R"(e {"ok":true})", R"(e {"ok":true})", R"(e {"ok":true})"}
                                 << "TTTF" << completed << QString();
        QTest::newRow("count 3 still waiting") << QByteArray("event: e\ncount: 3\n") << QStringList{"e {}", "e {}"} << "TT" << pending
                                               << QString();
        // A failing notification is taken and ends the count at once, with two of three seen.
        QTest::newRow("count 3 fails at the second")
            << QByteArray("event: e\ncount: 3\nfields:\n  - name: ok\n    value: true\n")
            << QStringList{R"(e {"ok":true})", R"(e {"ok":false})"} << "TT" << failed << "'ok' value: EXPECTED 'true', ACTUAL 'false'";
        // Every field failure is reported, one line each in the order listed; the JSON number 3
        // shows as type double.
        QTest::newRow("failures merged") << QByteArray("event: e\nfields:\n  - name: a\n    value: 1\n  - name: b\n    type: string\n")
                                         << QStringList{R"(e {"a":2,"b":3})"} << "T" << failed
                                         << "'a' value: EXPECTED '1', ACTUAL '2'\n'b' type: EXPECTED 'string', ACTUAL 'double'";
        // The regexp searches anywhere in the message text, and its '.' matches any character.
        QTest::newRow("regexp anywhere") << QByteArray("event: e\nregexp: '\"state\":\"re.dy\"'\n")
                                         << QStringList{R"(e {"n":1,"state":"ready","x":2})"} << "T" << completed << QString();
        QTest::newRow("regexp mismatch") << QByteArray("event: e\nregexp: ^nope\n") << QStringList{R"(e {"n":1})"} << "T" << failed
                                         << R"(EXPECTED: '^nope', ACTUAL: '{"jsonrpc":"2.0","method":"e","params":{"n":1}}')";
        // ${dotted} is replaced by the variable's value as literal text, a.c becoming a\.c, so axc
        // does not match.
        QTest::newRow("regexp variable is literal") << QByteArray("event: e\nregexp: '${dotted}'\n")
                                                    << QStringList{R"(e {"v":"axc"})"} << "T" << failed
                                                    << R"(EXPECTED: 'a\.c', ACTUAL: '{"jsonrpc":"2.0","method":"e","params":{"v":"axc"}}')";
        // The regexp failure is the whole failure text; nothing about the fields follows it.
        QTest::newRow("regexp before fields") << QByteArray("event: e\nregexp: nope\nfields:\n  - name: a\n")
                                              << QStringList{R"(e {"b":1})"} << "T" << failed
                                              << R"(EXPECTED: 'nope', ACTUAL: '{"jsonrpc":"2.0","method":"e","params":{"b":1}}')";
    }

    void wsEvent()
    {
        QFETCH(QByteArray, yaml);
        QFETCH(QStringList, notifications);
        QFETCH(QString, taken);
        QFETCH(int, result);
        QFETCH(QString, failure);

        // dotted is the variable the regexp-literal row refers to.
        Parsed<ExpectEvent> expect(yaml, {{"dotted", Value(QStringLiteral("a.c"))}});
        QVERIFY2(expect.ok(), qPrintable(expect.error()));
        QString took;
        for (const QString& written : notifications) {
            const Notification n = notification(written);
            // Every notification is offered in turn, even after completion or failure, and the T/F
            // string records each answer.
            took += expect->ws_event(n.event, n.params, n.message) ? QLatin1Char('T') : QLatin1Char('F');
        }
        QCOMPARE(took, taken);
        QCOMPARE(int(expect->result()), result);
        QCOMPARE(expect->failure().text, failure);
    }

    void fieldFailureCarriesParams()
    {
        Parsed<ExpectEvent> expect("event: e\nfields:\n  - name: a\n    value: 1\n");
        QVERIFY(expect.ok());
        const Notification n = notification(R"(e {"a":2,"list":[1,2]})");
        QVERIFY(expect->ws_event(n.event, n.params, n.message));
        const Tester::Failure& failure = expect->failure();
        QCOMPARE(expect->result(), Tester::Failed);
        // The failure carries the params as indented JSON without the trailing line feed.
        QCOMPARE(failure.response, QString::fromUtf8(QJsonDocument(n.params).toJson(QJsonDocument::Indented)).trimmed());
        QCOMPARE(int(failure.textLocation->line()), 3); // the field's position
        QCOMPARE(failure.message, QString("Event e has failed"));
    }

    void regexpFailuresPointAtTheExpectation()
    {
        // Valid while parsing; the variable turns it into a bad range later.
        Parsed<ExpectEvent> expect("# c\nevent: e\nregexp: '[${range}]'\n");
        QVERIFY(expect.ok());
        expect.storage()->variables().insert("range", Value(QStringLiteral("z-a")));
        const Notification n = notification("e {}");
        QVERIFY(expect->ws_event(n.event, n.params, n.message));
        QCOMPARE(expect->result(), Tester::Failed);
        QCOMPARE(expect->failure().text, QString("INVALID REGEXP: '[z-a]': range out of order in character class"));
        QCOMPARE(int(expect->failure().textLocation->line()), 1);
        QCOMPARE(int(expect->failure().textLocation->column()), 0);
    }

    void fieldsStoreEvenWhenOthersFail()
    {
        // Field b is stored although field a fails, so storing does not wait for the verdict.
        Parsed<ExpectEvent> expect("event: e\nfields:\n  - name: a\n    value: 1\n  - name: b\n    store: got\n");
        QVERIFY(expect.ok());
        const Notification n = notification(R"(e {"a":2,"b":"kept"})");
        QVERIFY(expect->ws_event(n.event, n.params, n.message));
        QCOMPARE(expect->result(), Tester::Failed);
        QCOMPARE(Tester::displayText(expect.storage()->variables().value("got")), QString("kept"));
    }

    void onlyTakenNotificationsStore()
    {
        // The first condition matches and asks to store, the second rejects the message:
        // nothing of a notification that was not taken may reach the variables.
        Parsed<ExpectEvent> expect("event: e\ncfields:\n  - {name: id, store: seen}\n  - {name: kind, value: b}\n");
        QVERIFY(expect.ok());
        const Notification passedOver = notification(R"(e {"id":99,"kind":"a"})");
        QVERIFY(!expect->ws_event(passedOver.event, passedOver.params, passedOver.message));
        QVERIFY(!expect.storage()->variables().contains("seen"));

        // With every condition agreeing the notification is taken, and only then does seen hold
        // its id, 2.
        const Notification taken = notification(R"(e {"id":2,"kind":"b"})");
        QVERIFY(expect->ws_event(taken.event, taken.params, taken.message));
        QCOMPARE(expect->result(), Tester::Completed);
        QCOMPARE(Tester::displayText(expect.storage()->variables().value("seen")), QString("2"));
    }

    void describe_data()
    {
        QTest::addColumn<QByteArray>("yaml");
        QTest::addColumn<int>("taken");
        QTest::addColumn<QString>("text");

        QTest::newRow("name only") << QByteArray("event: e\n") << 0 << "event 'e'";
        // describe() lists conditions before fields whatever their order in the YAML, and writes
        // an absent condition as "x absent".
        QTest::newRow("conditions then fields")
            << QByteArray("event: e\nfields:\n  - name: ok\n    type: bool\ncfields:\n  - name: id\n    value: 1\n  - name: x\n    flags: absent\n")
            << 0 << "event 'e' (id = 1, x absent, ok : bool)";
        // A count above one shows what is still due: x3, then x2 after one is taken, and no suffix
        // once one is left.
        QTest::newRow("count") << QByteArray("event: e\ncount: 3\n") << 0 << "event 'e' x3";
        QTest::newRow("count left") << QByteArray("event: e\ncount: 3\n") << 1 << "event 'e' x2";
        QTest::newRow("one left") << QByteArray("event: e\ncount: 2\n") << 1 << "event 'e'";
    }

    void describe()
    {
        QFETCH(QByteArray, yaml);
        QFETCH(int, taken);
        QFETCH(QString, text);

        Parsed<ExpectEvent> expect(yaml);
        QVERIFY(expect.ok());
        // Each call takes one notification with empty params, counting down what remains; the rows
        // with taken above zero have no fields that could fail it.
        for (int i = 0; i < taken; ++i)
            QVERIFY(expect->ws_event("e", QJsonObject(), "{}"));
        QCOMPARE(expect->describe(), text);
    }

    void dump()
    {
        Parsed<ExpectHttp> http("404\n");
        Parsed<ExpectEvent> plain("event: e\n");
        Parsed<ExpectEvent> full("event: e\nregexp: x${a}\ncount: 2\nfields:\n  - name: f\n    value: 1\n"
                                 "cfields:\n  - name: c\n    type: int\n");
        QVERIFY(http.ok() && plain.ok() && full.ok());

        // The capture starts before the first dump, and text() restores standard output, so a
        // failing comparison prints as usual.
        StdoutCapture capture;
        http->dump();
        plain->dump();
        full->dump();
        // A plain event still prints a count of 1 and an empty FIELDS header; the full one prints
        // CFIELDS, COUNT, REGEXP and FIELDS in that order whatever the YAML order, with the regexp
        // unexpanded.
        QCOMPARE(capture.text(), QByteArray("\t- HTTP: 404\n"
                                            "\t- EVENT: Event e\n\t  COUNT: 1\n\t  FIELDS:\n"
                                            "\t- EVENT: Event e\n\t  CFIELDS:\n\t\t- NAME: c\n\t\t  TYPE: int\n\t  COUNT: 2\n"
                                            "\t  REGEXP: x${a}\n\t  FIELDS:\n\t\t- NAME: f\n\t\t  VALUE: 1\n"));
    }
};

QTEST_GUILESS_MAIN(TestExpect)
#include "tst_expect.moc"
