#pragma once

#include "vt_failure.h"
#include "vt_reporter.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace Tester {

/// One testcase of a JUnit report as playrun writes it.
struct ReportCase
{
    QString name;
    QString file;
    int line = 0;
    int assertions = 0;
    double seconds = 0;
    TestStatus status = TestPassed;
    QList<Failure> failures;            ///< its failure or error elements, with the outputs
    QList<QList<Failure>> attempts;     ///< its flakyFailure elements, one failed attempt each
    QString trace;                      ///< from system-out after "TRACE:" (--trace)
};

/// One testsuite of a JUnit report.
struct ReportSuite
{
    QString name;
    bool setup = false;  ///< holds set-up records (isSetupSuite)
    QString shard;       ///< its "shard" property ("K/N"), when the run had --shard
    QDateTime timestamp;
    double seconds = 0;
    QList<ReportCase> cases;
};

/// A JUnit report read back: a worker's, a shard's, an earlier run's.
struct Report
{
    QString name; ///< of the testsuites element
    QList<ReportSuite> suites;

    /// Reads the file; throws Error (naming the file and why) when it cannot be read or is no
    /// JUnit report. `trace`: its failed tests carry their trace in system-out.
    static Report read(const QString& path, bool trace);
    /// The same of a report's text; `name` names it in the error.
    static Report parse(const QByteArray& text, const QByteArray& name, bool trace);
};

/// Adds the records of a report's suite to a suite of this run's report, as the test that
/// ran them recorded them: status, failures, failed attempts, length, source and trace.
void addRecords(TestSuite* into, const ReportSuite& from);

} // namespace Tester
