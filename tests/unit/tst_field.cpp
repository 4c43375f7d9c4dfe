/*
 * Tests for Field, a matcher parsed from one YAML mapping that checks a member of a JSON value.
 * The tests cover parse errors and their marks, accepted input, the reported location, the
 * matching rules (paths, presence, types, values, variables, regexps, base64 and nested fields),
 * storing matched values into variables, and the describe and dump texts. parsed turns YAML text
 * into a Field through YamlSource. matched drives a field the way its callers do: resolve the
 * expanded name inside the container, match, then apply the collected stores. init resets the
 * local and global variable tables before each test.
 */
#include "vt_field.h"
#include "vt_playbook_storage.h"

#include "StdoutCapture.h"
#include "YamlSource.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using Tester::Field;
using Tester::Value;

namespace {

/// A JSON value written as text; scalars are allowed too.
QJsonValue json(const QByteArray& text)
{
    // Empty text gives Undefined, which is also what a parse failure leaves, because the array is
    // then empty; match checks for it to catch a broken row.
    if (text.isEmpty())
        return QJsonValue(QJsonValue::Undefined);
    // Wrapping the text in brackets lets scalars such as "5" or "null" parse, since they are then
    // elements of an array, and the first element is the value.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + text + "]");
    return doc.array().at(0);
}

// Reduces failures to their texts, so rows can compare against a plain string list.
QStringList texts(const QList<Tester::Failure>& failures)
{
    QStringList result;
    for (const auto& f : failures)
        result.append(f.text);
    return result;
}

} // namespace

class TestField : public QObject
{
    Q_OBJECT

private:
    // Local variable table given to each parsed field; tests change it after parsing, and
    // variablesAreReadAtEveryMatch shows that the field reads it again on each match.
    Tester::Storage m_storage;

    /// Parses the YAML text as one field mapping; empty on a parse error (kept in *error).
    std::shared_ptr<Field> parsed(const QByteArray& yaml, QString* error = nullptr, YAML::Mark* mark = nullptr)
    {
        // If the source cannot be opened, the result is empty and error and mark are left
        // untouched.
        YamlSource source(yaml);
        if (!source.isOpen())
            return {};
        auto field = std::make_shared<Field>(source.parser(), &m_storage);
        try {
            // parse consumes the mapping starting at the root and returns the event after it; any
            // event other than document end means input was left over, which counts as failure
            // with no message.
            const YAML::EventPtr after = field->parse(source.root());
            if (after->type != YAML_DOCUMENT_END_EVENT)
                return {};
        } catch (const YAML::ParserError& e) {
            // The parser error carries both a message and a mark, and parseErrors compares both.
            if (error)
                *error = QString::fromUtf8(e.what());
            if (mark)
                *mark = e.mark();
            return {};
        }
        return field;
    }

    /// Matches the field the way its callers do: the member at the expanded name, then what
    /// it kept is stored.
    bool matched(const Field& field, const QJsonValue& container, QList<Tester::Failure>& failures)
    {
        // Matching only collects what should be stored; storeAll writes it afterwards, so the
        // store tests depend on this second step being done here.
        Tester::FieldStores stores;
        // The path is resolved with variables substituted into the name, and a missing member
        // comes out as Undefined, which match reports as "No field".
        const bool ok = field.match(Tester::jsonPath(field.expandedName(), container), failures, stores);
        Tester::storeAll(&m_storage, stores);
        return ok;
    }

private Q_SLOTS:
    void init()
    {
        // Known variables for the rows: seven is an integer, dotted and paren test escaping in
        // regexps, and key is substituted into names.
        m_storage.variables().clear();
        m_storage.variables().insert("seven", Value(int64_t(7)));
        m_storage.variables().insert("dotted", Value(QStringLiteral("a.c")));
        m_storage.variables().insert("key", Value(QStringLiteral("b")));
        m_storage.variables().insert("paren", Value(QStringLiteral("(")));
        // gstored is removed so the global store rows start with it absent, and gone is the global
        // that the "global variable" match row reads.
        Tester::globalVariables().remove("gstored");
        Tester::globalVariables().insert("gone", Value(int64_t(1)));
    }

    void parseErrors_data()
    {
        // line and column are the zero-based mark the parser error carries.
        QTest::addColumn<QByteArray>("yaml");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("column");

        QTest::newRow("unknown key") << QByteArray("name: a\nfoo: 1\n") << "unknown key 'foo' in a field" << 1 << 0;
        QTest::newRow("key case matters") << QByteArray("Name: a\n") << "unknown key 'Name' in a field" << 0 << 0;
        QTest::newRow("type uint") << QByteArray("name: a\ntype: uint\n") << "invalid type 'uint' in a field" << 1 << 0;
        QTest::newRow("unknown flag") << QByteArray("name: a\nflags: base64, Absent\n")
                                      << "unknown flag 'Absent' in a field" << 1 << 0;
        // Column 8 is where the regexp value starts, so pattern errors point at the value, not at
        // the key.
        QTest::newRow("bad regexp") << QByteArray("name: a\nregexp: 'a('\n")
                                    << "invalid regexp: 'a(': missing closing parenthesis" << 1 << 8;
        QTest::newRow("absent with value") << QByteArray("# c\nname: a\nflags: absent\nvalue: 1\n")
                                           << "'value' cannot be used with the 'absent' flag" << 1 << 0;
        QTest::newRow("absent with regexp") << QByteArray("# c\nname: a\nregexp: x\nflags: absent\n")
                                            << "'regexp' cannot be used with the 'absent' flag" << 1 << 0;
        // When several keys conflict, the one named follows a fixed order rather than the text:
        // type is named before store here, and store_global before store two rows down.
        QTest::newRow("absent with type and store") << QByteArray("# c\nstore: s\ntype: int\nflags: absent\n")
                                                    << "'type' cannot be used with the 'absent' flag" << 1 << 0;
        QTest::newRow("absent with store") << QByteArray("# c\nflags: absent\nstore: s\n")
                                           << "'store' cannot be used with the 'absent' flag" << 1 << 0;
        QTest::newRow("absent with store_global") << QByteArray("# c\nflags: absent\nstore_global: s\nstore: t\n")
                                                  << "'store_global' cannot be used with the 'absent' flag" << 1 << 0;
        QTest::newRow("absent with fields") << QByteArray("# c\nflags: absent\nfields:\n  - name: x\n")
                                            << "'fields' cannot be used with the 'absent' flag" << 1 << 0;
        QTest::newRow("nested error") << QByteArray("name: a\nfields:\n  - name: b\n    bogus: 1\n")
                                      << "unknown key 'bogus' in a field" << 3 << 4;
        QTest::newRow("nested absent conflict") << QByteArray("name: a\nfields:\n  - name: b\n    flags: absent\n    value: 1\n")
                                                << "'value' cannot be used with the 'absent' flag" << 2 << 4;
        // Shape errors point at the offending node: column 6 is the "[" of the list and column 8
        // is the scalar x.
        QTest::newRow("name not a scalar") << QByteArray("name: [a]\n") << "expected a scalar" << 0 << 6;
        QTest::newRow("fields not a sequence") << QByteArray("fields: x\n") << "expected a sequence" << 0 << 8;
        QTest::newRow("not a mapping") << QByteArray("- name: a\n") << "expected a map" << 0 << 0;
    }

    void parseErrors()
    {
        QFETCH(QByteArray, yaml);
        QFETCH(QString, message);
        QFETCH(int, line);
        QFETCH(int, column);

        QString error;
        YAML::Mark mark{};
        QVERIFY(!parsed(yaml, &error, &mark));
        QCOMPARE(error, message);
        QCOMPARE(int(mark.line), line);
        QCOMPARE(int(mark.column), column);
    }

    void accepted_data()
    {
        QTest::addColumn<QByteArray>("yaml");
        QTest::addColumn<bool>("absent");

        // Flags are split on commas, with blanks and empty pieces ignored.
        QTest::newRow("flags with blanks") << QByteArray("name: a\nflags: absent, base64\n") << true;
        QTest::newRow("empty pieces") << QByteArray("name: a\nflags: ' , ,absent'\n") << true;
        QTest::newRow("base64 only") << QByteArray("name: a\nflags: base64\nvalue: x\n") << false;
        // A repeated key replaces its earlier value, so the second flags drops absent and the
        // value is then allowed.
        QTest::newRow("later flags replace") << QByteArray("name: a\nflags: absent\nflags: base64\nvalue: x\n") << false;
        // Substituted values are escaped, so a parenthesis in a variable cannot break the pattern.
        QTest::newRow("variable in regexp is literal") << QByteArray("name: a\nregexp: '^${paren}'\n") << false;
        // Repeating type lists every type name that parsing accepts.
        QTest::newRow("every type") << QByteArray("type: null\ntype: bool\ntype: int\ntype: double\ntype: string\n"
                                                  "type: array\ntype: object\n")
                                    << false;
    }

    void accepted()
    {
        QFETCH(QByteArray, yaml);
        QFETCH(bool, absent);

        QString error;
        const auto field = parsed(yaml, &error);
        QVERIFY2(field, qPrintable(error));
        // Only isAbsent is checked, since the rows differ only in whether the absent flag survived
        // parsing.
        QCOMPARE(field->isAbsent(), absent);
    }

    void location_data()
    {
        QTest::addColumn<QByteArray>("yaml");
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("column");

        // The name sets the position to the event after its value.
        QTest::newRow("name then value") << QByteArray("name: a\nvalue: 1\n") << 1 << 0;
        QTest::newRow("value then name") << QByteArray("value: 1\nname: a\ntype: int\n") << 2 << 0;
        // Without a name, the value's own scalar gives the location: column 7 is the "1".
        QTest::newRow("value alone") << QByteArray("# c\nvalue: 1\n") << 1 << 7;
        QTest::newRow("neither") << QByteArray("# c\n# d\n  type: int\n") << 2 << 2;
    }

    void location()
    {
        QFETCH(QByteArray, yaml);
        QFETCH(int, line);
        QFETCH(int, column);

        const auto field = parsed(yaml);
        QVERIFY(field);
        QCOMPARE(int(field->location().line), line);
        QCOMPARE(int(field->location().column), column);

        // Every failure of the field is reported there.
        QList<Tester::Failure> failures;
        Tester::FieldStores stores;
        // Undefined stands for a missing member, so exactly one failure is expected.
        QVERIFY(!field->match(QJsonValue(QJsonValue::Undefined), failures, stores));
        QCOMPARE(failures.size(), 1);
        QVERIFY(!failures[0].ok);
        // The failure's text position carries the field's location with the same numbers, while
        // location and message stay empty.
        QCOMPARE(int(failures[0].textLocation->line()), line);
        QCOMPARE(int(failures[0].textLocation->column()), column);
        QVERIFY(!failures[0].location);
        QVERIFY(failures[0].message.isEmpty());
    }

    void match_data()
    {
        QTest::addColumn<QByteArray>("yaml");
        QTest::addColumn<QByteArray>("container");
        QTest::addColumn<QStringList>("failures");

        const QStringList none;
        // Paths and presence.
        QTest::newRow("path") << QByteArray("name: a.b[1].c\nvalue: 5\n") << QByteArray(R"({"a":{"b":[{},{"c":5}]}})") << none;
        QTest::newRow("no name is the container") << QByteArray("value: 5\n") << QByteArray("5") << none;
        // Without a value, type or regexp, a member that is present passes, even when it is null.
        QTest::newRow("presence only") << QByteArray("name: x\n") << QByteArray(R"({"x":null})") << none;
        QTest::newRow("missing") << QByteArray("name: x\nvalue: 1\n") << QByteArray("{}") << QStringList{"No field 'x'"};
        QTest::newRow("container not an object") << QByteArray("name: x\n") << QByteArray("[1]") << QStringList{"No field 'x'"};
        // Malformed or out-of-range paths are reported as a missing field, with the name quoted as
        // written, an apostrophe included.
        QTest::newRow("unbalanced bracket") << QByteArray("name: a[0\n") << QByteArray(R"({"a":[1]})") << QStringList{"No field 'a[0'"};
        QTest::newRow("huge index") << QByteArray("name: a[99999999999]\n") << QByteArray(R"({"a":[1]})")
                                    << QStringList{"No field 'a[99999999999]'"};
        QTest::newRow("negative index") << QByteArray("name: a[-1]\n") << QByteArray(R"({"a":[1]})") << QStringList{"No field 'a[-1]'"};
        QTest::newRow("apostrophe") << QByteArray("name: \"a'b\"\n") << QByteArray(R"({"a'b":1})") << QStringList{"No field 'a'b'"};

        // Absent.
        QTest::newRow("absent and missing") << QByteArray("name: x\nflags: absent\n") << QByteArray("{}") << none;
        // For an absent field that is present, objects and arrays show as the placeholders
        // '[object]' and '{array}', and base64 text is shown undecoded.
        QTest::newRow("absent but there") << QByteArray("name: x\nflags: absent\n") << QByteArray(R"({"x":"hi"})")
                                          << QStringList{"'x': EXPECTED absent, ACTUAL 'hi'"};
        QTest::newRow("absent but object") << QByteArray("name: x\nflags: absent\n") << QByteArray(R"({"x":{}})")
                                           << QStringList{"'x': EXPECTED absent, ACTUAL '[object]'"};
        QTest::newRow("absent but array") << QByteArray("name: x\nflags: absent\n") << QByteArray(R"({"x":[]})")
                                          << QStringList{"'x': EXPECTED absent, ACTUAL '{array}'"};
        QTest::newRow("absent shows raw base64") << QByteArray("name: x\nflags: absent,base64\n") << QByteArray(R"({"x":"aGVsbG8="})")
                                                 << QStringList{"'x': EXPECTED absent, ACTUAL 'aGVsbG8='"};

        // Types.
        QTest::newRow("int near integer") << QByteArray("name: x\ntype: int\n") << QByteArray(R"({"x":3.0004})") << none;
        QTest::newRow("int rejects fraction") << QByteArray("name: x\ntype: int\n") << QByteArray(R"({"x":3.5})")
                                              << QStringList{"'x' type: EXPECTED 'int', ACTUAL 'double'"};
        QTest::newRow("double accepts integer") << QByteArray("name: x\ntype: double\n") << QByteArray(R"({"x":3})") << none;
        QTest::newRow("null") << QByteArray("name: x\ntype: null\n") << QByteArray(R"({"x":null})") << none;
        QTest::newRow("null rejects zero") << QByteArray("name: x\ntype: null\n") << QByteArray(R"({"x":0})")
                                           << QStringList{"'x' type: EXPECTED 'null', ACTUAL 'double'"};
        QTest::newRow("string rejects null") << QByteArray("name: x\ntype: string\n") << QByteArray(R"({"x":null})")
                                             << QStringList{"'x' type: EXPECTED 'string', ACTUAL 'null'"};
        QTest::newRow("string rejects number") << QByteArray("name: x\ntype: string\n") << QByteArray(R"({"x":1})")
                                               << QStringList{"'x' type: EXPECTED 'string', ACTUAL 'double'"};
        QTest::newRow("bool") << QByteArray("name: x\ntype: bool\n") << QByteArray(R"({"x":false})") << none;
        QTest::newRow("array") << QByteArray("name: x\ntype: array\n") << QByteArray(R"({"x":[1]})") << none;
        QTest::newRow("object rejects array") << QByteArray("name: x\ntype: object\n") << QByteArray(R"({"x":[]})")
                                              << QStringList{"'x' type: EXPECTED 'object', ACTUAL 'array'"};
        // The type is checked first, and when it fails only the type failure is reported, not the
        // value mismatch.
        QTest::newRow("type before value") << QByteArray("name: x\ntype: string\nvalue: 1\n") << QByteArray(R"({"x":2})")
                                           << QStringList{"'x' type: EXPECTED 'string', ACTUAL 'double'"};

        // Values.
        QTest::newRow("5 is 5.0") << QByteArray("name: x\nvalue: 5\n") << QByteArray(R"({"x":5.0})") << none;
        // Numbers compare with a small tolerance: 5 matches 5.0004 but not 5.01.
        QTest::newRow("5 is 5.0004") << QByteArray("name: x\nvalue: 5\n") << QByteArray(R"({"x":5.0004})") << none;
        QTest::newRow("5 is not 5.01") << QByteArray("name: x\nvalue: 5\n") << QByteArray(R"({"x":5.01})")
                                       << QStringList{"'x' value: EXPECTED '5', ACTUAL '5.01'"};
        // A quoted YAML scalar is a string and a plain one is typed; when the texts agree but the
        // types do not, the failure adds the two type names.
        QTest::newRow("quoted 5 is a string") << QByteArray("name: x\nvalue: '5'\n") << QByteArray(R"({"x":"5"})") << none;
        QTest::newRow("quoted 5 is not a number") << QByteArray("name: x\nvalue: \"5\"\n") << QByteArray(R"({"x":5})")
                                                  << QStringList{"'x' value: EXPECTED '5', ACTUAL '5' (types: expected string, actual int)"};
        QTest::newRow("plain 5 is not a string") << QByteArray("name: x\nvalue: 5\n") << QByteArray(R"({"x":"5"})")
                                                 << QStringList{"'x' value: EXPECTED '5', ACTUAL '5' (types: expected int, actual string)"};
        QTest::newRow("bool") << QByteArray("name: x\nvalue: true\n") << QByteArray(R"({"x":true})") << none;
        // true is not equal to the number 1, so booleans do not compare as numbers.
        QTest::newRow("bool is not 1") << QByteArray("name: x\nvalue: true\n") << QByteArray(R"({"x":1})")
                                       << QStringList{"'x' value: EXPECTED 'true', ACTUAL '1'"};
        QTest::newRow("string") << QByteArray("name: x\nvalue: abc\n") << QByteArray(R"({"x":"abc"})") << none;
        QTest::newRow("string differs") << QByteArray("name: x\nvalue: abc\n") << QByteArray(R"({"x":"abd"})")
                                        << QStringList{"'x' value: EXPECTED 'abc', ACTUAL 'abd'"};
        QTest::newRow("value against array") << QByteArray("name: x\nvalue: 1\n") << QByteArray(R"({"x":[1]})")
                                             << QStringList{"'x' value: EXPECTED '1', ACTUAL '{array}'"};
        // When a value is given, the regexp is not used.
        QTest::newRow("value wins over regexp") << QByteArray("name: x\nvalue: 1\nregexp: zzz\n") << QByteArray(R"({"x":1})") << none;

        // Variables.
        QTest::newRow("variable keeps its type") << QByteArray("name: x\nvalue: ${seven}\n") << QByteArray(R"({"x":7})") << none;
        QTest::newRow("variable number is not a string") << QByteArray("name: x\nvalue: ${seven}\n") << QByteArray(R"({"x":"7"})")
                                                         << QStringList{"'x' value: EXPECTED '7', ACTUAL '7' (types: expected int, actual string)"};
        QTest::newRow("quoted variable is a string") << QByteArray("name: x\nvalue: '${seven}'\n") << QByteArray(R"({"x":"7"})") << none;
        QTest::newRow("expanded text is typed") << QByteArray("name: x\nvalue: 1${seven}\n") << QByteArray(R"({"x":17})") << none;
        QTest::newRow("global variable") << QByteArray("name: x\nvalue: ${gone}\n") << QByteArray(R"({"x":1})") << none;
        // An undefined variable expands to '__undef__', which does not match null.
        QTest::newRow("undefined variable") << QByteArray("name: x\nvalue: ${nothing}\n") << QByteArray(R"({"x":null})")
                                            << QStringList{"'x' value: EXPECTED '__undef__', ACTUAL 'null'"};
        QTest::newRow("variable in name") << QByteArray("name: a.${key}\nvalue: 1\n") << QByteArray(R"({"a":{"b":1}})") << none;
        // Failure texts name the member by its expanded path, a.b, not a.${key}.
        QTest::newRow("expanded name in failure") << QByteArray("name: a.${key}\nvalue: 1\n") << QByteArray(R"({"a":{"b":2}})")
                                                  << QStringList{"'a.b' value: EXPECTED '1', ACTUAL '2'"};

        // Regular expressions.
        QTest::newRow("regexp") << QByteArray("name: x\nregexp: ^a.c$\n") << QByteArray(R"({"x":"abc"})") << none;
        QTest::newRow("regexp unanchored") << QByteArray("name: x\nregexp: b\n") << QByteArray(R"({"x":"abc"})") << none;
        QTest::newRow("regexp on a number") << QByteArray("name: x\nregexp: ^4\n") << QByteArray(R"({"x":42})") << none;
        QTest::newRow("regexp variable is literal") << QByteArray("name: x\nregexp: ^${dotted}$\n") << QByteArray(R"({"x":"a.c"})") << none;
        QTest::newRow("regexp variable rejects abc") << QByteArray("name: x\nregexp: ^${dotted}$\n") << QByteArray(R"({"x":"abc"})")
                                                     << QStringList{"'x' value: EXPECTED '^${dotted}$', ACTUAL 'abc'"};
        // The expected text is the pattern as written, even when it looks like a number.
        QTest::newRow("numeric pattern as written") << QByteArray("name: x\nregexp: '007'\n") << QByteArray(R"({"x":"7"})")
                                                    << QStringList{"'x' value: EXPECTED '007', ACTUAL '7'"};

        // Base64.
        QTest::newRow("base64") << QByteArray("name: x\nflags: base64\nvalue: hello\n") << QByteArray(R"({"x":"aGVsbG8="})") << none;
        QTest::newRow("base64 mismatch shows decoded") << QByteArray("name: x\nflags: base64\nvalue: bye\n")
                                                       << QByteArray(R"({"x":"aGVsbG8="})")
                                                       << QStringList{"'x' value: EXPECTED 'bye', ACTUAL 'hello'"};
        QTest::newRow("base64 regexp") << QByteArray("name: x\nflags: base64\nregexp: ^hel\n") << QByteArray(R"({"x":"aGVsbG8="})") << none;

        // Nested matchers.
        const QByteArray nested("name: r\nfields:\n  - name: a\n    value: 1\n  - name: ${key}\n    value: 2\n");
        // Each child resolves its own name inside the parent's member, and each failing child is
        // reported on its own, named relative to the parent.
        QTest::newRow("nested") << nested << QByteArray(R"({"r":{"a":1,"b":2}})") << none;
        QTest::newRow("nested both fail") << nested << QByteArray(R"({"r":{"a":0}})")
                                          << QStringList{"'a' value: EXPECTED '1', ACTUAL '0'", "No field 'b'"};
        // Children need an object, so an array reports the parent's type failure instead of the
        // child failures.
        QTest::newRow("nested under array") << nested << QByteArray(R"({"r":[1]})")
                                            << QStringList{"'r' type: EXPECTED 'object', ACTUAL 'array'"};
        QTest::newRow("nested missing") << nested << QByteArray("{}") << QStringList{"No field 'r'"};
        // With fields given, the parent's own type is not checked: string is declared yet an
        // object passes.
        QTest::newRow("nested ignores own type") << QByteArray("name: r\ntype: string\nfields:\n  - name: a\n")
                                                 << QByteArray(R"({"r":{"a":1}})") << none;
        // A nameless top field is the container itself, so the path goes container, then r, then
        // a[0].
        QTest::newRow("deeper") << QByteArray("fields:\n  - name: r\n    fields:\n      - name: a[0]\n        value: x\n")
                                << QByteArray(R"({"r":{"a":["y"]}})") << QStringList{"'a[0]' value: EXPECTED 'x', ACTUAL 'y'"};
    }

    void match()
    {
        QFETCH(QByteArray, yaml);
        QFETCH(QByteArray, container);
        QFETCH(QStringList, failures);

        QString error;
        const auto field = parsed(yaml, &error);
        QVERIFY2(field, qPrintable(error));
        const QJsonValue value = json(container);
        QVERIFY(!value.isUndefined());

        QList<Tester::Failure> found;
        const bool ok = matched(*field, value, found);
        QCOMPARE(texts(found), failures);
        // The return value must be true exactly when no failure was reported.
        QCOMPARE(ok, failures.isEmpty());
    }

    void nestedFailureLocations()
    {
        const auto field = parsed("name: r\nfields:\n  - name: a\n    value: 1\n  - name: b\n    value: 2\n");
        QVERIFY(field);
        QList<Tester::Failure> failures;
        QVERIFY(!matched(*field, json(R"({"r":{"a":0,"b":0}})"), failures));
        QCOMPARE(failures.size(), 2);
        // Each failure carries the position of its own matcher, not of the parent.
        QCOMPARE(int(failures[0].textLocation->line()), 3);
        QCOMPARE(int(failures[1].textLocation->line()), 5);
    }

    void regexpInvalidAtRunTime()
    {
        // Valid while parsing ("[__undef__]"); a hyphen is not escaped, so z-a makes a bad range later.
        const auto field = parsed("name: x\nregexp: '[${range}]'\n");
        QVERIFY(field);
        m_storage.variables().insert("range", Value(QStringLiteral("z-a")));
        QList<Tester::Failure> failures;
        QVERIFY(!matched(*field, json(R"({"x":"z"})"), failures));
        // A pattern that fails only after substitution is reported as a mismatch that shows the
        // pattern as written.
        QCOMPARE(texts(failures), QStringList{"'x' value: EXPECTED '[${range}]', ACTUAL 'z'"});

        m_storage.variables().insert("range", Value(QStringLiteral("a-z")));
        failures.clear();
        QVERIFY(matched(*field, json(R"({"x":"z"})"), failures));
        QVERIFY(failures.isEmpty());
    }

    void variablesAreReadAtEveryMatch()
    {
        const auto field = parsed("name: ${key}\nvalue: ${seven}\n");
        QVERIFY(field);
        QList<Tester::Failure> failures;
        // The first match uses key b and seven 7.
        QVERIFY(matched(*field, json(R"({"b":7,"c":8})"), failures));
        m_storage.variables().insert("key", Value(QStringLiteral("c")));
        m_storage.variables().insert("seven", Value(int64_t(8)));
        // After the variables change, the same parsed field resolves c and expects 8, which is the
        // value c holds.
        QCOMPARE(field->expandedName(), QString("c"));
        QVERIFY(matched(*field, json(R"({"b":7,"c":8})"), failures));
        QVERIFY(failures.isEmpty());
    }

    void store_data()
    {
        QTest::addColumn<QByteArray>("yaml");
        QTest::addColumn<QByteArray>("container");
        QTest::addColumn<QString>("variable");
        QTest::addColumn<bool>("global");
        // A type of -1 means the match must fail and nothing may be stored.
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");

        // A double with no fraction is stored as an Int and shows as "3".
        QTest::newRow("local") << QByteArray("name: x\nstore: stored\n") << QByteArray(R"({"x":3.0})") << "stored" << false
                               << int(Value::Int) << "3";
        QTest::newRow("global") << QByteArray("name: x\nstore_global: gstored\n") << QByteArray(R"({"x":"s"})") << "gstored"
                                << true << int(Value::String) << "s";
        // The later store key gives the name, but the earlier store_global keeps the value global.
        QTest::newRow("store after store_global stays global")
            << QByteArray("name: x\nstore_global: other\nstore: gstored\n") << QByteArray(R"({"x":true})") << "gstored" << true
            << int(Value::Bool) << "true";
        // Base64 decoding applies only to the comparison; the stored value is the raw text.
        QTest::newRow("base64 stores the raw text") << QByteArray("name: x\nflags: base64\nvalue: hello\nstore: stored\n")
                                                    << QByteArray(R"({"x":"aGVsbG8="})") << "stored" << false
                                                    << int(Value::String) << "aGVsbG8=";
        // An object cannot be stored as a value and becomes Undefined.
        QTest::newRow("object is undefined") << QByteArray("name: x\ntype: object\nstore: stored\n") << QByteArray(R"({"x":{}})")
                                             << "stored" << false << int(Value::Undefined) << "__undef__";
        // Store names are used as written, without variable substitution.
        QTest::newRow("raw name") << QByteArray("name: x\nstore: ${key}\n") << QByteArray(R"({"x":null})") << "${key}" << false
                                  << int(Value::Null) << "null";
        QTest::newRow("nested") << QByteArray("name: r\nfields:\n  - name: a\n    store: stored\n") << QByteArray(R"({"r":{"a":2}})")
                                << "stored" << false << int(Value::Int) << "2";
        QTest::newRow("not on mismatch") << QByteArray("name: x\nvalue: 1\nstore: stored\n") << QByteArray(R"({"x":2})") << "stored"
                                         << false << -1 << QString();
        QTest::newRow("not when missing") << QByteArray("name: x\nstore_global: gstored\n") << QByteArray("{}") << "gstored"
                                          << true << -1 << QString();
    }

    void store()
    {
        QFETCH(QByteArray, yaml);
        QFETCH(QByteArray, container);
        QFETCH(QString, variable);
        QFETCH(bool, global);
        QFETCH(int, type);
        QFETCH(QString, text);

        const auto field = parsed(yaml);
        QVERIFY(field);
        QList<Tester::Failure> failures;
        QCOMPARE(matched(*field, json(container), failures), type >= 0);

        const auto& table = global ? Tester::globalVariables() : m_storage.variables();
        const auto& other = global ? m_storage.variables() : Tester::globalVariables();
        // Only one table is written, so the name must never appear in the other.
        QVERIFY(!other.contains(variable));
        if (type < 0) {
            QVERIFY(!table.contains(variable));
            return;
        }
        QVERIFY(table.contains(variable));
        QCOMPARE(int(table.value(variable).type()), type);
        QCOMPARE(Tester::displayText(table.value(variable)), text);
    }

    // Stores from children that pass are applied even when a sibling fails, since matched stores
    // everything collected, whatever match returns.
    void failingFieldsStillStoreTheirMatches()
    {
        const auto field = parsed("name: r\nfields:\n  - name: a\n    value: 1\n  - name: b\n    store: stored\n");
        QVERIFY(field);
        QList<Tester::Failure> failures;
        QVERIFY(!matched(*field, json(R"({"r":{"a":0,"b":"kept"}})"), failures));
        QCOMPARE(failures.size(), 1);
        QCOMPARE(Tester::displayText(m_storage.variables().value("stored")), QString("kept"));
    }

    void describe_data()
    {
        QTest::addColumn<QByteArray>("yaml");
        QTest::addColumn<QString>("text");

        // Forms: "absent", "= value", "=~ pattern" or ": type". A value's expanded or normalized
        // form is added in parentheses when it differs from the text: 5.0 adds "(5)" and ${seven}
        // adds "(7)".
        QTest::newRow("absent") << QByteArray("name: a\nflags: absent\n") << "a absent";
        QTest::newRow("value") << QByteArray("name: a\nvalue: 5\n") << "a = 5";
        QTest::newRow("value shown differently") << QByteArray("name: a\nvalue: 5.0\n") << "a = 5.0 (5)";
        QTest::newRow("variable value") << QByteArray("name: a\nvalue: ${seven}\n") << "a = ${seven} (7)";
        QTest::newRow("quoted value") << QByteArray("name: a\nvalue: 'x y'\n") << "a = x y";
        // The regexp is shown as written, unexpanded, with no expanded form added.
        QTest::newRow("regexp") << QByteArray("name: a\nregexp: ^${dotted}\n") << "a =~ ^${dotted}";
        QTest::newRow("type") << QByteArray("name: a\ntype: int\n") << "a : int";
        // With a value present, the type is left out of the description.
        QTest::newRow("value before type") << QByteArray("name: a\ntype: int\nvalue: 1\n") << "a = 1";
        QTest::newRow("name alone") << QByteArray("name: a\n") << "a";
        // Unlike values and patterns, the name is shown expanded.
        QTest::newRow("expanded name") << QByteArray("name: x.${key}\ntype: int\n") << "x.b : int";
    }

    void describe()
    {
        QFETCH(QByteArray, yaml);
        QFETCH(QString, text);

        const auto field = parsed(yaml);
        QVERIFY(field);
        QCOMPARE(field->describe(), text);
    }

    void dump_data()
    {
        QTest::addColumn<QByteArray>("yaml");
        QTest::addColumn<int>("indent");
        QTest::addColumn<QByteArray>("output");

        // Each tab is one indent level, the first line starts with "- " and later lines line up
        // with two spaces; NAME is printed even when empty.
        QTest::newRow("name only") << QByteArray("name: a\n") << 0 << QByteArray("- NAME: a\n");
        QTest::newRow("no name") << QByteArray("type: int\n") << 1 << QByteArray("\t- NAME: \n\t  TYPE: int\n");
        // Keys print in a fixed order whatever the input order; the later flags replace the
        // earlier ones, and the quoted '5' prints bare.
        QTest::newRow("everything") << QByteArray("name: ${key}\nflags: ' base64 ,, absent'\nflags: base64\nvalue: '5'\n"
                                                  "regexp: ^x\ntype: string\nstore: s\n")
                                    << 2 << QByteArray("\t\t- NAME: ${key}\n\t\t  FLAGS: base64\n\t\t  VALUE: 5\n\t\t  REGEX: ^x\n"
                                                       "\t\t  TYPE: string\n\t\t  STORE: s\n");
        // Flags are joined by commas without blanks.
        QTest::newRow("flags joined") << QByteArray("name: a\nflags: base64, absent\n") << 0
                                      << QByteArray("- NAME: a\n  FLAGS: base64,absent\n");
        // Nested fields print under FIELDS one tab deeper than their parent, at every level.
        QTest::newRow("nested") << QByteArray("name: r\nstore_global: g\nfields:\n  - name: a\n    fields:\n      - name: b\n")
                                << 2
                                << QByteArray("\t\t- NAME: r\n\t\t  STORE_GLOBAL: g\n\t\t  FIELDS:\n\t\t\t- NAME: a\n"
                                              "\t\t\t  FIELDS:\n\t\t\t\t- NAME: b\n");
    }

    void dump()
    {
        QFETCH(QByteArray, yaml);
        QFETCH(int, indent);
        QFETCH(QByteArray, output);

        const auto field = parsed(yaml);
        QVERIFY(field);
        // The capture holds what dump prints while it is alive, so its text is read before it goes
        // out of scope.
        StdoutCapture capture;
        field->dump(indent);
        QCOMPARE(capture.text(), output);
    }
};

QTEST_GUILESS_MAIN(TestField)
#include "tst_field.moc"
