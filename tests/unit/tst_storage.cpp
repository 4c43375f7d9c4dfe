/*
 * Tests the variable storage: storing local and global values with a log line each, looking names
 * up in local storage, then globals, then the environment, expanding ${name} references in text
 * with $$ escapes and optional regexp escaping, evaluating text into typed values, and loading and
 * saving globals as JSON through initGlobals and saveGlobals. globalVariables() is process-wide
 * and outlives each test function, so init empties it, the local map and the PLAYRUN_T_
 * environment variables before every run. LogCapture records the log while it lives, and the tests
 * compare those messages line for line.
 */
#include "vt_main.h"
#include "vt_playbook_storage.h"
#include "vt_reporter.h"

#include "LogCapture.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace Tester;

// Lets Value serve as a QTest data column, which evaluate_data needs for its expected results.
Q_DECLARE_METATYPE(Tester::Value)

namespace {

// Compares the type as well as the variant, so loadFile can tell that the file's 1.0 became an
// integer and not a double.
bool same(const Value& a, const Value& b)
{
    return a.type() == b.type() && a.variant() == b.variant();
}

// Formats a value as "type number(display text)", so a failed evaluate row shows what came out.
QString show(const Value& v)
{
    return QStringLiteral("%1(%2)").arg(int(v.type())).arg(displayText(v));
}

// QVERIFY and QCOMPARE return only from this helper, so a failed write marks the test failed while
// the caller keeps running.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

// An unreadable file yields a marker rather than an empty array, so it can never match expected
// content.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

class TestStorage : public QObject
{
    Q_OBJECT

    QString m_testName = QStringLiteral("my test");
    // Storage keeps the address of m_testName, not a copy; m_testName is declared first, so it is
    // built before m_storage takes its address.
    Storage m_storage{&m_testName};

private Q_SLOTS:
    // QTest calls this before every test function and every data row, so no stored value or
    // environment variable leaks from one case into the next.
    void init()
    {
        globalVariables().clear();
        m_storage.variables().clear();
        qunsetenv("PLAYRUN_T_X");
        qunsetenv("PLAYRUN_T_EMPTY");
    }

    // A second store under the same name replaces the first, and an empty global name is accepted.
    // Every store writes one log line, and local lines carry the test name.
    void storeLogsAndReplaces()
    {
        LogCapture log;
        storeLocal(&m_storage, "x", Value(int64_t(1)));
        storeLocal(&m_storage, "x", Value(QString("two")));
        storeGlobal("g", Value(1.5));
        storeGlobal("", Value::null());
        // One entry, not two: the store of "two" replaced the integer 1.
        QCOMPARE(m_storage.variables().size(), 1);
        QVERIFY(same(m_storage.variables().value("x"), Value(QString("two"))));
        QVERIFY(same(globalVariables().value("g"), Value(1.5)));
        QVERIFY(globalVariables().contains(""));
        QCOMPARE(log.messages(), QStringList({"Store LOCAL ('my test') variable: x='1'",
                                              "Store LOCAL ('my test') variable: x='two'",
                                              "Store GLOBAL variable: g='1.5'", "Store GLOBAL variable: ='null'"}));
        // Every store line is logged at level 3 and attributed to the storage source file.
        for (const auto& line : log.lines()) {
            QCOMPARE(line.level, 3);
            QVERIFY(line.file.endsWith("vt_playbook_storage.cpp"));
        }
    }

    // The name is set after the Storage is built, and the log still shows it, so the name is read
    // through the pointer when the line is written.
    void testNameIsReadWhenLogging()
    {
        QString name;
        Storage storage(&name);
        name = "named later";
        LogCapture log;
        storeLocal(&storage, "v", Value());
        QCOMPARE(log.messages(), QStringList({"Store LOCAL ('named later') variable: v='__undef__'"}));
    }

    // Each step adds a closer layer: the environment alone gives 42 typed as an integer, then a
    // global hides it, then a local value hides the global.
    void lookupOrder()
    {
        qputenv("PLAYRUN_T_X", "42");
        QVERIFY(same(lookup(&m_storage, "PLAYRUN_T_X"), Value(int64_t(42)))); // typed from the environment
        storeGlobal("PLAYRUN_T_X", Value(QString("global")));
        QVERIFY(same(lookup(&m_storage, "PLAYRUN_T_X"), Value(QString("global"))));
        storeLocal(&m_storage, "PLAYRUN_T_X", Value(false));
        QVERIFY(same(lookup(&m_storage, "PLAYRUN_T_X"), Value(false)));
        // With no storage the local layer is skipped, so the global value shows again.
        QVERIFY(same(lookup(nullptr, "PLAYRUN_T_X"), Value(QString("global"))));
        QVERIFY(lookup(&m_storage, "playrun_t_x").isUndefined()); // names are case-sensitive

        // An environment variable that is set but empty counts as undefined, as does an empty
        // name.
        qputenv("PLAYRUN_T_EMPTY", "");
        QVERIFY(lookup(&m_storage, "PLAYRUN_T_EMPTY").isUndefined());
        QVERIFY(lookup(&m_storage, "").isUndefined());
        // A name the environment cannot hold does not fall back to a shorter one.
        qputenv("PLAYRUN_T_X", "42");
        // The name with an embedded NUL must not be cut down to PLAYRUN_T_X when it is passed to
        // the environment, even though PLAYRUN_T_X is set.
        QVERIFY(lookup(nullptr, QString("PLAYRUN_T_X") + QChar(0) + "y").isUndefined());
    }

    // Each row gives the source text, whether substituted values are escaped for a regular
    // expression, and the expected result; the values come from expand below.
    void expand_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("regexp");
        QTest::addColumn<QString>("expected");
        // x is 1 locally and 2 globally, so "1" shows that the local value wins.
        QTest::newRow("local wins") << "${x}" << false << "1";
        QTest::newRow("global") << "<${g}>" << false << "<2>";
        QTest::newRow("environment") << "[${PLAYRUN_T_X}]" << false << "[/opt/a.b/bin]";
        // An empty environment variable expands to "__undef__", like any unknown name.
        QTest::newRow("empty environment") << "${PLAYRUN_T_EMPTY}" << false << "__undef__";
        QTest::newRow("undefined") << "a${nope}b" << false << "a__undef__b";
        QTest::newRow("several") << "${x}${g}-${x}" << false << "12-1";
        QTest::newRow("escape") << "$${x}" << false << "${x}";
        // The first $ is a lone dollar and is kept; the following "$${x}" is an escape that yields
        // "${x}", giving "$${x}".
        QTest::newRow("dollar then escape") << "$$${x}" << false << "$${x}";
        QTest::newRow("escape then reference") << "$${x}${x}" << false << "${x}1";
        QTest::newRow("not a name") << "${} ${a-b} $x ${ x}" << false << "${} ${a-b} $x ${ x}";
        QTest::newRow("unclosed") << "${x" << false << "${x";
        // The unclosed "${" stays literal, and scanning resumes at the next "${x}", which becomes
        // 1.
        QTest::newRow("unclosed before reference") << "${${x}" << false << "${1";
        // A doubled dollar not followed by a brace stays as two dollars.
        QTest::newRow("lone dollars") << "$ $$ ${" << false << "$ $$ ${";
        // The value of ref is "${x}", and it is inserted as it stands without being expanded
        // again.
        QTest::newRow("no rescan") << "${ref}" << false << "${x}";
        QTest::newRow("unicode name") << QString::fromUtf16(u"${\u00e4}") << false << "umlaut";
        QTest::newRow("null and double") << "${n}/${dbl}" << false << "null/0.5";
        // In regexp mode only substituted values are escaped; the literal ^ and $ around the
        // reference stay as written.
        QTest::newRow("regexp value") << "^${dot}$" << true << "^a\\.b$";
        QTest::newRow("regexp environment") << "${PLAYRUN_T_X}" << true << "/opt/a\\.b/bin";
        // An escape produces literal text, so "${dot}" is not escaped, and neither is the literal
        // ".*".
        QTest::newRow("regexp escape literal") << "$${dot}.*" << true << "${dot}.*";
        QTest::newRow("regexp all specials") << "${specials}" << true << "\\\\\\.\\^\\$\\*\\+\\?\\(\\)\\[\\]\\{\\}\\|-/ ";
        QTest::newRow("regexp reference value not rescanned") << "${ref}" << true << "\\$\\{x\\}";
    }
    // Stores every name the rows refer to, then compares one expansion per row.
    void expand()
    {
        QFETCH(QString, text);
        QFETCH(bool, regexp);
        QFETCH(QString, expected);
        storeLocal(&m_storage, "x", Value(int64_t(1)));
        storeGlobal("x", Value(int64_t(2)));
        storeGlobal("g", Value(int64_t(2)));
        storeGlobal("dot", Value(QString("a.b")));
        storeGlobal("ref", Value(QString("${x}")));
        storeGlobal("n", Value::null());
        storeGlobal("dbl", Value(0.5));
        storeGlobal(QString::fromUtf16(u"\u00e4"), Value(QString("umlaut")));
        storeGlobal("specials", Value(QString("\\.^$*+?()[]{}|-/ ")));
        qputenv("PLAYRUN_T_X", "/opt/a.b/bin");
        qputenv("PLAYRUN_T_EMPTY", "");
        QCOMPARE(Tester::expand(&m_storage, text, regexp), expected);
    }

    // The text repeats "${v}$${v}${" 20000 times. Each trailing "${" meets the next "${v}" and
    // stays literal, as in the unclosed-before-reference row, so each piece becomes "ab${v}${".
    void expandLongText()
    {
        // Many references and many unclosed openings in one long text stay linear and correct.
        storeGlobal("v", Value(QString("ab")));
        const QString text = QString("${v}$${v}${").repeated(20000);
        const QString expanded = Tester::expand(nullptr, text, false);
        QCOMPARE(expanded, QString("ab${v}${").repeated(20000));
    }

    // Backslash and the listed specials get a backslash; '-', '/', the space and plain letters do
    // not.
    void escapeRegExp_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "abc-/ " << "abc-/ ";
        QTest::newRow("backslash once") << "a\\b" << "a\\\\b";
        QTest::newRow("all") << "\\.^$*+?()[]{}|" << "\\\\\\.\\^\\$\\*\\+\\?\\(\\)\\[\\]\\{\\}\\|";
        QTest::newRow("empty") << "" << "";
    }
    void escapeRegExp()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(Tester::escapeRegExp(text), expected);
        // What comes out matches the text literally.
        const QRegularExpression re(QRegularExpression::anchoredPattern(expected));
        QVERIFY(re.isValid());
        QVERIFY(re.match(text).hasMatch());
    }

    // A name comes back only when the unquoted text is exactly one ${name}. Surrounding text, a
    // second reference, a trailing newline, an escape, an invalid name or quoting all give an
    // empty string.
    void variableName_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("quoted");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "${abc_1}" << false << "abc_1";
        QTest::newRow("quoted") << "${abc}" << true << "";
        QTest::newRow("surrounded") << "x${abc}" << false << "";
        QTest::newRow("two") << "${a}${b}" << false << "";
        QTest::newRow("trailing newline") << "${a}\n" << false << "";
        QTest::newRow("escape") << "$${a}" << false << "";
        QTest::newRow("bad name") << "${a b}" << false << "";
        QTest::newRow("empty") << "" << false << "";
    }
    void variableName()
    {
        QFETCH(QString, text);
        QFETCH(bool, quoted);
        QFETCH(QString, name);
        QCOMPARE(Tester::variableName(text, quoted), name);
    }

    // A sole unquoted reference keeps the stored type. Otherwise the expanded text is typed from
    // its characters unless quoted: "1${n}" expands to "15", which becomes the integer 15.
    void evaluate_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("quoted");
        QTest::addColumn<Value>("expected");
        QTest::newRow("sole reference keeps type") << "${n}" << false << Value(int64_t(5));
        QTest::newRow("quoted reference is a string") << "${n}" << true << Value(QString("5"));
        QTest::newRow("text around") << "x${n}" << false << Value(QString("x5"));
        QTest::newRow("typed after expansion") << "1${n}" << false << Value(int64_t(15));
        QTest::newRow("quoted after expansion") << "1${n}" << true << Value(QString("15"));
        // A sole undefined reference yields an undefined Value, while an embedded one contributes
        // the text "__undef__".
        QTest::newRow("sole undefined") << "${missing}" << false << Value();
        QTest::newRow("embedded undefined") << "${missing}!" << false << Value(QString("__undef__!"));
        // The stored string "7" stays a string as a sole reference; only expanded text is typed.
        QTest::newRow("string that reads as a number stays a string") << "${s}" << false << Value(QString("7"));
        QTest::newRow("plain number") << "2.5" << false << Value(2.5);
        QTest::newRow("plain bool") << "true" << false << Value(true);
        QTest::newRow("quoted bool") << "true" << true << Value(QString("true"));
        QTest::newRow("escape") << "$${n}" << false << Value(QString("${n}"));
    }
    void evaluate()
    {
        QFETCH(QString, text);
        QFETCH(bool, quoted);
        QFETCH(Value, expected);
        // n is local and s is global, so both lookup layers take part.
        storeLocal(&m_storage, "n", Value(int64_t(5)));
        storeGlobal("s", Value(QString("7")));
        const Value value = Tester::evaluate(&m_storage, text, quoted);
        QVERIFY2(same(value, expected), qPrintable(show(value)));
    }

    // With no vars file, initGlobals adds one passing test case and sets TMPDIR from
    // options.tmpDir. "/var/tmp/x" does not read as a number, so it stays a string.
    void initWithoutFile()
    {
        LogCapture log;
        Options options;
        options.tmpDir = "/var/tmp/x";
        TestSuite suite("Setup");
        QVERIFY(initGlobals(&options, &suite));
        QCOMPARE(suite.tests().size(), 1);
        const TestCase* test = suite.tests().first();
        QCOMPARE(test->name(), QString("Global storage initialization"));
        QCOMPARE(test->status(), TestPassed);
        QVERIFY(test->failures().isEmpty());
        QVERIFY(same(globalVariables().value("TMPDIR"), Value(QString("/var/tmp/x"))));
        QCOMPARE(log.messages(), QStringList({"Setting TMPDIR global variable to '/var/tmp/x'"}));
    }

    // Keys in the file replace existing globals ("a"), and other globals stay ("keep"). An
    // integral number becomes an integer, 1.5 and 1e20 stay doubles, and arrays and objects are
    // stored as undefined, with their keys present.
    void loadFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("vars.json");
        writeFile(path, R"({"a": 1.0, "b": 1.5, "c": "1", "d": null, "e": true, "f": [1], "g": {"x": 1},
                            "h": 1e20, "TMPDIR": "from file", "i": "aGVsbG8="})");
        storeGlobal("keep", Value(int64_t(9)));
        storeGlobal("a", Value(QString("replaced")));
        LogCapture log;
        Options options;
        options.loadVarsFile = path;
        options.tmpDir = "42";
        TestSuite suite("Setup");
        QVERIFY(initGlobals(&options, &suite));
        QCOMPARE(suite.tests().first()->status(), TestPassed);
        const auto& g = globalVariables();
        QVERIFY(same(g.value("a"), Value(int64_t(1))));
        QVERIFY(same(g.value("b"), Value(1.5)));
        QVERIFY(same(g.value("c"), Value(QString("1"))));
        QVERIFY(same(g.value("d"), Value::null()));
        QVERIFY(same(g.value("e"), Value(true)));
        QVERIFY(g.contains("f") && g.value("f").isUndefined());
        QVERIFY(g.contains("g") && g.value("g").isUndefined());
        QVERIFY(same(g.value("h"), Value(1e20)));
        QVERIFY(same(g.value("i"), Value(QString("aGVsbG8=")))); // no base64 here
        QVERIFY(same(g.value("keep"), Value(int64_t(9))));
        // The log shows the file loaded first and TMPDIR set afterwards, so the option overrides
        // the file's TMPDIR, typed from its text "42" into an integer.
        QVERIFY(same(g.value("TMPDIR"), Value(int64_t(42)))); // typed from the option's text
        QCOMPARE(log.messages(), QStringList({"Loading global variables from '" + path + "'",
                                              "Setting TMPDIR global variable to '42'"}));
    }

    // The reasons are JSON parse messages with their offsets, except for the array, which parses
    // but is not an object.
    void loadFailures_data()
    {
        QTest::addColumn<QByteArray>("content"); // "<missing>" for no file at all
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("reason"); // why the file is no JSON object, after the file name
        QTest::newRow("missing") << QByteArray("<missing>") << "Failed to open file" << "";
        QTest::newRow("empty") << QByteArray() << "Invalid JSON file format" << "illegal value at offset 0";
        QTest::newRow("array") << QByteArray("[1, 2]") << "Invalid JSON file format" << "the file holds an array";
        QTest::newRow("number") << QByteArray("5") << "Invalid JSON file format" << "illegal value at offset 1";
        QTest::newRow("syntax error") << QByteArray("{\"a\": }") << "Invalid JSON file format"
                                      << "object is missing after a comma at offset 7";
        QTest::newRow("trailing garbage") << QByteArray("{\"a\": 1} x") << "Invalid JSON file format"
                                          << "garbage at the end of the document at offset 9";
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe{\x01\x80", 6) << "Invalid JSON file format"
                                << "illegal value at offset 1";
    }
    void loadFailures()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = dir.filePath("vars.json");
        // The marker row writes no file, so opening fails.
        if (content != "<missing>")
            writeFile(path, content);
        LogCapture log;
        Options options;
        options.loadVarsFile = path;
        TestSuite suite("Setup");
        // On failure initGlobals returns false and leaves globals empty, without even TMPDIR. Its
        // test case ends in TestError with exactly one failure, and the last log line is at level
        // 0.
        QVERIFY(!initGlobals(&options, &suite));
        QVERIFY(!globalVariables().contains("TMPDIR"));
        QVERIFY(globalVariables().isEmpty());
        const TestCase* test = suite.tests().first();
        QCOMPARE(test->status(), TestError);
        QCOMPARE(test->failures().size(), 1);
        const Failure& failure = test->failures().first();
        QVERIFY(!failure.ok);
        QCOMPARE(failure.message, message);
        QCOMPARE(log.lines().back().level, 0);
        // The open error text is not fixed here, only that it is not empty and that the log
        // repeats it after the path.
        if (content == "<missing>") {
            QVERIFY(!failure.text.isEmpty());
            QCOMPARE(log.lines().back().message,
                     "Failed to load global variables from '" + path + "': " + failure.text);
        } else {
            // The file and the reason follow the message, so that the mistake can be found.
            QCOMPARE(failure.text, reason);
            QCOMPARE(log.lines().back().message, "Invalid JSON format; expected an object: '" + path + "': " + reason);
        }
    }

    // 50000 entries plus "last" plus TMPDIR give 50002 globals. Each entry ends with a comma that
    // "last" follows, so the JSON stays valid.
    void loadLargeFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("vars.json");
        QByteArray json = "{";
        for (int n = 0; n < 50000; ++n)
            json += "\"v" + QByteArray::number(n) + "\": \"" + QByteArray(100, 'x') + "\",";
        json += "\"last\": 1}";
        writeFile(path, json);
        Options options;
        options.loadVarsFile = path;
        // A null suite is accepted; the initialization case is then not recorded.
        QVERIFY(initGlobals(&options, nullptr));
        QCOMPARE(globalVariables().size(), 50002); // with TMPDIR
    }

    // The saved file is key-sorted and indented by four spaces. The largest uint64 is written as a
    // double, and an undefined value is written as null.
    void saveRoundTrip()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("saved.json");
        storeGlobal("s", Value(QString("42")));
        storeGlobal("i", Value(int64_t(-3)));
        storeGlobal("u", Value(uint64_t(18446744073709551615ull)));
        storeGlobal("small", Value(uint64_t(7)));
        storeGlobal("d", Value(0.25));
        storeGlobal("b", Value(false));
        storeGlobal("n", Value::null());
        storeGlobal("undef", Value());
        Options options;
        options.saveVarsFile = path;
        options.tmpDir = "/tmp/run";
        QVERIFY(initGlobals(&options, nullptr));
        // Capture starts after initGlobals, so only the save message is expected.
        LogCapture log;
        saveGlobals(&options);
        QCOMPARE(log.messages(), QStringList({"Saving global variables to '" + path + "'"}));
        QCOMPARE(readFile(path), QByteArray("{\n"
                                            "    \"TMPDIR\": \"/tmp/run\",\n"
                                            "    \"b\": false,\n"
                                            "    \"d\": 0.25,\n"
                                            "    \"i\": -3,\n"
                                            "    \"n\": null,\n"
                                            "    \"s\": \"42\",\n"
                                            "    \"small\": 7,\n"
                                            "    \"u\": 18446744073709552000,\n"
                                            "    \"undef\": null\n"
                                            "}\n"));

        // Emptying globals first makes every value checked below come from the file.
        globalVariables().clear();
        options.loadVarsFile = path;
        options.tmpDir = "/elsewhere";
        QVERIFY(initGlobals(&options, nullptr));
        const auto& g = globalVariables();
        QVERIFY(same(g.value("s"), Value(QString("42"))));
        QVERIFY(same(g.value("i"), Value(int64_t(-3))));
        // After the trip through a double, the largest uint64 reads back as the double 2^64, and
        // the small unsigned 7 reads back as a signed integer.
        QVERIFY(same(g.value("u"), Value(18446744073709551616.0)));
        QVERIFY(same(g.value("small"), Value(int64_t(7))));
        QVERIFY(same(g.value("d"), Value(0.25)));
        QVERIFY(same(g.value("b"), Value(false)));
        QVERIFY(same(g.value("n"), Value::null()));
        QVERIFY(same(g.value("undef"), Value::null()));
        // The tmpDir option again overrides the saved TMPDIR.
        QVERIFY(same(g.value("TMPDIR"), Value(QString("/elsewhere"))));
    }

    // With no save path, or with null options, saving logs nothing at all.
    void saveWithoutOptionWritesNothing()
    {
        LogCapture log;
        Options options;
        saveGlobals(&options);
        saveGlobals(nullptr);
        QVERIFY(log.lines().empty());
    }

    void saveWritesWhatQJsonObjectWrites()
    {
        // Keys in the order of UTF-16 units and of code points differ above U+FFFF; the saved
        // file must stay byte for byte what a QJsonObject filled in any order writes.
        QStringList keys{"", "a", "B", "b", QString::fromUtf8("\xc3\xa9"), QString::fromUtf8("\xef\xbf\xbd"),
                         QString::fromUtf8("\xee\x80\x80"), QString::fromUtf8("\xf0\x9f\x98\x80"), "key with \"quotes\""};
        // 3001 is prime and 7919 is not a multiple of it, so i*7919 % 3001 gives 3000 distinct
        // keys in a shuffled insertion order.
        for (int i = 0; i < 3000; ++i)
            keys << QStringLiteral("v%1").arg(i * 7919 % 3001);
        QJsonObject expected;
        for (const QString& key : std::as_const(keys)) {
            // The value is the key's length in UTF-16 units, so a key above U+FFFF stores 2.
            storeGlobal(key, Value(int64_t(key.size())));
            expected.insert(key, qint64(key.size()));
        }
        QTemporaryDir dir;
        Options options;
        options.saveVarsFile = dir.filePath("vars.json");
        QVERIFY(saveGlobals(&options));
        QCOMPARE(readFile(*options.saveVarsFile), QJsonDocument(expected).toJson(QJsonDocument::Indented));
    }

    // saveGlobals returns true when no save is requested and when the file is written, and false
    // when the target directory does not exist.
    void saveSaysWhetherWritten()
    {
        QTemporaryDir dir;
        LogCapture log;
        Options options;
        QVERIFY(saveGlobals(&options)); // nothing asked for
        options.saveVarsFile = dir.filePath("vars.json");
        QVERIFY(saveGlobals(&options));
        options.saveVarsFile = dir.filePath("missing/vars.json");
        QVERIFY(!saveGlobals(&options));
    }

    // A failed save creates no file and logs a level 1 line that starts with the target path.
    void saveFailureKeepsOldFile()
    {
        QTemporaryDir dir;
        LogCapture log;
        Options options;
        const QString path = dir.filePath("no/such/dir/vars.json");
        options.saveVarsFile = path;
        saveGlobals(&options);
        QVERIFY(!QFile::exists(path));
        QCOMPARE(log.lines().back().level, 1);
        QVERIFY2(log.lines().back().message.startsWith("Failed to save global variables to '" + path + "': "),
                 qPrintable(log.lines().back().message));

        // A directory in the way: the save fails and what was there stays.
        const QString blocked = dir.filePath("blocked");
        // mkpath also creates "inner", so the target path is a non-empty directory, and the test
        // can check that the directory and its contents survive.
        QVERIFY(QDir().mkpath(blocked + "/inner"));
        options.saveVarsFile = blocked;
        log.clear();
        saveGlobals(&options);
        QVERIFY(QFileInfo(blocked + "/inner").isDir());
        QCOMPARE(log.lines().back().level, 1);
    }
};

// Runs the private slots without a GUI application; the moc include is needed because the Q_OBJECT
// class is defined in this source file.
QTEST_GUILESS_MAIN(TestStorage)
#include "tst_storage.moc"
