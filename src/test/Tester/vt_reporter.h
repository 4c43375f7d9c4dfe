#pragma once

#include "vt_playbook_item.h"

#include <kocommon/KoTime.h>

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class QXmlStreamWriter;

namespace Tester {

struct Options;

/// A text of the run as the JUnit file writes it: the secrets masked first, then what XML
/// cannot hold escaped.
QString reportText(const QString& raw);

enum TestStatus { TestPassed = 0, TestFailure = 1, TestError = 2, TestNotRun = 3 };

/// The report record of one test.
class TestCase
{
public:
    TestCase(const QString& className, const QString& name);

    /// Finishes the record; only the first call counts.
    /// `duration` is the span the test measured itself, when it did: the log line, the reports
    /// and the loop statistics then show one and the same; else the record's own timer's.
    void setResult(TestStatus status, const Failure& failure, std::optional<KoTime::Duration> duration = {});
    /// Appends a failure without touching the status or the timer.
    void addFailure(const Failure& failure);
    /// A warning the test logged: a report shows it even when the test passed.
    void addWarning(const QString& text) { m_warnings.append(text); }
    const QStringList& warnings() const { return m_warnings; }
    /// Says that the test failed by running out of time.
    void setTimedOut() { m_timedOut = true; }
    /// The record of the next attempt of a test whose attempt this record holds: a new
    /// record that keeps the failures of this attempt and of those before it. This one stays
    /// as it was finished.
    std::unique_ptr<TestCase> nextAttempt() const;

    void setAssertions(int assertions) { m_assertions = assertions; }
    /// The timeline of the test's last attempt when it did not pass (--trace).
    void setTrace(const QString& trace) { m_trace = trace; }
    const QString& trace() const { return m_trace; }
    /// Where the test is written: its playbook file and the document's first line.
    void setSource(const QString& file, int line)
    {
        m_file = file;
        m_line = line;
    }
    const QString& file() const { return m_file; }
    int line() const { return m_line; }
    /// The test's timeout as it runs (scaled by -t); 0 for a record that has none (set-up).
    void setTimeoutMs(int timeoutMs) { m_timeoutMs = timeoutMs; }
    int timeoutMs() const { return m_timeoutMs; }
    void restartTimer() { m_timer.start(); }

    bool isFinished() const { return m_finished; }
    const QString& className() const { return m_className; }
    const QString& name() const { return m_name; }
    int assertions() const { return m_assertions; }
    TestStatus status() const { return m_status; }
    bool timedOut() const { return m_timedOut; }
    const QList<Failure>& failures() const { return m_failures; }
    /// The failures of each failed attempt before the last.
    const QList<QList<Failure>>& attemptFailures() const { return m_attemptFailures; }
    /// Passed after failed attempts.
    bool isFlaky() const { return m_status == TestPassed && !m_attemptFailures.isEmpty(); }
    KoTime::Duration duration() const { return m_duration; }

private:
    bool m_finished = false;
    QString m_className;
    QString m_name;
    int m_assertions = 0;
    KoTime::Timer m_timer;
    KoTime::Duration m_duration;
    TestStatus m_status = TestNotRun;
    bool m_timedOut = false;
    QList<Failure> m_failures;
    QList<QList<Failure>> m_attemptFailures;
    QStringList m_warnings;
    QString m_trace;
    QString m_file;
    int m_line = 0;
    int m_timeoutMs = 0;
};

/// A group of test records: the set-up, or the tests of one playbook file.
class TestSuite
{
public:
    /// `setup`: the run's own set-up records, which the counts of tests leave out.
    explicit TestSuite(const QString& name, bool setup = false);
    ~TestSuite();
    TestSuite(const TestSuite&) = delete;
    TestSuite& operator=(const TestSuite&) = delete;

    TestCase* addTest(const QString& name);
    /// Puts the record of a test's next attempt in the place of the failed attempt's record,
    /// which is kept (something may still point at it) but no longer reported.
    TestCase* retryTest(TestCase* failed);
    /// Removes the records of tests that are not going to run (and deletes them), in one pass.
    void removeTests(const QSet<const TestCase*>& tests);
    /// Closes the suite and counts its records; only the first call counts.
    void finishSuite();
    /// The start and length that another run measured, for a suite read from its report.
    void setMeasured(const QDateTime& timestamp, KoTime::Duration duration);

    bool isFinished() const { return m_finished; }
    const QString& name() const { return m_name; }
    bool isSetup() const { return m_setup; }
    const QDateTime& timestamp() const { return m_timestamp; }
    KoTime::Duration duration() const { return m_duration; }
    const QList<TestCase*>& tests() const { return m_tests; }
    int errors() const { return m_errors; }
    int failures() const { return m_failures; }
    int skipped() const { return m_skipped; }
    int assertions() const { return m_assertions; }

private:
    bool m_finished = false;
    QString m_name;
    bool m_setup;
    bool m_measured = false;
    QDateTime m_timestamp;
    KoTime::Duration m_duration; ///< the sum of its tests' durations
    QList<TestCase*> m_tests;
    std::vector<std::unique_ptr<TestCase>> m_replaced; // records of attempts that were retried
    int m_errors = 0;
    int m_failures = 0;
    int m_skipped = 0;
    int m_assertions = 0;
};

/// How the tests of a run ended, as the summary line counts them (the set-up left out).
struct RunCounts
{
    int passed = 0;
    int failed = 0;
    int timedOut = 0;
    int errored = 0;
    int notRun = 0;
    int flaky = 0;
    int warnings = 0;
};

/// The report of one run; writes it as JUnit XML at the end when asked to.
class Reporter
{
public:
    explicit Reporter(const Options* options);
    ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    void start();
    TestSuite* addSuite(const QString& name);
    /// The suite "Setup" of the run's own set-up records. A playbook file may have that name
    /// too: only this suite is left out of the counts of tests.
    /// Set-up suites come first, in the order they are added: a parallel run has one of
    /// its own and one per worker, named as setupSuiteName() knows them.
    TestSuite* addSetupSuite(const QString& name = QStringLiteral("Setup"));
    /// Removes the suites that have no test records left.
    void removeEmptySuites();
    /// Closes every suite and writes the JUnit file when one was asked for; false when it
    /// could not be written whole. Only the first call works; later ones say the same.
    bool finish();

    const QList<TestSuite*>& suites() const { return m_suites; }
    RunCounts counts() const;
    const QDateTime& startTime() const { return m_startTime; }
    /// The run's length, known once it finished.
    KoTime::Duration duration() const { return m_duration; }

    /// The records of the tests that did not pass, as JUnit suites marked with the iteration
    /// of a loop, for the reports of the later iterations; empty when every test passed.
    QByteArray failuresOfIteration(int iteration) const;
    /// Suites of earlier iterations (from failuresOfIteration) that the JUnit file carries
    /// after this run's own; the caller keeps them.
    void setEarlierFailures(const QByteArray* suites) { m_earlierFailures = suites; }

private:
    void writeSuite(QXmlStreamWriter& xml, const TestSuite& suite, const QList<TestCase*>& tests, int iteration) const;
    bool writeJUnit(const QString& path) const;
    void logSummary() const;

    const Options* m_options;
    QDateTime m_startTime;
    KoTime::Timer m_runTimer;
    KoTime::Duration m_duration;
    QList<TestSuite*> m_suites;
    int m_tests = 0;
    int m_errors = 0;
    int m_failures = 0;
    int m_skipped = 0;
    int m_assertions = 0;
    bool m_finished = false;
    bool m_written = true;
    const QByteArray* m_earlierFailures = nullptr;
};

/// Whether a suite of a JUnit report holds set-up records: the first suite when it is named
/// "Setup" (a later one of that name is a playbook file's, Setup.yaml), or a suite named as a
/// parallel run or a merge names the set-up of a worker or a shard: "Setup (...)".
bool isSetupSuite(QStringView name, bool first);

/// A duration as "%1 seconds", "%1 milliseconds" or "%1 microseconds".
QString durationText(int64_t seconds, int32_t nanoseconds);
inline QString durationText(const KoTime::Duration& d) { return durationText(d.seconds, d.nanoseconds); }

} // namespace Tester
