#include "vt_junit_merge.h"

#include "vt_file_name.h"
#include "vt_format.h"
#include "vt_junit_import.h"
#include "vt_main.h"
#include "vt_reporter.h"

#include <kocommon/KoLog.h>

#include <QFileInfo>

namespace Tester {

namespace {

/// "Setup" becomes "Setup (LABEL)"; a worker's "Setup (worker 2)" becomes "Setup (LABEL, worker 2)".
QString setupName(const QString& name, const QString& label)
{
    if (name == QLatin1String("Setup"))
        return QStringLiteral("Setup (%1)").arg(label);
    return QStringLiteral("Setup (%1, %2").arg(label, name.mid(7));
}

/// What names an input: its shard when it says it, else its file.
QString labelOf(const Report& report, const QString& path)
{
    for (const ReportSuite& suite : report.suites) {
        if (suite.setup && !suite.shard.isEmpty())
            return QStringLiteral("shard %1").arg(suite.shard);
    }
    return QFileInfo(QString::fromUtf8(fileNameBytes(path))).fileName();
}

} // namespace

int mergeReports(const CommandLine& commandLine)
{
    Options options = commandLine.options;
    options.junitFile = commandLine.mergeOutput;
    // Keep the file and line of every testcase that has them.
    options.trace = true;
    options.shard.reset();
    QList<Report> reports;
    for (const QString& input : options.playbooks) {
        try {
            reports.append(Report::read(input, true));
        } catch (const Error& e) {
            KO_LOG(0, "--merge: {}", e.what());
            return 2;
        }
    }
    if (!reports.isEmpty() && !reports.first().name.isEmpty())
        options.name = reports.first().name;
    Reporter reporter(&options);
    for (qsizetype i = 0; i < reports.size(); ++i) {
        const QString label = labelOf(reports[i], options.playbooks[i]);
        for (const ReportSuite& suite : std::as_const(reports[i].suites)) {
            TestSuite* into =
                suite.setup ? reporter.addSetupSuite(setupName(suite.name, label)) : reporter.addSuite(suite.name);
            addRecords(into, suite);
        }
    }
    return reporter.finish() ? 0 : 2;
}

} // namespace Tester
