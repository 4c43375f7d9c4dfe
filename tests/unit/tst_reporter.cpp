/*
 * Tests the Reporter together with its TestSuite and TestCase records. It covers duration wording,
 * the rule that a test's first result wins, suite counting, the start and summary log lines, and
 * the JUnit XML file. The file is read back with QXmlStreamReader into a tree of Element values,
 * so tests can compare element names, attributes in document order, and text. A Reporter finishes
 * either on finish() or in its destructor, which is why many tests close a block around it before
 * reading the file or the log. LogCapture collects the log lines that the Reporter writes during a
 * test.
 */
#include "vt_main.h"
#include "vt_reporter.h"

#include "LogCapture.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

using namespace Tester;

namespace {

/// One XML element as read back: its attributes in document order and its children.
struct Element
{
    // The element's local name, as QXmlStreamReader gives it.
    QString name;
    // A list and not a map, so that attributeNames can check the order in which the writer put the
    // attributes.
    QList<QPair<QString, QString>> attributes;
    // Only character runs directly inside this element, joined. Whitespace-only runs such as
    // indentation are dropped, and children's text stays in the children.
    QString text;
    QList<Element> children;

    // Attribute names in document order, compared against an expected list to check both the set
    // and the order.
    QStringList attributeNames() const
    {
        QStringList names;
        for (const auto& a : attributes)
            names << a.first;
        return names;
    }
    // An absent key gives "<missing>" and not an empty string. That way a missing attribute can
    // never equal an expected empty value, and a failed compare shows what happened.
    QString attribute(const QString& key) const
    {
        for (const auto& a : attributes)
            if (a.first == key)
                return a.second;
        return QStringLiteral("<missing>");
    }
};

// Must be called with the reader on a StartElement. It recurses on each child start, so the
// child's end element is consumed by the recursion. It returns with the reader on this element's
// own EndElement.
Element readElement(QXmlStreamReader& xml)
{
    Element element;
    element.name = xml.name().toString();
    for (const QXmlStreamAttribute& a : xml.attributes())
        element.attributes.append({a.name().toString(), a.value().toString()});
    // The hasError check ends the loop once the reader fails; otherwise readNext would keep
    // returning Invalid and never reach EndElement.
    while (xml.readNext() != QXmlStreamReader::EndElement && !xml.hasError()) {
        if (xml.isStartElement())
            element.children.append(readElement(xml));
        else if (xml.isCharacters() && !xml.isWhitespace())
            element.text += xml.text();
    }
    return element;
}

/// Parses a whole file with a real XML reader; fails the test on any XML error.
Element readXml(const QString& path, bool* ok)
{
    // ok stays false if the file cannot be opened, and the empty Element is returned.
    QFile file(path);
    *ok = false;
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QXmlStreamReader xml(&file);
    Element root;
    // Reads the whole file, so that an error after the root element still sets hasError;
    // well-formed XML has one root, which is kept.
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement())
            root = readElement(xml);
    }
    *ok = !xml.hasError();
    // Prints the reader's error with its line and column, so a failing test shows where the file
    // broke.
    if (xml.hasError())
        qWarning() << xml.errorString() << xml.lineNumber() << xml.columnNumber();
    return root;
}

// Builds a failed Failure. By default it has no location, so the JUnit text gets no bracketed
// position.
Failure failure(const QString& message, const QString& text, Place location = std::nullopt)
{
    Failure f;
    f.ok = false;
    f.message = message;
    f.text = text;
    f.location = location;
    return f;
}

/// A position as the playbook's reader gives it, counted from 0.
Position at(uint64_t line, uint64_t column)
{
    // The numbers appear in the JUnit text unchanged, for example at(3, 4) shows as "[3:4]".
    return Position(line, column, Position::Origin::Zero);
}

bool isTime(const QString& text)
{
    // Digits, a dot and exactly three decimals: "0.020" matches, "0.02" and "1e-3" do not.
    static const QRegularExpression re(QStringLiteral("^\\d+\\.\\d{3}$"));
    return re.match(text).hasMatch();
}

} // namespace

class TestReporter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The precision falls as the duration grows, and it is chosen from the value before rounding.
    // For example, 999999 ns is still below 1 ms, so it takes two decimals and rounds to "1.00
    // milliseconds", while exactly 1 ms gives "1.0". Likewise 499999 ns stays in microseconds as
    // "500", 12.4 s drops its decimals, and hours stay in seconds.
    void durations_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<int>("nanoseconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("250 us") << qint64(0) << 250000 << "250 microseconds";
        QTest::newRow("0") << qint64(0) << 0 << "0 microseconds";
        QTest::newRow("499999 ns") << qint64(0) << 499999 << "500 microseconds";
        QTest::newRow("750 us") << qint64(0) << 750000 << "0.75 milliseconds";
        QTest::newRow("999999 ns") << qint64(0) << 999999 << "1.00 milliseconds";
        QTest::newRow("1 ms") << qint64(0) << 1000000 << "1.0 milliseconds";
        QTest::newRow("12.3 ms") << qint64(0) << 12340000 << "12.3 milliseconds";
        QTest::newRow("100 ms") << qint64(0) << 100000000 << "100 milliseconds";
        QTest::newRow("499 ms") << qint64(0) << 499999999 << "500 milliseconds";
        QTest::newRow("0.6 s") << qint64(0) << 600000000 << "0.60 seconds";
        QTest::newRow("1 s") << qint64(1) << 0 << "1.0 seconds";
        QTest::newRow("9.24 s") << qint64(9) << 240000000 << "9.2 seconds";
        QTest::newRow("12 s") << qint64(12) << 0 << "12 seconds";
        QTest::newRow("12.4 s") << qint64(12) << 400000000 << "12 seconds";
        QTest::newRow("hours") << qint64(7200) << 0 << "7200 seconds";
    }
    void durations()
    {
        QFETCH(qint64, seconds);
        QFETCH(int, nanoseconds);
        QFETCH(QString, text);
        QCOMPARE(durationText(seconds, nanoseconds), text);
        // The overload taking seconds and nanoseconds and the one taking a KoTime::Duration must
        // give the same text.
        QCOMPARE(durationText(KoTime::Duration{seconds, nanoseconds}), text);
    }

    void firstResultWins()
    {
        TestSuite suite("file.yaml");
        TestCase* test = suite.addTest("t");
        // A test's class name is the name of the suite it was added to.
        QCOMPARE(test->className(), QString("file.yaml"));
        QCOMPARE(test->status(), TestNotRun);
        QVERIFY(!test->isFinished());

        test->setResult(TestFailure, failure("first", "a"));
        // The second result is ignored: the status stays TestFailure and its failure "second" is
        // not recorded.
        test->setResult(TestPassed, failure("second", "b"));
        QVERIFY(test->isFinished());
        QCOMPARE(test->status(), TestFailure);
        QCOMPARE(test->failures().size(), 1);
        QCOMPARE(test->failures().first().message, QString("first"));

        // addFailure still appends after the result is set, without changing the status.
        test->addFailure(failure("later", "c"));
        QCOMPARE(test->failures().size(), 2);
        QCOMPARE(test->status(), TestFailure);

        Failure none;
        TestCase* passed = suite.addTest("p");
        // A pass with an empty Failure records no failure.
        passed->setResult(TestPassed, none);
        QVERIFY(passed->failures().isEmpty());
    }

    void suiteCountsOnce()
    {
        TestSuite suite("s");
        suite.addTest("a")->setResult(TestError, failure("e", ""));
        suite.addTest("b")->setResult(TestFailure, failure("f", ""));
        // "c" gets assertions but no result, so it counts as skipped, and its 4 assertions still
        // count toward the 7.
        suite.addTest("c")->setAssertions(4);
        TestCase* passed = suite.addTest("d");
        passed->setAssertions(3);
        passed->setResult(TestPassed, Failure{});
        suite.finishSuite();
        // A test added after the first finishSuite does not count: the second finishSuite keeps
        // errors at 1, not 2.
        suite.addTest("late")->setResult(TestError, failure("e", ""));
        suite.finishSuite();
        QVERIFY(suite.isFinished());
        QCOMPARE(suite.errors(), 1);
        QCOMPARE(suite.failures(), 1);
        QCOMPARE(suite.skipped(), 1);
        QCOMPARE(suite.assertions(), 7);
    }

    void logsStartAndTotal()
    {
        LogCapture log;
        Options options;
        options.name = "nightly";
        {
            Reporter reporter(&options);
            // start() logs exactly one line, with the run's name and a timestamp to the
            // millisecond.
            reporter.start();
            QCOMPARE(log.lines().size(), size_t(1));
            QCOMPARE(log.lines()[0].level, 2);
            static const QRegularExpression start(
                QStringLiteral("^Starting to run 'nightly' at \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}"));
            QVERIFY2(start.match(log.lines()[0].message).hasMatch(), qPrintable(log.lines()[0].message));
        } // the destructor finishes the run
        // The destructor adds the summary and the total run time, both at the same level as the
        // start line.
        QCOMPARE(log.lines().size(), size_t(3));
        QCOMPARE(log.lines()[1].level, 2);
        QCOMPARE(log.lines()[1].message, QString("Summary: 0 passed, 0 failed, 0 timed out, 0 errored, 0 not run"));
        QCOMPARE(log.lines()[2].level, 2);
        QVERIFY(log.lines()[2].message.startsWith("Total run time: "));
        QVERIFY(log.lines()[2].message.endsWith("microseconds") || log.lines()[2].message.endsWith("seconds"));
    }

    void junitFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        Options options;
        // The "<" in the run name checks that attribute values are escaped and read back
        // unchanged.
        options.name = "run <1>";
        options.junitFile = dir.filePath("report.xml");

        {
            Reporter reporter(&options);
            TestSuite* setup = reporter.addSetupSuite();
            setup->addTest("Process playbooks")->setResult(TestPassed, Failure{});
            Failure broken = failure("Parse error", "bad \"thing\" & <more>", at(3, 4));
            // The escape character cannot appear in XML 1.0, so system-out must hold it as the
            // text \x1b.
            broken.stdout = "out\x1b[31mred";
            broken.stderr = "err";
            setup->addTest("Browser initialization")->setResult(TestError, broken);

            TestSuite* file = reporter.addSuite("tests.yaml");
            TestCase* ok = file->addTest("ok");
            ok->setAssertions(2);
            ok->setResult(TestPassed, Failure{});
            TestCase* bad = file->addTest("bad");
            bad->setAssertions(3);
            bad->setResult(TestFailure, Failure{});
            Failure first = failure("task has failed", "wrong");
            first.response = "{\"a\":1}";
            bad->addFailure(first);
            bad->addFailure(failure("expect was not completed", "", at(8, 2)));
            file->addTest("never")->setAssertions(1);
            reporter.finish();
        }

        bool ok = false;
        const Element root = readXml(*options.junitFile, &ok);
        QVERIFY(ok);
        QCOMPARE(root.name, QString("testsuites"));
        // The root attributes in this order. The totals add up the two suites: 5 tests, and 0 + 2
        // + 3 + 1 = 6 assertions.
        QCOMPARE(root.attributeNames(),
                 QStringList({"name", "time", "tests", "errors", "failures", "skipped", "assertions"}));
        QCOMPARE(root.attribute("name"), QString("run <1>"));
        QVERIFY(isTime(root.attribute("time")));
        QCOMPARE(root.attribute("tests"), QString("5"));
        QCOMPARE(root.attribute("errors"), QString("1"));
        QCOMPARE(root.attribute("failures"), QString("1"));
        QCOMPARE(root.attribute("skipped"), QString("1"));
        QCOMPARE(root.attribute("assertions"), QString("6"));
        QCOMPARE(root.children.size(), 2);

        const Element& setup = root.children[0];
        QCOMPARE(setup.name, QString("testsuite"));
        QCOMPARE(setup.attributeNames(), QStringList({"name", "timestamp", "time", "tests", "errors", "failures",
                                                      "skipped", "assertions"}));
        QCOMPARE(setup.attribute("name"), QString("Setup"));
        QVERIFY(QDateTime::fromString(setup.attribute("timestamp"), Qt::ISODate).isValid());
        QVERIFY(isTime(setup.attribute("time")));
        QCOMPARE(setup.attribute("tests"), QString("2"));
        QCOMPARE(setup.attribute("errors"), QString("1"));
        QCOMPARE(setup.attribute("failures"), QString("0"));
        QCOMPARE(setup.attribute("skipped"), QString("0"));
        QCOMPARE(setup.attribute("assertions"), QString("0"));

        const Element& passedSetup = setup.children[0];
        QCOMPARE(passedSetup.attributeNames(), QStringList({"name", "classname", "assertions", "time", "status"}));
        QCOMPARE(passedSetup.attribute("name"), QString("Process playbooks"));
        QCOMPARE(passedSetup.attribute("classname"), QString("Setup"));
        QCOMPARE(passedSetup.attribute("status"), QString("run"));
        QVERIFY(passedSetup.children.isEmpty());

        const Element& errored = setup.children[1];
        QCOMPARE(errored.attribute("status"), QString("run"));
        QCOMPARE(errored.children.size(), 3);
        QCOMPARE(errored.children[0].name, QString("error"));
        QCOMPARE(errored.children[0].attributeNames(), QStringList({"message"}));
        QCOMPARE(errored.children[0].attribute("message"), QString("Parse error"));
        // An error's text is the bracketed position followed directly by the text, without a
        // space; the message goes into the attribute.
        QCOMPARE(errored.children[0].text, QString("[3:4]bad \"thing\" & <more>"));
        QCOMPARE(errored.children[1].name, QString("system-out"));
        // The escape character survives as visible text, and stderr follows stdout as its own
        // element.
        QCOMPARE(errored.children[1].text, QString("out\\x1b[31mred"));
        QCOMPARE(errored.children[2].name, QString("system-err"));
        QCOMPARE(errored.children[2].text, QString("err"));

        const Element& file = root.children[1];
        QCOMPARE(file.attribute("name"), QString("tests.yaml"));
        QCOMPARE(file.attribute("tests"), QString("3"));
        QCOMPARE(file.attribute("errors"), QString("0"));
        QCOMPARE(file.attribute("failures"), QString("1"));
        QCOMPARE(file.attribute("skipped"), QString("1"));
        QCOMPARE(file.attribute("assertions"), QString("6"));

        const Element& passed = file.children[0];
        QCOMPARE(passed.attribute("name"), QString("ok"));
        QCOMPARE(passed.attribute("classname"), QString("tests.yaml"));
        QCOMPARE(passed.attribute("assertions"), QString("2"));
        QVERIFY(isTime(passed.attribute("time")));
        QVERIFY(passed.children.isEmpty());

        const Element& failed = file.children[1];
        QCOMPARE(failed.attribute("status"), QString("run"));
        QCOMPARE(failed.children.size(), 2);
        QCOMPARE(failed.children[0].name, QString("failure"));
        QCOMPARE(failed.children[0].attribute("message"), QString("task has failed"));
        // Without a location the text has no bracket prefix, and the response follows a
        // "RESPONSE:" line. Without stdout there is no system-out element.
        QCOMPARE(failed.children[0].text, QString("wrong\nRESPONSE:\n{\"a\":1}")); // no position
        QCOMPARE(failed.children[1].name, QString("failure"));
        QCOMPARE(failed.children[1].attribute("message"), QString("expect was not completed"));
        // A failure with a position but empty text gives only the bracketed position.
        QCOMPARE(failed.children[1].text, QString("[8:2]"));

        const Element& never = file.children[2];
        QCOMPARE(never.attributeNames(), QStringList({"name", "classname", "assertions"}));
        QCOMPARE(never.attribute("assertions"), QString("1"));
        QCOMPARE(never.children.size(), 1);
        QCOMPARE(never.children[0].name, QString("skipped"));
        QVERIFY(never.children[0].attributes.isEmpty());
        QVERIFY(never.children[0].children.isEmpty());
    }

    void finishRunsOnce()
    {
        QTemporaryDir dir;
        Options options;
        options.junitFile = dir.filePath("r.xml");
        LogCapture log;
        {
            Reporter reporter(&options);
            reporter.addSuite("s")->addTest("t")->setResult(TestPassed, Failure{});
            // Two finish calls plus the destructor still produce one summary, one total and one
            // file. start() is never called, so no start line is logged.
            reporter.finish();
            reporter.finish();
        }
        QCOMPARE(log.lines().size(), size_t(2)); // the summary and the total time, once
        bool ok = false;
        const Element root = readXml(*options.junitFile, &ok);
        QVERIFY(ok);
        QCOMPARE(root.attribute("tests"), QString("1"));
    }

    void timeHasThreeDecimals()
    {
        QTemporaryDir dir;
        Options options;
        options.junitFile = dir.filePath("r.xml");
        {
            Reporter reporter(&options);
            reporter.addSuite("s")->addTest("t")->setResult(TestPassed, Failure{});
            // The 20 ms sleep puts a lower bound on the run's time, so both the value and its
            // three-decimal format can be checked.
            QTest::qSleep(20);
            reporter.finish();
        }
        bool ok = false;
        const Element root = readXml(*options.junitFile, &ok);
        QVERIFY(ok);
        QVERIFY(isTime(root.attribute("time")));
        QVERIFY(root.attribute("time").toDouble() >= 0.020);
        QVERIFY(isTime(root.children[0].children[0].attribute("time")));
    }

    void forbiddenCharactersAreEscaped_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("shown");
        QTest::newRow("escape") << QString("a\x1b[0mb") << "a\\x1b[0mb";
        // fromUtf16 with an explicit length of 2 keeps the leading NUL, which would otherwise end
        // the string.
        QTest::newRow("nul and bell") << QString::fromUtf16(u"\u0000\u0007", 2) << "\\x00\\x07";
        QTest::newRow("tab and newline stay") << QString("a\tb\nc") << "a\tb\nc";
        QTest::newRow("lone high surrogate") << QString(QChar(0xD800)) + "x" << "\\ud800x";
        QTest::newRow("lone low surrogate at end") << "x" + QString(QChar(0xDC00)) << "x\\udc00";
        QTest::newRow("pair stays") << QString::fromUtf16(u"\U0001F600") << QString::fromUtf16(u"\U0001F600");
        QTest::newRow("noncharacter") << QString(QChar(0xFFFE)) << "\\ufffe";
        QTest::newRow("umlaut stays") << QString::fromUtf16(u"\u00e4") << QString::fromUtf16(u"\u00e4");
    }
    void forbiddenCharactersAreEscaped()
    {
        QFETCH(QString, raw);
        QFETCH(QString, shown);
        QTemporaryDir dir;
        Options options;
        // The same raw text goes into every field the file writes: run, suite and test names,
        // class name, message, text, stdout, stderr and response. Each must read back as shown.
        options.name = raw;
        options.junitFile = dir.filePath("r.xml");
        {
            Reporter reporter(&options);
            TestCase* test = reporter.addSuite(raw)->addTest(raw);
            Failure f = failure(raw, raw, at(1, 1));
            f.stdout = raw;
            f.stderr = raw;
            f.response = raw;
            test->setResult(TestError, f);
            reporter.finish();
        }
        bool ok = false;
        const Element root = readXml(*options.junitFile, &ok);
        QVERIFY(ok);
        QCOMPARE(root.attribute("name"), shown);
        const Element& suite = root.children[0];
        QCOMPARE(suite.attribute("name"), shown);
        const Element& test = suite.children[0];
        QCOMPARE(test.attribute("name"), shown);
        QCOMPARE(test.attribute("classname"), shown);
        QCOMPARE(test.children[0].attribute("message"), shown);
        // readElement drops whitespace-only text, so the compare would not hold for a row whose
        // text is only whitespace.
        if (!shown.trimmed().isEmpty())
            QCOMPARE(test.children[0].text, "[1:1]" + shown + "\nRESPONSE:\n" + shown);
        QCOMPARE(test.children[1].name, QString("system-out"));
        QCOMPARE(test.children[2].name, QString("system-err"));
    }

    void unopenableFileIsLogged()
    {
        LogCapture log;
        QTemporaryDir dir;
        Options options;
        // The directories do not exist; finish must neither create them nor write the file, and it
        // logs the failure at level 1 with the path.
        const QString path = dir.filePath("missing/dir/report.xml");
        options.junitFile = path;
        Reporter reporter(&options);
        reporter.finish();
        QVERIFY(!QFile::exists(path));
        bool found = false;
        for (const auto& line : log.lines())
            found |= line.level == 1 && line.message.startsWith("Failed to open the JUnit XML file '" + path + "': ");
        QVERIFY2(found, qPrintable(log.messages().join('\n')));
    }

    void finishSaysWhetherWritten_data()
    {
        // An empty file name means no JUnit file is asked for, which counts as written. A path in
        // a missing directory, or a path that is the directory itself, cannot be written.
        QTest::addColumn<QString>("file"); // in a fresh directory; empty: no JUnit file asked for
        QTest::addColumn<bool>("written");
        QTest::newRow("no file asked for") << "" << true;
        QTest::newRow("written") << "r.xml" << true;
        QTest::newRow("cannot be opened") << "missing/r.xml" << false;
        QTest::newRow("a directory") << "." << false;
    }

    void finishSaysWhetherWritten()
    {
        QFETCH(QString, file);
        QFETCH(bool, written);
        LogCapture log;
        QTemporaryDir dir;
        Options options;
        if (!file.isEmpty())
            options.junitFile = dir.filePath(file);
        Reporter reporter(&options);
        QCOMPARE(reporter.finish(), written);
        QCOMPARE(reporter.finish(), written); // a second call writes nothing and says the same
    }

    void noFileWithoutOption()
    {
        LogCapture log;
        QTemporaryDir dir;
        Options options;
        {
            Reporter reporter(&options);
            // The test gets no result, and the destructor finishes the run. It logs only the
            // summary and the total, because start() is never called.
            reporter.addSuite("s")->addTest("t");
        }
        QVERIFY(QDir(dir.path()).isEmpty());
        QCOMPARE(log.lines().size(), size_t(2));
        QVERIFY(log.lines()[1].message.startsWith("Total run time: "));
    }

    void summaryCountsEveryKindOfResult()
    {
        LogCapture log;
        Options options;
        {
            Reporter reporter(&options);
            reporter.addSetupSuite()->addTest("Process playbooks")->setResult(TestPassed, Failure{});
            TestSuite* suite = reporter.addSuite("s");
            suite->addTest("passed")->setResult(TestPassed, Failure{});
            suite->addTest("failed")->setResult(TestFailure, Failure{});
            TestCase* late = suite->addTest("late");
            late->setResult(TestFailure, Failure{});
            // "late" counts only as timed out and the flaky test's first attempt does not count as
            // failed. The failed count stays 1 even though three records reached TestFailure.
            late->setTimedOut();
            suite->addTest("interrupted")->setResult(TestError, recordFailure("Cancelled by SIGTERM"));
            suite->addTest("never");
            TestCase* flaky = suite->addTest("flaky");
            flaky->setResult(TestFailure, recordFailure("first attempt"));
            flaky = suite->retryTest(flaky);
            flaky->setResult(TestPassed, Failure{});
        }
        // start() is never called, so the summary is the first line.
        QCOMPARE(log.lines()[0].message, QString("Summary: 2 passed, 1 failed, 1 timed out, 1 errored, 1 not run, 1 flaky"));
    }

    void flakyTestsCarryTheirFailedAttempts()
    {
        QTemporaryDir dir;
        Options options;
        options.junitFile = dir.filePath("r.xml");
        {
            Reporter reporter(&options);
            TestSuite* suite = reporter.addSuite("s");
            TestCase* flaky = suite->addTest("flaky");
            Failure program = failureOf("EXPECTED EXIT CODE 0 ACTUAL 1.");
            program.location = at(4, 4);
            program.message = "EXEC emit has failed";
            program.stdout = "out\n";
            flaky->setResult(TestFailure, Failure{});
            flaky->addFailure(program);
            TestCase* firstAttempt = flaky;
            flaky = suite->retryTest(flaky);
            flaky->setResult(TestPassed, Failure{});
            // A new record for the new attempt: the failed attempt's stays as it was finished.
            QVERIFY(flaky != firstAttempt);
            QCOMPARE(firstAttempt->status(), TestFailure);
            QCOMPARE(firstAttempt->failures().size(), 1);
            // The suite lists only the newest attempt; the first attempt survives only as the
            // test's flaky history.
            QCOMPARE(suite->tests(), QList<TestCase*>{flaky});
            // Failed on every attempt: only the last failure is reported.
            TestCase* broken = suite->addTest("broken");
            broken->setResult(TestFailure, recordFailure("first"));
            broken = suite->retryTest(broken);
            // A test that fails on every attempt is not flaky, and only its last failure is
            // written.
            broken->setResult(TestFailure, recordFailure("last"));
        }
        bool ok = false;
        const Element root = readXml(*options.junitFile, &ok);
        QVERIFY(ok);
        const Element& flaky = root.children[0].children[0];
        QCOMPARE(flaky.attribute("name"), QString("flaky"));
        QCOMPARE(flaky.children.size(), 1);
        const Element& attempt = flaky.children[0];
        // A failed attempt of a test that passed in the end is written as a flakyFailure of type
        // "failure". It holds the full paragraph in stackTrace and keeps stdout's trailing
        // newline.
        QCOMPARE(attempt.name, QString("flakyFailure"));
        QCOMPARE(attempt.attribute("message"), QString("EXEC emit has failed"));
        QCOMPARE(attempt.attribute("type"), QString("failure"));
        QCOMPARE(attempt.children[0].name, QString("stackTrace"));
        QCOMPARE(attempt.children[0].text, QString("[4:4] EXEC emit has failed: EXPECTED EXIT CODE 0 ACTUAL 1."));
        QCOMPARE(attempt.children[1].name, QString("system-out"));
        QCOMPARE(attempt.children[1].text, QString("out\n"));
        const Element& broken = root.children[0].children[1];
        QCOMPARE(broken.children.size(), 1);
        QCOMPARE(broken.children[0].name, QString("failure"));
        QCOMPARE(broken.children[0].attribute("message"), QString("last"));
    }

    void replacesExistingFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("r.xml");
        {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            // A long file already at the path checks that the report replaces it and leaves none
            // of the old bytes behind.
            old.write(QByteArray(100000, 'x'));
        }
        Options options;
        options.junitFile = path;
        // A temporary Reporter: finish writes the file, and its destructor runs right after
        // without writing a second one.
        Reporter(&options).finish();
        bool ok = false;
        const Element root = readXml(path, &ok);
        QVERIFY(ok);
        QCOMPARE(root.attribute("tests"), QString("0"));
        // Only r.xml is left in the directory; no other file remains beside it after writing.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList({"r.xml"}));
    }
};

QTEST_GUILESS_MAIN(TestReporter)
#include "tst_reporter.moc"
