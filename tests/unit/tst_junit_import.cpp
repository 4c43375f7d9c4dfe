// A JUnit report read back into records (the workers' reports of --jobs, the inputs of
// --merge) and written again says what the run that wrote it said.

#include "vt_junit_import.h"
#include "vt_main.h"
#include "vt_reporter.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace Tester;

namespace {

// Builds a record through recordFailure, then attaches the given source position, which is empty
// by default.
Failure failure(const QString& message, const QString& text, Place location = std::nullopt)
{
    Failure f = recordFailure(message, text);
    f.location = location;
    return f;
}

// Reads a whole file, or returns an empty array if it cannot be opened, so a missing report
// compares as empty.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// The report without the length of the whole run, which the second writer measures anew.
QByteArray withoutRunTime(QByteArray xml)
{
    // Matches the time attribute only inside the opening <testsuites tag, because the space after
    // the name excludes <testsuite. The number becomes T, so time="3.25" turns into time="T".
    static const QRegularExpression runTime(QStringLiteral("(<testsuites [^>]*time=\")[0-9.]+\""));
    return QString::fromUtf8(xml).replace(runTime, QStringLiteral("\\1T\"")).toUtf8();
}

/// Every kind of record that a run writes: passed, failed with a position, a response, output
/// and a trace, errored, timed out, flaky after two failed attempts, not run, set-up errors.
void fillReport(Reporter& reporter)
{
    // The set-up suite holds one passed and one errored step; the errored one carries the server's
    // refusal as its text.
    TestSuite* setup = reporter.addSetupSuite();
    setup->addTest("Process playbooks")->setResult(TestPassed, Failure{});
    Failure refused = failure("Session refused", "code: -32000");
    setup->addTest("Websocket initialization")->setResult(TestError, refused);

    TestSuite* file = reporter.addSuite("tests");
    TestCase* ok = file->addTest("ok");
    ok->setAssertions(2);
    ok->setSource("tests.yaml", 1);
    ok->setResult(TestPassed, Failure{}, KoTime::Duration{1, 250000000});

    // Markup characters in the name, an escape byte in the text, a response, both output streams,
    // a second failure and a trace must all survive writing, reading and writing again.
    TestCase* bad = file->addTest("bad <&>");
    bad->setSource("tests.yaml", 7);
    Failure first = failure("task has failed", "wrong \x1b[31m", Position::of(YAML::Mark{3, 4, 0}));
    first.response = "{\"a\":1}";
    first.stdout = "out line";
    first.stderr = "err line";
    bad->setResult(TestFailure, first, KoTime::Duration{0, 5000000});
    bad->addFailure(failure("expect was not completed", ""));
    bad->setTrace("  +0 ms  sent {\"id\":1}\n  +3 ms  TRACE:\n");

    TestCase* errored = file->addTest("errored");
    errored->setResult(TestError, recordFailure("Cancelled by SIGINT"), KoTime::Duration{0, 700000000});

    TestCase* slow = file->addTest("slow");
    slow->setResult(TestFailure, recordFailure("Timed out after 1.0 seconds"), KoTime::Duration{1, 0});
    // Marked as timed out after its result is set; this gives the single timed-out count that
    // roundTrip expects.
    slow->setTimedOut();

    TestCase* flaky = file->addTest("flaky");
    flaky->setResult(TestFailure, failure("ASSERT x has failed", "1 == 2"));
    // Each retryTest returns the case for the next attempt. Two failures and then a pass make this
    // the one flaky test.
    flaky = file->retryTest(flaky);
    Failure second = failure("task has failed", "no answer");
    second.stdout = "attempt two";
    flaky->setResult(TestFailure, second);
    flaky = file->retryTest(flaky);
    flaky->setResult(TestPassed, Failure{}, KoTime::Duration{0, 300000000});

    // It has an assertion but never gets a result, so it is the single test that was not run.
    file->addTest("never")->setAssertions(1);
}

} // namespace

class TestJUnitImport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrip()
    {
        QTemporaryDir dir;
        Options options;
        options.trace = true; // file, line and trace in the report
        options.junitFile = dir.filePath("first.xml");
        RunCounts counts;
        {
            Reporter reporter(&options);
            fillReport(reporter);
            QVERIFY(reporter.finish());
            counts = reporter.counts();
        }

        // The set-up suite must come back flagged as set-up and the file suite as an ordinary one,
        // in the order they were written.
        const Report report = Report::read(*options.junitFile, true);
        QCOMPARE(report.suites.size(), 2);
        QVERIFY(report.suites[0].setup);
        QVERIFY(!report.suites[1].setup);

        options.junitFile = dir.filePath("second.xml");
        Reporter again(&options);
        // The read suites become the records of a second reporter that writes second.xml; set-up
        // records go into its own set-up suite.
        addRecords(again.addSetupSuite(), report.suites[0]);
        addRecords(again.addSuite(report.suites[1].name), report.suites[1]);
        QVERIFY(again.finish());

        const RunCounts read = again.counts();
        QCOMPARE(read.passed, counts.passed);
        QCOMPARE(read.failed, counts.failed);
        // fillReport sets up exactly one timed-out, one not-run and one flaky test, so these
        // counts are fixed rather than copied.
        QCOMPARE(read.timedOut, 1);
        QCOMPARE(read.errored, counts.errored);
        QCOMPARE(read.notRun, 1);
        QCOMPARE(read.flaky, 1);
        // Apart from the whole run's time, the second report must equal the first byte for byte,
        // so nothing read from the XML is lost or altered.
        QCOMPARE(QString::fromUtf8(withoutRunTime(readAll(dir.filePath("second.xml")))),
                 QString::fromUtf8(withoutRunTime(readAll(dir.filePath("first.xml")))));
    }

    // Whether a name marks a set-up suite depends on position. Plain Setup counts only in first
    // place, a worker's form also counts later, a shard's form counts in first place, and Setups
    // does not count even there.
    void setupSuites_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("first");
        QTest::addColumn<bool>("setup");
        QTest::newRow("the run's own") << "Setup" << true << true;
        QTest::newRow("a playbook named Setup") << "Setup" << false << false;
        QTest::newRow("a worker's") << "Setup (worker 3)" << false << true;
        QTest::newRow("a shard's") << "Setup (shard 2/3)" << true << true;
        QTest::newRow("a playbook") << "Setups" << true << false;
    }

    void setupSuites()
    {
        QFETCH(QString, name);
        QFETCH(bool, first);
        QFETCH(bool, setup);
        QCOMPARE(isSetupSuite(name, first), setup);
    }

    void notAReport()
    {
        // Parsing throws Error both for XML whose root is not a report and for a report cut off
        // before its closing tags.
        QVERIFY_THROWS_EXCEPTION(Error, Report::parse("<html/>", "page.html", false));
        QVERIFY_THROWS_EXCEPTION(Error, Report::parse("<testsuites><testsuite>", "cut.xml", false));
    }
};

QTEST_GUILESS_MAIN(TestJUnitImport)
#include "tst_junit_import.moc"
