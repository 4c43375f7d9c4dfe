#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace Tester {

struct Options;

/// The files that a worker of a parallel run (--jobs) leaves for its parent, in the directory
/// of --jobs-dir: for each file it ran, by the file's index among its playbook arguments, its
/// JUnit records, its globals (with -S) and what was written to the standard output and error
/// while it ran; for the worker itself, what was written between files and while it read a
/// file ahead; for the child of the set-up or tear-down files, its report and globals.
class JobDirectory
{
public:
    explicit JobDirectory(const QString& path) : m_path(path) {}

    QString report(qsizetype file) const { return name(QString::number(file), ".xml"); }
    QString variables(qsizetype file) const { return name(QString::number(file), ".json"); }
    QString output(qsizetype file) const { return name(QString::number(file), ".out"); }
    QString errors(qsizetype file) const { return name(QString::number(file), ".err"); }
    QString workerReport(int worker) const { return name(workerName(worker), ".xml"); }
    QString workerVariables(int worker) const { return name(workerName(worker), ".json"); }
    QString workerOutput(int worker) const { return name(workerName(worker), ".out"); }
    QString workerErrors(int worker) const { return name(workerName(worker), ".err"); }
    /// What a worker wrote while it read a file ahead: the file's own when it runs it.
    QString readAheadOutput(int worker) const { return name(workerName(worker), "-ahead.out"); }
    QString readAheadErrors(int worker) const { return name(workerName(worker), "-ahead.err"); }
    /// The report and the globals of the child that runs the set-up or the tear-down files.
    QString phaseReport(const QString& phase) const { return name(phase, ".xml"); }
    QString phaseVariables(const QString& phase) const { return name(phase, "-vars.json"); }

private:
    static QString workerName(int worker) { return QStringLiteral("worker-%1").arg(worker); }
    QString name(const QString& base, const char* extension) const
    {
        return m_path + QLatin1Char('/') + base + QLatin1String(extension);
    }
    QString m_path;
};

/// The parent's order to run a file, in a line of the worker's standard input.
struct FileOrder
{
    qsizetype file = 0;

    QByteArray line() const;
    /// The order in a line; none for anything else.
    static std::optional<FileOrder> parse(const QByteArray& line);
};

/// The answer of a worker when a file ended: its index and the exit status that a run of that
/// file alone would have had.
struct FileDone
{
    qsizetype file = 0;
    int status = 0;

    QByteArray line() const;
    /// The answer in a line of the worker's standard output; none for anything else.
    static std::optional<FileDone> parse(const QByteArray& line);
};

/// Runs the worker of a parallel run: it keeps one session and runs the files its parent hands
/// it, one after another. The files are its playbook arguments, which it knows by their index.
/// It reads the file of --jobs-read-ahead at once, while the parent still reads them all
/// itself; the parent writes FileOrder lines on the worker's standard input, and closes it when
/// there is no other file. For each file it ran the worker leaves the files of JobDirectory, then
/// answers with a FileDone line on its standard output, which carries nothing else. Returns the
/// worker's exit status.
int serveJobs(const Options& options, int argc, char** argv);

} // namespace Tester
