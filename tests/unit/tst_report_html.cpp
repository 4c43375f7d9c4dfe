/*
 * Checks the HTML report page that htmlReport renders from an HtmlRun, by searching the returned
 * text. It covers the escaping of text, the order of the page's sections, the masking of secret
 * values, flaky tests, failure wording shared with the JUnit file, and the bounds on charts. Most
 * tests build Options and a Reporter, add suites and tests, call finish, then wrap both in an
 * HtmlRun with runOf and render it with page. The HtmlRun holds pointers to the Options and the
 * Reporter, so both must outlive the call to page.
 */
#include "vt_loop_stats.h"
#include "vt_main.h"
#include "vt_report_html.h"
#include "vt_reporter.h"
#include "vt_secrets.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

using namespace Tester;

namespace {

// Reads the rendered std::string as UTF-8, so the assertions can search it as a QString.
QString page(const HtmlRun& run)
{
    return QString::fromStdString(htmlReport(run));
}

// Stores only pointers to options and reporter, so the caller keeps them alive while the page is
// rendered. Start and duration are copied from the reporter, so it should be finished first. The
// default status of 1 is the one whose explanation pageHoldsEverySectionInOrder expects.
HtmlRun runOf(const Options& options, const Reporter& reporter, int status = 1)
{
    HtmlRun run;
    run.options = &options;
    run.reporter = &reporter;
    run.start = reporter.startTime();
    run.duration = reporter.duration();
    run.exitStatus = status;
    return run;
}

} // namespace

class TestReportHtml : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void escapes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("markup") << "<script>alert(1)</script>" << QByteArray("&lt;script&gt;alert(1)&lt;/script&gt;");
        QTest::newRow("attribute quotes") << "\"x' & y" << QByteArray("&quot;x&#39; &amp; y");
        // The explicit length of 7 keeps the NUL byte and the bytes after it, which a C string
        // would cut off.
        QTest::newRow("NUL and escape") << QString::fromUtf8("a\0b\x1b[2J", 7) << QByteArray("a\\x00b\\x1b[2J");
        QTest::newRow("DEL and C1") << QStringLiteral("\x7f\u0085") << QByteArray("\\x7f\\x85");
        // fromUtf8 has already replaced the invalid byte with U+FFFD before htmlText sees it, so
        // the expected bytes are that character's UTF-8 form.
        QTest::newRow("invalid UTF-8 decoded") << QString::fromUtf8("\xff!") << QByteArray("\xef\xbf\xbd!");
        QTest::newRow("lone surrogate") << QString(QChar(0xdc80)) << QByteArray("\\udc80");
        QTest::newRow("pair kept") << QStringLiteral("\U0001F600") << QByteArray("\xf0\x9f\x98\x80");
        QTest::newRow("layout kept") << "a\tb\nc" << QByteArray("a\tb\nc");
        QTest::newRow("carriage return") << "a\r\nb" << QByteArray("a\\x0d\nb");
    }

    void escapes()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, shown);
        QCOMPARE(QByteArray::fromStdString(htmlText(text)), shown);
    }

    // One passed, two failed and one never-run test, so every kind of row and both failure details
    // appear on one page.
    void pageHoldsEverySectionInOrder()
    {
        Options options;
        options.name = QStringLiteral("night");
        Reporter reporter(&options);
        TestSuite* suite = reporter.addSuite(QStringLiteral("orders"));
        TestCase* passed = suite->addTest(QStringLiteral("passes"));
        passed->setTimeoutMs(1000);
        passed->setResult(TestPassed, Failure{});
        for (const char* name : {"first failure", "second failure"}) {
            TestCase* failed = suite->addTest(QString::fromLatin1(name));
            failed->setTimeoutMs(500);
            Failure failure = recordFailure(QStringLiteral("Task failed"), QStringLiteral("EXPECTED 1, ACTUAL 2"));
            failure.stdout = QStringLiteral("program said <hi>");
            failed->setResult(TestFailure, failure);
            failed->setTrace(QStringLiteral("+0.1 ms SEND rpc x"));
        }
        suite->addTest(QStringLiteral("skipped"))->setTimeoutMs(100);
        reporter.finish();
        const QString html = page(runOf(options, reporter));

        QVERIFY(html.startsWith("<!DOCTYPE html>") && html.endsWith("</html>\n"));
        // Inline style and script may run only by their sha256 hash; nothing else is allowed.
        const QRegularExpression csp(QStringLiteral("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                                                    "style-src 'sha256-[A-Za-z0-9+/=]+'; script-src 'sha256-[A-Za-z0-9+/=]+';"));
        QVERIFY(csp.match(html).hasMatch());
        const QStringList order{"id=\"run\"", "data-count=\"passed\"><b>1</b>", "id=\"tests-table\"",
                                "id=\"failures\"", "id=\"timing-chart\"", "<script>"};
        qsizetype at = 0;
        for (const QString& part : order) {
            const qsizetype next = html.indexOf(part, at);
            // Each marker must appear strictly after the previous one, so a section out of order
            // fails here and names the marker.
            QVERIFY2(next > at, qPrintable(part));
            at = next;
        }
        QVERIFY(html.contains("Exit status 1: at least one test failed or timed out, or the global timeout fired"));
        // The ids here follow each test's place in the suite: "passes" is first, so the failures
        // are 2 and 3. Only the first failure's details start open.
        QVERIFY(html.contains("<details id=\"problem-2\" class=\"failed\" open><summary>orders / first failure: failed"));
        QVERIFY(html.contains("<details id=\"problem-3\" class=\"failed\"><summary>orders / second failure: failed"));
        QVERIFY(html.contains("<h3>Standard output</h3><pre>program said &lt;hi&gt;</pre>"));
        QVERIFY(html.contains("<h3>Trace</h3><pre>+0.1 ms SEND rpc x</pre>"));
        // A test that never ran shows an empty duration cell but still shows its timeout.
        QVERIFY(html.contains("<span class=\"st\">not run</span><span class=\"num\"></span><span class=\"num\">100 ms</span>"));
        // Without loop statistics in the run, the page has no loop section.
        QVERIFY(!html.contains("id=\"loop\""));
    }

    void secretsAreMasked()
    {
        // The secret registry is a process-wide instance, so the name and value noted here stay
        // registered for the tests that follow in this run.
        Secrets::instance().addName(QStringLiteral("PASSWORD"));
        Secrets::instance().noteValue(QStringLiteral("PASSWORD"), QStringLiteral("s3cr3t-value"));
        Options options;
        Reporter reporter(&options);
        TestCase* test = reporter.addSuite(QStringLiteral("login"))
                             ->addTest(QStringLiteral("%1s3cr3t-value").arg(QString(32, QLatin1Char('x'))));
        test->setTimeoutMs(1000);
        test->setResult(TestFailure, recordFailure(QStringLiteral("Task failed"), QStringLiteral("sent s3cr3t-value")));
        test->setTrace(QStringLiteral("SEND password=s3cr3t-value"));
        reporter.finish();
        const QString html = page(runOf(options, reporter));
        QVERIFY(!html.contains("s3cr3t-value"));
        QVERIFY(!html.contains("s3cr3")); // not even its start, where the chart cuts a long name
        QVERIFY(html.contains("sent ***"));
        QVERIFY(html.contains("SEND password=***"));
    }

    void flakyTestShowsItsFailedAttempts()
    {
        Options options;
        Reporter reporter(&options);
        TestSuite* suite = reporter.addSuite(QStringLiteral("jobs"));
        TestCase* test = suite->addTest(QStringLiteral("sometimes slow"));
        // The failed first attempt is recorded on the original record. retryTest returns the
        // record for the next attempt, which passes, so the test ends up flaky.
        test->addFailure(recordFailure(QStringLiteral("Timed out after 1.0 seconds")));
        test = suite->retryTest(test);
        test->setResult(TestPassed, Failure{});
        reporter.finish();
        const QString html = page(runOf(options, reporter, 0));
        QVERIFY(html.contains("<div class=\"row passed flaky\">"));
        QVERIFY(html.contains("<span class=\"st\">passed (flaky)</span>"));
        QVERIFY(html.contains("data-count=\"flaky\"><b>1</b>"));
        QVERIFY(html.contains("<details id=\"problem-1\" class=\"passed\"><summary>jobs / sometimes slow: passed after failed "
                              "attempts (flaky)</summary>\n<h3>Failure</h3><pre class=\"failure\">Timed out after 1.0 seconds"));
        QVERIFY(html.contains("Every test that ran passed."));
    }

    // The log, JUnit, the page and the attempts of a flaky test word one failure alike, also
    // at a position on the first line, which is a position like any other.
    void everyOutputWordsAFailureAlike()
    {
        QTemporaryDir dir;
        Options options;
        options.junitFile = dir.filePath(QStringLiteral("r.xml"));
        Failure failure = failureOf(QStringLiteral("EXPECTED EXIT CODE 0 ACTUAL 3. <b>"), Position(0, 7, Position::Origin::Zero));
        failure.message = QStringLiteral("EXEC x has failed");
        failure.location = Position(0, 2, Position::Origin::Zero);
        failure.exitCode = 3;
        failure.stdout = QStringLiteral("out");
        failure.response = QStringLiteral("{}");
        Reporter reporter(&options);
        TestSuite* suite = reporter.addSuite(QStringLiteral("s"));
        suite->addTest(QStringLiteral("failed"))->setResult(TestFailure, failure);
        TestCase* flaky = suite->addTest(QStringLiteral("flaky"));
        flaky->addFailure(failure);
        flaky = suite->retryTest(flaky);
        flaky->setResult(TestPassed, Failure{});
        QVERIFY(reporter.finish());

        const QString paragraph = QStringLiteral("[0:2] EXEC x has failed: EXPECTED EXIT CODE 0 ACTUAL 3. <b> at 0:7\nEXIT CODE: 3\nRESPONSE:\n{}");
        // The default form puts STDOUT between the exit code and the response, while its first
        // line matches the paragraph's.
        QCOMPARE(failureText(failure), paragraph.left(paragraph.indexOf(QLatin1Char('\n'))) + QStringLiteral("\nEXIT CODE: 3\nSTDOUT:\nout\nRESPONSE:\n{}"));
        QCOMPARE(failureText(failure, FailureForm::ParagraphWithoutOutput), paragraph);
        const QString html = page(runOf(options, reporter));
        // The "<b>" in the text must appear escaped inside the failure block.
        const QString shown = QString::fromStdString("<pre class=\"failure\">" + htmlEscaped(paragraph) + "</pre>");
        // The same failure block appears twice: once for the failed test and once for the flaky
        // test's failed attempt.
        QCOMPARE(html.count(shown), 2); // the failed test and the flaky test's attempt

        QFile file(*options.junitFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&file);
        QStringList texts;
        // Collects the text of every failure and stackTrace element in document order, whatever
        // their depth.
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            const QString name = xml.name().toString();
            if (name == QLatin1String("failure") || name == QLatin1String("stackTrace"))
                texts.append(name + QLatin1String(": ") + xml.readElementText());
        }
        // The JUnit failure element puts the position right before the text, without the message
        // or STDOUT. The flaky attempt's stackTrace holds the same paragraph as the page.
        QCOMPARE(texts, QStringList({"failure: [0:2]EXPECTED EXIT CODE 0 ACTUAL 3. <b>\nEXIT CODE: 3\nRESPONSE:\n{}",
                                     "stackTrace: " + paragraph}));
    }

    // Thousands of tests draw a chart of a bounded size: the closest to their timeout and the
    // slowest, the test that timed out among them.
    void timingChartIsBounded()
    {
        Options options;
        Reporter reporter(&options);
        TestSuite* suite = reporter.addSuite(QStringLiteral("many"));
        for (int i = 0; i < 500; ++i) {
            TestCase* test = suite->addTest(QStringLiteral("t%1").arg(i));
            // Only t250 gets a 1 ms timeout; sleeping 2 ms before its result makes it run past
            // that timeout. The other 499 tests stay far below their 100000 ms.
            test->setTimeoutMs(i == 250 ? 1 : 100000);
            if (i == 250)
                QTest::qSleep(2);
            test->setResult(TestPassed, Failure{});
        }
        reporter.finish();
        const QString html = page(runOf(options, reporter, 0));
        const qsizetype chart = html.indexOf("id=\"timing-chart\"");
        const QString svg = html.mid(chart, html.indexOf("</svg>", chart) - chart);
        // 500 tests still draw only between 10 and 20 bars.
        QVERIFY(svg.count("<g>") >= 10 && svg.count("<g>") <= 20);
        // t250 must sit before the first closing group tag, that is, inside the first bar drawn.
        QVERIFY2(svg.indexOf("many / t250") > 0 && svg.indexOf("many / t250") < svg.indexOf("</g>"), qPrintable(svg));
        QVERIFY(svg.contains("class=\"over\""));
    }

    void loopTimelineStaysBounded()
    {
        LoopStatistics statistics;
        for (int i = 0; i < 1000; ++i)
            statistics.add(QStringLiteral("s/t"), i % 100 != 7, 1000000 + i);
        const LoopStatistics::Summary* s = statistics.summary(QStringLiteral("s/t"));
        // Runs are merged into at most MaxSpans spans, but not into fewer than half that many.
        QVERIFY(s->timeline.size() <= LoopStatistics::MaxSpans);
        QVERIFY(s->timeline.size() > LoopStatistics::MaxSpans / 2);
        int64_t runs = 0, passes = 0;
        for (const LoopStatistics::Span& span : s->timeline) {
            runs += span.runs;
            passes += span.passes;
            QVERIFY(span.minimum <= span.maximum);
        }
        QCOMPARE(runs, int64_t(1000));
        QCOMPARE(passes, int64_t(990));
        QCOMPARE(s->timeline.first().minimum, int64_t(1000000));
        QCOMPARE(s->timeline.last().maximum, int64_t(1000999));

        Options options;
        Reporter reporter(&options);
        reporter.finish();
        HtmlRun run = runOf(options, reporter, 0);
        run.statistics = &statistics;
        run.iterations = 1000;
        const QString html = page(run);
        QVERIFY(html.contains("<tr><td>s/t</td><td>1000</td><td>990</td><td>99.0 %</td>"));
        // Each of the 10 failed runs draws its own miss marker, even though the timeline merged
        // the runs into spans.
        QCOMPARE(html.count("<circle class=\"miss\""), 10);
    }
};

QTEST_GUILESS_MAIN(TestReportHtml)
#include "tst_report_html.moc"
