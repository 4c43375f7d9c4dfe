#include "vt_junit_import.h"

#include "vt_file_name.h"
#include "vt_format.h"
#include "vt_input_file.h"
#include "vt_playbook_item.h"

#include <QXmlStreamReader>

#include <cmath>

namespace Tester {

namespace {

/// The most of a report that is read: a worker's report of a large file with traces stays far
/// below, and a wrong file must not fill the memory.
constexpr qint64 MaxReportBytes = 512LL * 1024 * 1024;

KoTime::Duration durationOf(double seconds)
{
    const double whole = std::floor(std::max(0.0, seconds));
    return {int64_t(whole), int32_t(std::lround((std::max(0.0, seconds) - whole) * 1e9) % 1000000000)};
}

/// A failure element read back: its message, and its text as the record's detail. The text
/// of the element is what failureText renders for a failure without a position, so the report
/// written from the records says the same.
Failure failureElement(QXmlStreamReader& xml)
{
    const QString message = xml.attributes().value(QLatin1String("message")).toString();
    return recordFailure(message, xml.readElementText(QXmlStreamReader::IncludeChildElements));
}

/// A flaky attempt: its stackTrace is the paragraph of its failure, "message: text".
void readFlakyAttempt(QXmlStreamReader& xml, ReportCase& test)
{
    Failure failure = recordFailure(xml.attributes().value(QLatin1String("message")).toString());
    while (xml.readNextStartElement()) {
        const auto element = xml.name();
        const QString text = xml.readElementText(QXmlStreamReader::IncludeChildElements);
        if (element == QLatin1String("stackTrace")) {
            const QString prefix = failure.message + QLatin1String(": ");
            failure.text = text.startsWith(prefix) ? text.mid(prefix.size()) : text == failure.message ? QString() : text;
        } else if (element == QLatin1String("system-out")) {
            failure.stdout = text;
        } else if (element == QLatin1String("system-err")) {
            failure.stderr = text;
        }
    }
    test.attempts.append({failure});
}

/// The outputs go with the first failure, as the writer takes them from its failures.
void addOutput(ReportCase& test, const QString& element, const QString& text, bool trace)
{
    if (test.failures.isEmpty())
        test.failures.append(recordFailure(QString()));
    Failure& first = test.failures.first();
    if (element == QLatin1String("system-err")) {
        first.stderr += text;
        return;
    }
    QString out = text;
    const qsizetype traceStart = trace ? out.indexOf(QLatin1String("TRACE:\n")) : -1;
    if (traceStart >= 0) {
        test.trace = out.mid(traceStart + 7);
        out = out.left(traceStart);
        if (out.endsWith(QLatin1Char('\n')))
            out.chop(1);
    }
    first.stdout += out;
}

ReportCase readCase(QXmlStreamReader& xml, bool trace)
{
    const QXmlStreamAttributes attributes = xml.attributes();
    ReportCase test;
    test.name = attributes.value(QLatin1String("name")).toString();
    test.file = attributes.value(QLatin1String("file")).toString();
    test.line = attributes.value(QLatin1String("line")).toInt();
    test.assertions = attributes.value(QLatin1String("assertions")).toInt();
    test.seconds = attributes.value(QLatin1String("time")).toDouble();
    while (xml.readNextStartElement()) {
        const auto element = xml.name();
        if (element == QLatin1String("skipped")) {
            test.status = TestNotRun;
            xml.skipCurrentElement();
        } else if (element == QLatin1String("failure") || element == QLatin1String("error")) {
            test.status = element == QLatin1String("error") ? TestError : TestFailure;
            // An output element comes after the failures, so a failure seen here is a new one
            // unless the outputs made a blank record for themselves.
            test.failures.append(failureElement(xml));
        } else if (element == QLatin1String("flakyFailure")) {
            readFlakyAttempt(xml, test);
        } else if (element == QLatin1String("system-out") || element == QLatin1String("system-err")) {
            const QString name = element.toString();
            addOutput(test, name, xml.readElementText(QXmlStreamReader::IncludeChildElements),
                      trace && test.status != TestPassed);
        } else {
            xml.skipCurrentElement();
        }
    }
    return test;
}

QString shardProperty(QXmlStreamReader& xml)
{
    QString shard;
    while (xml.readNextStartElement()) {
        const QXmlStreamAttributes attributes = xml.attributes();
        if (xml.name() == QLatin1String("property") && attributes.value(QLatin1String("name")) == QLatin1String("shard"))
            shard = attributes.value(QLatin1String("value")).toString();
        xml.skipCurrentElement();
    }
    return shard;
}

ReportSuite readSuite(QXmlStreamReader& xml, bool first, bool trace)
{
    const QXmlStreamAttributes attributes = xml.attributes();
    ReportSuite suite;
    suite.name = attributes.value(QLatin1String("name")).toString();
    suite.setup = isSetupSuite(suite.name, first);
    suite.timestamp = QDateTime::fromString(attributes.value(QLatin1String("timestamp")).toString(), Qt::ISODate);
    suite.seconds = attributes.value(QLatin1String("time")).toDouble();
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("testcase"))
            suite.cases.append(readCase(xml, trace));
        else if (xml.name() == QLatin1String("properties"))
            suite.shard = shardProperty(xml);
        else
            xml.skipCurrentElement();
    }
    return suite;
}

} // namespace

Report Report::read(const QString& path, bool trace)
{
    // Read as every input file is: a FIFO without a writer must not outlast a termination signal.
    const QByteArray name = fileNameBytes(path);
    InputFile file(path);
    QByteArray text;
    if (!file.open() || file.readAll(MaxReportBytes, &text) != InputFile::Reading::Done)
        throw Error(fmt::format("cannot read '{}': {}", name, file.errorString()));
    return parse(text, name, trace);
}

Report Report::parse(const QByteArray& text, const QByteArray& name, bool trace)
{
    QXmlStreamReader xml(text);
    Report report;
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("testsuites"))
        throw Error(fmt::format("'{}' is not a JUnit report", name));
    report.name = xml.attributes().value(QLatin1String("name")).toString();
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("testsuite"))
            report.suites.append(readSuite(xml, report.suites.isEmpty(), trace));
        else
            xml.skipCurrentElement();
    }
    if (xml.hasError())
        throw Error(fmt::format("'{}' is not a JUnit report: {}", name, xml.errorString()));
    return report;
}

void addRecords(TestSuite* into, const ReportSuite& from)
{
    for (const ReportCase& test : from.cases) {
        TestCase* record = into->addTest(test.name);
        // Each failed attempt, then the attempt that counts, as retries recorded them.
        for (const QList<Failure>& attempt : test.attempts) {
            record->setResult(TestFailure, attempt.first());
            record = into->retryTest(record);
        }
        record->setAssertions(test.assertions);
        if (!test.file.isEmpty())
            record->setSource(test.file, test.line);
        record->setTrace(test.trace);
        if (test.status == TestNotRun)
            continue;
        const QList<Failure>& failures = test.failures;
        record->setResult(test.status, failures.isEmpty() || test.status == TestPassed ? Failure{} : failures.first(),
                          durationOf(test.seconds));
        for (qsizetype i = 1; i < failures.size(); ++i)
            record->addFailure(failures.at(i));
        if (test.status == TestFailure && !failures.isEmpty()
            && failures.first().message.startsWith(QLatin1String("Timed out after")))
            record->setTimedOut();
    }
    into->setMeasured(from.timestamp.isValid() ? from.timestamp : QDateTime::currentDateTime(), durationOf(from.seconds));
}

} // namespace Tester
