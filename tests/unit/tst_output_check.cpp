/*
 * Tests OutputCheck, which is parsed from one item of a YAML sequence and then checks a program's
 * output text. parseChecks creates one OutputCheck per item, parented to an owner QObject and
 * sharing a Storage, and a parse failure surfaces as a YAML::ParserError whose text includes a
 * line:column position. check(text) returns whether the check passed and leaves a message in
 * error(). Capture items either compare a group with eq, or store it in the Storage's local
 * variables (store) or in globalVariables() (store_global). Variables set beforehand are expanded
 * inside the regexp and in eq texts.
 */
#include "vt_output_check.h"
#include "vt_playbook_storage.h"
#include "vt_value.h"

#include "YamlSource.h"

#include <kocommon/KoLogger.h>

#include <QTest>

using namespace Tester;

namespace {

/// Parses a YAML sequence of output checks, owned by owner.
QList<OutputCheck*> parseChecks(const QByteArray& yaml, Storage* storage, QObject* owner)
{
    YamlSource source(yaml);
    // An unreadable source gives an empty list, so the callers' size checks fail instead of
    // indexing into nothing.
    if (!source.isOpen())
        return {};
    QList<OutputCheck*> checks;
    YAML::Parser* parser = source.parser();
    // Each item's check is appended before its parse runs. If parse throws, the check already made
    // still has owner as parent.
    parser->sequence(source.root(), [&](YAML::EventPtr&& item) {
        auto* check = new OutputCheck(parser, storage, owner);
        checks.append(check);
        return check->parse(std::move(item));
    });
    return checks;
}

/// "name=value" for each name, with the value's display text, as found in a variable table.
QStringList entries(const QHash<QString, Value>& table, const QStringList& names)
{
    QStringList result;
    for (const QString& name : names)
        result << name + QLatin1Char('=') + (table.contains(name) ? displayText(table.value(name)) : "<none>");
    return result;
}

QStringList names(const QStringList& entries)
{
    QStringList result;
    for (const QString& entry : entries)
        result << entry.section(QLatin1Char('='), 0, 0);
    return result;
}

} // namespace

class TestOutputCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanupTestCase() { KoLogger::destroyInstance(); }

    void parseErrors_data()
    {
        QTest::addColumn<QByteArray>("yaml");
        QTest::addColumn<QString>("error");

        // A second 'check' or 'optional' key in one item is refused, and so is one of each. The
        // position given is line:column.
        QTest::newRow("check then optional") << QByteArray("- check: a\n  optional: b\n")
                                             << "duplicate 'check' or 'optional' at 2:13";
        QTest::newRow("check twice") << QByteArray("- regexp: x\n  check: a\n  check: b\n")
                                     << "duplicate 'check' or 'optional' at 3:10";
        QTest::newRow("invalid regexp") << QByteArray("- check: a\n  regexp: 'a('\n")
                                        << "invalid regexp: 'a(': missing closing parenthesis at 2:11";
        // An undefined variable expands to "__undef__", and the error quotes the expanded pattern.
        QTest::newRow("invalid regexp shows the expansion")
            << QByteArray("- regexp: (${nothing_of_that_name}\n")
            << "invalid regexp: '(__undef__': missing closing parenthesis at 1:11";
        QTest::newRow("unknown key") << QByteArray("- check: a\n  regex: x\n")
                                     << "unknown key 'regex' in output check at 2:3";
        QTest::newRow("unknown capture key") << QByteArray("- regexp: (a)\n  captures:\n    - store: x\n    - keep: y\n")
                                             << "unknown key 'keep' in captures at 4:7";
        QTest::newRow("captures not a sequence") << QByteArray("- regexp: (a)\n  captures: x\n")
                                                 << "expected a sequence at 2:13";
        QTest::newRow("capture not a mapping") << QByteArray("- regexp: (a)\n  captures:\n    - x\n")
                                               << "expected a map at 3:7";
        QTest::newRow("label not a scalar") << QByteArray("- check: [a]\n") << "expected a scalar at 1:10";
        QTest::newRow("check not a mapping") << QByteArray("- just text\n") << "expected a map at 1:3";
    }

    void parseErrors()
    {
        QFETCH(QByteArray, yaml);
        QFETCH(QString, error);
        Storage storage;
        QObject owner;
        try {
            parseChecks(yaml, &storage, &owner);
            // Reached only if parsing did not throw.
            QFAIL("no parse error");
        } catch (const YAML::ParserError& e) {
            QCOMPARE(errorText(e), error);
        }
    }

    void parsedLabels()
    {
        Storage storage;
        QObject owner;
        const QList<OutputCheck*> checks = parseChecks("- check: first\n  regexp: x\n"
                                                       "- regexp: y\n  optional: second\n"
                                                       "- regexp: z\n",
                                                       &storage, &owner);
        QCOMPARE(checks.size(), 3);
        QCOMPARE(checks[0]->label(), QString("first"));
        QVERIFY(!checks[0]->isOptional());
        // The position is where the label's value ends: the next key.
        QCOMPARE(checks[0]->location().line, 1u);
        QCOMPARE(checks[0]->location().column, 2u);
        QCOMPARE(checks[1]->label(), QString("second"));
        QVERIFY(checks[1]->isOptional());
        QCOMPARE(checks[1]->location().line, 4u);
        QCOMPARE(checks[2]->label(), QString());
        QCOMPARE(checks[2]->location().line, 0u);
        QCOMPARE(checks[0]->parent(), &owner);
    }

    void check_data()
    {
        QTest::addColumn<QByteArray>("yaml");
        // Each entry is "name=value". It is split at the first '=' and stored through fromText
        // before the check runs.
        QTest::addColumn<QStringList>("locals"); // set before the check, typed from the text
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("passes");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("storedLocal");
        QTest::addColumn<QStringList>("storedGlobal");

        const QStringList none;
        QTest::newRow("no regexp") << QByteArray("- check: c\n") << none << "anything" << true << "" << none << none;
        QTest::newRow("match") << QByteArray("- regexp: b+c\n") << none << "abbc" << true << "" << none << none;
        QTest::newRow("no match") << QByteArray("- regexp: z\n") << none << "abc" << false
                                  << "NO MATCH FOR 'z' IN 'abc'" << none << none;
        QTest::newRow("optional without match") << QByteArray("- optional: o\n  regexp: z\n") << none << "abc" << true
                                                << "NO MATCH FOR 'z' IN 'abc'" << none << none;
        // The regexp has one group but two store items, so the check fails and neither variable is
        // stored.
        QTest::newRow("more captures than groups")
            << QByteArray("- regexp: a=(\\d)\n  captures:\n    - store: cc_x\n    - store: cc_y\n") << none << "a=1"
            << false << "EXPECTED 2 CAPTURES, ACTUAL 1 IN 'a=(\\d)'" << QStringList{"cc_x=<none>", "cc_y=<none>"}
            << none;
        QTest::newRow("optional, more captures than groups")
            << QByteArray("- optional: o\n  regexp: a=(\\d)\n  captures:\n    - store: oc_x\n    - store: oc_y\n")
            << none << "a=1" << true << "EXPECTED 2 CAPTURES, ACTUAL 1 IN 'a=(\\d)'"
            << QStringList{"oc_x=<none>", "oc_y=<none>"} << none;
        // An eq passes if any match gives the expected text. Here "a=1" fails and "a=2" passes,
        // yet the first failure's message stays in error().
        QTest::newRow("eq passes on a later match")
            << QByteArray("- regexp: a=(\\d)\n  captures:\n    - eq: 2\n") << none << "a=1\na=2" << true
            << "EXPECTED: '2', ACTUAL: '1'" << none << none;
        QTest::newRow("eq on no match")
            << QByteArray("- regexp: a=(\\d)\n  captures:\n    - eq: 2\n") << none << "a=1\na=3" << false
            << "EXPECTED: '2', ACTUAL: '3'" << none << none;
        // optional excuses a missing match or an invalid regexp, but not an eq that fails.
        QTest::newRow("optional does not excuse a failed eq")
            << QByteArray("- optional: o\n  regexp: a=(\\d)\n  captures:\n    - eq: 2\n") << none << "a=1" << false
            << "EXPECTED: '2', ACTUAL: '1'" << none << none;
        // eq compares text, so '007' does not equal 7.
        QTest::newRow("eq compares texts") << QByteArray("- regexp: n=(\\d+)\n  captures:\n    - eq: '007'\n") << none
                                           << "n=7" << false << "EXPECTED: '007', ACTUAL: '7'" << none << none;
        QTest::newRow("eq expands its text")
            << QByteArray("- regexp: n=(\\S+)\n  captures:\n    - eq: v${want}\n") << QStringList{"want=1.5"}
            << "n=v1.5" << true << "" << none << none;
        QTest::newRow("store takes the first match")
            << QByteArray("- regexp: a=(\\d)\n  captures:\n    - store: sf_x\n") << none << "a=1\na=2" << true << ""
            << QStringList{"sf_x=1"} << none;
        // Worked example: the first match stores "a", but its eq on "1" fails, so matching goes
        // on. The second match stores "b" and passes with "2", so "b" is kept.
        QTest::newRow("store overwritten by a later match")
            << QByteArray("- regexp: (\\w)=(\\d)\n  captures:\n    - store: so_name\n    - eq: 2\n") << none
            << "a=1\nb=2" << true << "EXPECTED: '2', ACTUAL: '1'" << QStringList{"so_name=b"} << none;
        // The two keys take groups 1 and 2 in turn. "port" is stored only locally and "8080" only
        // globally.
        QTest::newRow("two keys in one item act on consecutive groups")
            << QByteArray("- regexp: (\\w+)=(\\w+)\n  captures:\n    - store: tk_key\n      store_global: tk_value\n")
            << none << "port=8080" << true << "" << QStringList{"tk_key=port", "tk_value=<none>"}
            << QStringList{"tk_value=8080", "tk_key=<none>"};
        // A variable's value is inserted as literal text, so 1.5 becomes 1\.5 and does not match
        // "105".
        QTest::newRow("variables match literally") << QByteArray("- regexp: v=${vl_x}\n") << QStringList{"vl_x=1.5"}
                                                   << "v=105" << false << "NO MATCH FOR 'v=1\\.5' IN 'v=105'" << none
                                                   << none;
        QTest::newRow("variable in the pattern") << QByteArray("- regexp: ^v=${vm_x}$\n") << QStringList{"vm_x=1.5"}
                                                 << "v=1.5" << true << "" << none << none;
        // With ri_x empty, the pattern expands to "[]", which is not a valid regexp. The check
        // fails and stores nothing.
        QTest::newRow("regexp invalid after expansion")
            << QByteArray("- regexp: '[${ri_x}]'\n  captures:\n    - store: ri_y\n") << QStringList{"ri_x="} << "[]"
            << false << "INVALID REGEXP: '[]'" << QStringList{"ri_y=<none>"} << none;
        QTest::newRow("optional, regexp invalid after expansion")
            << QByteArray("- optional: o\n  regexp: '[${ri_x}]'\n") << QStringList{"ri_x="} << "[]" << true
            << "INVALID REGEXP: '[]'" << none << none;
        // Percent signs stay as written in the message, both in the pattern's match and in the eq
        // text.
        QTest::newRow("percent signs in texts")
            << QByteArray("- regexp: '%1 (%2)'\n  captures:\n    - eq: '%3'\n") << none << "%1 %2" << false
            << "EXPECTED: '%3', ACTUAL: '%2'" << none << none;
    }

    void check()
    {
        QFETCH(QByteArray, yaml);
        QFETCH(QStringList, locals);
        QFETCH(QString, text);
        QFETCH(bool, passes);
        QFETCH(QString, error);
        QFETCH(QStringList, storedLocal);
        QFETCH(QStringList, storedGlobal);

        Storage storage;
        QObject owner;
        const QList<OutputCheck*> checks = parseChecks(yaml, &storage, &owner);
        QCOMPARE(checks.size(), 1);
        for (const QString& entry : locals)
            storage.variables().insert(entry.section(QLatin1Char('='), 0, 0), fromText(entry.section(QLatin1Char('='), 1)));

        QCOMPARE(checks[0]->check(text), passes);
        QCOMPARE(checks[0]->error(), error);
        QCOMPARE(entries(storage.variables(), names(storedLocal)), storedLocal);
        QCOMPARE(entries(globalVariables(), names(storedGlobal)), storedGlobal);
    }

    void errorStaysAfterALaterPass()
    {
        Storage storage;
        QObject owner;
        const QList<OutputCheck*> checks = parseChecks("- regexp: ok\n", &storage, &owner);
        QCOMPARE(checks.size(), 1);
        // The failing check leaves an error. The later passing check does not clear it.
        QVERIFY(!checks[0]->check("nothing"));
        QVERIFY(checks[0]->check("ok"));
        QCOMPARE(checks[0]->error(), QString("NO MATCH FOR 'ok' IN 'nothing'"));
    }

    void largeOutput()
    {
        // A few megabytes with the match at the very end, and invalid UTF-8 decoded as a program's output is.
        QByteArray bytes(4 * 1024 * 1024, 'x');
        // The two bytes after the run of 'x' are not valid UTF-8. fromUtf8 turns them into
        // replacement characters, and the match on the last line must still be found.
        bytes += "\xff\xfe\nresult=42\n";
        Storage storage;
        QObject owner;
        const QList<OutputCheck*> checks =
            parseChecks("- regexp: result=(\\d+)\n  captures:\n    - store: lo_value\n", &storage, &owner);
        QCOMPARE(checks.size(), 1);
        QVERIFY(checks[0]->check(QString::fromUtf8(bytes)));
        QCOMPARE(displayText(storage.variables().value("lo_value")), QString("42"));
    }
};

QTEST_GUILESS_MAIN(TestOutputCheck)
#include "tst_output_check.moc"
