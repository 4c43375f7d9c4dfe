/*
 * Keeps the records of a test run and writes them as a JUnit XML file. A Reporter owns its
 * TestSuites, and each suite owns its TestCase records. A retried test's record is swapped for a
 * fresh one that carries the earlier attempts' failures. finish() closes each suite once, adds the
 * suites' counts into the run's totals, logs the summary outside workers and writes the file
 * through an OutputFile. Every text that reaches the XML goes through reportText(), which masks
 * secrets before replacing the characters XML 1.0 cannot hold.
 */
#include "vt_reporter.h"

#include "vt_file_name.h"
#include "vt_format.h"
#include "vt_main.h"
#include "vt_output_file.h"
#include "vt_secrets.h"

#include <kocommon/KoLog.h>

#include <QXmlStreamWriter>

#include <algorithm>

namespace Tester {

namespace {

// The XML 1.0 Char production: tab, line feed, carriage return, and ranges that leave out the
// other C0 controls, the surrogate block and U+FFFE/U+FFFF. xmlSafe passes single UTF-16 units, so
// the last range is never reached here; it checks surrogate pairs itself.
bool allowedInXml(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
        || (c >= 0x10000 && c <= 0x10FFFF);
}

/// XML 1.0 forbids most control characters (terminal escapes in a child's output, for one)
/// and lone surrogates; CI servers reject a report holding them, so they are shown as \xNN
/// or \uNNNN instead.
QString xmlSafe(const QString& text)
{
    // Copies nothing until the first unit that must change, so an unchanged input is returned as
    // it is. At that first unit the prefix is copied, and from then on every unit is appended. For
    // example "a", ESC, "[0m" becomes "a\x1b[0m" with the escape written as four characters.
    QString out;
    bool changed = false;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        // A valid pair is kept whole and both units are skipped. A high surrogate at the end, or
        // one followed by anything else, falls through and is escaped alone.
        if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            if (changed)
                out.append(c).append(text.at(i + 1));
            ++i;
            continue;
        }
        if (!c.isSurrogate() && allowedInXml(c.unicode())) {
            if (changed)
                out.append(c);
            continue;
        }
        if (!changed) {
            // Each escape adds three or five characters over the unit it replaces, so the extra 16
            // covers a few of them before the string grows.
            out.reserve(n + 16);
            out.append(QStringView(text).left(i));
            changed = true;
        }
        if (c.unicode() < 0x100)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return changed ? out : text;
}

} // namespace

QString reportText(const QString& raw)
{
    // Masking runs on the raw text, so a secret is matched as it appeared and not after escaping
    // rewrote some of its characters.
    return xmlSafe(Secrets::instance().mask(raw));
}

namespace {

QString secondsText(const KoTime::Duration& d)
{
    // Seconds with three decimals: a duration of 2 s 500 ms gives "2.500".
    return QString::number(d.toSeconds(), 'f', 3);
}

void writeFailure(QXmlStreamWriter& xml, const QString& element, const Failure& failure)
{
    // The element text, in the form failureText gives it, is left out when it is empty, which
    // leaves the element with only its message attribute.
    const QString text = failureText(failure, FailureForm::ElementText);
    xml.writeStartElement(element);
    xml.writeAttribute(QStringLiteral("message"), reportText(failure.message));
    if (!text.isEmpty())
        xml.writeCharacters(reportText(text));
    xml.writeEndElement();
}

/// A failed attempt of a test that passed later, as CI servers' JUnit readers know it (the
/// Maven Surefire form: message and the required type, the text in stackTrace, the output).
void writeFlakyFailure(QXmlStreamWriter& xml, const QList<Failure>& attempt)
{
    // All failures of the attempt share one system-out and one system-err. The message is the
    // first failure's, so the attempt must not be empty; nextAttempt records only non-empty lists.
    QString stdout;
    QString stderr;
    for (const Failure& failure : attempt) {
        stdout += failure.stdout;
        stderr += failure.stderr;
    }
    xml.writeStartElement(QStringLiteral("flakyFailure"));
    xml.writeAttribute(QStringLiteral("message"), reportText(attempt.first().message));
    xml.writeAttribute(QStringLiteral("type"), QStringLiteral("failure"));
    xml.writeTextElement(QStringLiteral("stackTrace"), reportText(attemptText(attempt)));
    if (!stdout.isEmpty())
        xml.writeTextElement(QStringLiteral("system-out"), reportText(stdout));
    if (!stderr.isEmpty())
        xml.writeTextElement(QStringLiteral("system-err"), reportText(stderr));
    xml.writeEndElement();
}

/// The warnings a test logged, one a line, where a CI server shows a passed test's output too.
void writeWarnings(QXmlStreamWriter& xml, const TestCase& test)
{
    // All warnings go into one system-err, joined by line feeds; nothing is written when there are
    // none.
    if (!test.warnings().isEmpty())
        xml.writeTextElement(QStringLiteral("system-err"), reportText(test.warnings().join(QLatin1Char('\n'))));
}

/// The output of a failed test with its trace after it, in one system-out.
void writeOutputsWithTrace(QXmlStreamWriter& xml, const TestCase& test)
{
    // Each failure's stdout, each followed by a line feed, then the trace under a TRACE: heading,
    // all in a single system-out. The stderr texts still get one element per failure.
    QString out;
    for (const Failure& failure : test.failures()) {
        if (!failure.stdout.isEmpty())
            out += failure.stdout + QLatin1Char('\n');
    }
    out += QLatin1String("TRACE:\n") + test.trace();
    xml.writeTextElement(QStringLiteral("system-out"), reportText(out));
    for (const Failure& failure : test.failures()) {
        if (!failure.stderr.isEmpty())
            xml.writeTextElement(QStringLiteral("system-err"), reportText(failure.stderr));
    }
}

void writeTestCase(QXmlStreamWriter& xml, const TestCase& test, bool withSource)
{
    xml.writeStartElement(QStringLiteral("testcase"));
    xml.writeAttribute(QStringLiteral("name"), reportText(test.name()));
    xml.writeAttribute(QStringLiteral("classname"), reportText(test.className()));
    xml.writeAttribute(QStringLiteral("assertions"), QString::number(test.assertions()));
    // The file and line attributes are written only when the caller asks for the source and a file
    // is known.
    if (withSource && !test.file().isEmpty()) {
        xml.writeAttribute(QStringLiteral("file"), reportText(test.file()));
        xml.writeAttribute(QStringLiteral("line"), QString::number(test.line()));
    }
    // A test that never ran gets only an empty skipped child, with no time or status attribute.
    if (test.status() == TestNotRun) {
        xml.writeEmptyElement(QStringLiteral("skipped"));
        xml.writeEndElement();
        return;
    }
    // Time and status must come before any child, since QXmlStreamWriter can add attributes only
    // to an element that has no child written yet.
    xml.writeAttribute(QStringLiteral("time"), secondsText(test.duration()));
    xml.writeAttribute(QStringLiteral("status"), QStringLiteral("run"));
    // Each recorded failure becomes its own element, named by the final status. A timed-out test
    // has status TestFailure, so it is written as failure.
    if (test.status() == TestFailure || test.status() == TestError) {
        const QString element = test.status() == TestFailure ? QStringLiteral("failure") : QStringLiteral("error");
        for (const Failure& failure : test.failures())
            writeFailure(xml, element, failure);
    }
    // Earlier attempts are written, one flakyFailure each, only for a test that passed in the end.
    // A test that failed every attempt shows just its last attempt's failures.
    if (test.isFlaky()) {
        for (const QList<Failure>& attempt : test.attemptFailures())
            writeFlakyFailure(xml, attempt);
    }
    // A test that did not pass and has a trace returns here, so the per-failure outputs below are
    // not written a second time.
    if (test.status() != TestPassed && !test.trace().isEmpty()) {
        writeOutputsWithTrace(xml, test);
        writeWarnings(xml, test);
        xml.writeEndElement();
        return;
    }
    // Otherwise each failure's stdout and stderr get their own elements, in failure order,
    // followed by the warnings.
    for (const Failure& failure : test.failures()) {
        if (!failure.stdout.isEmpty())
            xml.writeTextElement(QStringLiteral("system-out"), reportText(failure.stdout));
        if (!failure.stderr.isEmpty())
            xml.writeTextElement(QStringLiteral("system-err"), reportText(failure.stderr));
    }
    writeWarnings(xml, test);
    xml.writeEndElement();
}

} // namespace

TestCase::TestCase(const QString& className, const QString& name) : m_className(className), m_name(name) {}

void TestCase::setResult(TestStatus status, const Failure& failure, std::optional<KoTime::Duration> duration)
{
    // Later calls are ignored, so the first status and duration stay; addFailure can still append
    // failures afterwards.
    if (m_finished)
        return;
    m_finished = true;
    // A duration the test measured wins; the record's timer is stopped only when none is given.
    m_duration = duration ? *duration : m_timer.stop();
    m_status = status;
    // A failure marked ok has nothing to report and is not kept.
    if (!failure.ok)
        m_failures.append(failure);
}

void TestCase::addFailure(const Failure& failure)
{
    m_failures.append(failure);
}

std::unique_ptr<TestCase> TestCase::nextAttempt() const
{
    // The new record starts unfinished, as TestNotRun, with no warnings, trace or failures of its
    // own. Its class name, name, source, timeout and assertions carry over, and its timer starts
    // at once. After two failed attempts with one failure each, the third record holds two lists.
    auto next = std::make_unique<TestCase>(m_className, m_name);
    next->m_attemptFailures = m_attemptFailures;
    next->m_file = m_file;
    next->m_line = m_line;
    next->m_timeoutMs = m_timeoutMs;
    next->m_assertions = m_assertions;
    // Each failed attempt keeps its failures as they were, for the flaky test's report.
    if (!m_failures.isEmpty())
        next->m_attemptFailures.append(m_failures);
    next->m_timer.start();
    return next;
}

TestSuite::TestSuite(const QString& name, bool setup)
    : m_name(name), m_setup(setup), m_timestamp(QDateTime::currentDateTime())
{
}

TestSuite::~TestSuite()
{
    // Deletes the current records only; the unique_ptrs in m_replaced free the retried ones.
    qDeleteAll(m_tests);
}

TestCase* TestSuite::addTest(const QString& name)
{
    // The record's class name is the suite's name. The pointer stays valid until removeTests
    // deletes it or the suite is destroyed.
    m_tests.append(new TestCase(m_name, name));
    return m_tests.last();
}

TestCase* TestSuite::retryTest(TestCase* failed)
{
    // A record not in this suite, or one already replaced, gets nullptr and nothing changes.
    // Otherwise the new record takes the same index, so the report order stays, and the old one
    // moves to m_replaced, where finishSuite still adds its time.
    const qsizetype index = m_tests.indexOf(failed);
    if (index < 0)
        return nullptr;
    TestCase* next = failed->nextAttempt().release();
    m_tests[index] = next;
    m_replaced.emplace_back(failed);
    return next;
}

void TestSuite::removeTests(const QSet<const TestCase*>& tests)
{
    // Each matched record is deleted in the same pass that drops its pointer, so pointers from the
    // set must not be used afterwards.
    m_tests.removeIf([&tests](TestCase* test) {
        if (!tests.contains(test))
            return false;
        delete test;
        return true;
    });
}

void TestSuite::setMeasured(const QDateTime& timestamp, KoTime::Duration duration)
{
    // finishSuite keeps this duration instead of summing its tests'.
    m_measured = true;
    m_timestamp = timestamp;
    m_duration = duration;
}

void TestSuite::finishSuite()
{
    if (m_finished)
        return;
    m_finished = true;
    // A report read back from a worker brings its own time. Else the time its own tests ran,
    // their failed attempts included, not the time since the file was read: every file is
    // read at the start, so that would give each suite the whole run's.
    if (!m_measured) {
        // Sums in nanoseconds: tests of 1.6 s and 0.7 s give 2300000000 ns, split back into 2 s
        // and 300000000 ns.
        int64_t nanoseconds = 0;
        const auto add = [&nanoseconds](const TestCase* test) {
            nanoseconds += test->duration().seconds * 1000000000 + test->duration().nanoseconds;
        };
        std::for_each(m_tests.cbegin(), m_tests.cend(), add);
        for (const auto& replaced : m_replaced)
            add(replaced.get());
        m_duration = KoTime::Duration{nanoseconds / 1000000000, int32_t(nanoseconds % 1000000000)};
    }
    // Counts and assertions come from the current records only; retried attempts add only time. A
    // passed test adds to no counter, but its assertions are still summed.
    for (const TestCase* test : std::as_const(m_tests)) {
        switch (test->status()) {
        case TestError:
            ++m_errors;
            break;
        case TestFailure:
            ++m_failures;
            break;
        case TestNotRun:
            ++m_skipped;
            break;
        case TestPassed:
            break;
        }
        m_assertions += test->assertions();
    }
}

Reporter::Reporter(const Options* options) : m_options(options), m_startTime(QDateTime::currentDateTime()) {}

Reporter::~Reporter()
{
    // A reporter destroyed without finish() still finishes, writing the JUnit file if one was
    // asked for, before it deletes its suites.
    if (!m_finished)
        finish();
    qDeleteAll(m_suites);
}

void Reporter::start()
{
    // A worker of --jobs runs a part of its parent's run, which says when that started.
    if (m_options && m_options->worker > 0)
        return;
    KO_LOG(2, "Starting to run '{}' at {}", m_options ? m_options->name : QString(),
           m_startTime.toString(Qt::ISODateWithMs));
}

TestSuite* Reporter::addSuite(const QString& name)
{
    m_suites.append(new TestSuite(name));
    return m_suites.last();
}

TestSuite* Reporter::addSetupSuite(const QString& name)
{
    // Inserts before the first suite that is not set-up, so set-up suites stay in front in the
    // order they were added. With [Setup, a, b], a second set-up suite lands between Setup and a.
    const auto firstOther =
        std::find_if(m_suites.cbegin(), m_suites.cend(), [](const TestSuite* suite) { return !suite->isSetup(); });
    return *m_suites.insert(firstOther, new TestSuite(name, true));
}

void Reporter::removeEmptySuites()
{
    m_suites.removeIf([](TestSuite* suite) {
        if (!suite->tests().isEmpty())
            return false;
        delete suite;
        return true;
    });
}

bool Reporter::finish()
{
    // A second call would count every suite twice.
    if (m_finished)
        return m_written;
    // Set before anything else, so a repeated call, including the destructor's, returns the stored
    // result.
    m_finished = true;
    // The run's length comes from the run timer, not from the sum of the suites' durations.
    m_duration = m_runTimer.stop();
    // A worker's counts are a part of its parent's summary: one run shows one.
    if (!m_options || m_options->worker == 0) {
        // Logged before the suites are finished: counts() reads the test statuses directly and
        // does not need the suites' totals.
        logSummary();
        KO_LOG(2, "Total run time: {}", durationText(m_duration));
    }
    // These totals include set-up suites, unlike counts() and the summary, and m_tests counts
    // records of every status.
    for (TestSuite* suite : std::as_const(m_suites)) {
        suite->finishSuite();
        m_tests += int(suite->tests().size());
        m_errors += suite->errors();
        m_failures += suite->failures();
        m_skipped += suite->skipped();
        m_assertions += suite->assertions();
    }
    // Without a JUnit file m_written stays true, so finish reports success.
    if (m_options && m_options->junitFile)
        m_written = writeJUnit(*m_options->junitFile);
    return m_written;
}

RunCounts Reporter::counts() const
{
    // Set-up suites are skipped. A timed-out test has status TestFailure and is counted as
    // timedOut instead of failed. A flaky test is also counted as passed, so flaky is not part of
    // the sum.
    RunCounts counts;
    for (const TestSuite* suite : m_suites) {
        if (suite->isSetup())
            continue;
        for (const TestCase* test : suite->tests()) {
            switch (test->status()) {
            case TestPassed: ++counts.passed; break;
            case TestFailure: ++(test->timedOut() ? counts.timedOut : counts.failed); break;
            case TestError: ++counts.errored; break;
            case TestNotRun: ++counts.notRun; break;
            }
            counts.flaky += test->isFlaky() ? 1 : 0;
            counts.warnings += int(test->warnings().size());
        }
    }
    return counts;
}

void Reporter::logSummary() const
{
    const RunCounts c = counts();
    // Optional parts appear only when non-zero: 1 warning gives ", 1 warning" and 3 give ", 3
    // warnings".
    const QString flakyText = c.flaky > 0 ? QStringLiteral(", %1 flaky").arg(c.flaky) : QString();
    const QString warningsText =
        c.warnings > 0 ? QStringLiteral(", %1 warning%2").arg(c.warnings).arg(c.warnings == 1 ? "" : "s") : QString();
    KO_LOG(2, "Summary: {} passed, {} failed, {} timed out, {} errored, {} not run{}{}", c.passed, c.failed, c.timedOut,
           c.errored, c.notRun, flakyText, warningsText);
}

void Reporter::writeSuite(QXmlStreamWriter& xml, const TestSuite& suite, const QList<TestCase*>& tests, int iteration) const
{
    xml.writeStartElement(QStringLiteral("testsuite"));
    xml.writeAttribute(QStringLiteral("name"), reportText(suite.name()));
    // Iteration 0 is the run's own report; a positive iteration marks a copy of an earlier loop
    // iteration's failures.
    if (iteration > 0)
        xml.writeAttribute(QStringLiteral("iteration"), QString::number(iteration));
    xml.writeAttribute(QStringLiteral("timestamp"), suite.timestamp().toString(Qt::ISODate));
    xml.writeAttribute(QStringLiteral("time"), secondsText(suite.duration()));
    xml.writeAttribute(QStringLiteral("tests"), QString::number(tests.size()));
    // For an iteration the counts come from the given tests, which are only those that did not
    // pass. Otherwise they come from the suite's finished totals over all its tests. Assertions
    // always come from the suite.
    const auto count = [&tests](TestStatus status) {
        return QString::number(std::count_if(tests.begin(), tests.end(), [status](const TestCase* t) { return t->status() == status; }));
    };
    xml.writeAttribute(QStringLiteral("errors"), iteration > 0 ? count(TestError) : QString::number(suite.errors()));
    xml.writeAttribute(QStringLiteral("failures"), iteration > 0 ? count(TestFailure) : QString::number(suite.failures()));
    xml.writeAttribute(QStringLiteral("skipped"), iteration > 0 ? count(TestNotRun) : QString::number(suite.skipped()));
    xml.writeAttribute(QStringLiteral("assertions"), QString::number(suite.assertions()));
    // The shard a report belongs to, so that a merge of the shards' reports can name their
    // set-up suites.
    if (suite.isSetup() && m_options && m_options->shard) {
        xml.writeStartElement(QStringLiteral("properties"));
        xml.writeStartElement(QStringLiteral("property"));
        xml.writeAttribute(QStringLiteral("name"), QStringLiteral("shard"));
        xml.writeAttribute(QStringLiteral("value"),
                           QStringLiteral("%1/%2").arg(m_options->shard->index).arg(m_options->shard->count));
        xml.writeEndElement();
        xml.writeEndElement();
    }
    for (const TestCase* test : tests)
        writeTestCase(xml, *test, m_options->trace);
    xml.writeEndElement();
}

QByteArray Reporter::failuresOfIteration(int iteration) const
{
    // Builds a fragment of testsuite elements with no document start or root, which writeJUnit
    // later copies into its own root element. Set-up suites and suites where every test passed are
    // left out.
    QByteArray text;
    QXmlStreamWriter xml(&text);
    xml.setAutoFormatting(true);
    for (const TestSuite* suite : m_suites) {
        if (suite->isSetup())
            continue;
        QList<TestCase*> failed;
        std::copy_if(suite->tests().begin(), suite->tests().end(), std::back_inserter(failed),
                     [](const TestCase* test) { return test->status() != TestPassed; });
        if (!failed.isEmpty())
            writeSuite(xml, *suite, failed, iteration);
    }
    return text;
}

bool Reporter::writeJUnit(const QString& path) const
{
    // An interrupted write leaves the old report whole.
    OutputFile file(path);
    // Nothing is written when the file cannot be opened, and finish then returns false.
    if (!file.open()) {
        KO_LOG(1, "Failed to open the JUnit XML file '{}': {}", fileNameBytes(path), file.errorString());
        return false;
    }
    // The whole document is built in memory first, then written in one call and committed.
    QByteArray text;
    QXmlStreamWriter xml(&text);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("testsuites"));
    xml.writeAttribute(QStringLiteral("name"), reportText(m_options->name));
    xml.writeAttribute(QStringLiteral("time"), secondsText(m_duration));
    xml.writeAttribute(QStringLiteral("tests"), QString::number(m_tests));
    xml.writeAttribute(QStringLiteral("errors"), QString::number(m_errors));
    xml.writeAttribute(QStringLiteral("failures"), QString::number(m_failures));
    xml.writeAttribute(QStringLiteral("skipped"), QString::number(m_skipped));
    xml.writeAttribute(QStringLiteral("assertions"), QString::number(m_assertions));
    for (const TestSuite* suite : m_suites)
        writeSuite(xml, *suite, suite->tests(), 0);
    // Earlier iterations of a loop: the report of the last one keeps what failed in them.
    if (m_earlierFailures && !m_earlierFailures->isEmpty())
        xml.device()->write(*m_earlierFailures);
    xml.writeEndElement();
    xml.writeEndDocument();
    if (!file.write(text) || !file.commit()) {
        KO_LOG(1, "Failed to write the JUnit XML file '{}': {}", fileNameBytes(path), file.errorString());
        return false;
    }
    return true;
}

bool isSetupSuite(QStringView name, bool first)
{
    // Only the first suite may be the plain "Setup". A name like "Setup (x)" counts at any
    // position, while "Setup (" does not, because the name must also end with a closing
    // parenthesis.
    if (first && name == QLatin1String("Setup"))
        return true;
    return name.startsWith(QLatin1String("Setup (")) && name.endsWith(QLatin1Char(')'));
}

QString durationText(int64_t seconds, int32_t nanoseconds)
{
    // Picks the unit and decimals by size: 12.4 s gives "12 seconds", 2.345 s "2.3 seconds", 0.75
    // s "0.75 seconds", 0.25 s "250 milliseconds", 0.0123 s "12.3 milliseconds", 0.0007 s "0.70
    // milliseconds" and 0.0004 s "400 microseconds".
    const double v = double(seconds) + double(nanoseconds) / 1e9;
    const double ms = double(nanoseconds) / 1e6 + double(seconds) * 1000.0;
    if (seconds > 9)
        return QStringLiteral("%1 seconds").arg(QString::number(v, 'f', 0));
    if (seconds >= 1)
        return QStringLiteral("%1 seconds").arg(QString::number(v, 'f', 1));
    if (nanoseconds > 499999999)
        return QStringLiteral("%1 seconds").arg(QString::number(v, 'f', 2));
    if (nanoseconds > 99999999)
        return QStringLiteral("%1 milliseconds").arg(QString::number(ms, 'f', 0));
    if (nanoseconds > 999999)
        return QStringLiteral("%1 milliseconds").arg(QString::number(ms, 'f', 1));
    if (nanoseconds < 500000) {
        const double us = double(nanoseconds) / 1000.0 + double(seconds) * 1e6;
        return QStringLiteral("%1 microseconds").arg(QString::number(us, 'f', 0));
    }
    return QStringLiteral("%1 milliseconds").arg(QString::number(ms, 'f', 2));
}

} // namespace Tester
