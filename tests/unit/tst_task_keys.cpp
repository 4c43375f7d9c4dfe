// The keys of each task kind come from one table: every key there parses, shows in --dump as
// its row says, is suggested after a misspelling of it and is a property of the kind in the
// playbook schema; and every row here, and every task of the schema, is a key of a table.
// A key added to one of these places only fails one of the tests below.

#include "vt_playbook.h"
#include "vt_task_kinds.h"

#include "StdoutCapture.h"
#include "YamlSource.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTest>

using Tester::Playbook;

namespace {

/// One key of a kind as a playbook writes it, and what --dump shows of it.
struct KeyRow
{
    const char* kind;
    const char* key;
    const char* value; // flow style, so the key fits one line
    const char* shown; // the dump's lines for the key; empty: --dump does not show the key
};

// An assert task needs one operator: the rows of its other keys give it one. The rows of
// "http" hold for each HTTP method's kind, whose keys are the same.
const KeyRow TableRows[] = {
    {"http", "name", "n1", "\t  NAME: n1\n"},
    {"http", "response", "299", "\t  RESPONSE: 299\n"},
    {"http", "token", "tk1", "\t  TOKEN: tk1\n"},
    {"http", "headers", "{X-A: v1}", "\t  HEADERS:\n\t\t  X-A: v1\n"},
    {"http", "query", "{p: [1, 2], q: x}", "\t  QUERY:\n\t\t  p: 1\n\t\t  p: 2\n\t\t  q: x\n"},
    {"http", "cookies", "{c: v}", "\t  COOKIES:\n\t\t  c: v\n"},
    {"http", "json", "{a: [1, \"s\"], b: {c: x}}", "\t  JSON: {a: [1, \"s\"], b: {c: x}}\n"},
    {"http", "form", "{u: a}", "\t  FORM:\n\t\t  u: a\n"},
    {"http", "multipart", "{a: t, f: {file: x.bin, type: image/png}}", "\t  MULTIPART:\n\t\t  a: t\n\t\t  f: FILE x.bin (image/png)\n"},
    {"http", "body", "{file: b.txt}", "\t  BODY: FILE b.txt\n"},
    {"http", "content_type", "text/csv", "\t  CONTENT_TYPE: text/csv\n"},
    {"http", "follow", "false", "\t  FOLLOW: false\n"},
    {"http", "response_headers", "[{name: ETag, regexp: '^W/', store: e}, {name: X, flags: absent}]", "\t  RESPONSE_HEADERS:\n\t\t- NAME: ETag\n\t\t  REGEXP: ^W/\n\t\t  STORE: e\n\t\t- NAME: X\n\t\t  FLAGS: absent\n"},
    {"http", "result", "{type: object}", "\t  RESULT:\n\t\t- NAME: \n\t\t  TYPE: object\n"},
    {"http", "fields", "[{name: a, value: 7}]", "\t  FIELDS:\n\t\t- NAME: a\n\t\t  VALUE: 7\n"},
    {"http", "error", "{code: 4}", "\t  ERROR:\n\t\t  CODE: 4\n"},
    {"http", "store", "s1", "\t  STORE: s1\n"},
    {"http", "store_global", "g1", "\t  STORE_GLOBAL: g1\n"},
    {"http", "secret", "true", "\t  SECRET: true\n"},
    {"http", "wait_for", "{events: [{event: e1}]}", "\t  WAIT_FOR:\n\t- EVENT: Event e1\n"},
    {"http", "retry", "{attempts: 2, interval: 5}", "\t  RETRY:\n\t\t  ATTEMPTS: 2\n\t\t  INTERVAL: 5\n"},
    {"rpc", "name", "n1", "\t  NAME: n1\n"},
    {"rpc", "params", "{p: 1, q: x}", "\t  PARAMS:\n\t\t  p: 1\n\t\t  q: x\n"},
    {"rpc", "result", "OK", "\t  RESULT:\n\t\t- NAME: \n\t\t  VALUE: OK\n"},
    {"rpc", "fields", "[{name: a, type: int}]", "\t  FIELDS:\n\t\t- NAME: a\n\t\t  TYPE: int\n"},
    {"rpc", "error", "{message: m1}", "\t  ERROR:\n\t\t  MESSAGE: m1\n"},
    {"rpc", "store", "s1", "\t  STORE: s1\n"},
    {"rpc", "store_global", "g1", "\t  STORE_GLOBAL: g1\n"},
    {"rpc", "secret", "false", ""},
    {"rpc", "wait_for", "{events: [{event: e1}]}", "\t  WAIT_FOR:\n\t- EVENT: Event e1\n"},
    {"rpc", "retry", "{attempts: 3, interval: 0}", "\t  RETRY:\n\t\t  ATTEMPTS: 3\n\t\t  INTERVAL: 0\n"},
    {"exec", "name", "n1", ""},
    {"exec", "skip", "why", "\t  SKIP: why\n"},
    {"exec", "exit", "3", ""},
    {"exec", "if_has_var", "v1", ""},
    {"exec", "stdout", "[{regexp: a}]", ""},
    {"exec", "stderr", "[{check: b}]", ""},
    {"exec", "wait_for", "{events: [{event: e1}]}", "\t  WAIT_FOR:\n\t- EVENT: Event e1\n"},
    {"exec", "retry", "{attempts: 2, interval: 5}", "\t  RETRY:\n\t\t  ATTEMPTS: 2\n\t\t  INTERVAL: 5\n"},
    {"assert", "name", "n1", "\t  NAME: n1\n"},
    {"assert", "eq", "e1", "\t  EQ: e1\n"},
    {"assert", "ne", "n2", "\t  NE: n2\n"},
    {"assert", "gt", "1.5", "\t  GT: 1.5\n"},
    {"assert", "lt", "9", "\t  LT: 9\n"},
    {"assert", "regexp", "^a+$", "\t  REGEXP: ^a+$\n"},
};

const char* const HttpKinds[] = {"get", "post", "put", "patch", "delete", "head"};

/// The rows, those of "http" once for each HTTP kind.
QList<KeyRow> rows()
{
    QList<KeyRow> all;
    for (const KeyRow& row : TableRows) {
        if (QByteArrayView(row.kind) != "http") {
            all.append(row);
            continue;
        }
        for (const char* kind : HttpKinds)
            all.append(KeyRow{kind, row.key, row.value, row.shown});
    }
    return all;
}

const QList<KeyRow> Rows = rows();

bool isOperator(const QString& key)
{
    static const QStringList operators{"eq", "ne", "gt", "lt", "regexp"};
    return operators.contains(key);
}

/// A document with one task of the kind: its kind's value, then the lines given.
QByteArray taskDocument(const QString& kind, const QStringList& lines)
{
    QByteArray text = "test: t\ntasks:\n  - " + kind.toUtf8() + ": x1\n";
    for (const QString& line : lines)
        text += "    " + line.toUtf8() + "\n";
    return text;
}

/// What a task of the kind needs beside the key to parse: an assert task, an operator; a
/// content type, a body; a secret, a store.
QStringList otherLines(const QString& kind, const QString& key)
{
    if (key == "content_type")
        return {"body: b1"};
    if (key == "secret")
        return {"store: s1"};
    return kind == "assert" && !isOperator(key) ? QStringList{"eq: 1"} : QStringList{};
}

/// The --dump output of a document, or the parse error's text "message at l:c[: detail]".
QString dumped(const QByteArray& document)
{
    YamlSource source(document);
    if (!source.isOpen())
        return QStringLiteral("cannot write the document");
    Playbook playbook(nullptr, nullptr, source.parser());
    try {
        playbook.parse(source.root());
    } catch (const YAML::ParserError& e) {
        return e.detail().isEmpty() ? errorText(e) : QStringLiteral("%1: %2").arg(errorText(e), e.detail());
    }
    playbook.setParser(nullptr);
    StdoutCapture capture;
    playbook.dump();
    return QString::fromUtf8(capture.text());
}

QJsonObject schemaDefinitions()
{
    QFile file(QStringLiteral(PLAYBOOK_SCHEMA));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value("definitions").toObject();
}

} // namespace

class TestTaskKeys : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyKeyOfATableHasARow()
    {
        QSet<QString> tables;
        for (const Tester::TaskKind& kind : Tester::taskKinds()) {
            for (const QString& key : kind.keys)
                tables.insert(QString(kind.name) + "." + key);
            // A key listed twice would be read by its first entry and dumped by both.
            QVERIFY2(QSet<QString>(kind.keys.begin(), kind.keys.end()).size() == kind.keys.size(),
                     qPrintable(QString(kind.name) + ": " + kind.keys.join(", ")));
        }
        QSet<QString> rows;
        for (const KeyRow& row : Rows)
            rows.insert(QString::fromLatin1(row.kind) + "." + row.key);
        QCOMPARE(QStringList(rows.begin(), rows.end()).size(), Rows.size()); // no row twice
        QVERIFY2(tables - rows == QSet<QString>{},
                 qPrintable("keys of a table without a row: " + QStringList((tables - rows).values()).join(", ")));
        QVERIFY2(rows - tables == QSet<QString>{},
                 qPrintable("rows of no table's key: " + QStringList((rows - tables).values()).join(", ")));
    }

    void everyKeyParsesAndDumpsAsItsRowSays_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("shown");
        for (const KeyRow& row : Rows)
            QTest::addRow("%s %s", row.kind, row.key) << row.kind << row.key << row.value << row.shown;
    }

    void everyKeyParsesAndDumpsAsItsRowSays()
    {
        QFETCH(QString, kind);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, shown);
        const QStringList others = otherLines(kind, key);
        const QString with = dumped(taskDocument(kind, QStringList{key + ": " + value} + others));
        QVERIFY2(with.contains("\n  TASKS:\n"), qPrintable(with));
        if (!shown.isEmpty()) {
            QVERIFY2(with.contains(shown), qPrintable(with));
            return;
        }
        // A key that --dump does not show leaves the dump as it is without the key.
        const QString without = dumped(taskDocument(kind, others));
        QCOMPARE(with, without);
    }

    void misspelledKeySuggestsIt_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("key");
        for (const KeyRow& row : Rows)
            QTest::addRow("%s %s", row.kind, row.key) << row.kind << row.key;
    }

    void misspelledKeySuggestsIt()
    {
        QFETCH(QString, kind);
        QFETCH(QString, key);
        const QString error = dumped(taskDocument(kind, {key + "x: 1"}));
        QCOMPARE(error, QStringLiteral("unknown key '%1x' in %2 task at 4:5: did you mean '%1'?").arg(key, kind));
    }

    void refusedKeyIsNeitherAcceptedNorSuggested()
    {
        QCOMPARE(dumped(taskDocument("assert", {"eq: 1", "retry: {attempts: 2, interval: 1}"})),
                 QStringLiteral("'retry' cannot be used in an assert task: the values it compares do not change at 5:5"));
        QCOMPARE(dumped(taskDocument("assert", {"retryx: 1"})), QStringLiteral("unknown key 'retryx' in assert task at 4:5"));
    }

    void schemaTasksAreTheKinds()
    {
        const QJsonObject definitions = schemaDefinitions();
        QVERIFY2(!definitions.isEmpty(), PLAYBOOK_SCHEMA);
        QStringList schemaKinds;
        // A task's kind key chooses its definition: {"if": {"required": [kind]}, "then": {"$ref": ...}}.
        for (const QJsonValue& choice : definitions.value("task").toObject().value("allOf").toArray()) {
            const QJsonArray required = choice.toObject().value("if").toObject().value("required").toArray();
            if (required.isEmpty())
                continue; // the task without a kind
            const QString kind = required.first().toString();
            const QString ref = choice.toObject().value("then").toObject().value("$ref").toString();
            const QJsonObject task = definitions.value(ref.section('/', -1)).toObject();
            schemaKinds.append(kind);
            const Tester::TaskKind* known = Tester::findTaskKind(kind);
            QVERIFY2(known, qPrintable(QStringLiteral("the schema's task '%1' is no kind of playrun").arg(kind)));
            QStringList properties = task.value("properties").toObject().keys();
            QStringList keys = known->keys;
            keys.append(kind);
            properties.sort();
            keys.sort();
            QVERIFY2(properties == keys, qPrintable(QStringLiteral("%1: the schema has %2, the table %3")
                                                        .arg(kind, properties.join(", "), keys.join(", "))));
        }
        QStringList kinds = Tester::taskKindNames();
        kinds.sort();
        schemaKinds.sort();
        QCOMPARE(schemaKinds, kinds);
    }
};

QTEST_GUILESS_MAIN(TestTaskKeys)
#include "tst_task_keys.moc"
