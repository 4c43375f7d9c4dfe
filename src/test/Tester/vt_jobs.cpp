#include "vt_jobs.h"

#include "vt_app.h"
#include "vt_file_name.h"
#include "vt_format.h"
#include "vt_job_console.h"
#include "vt_job_variables.h"
#include "vt_job_worker.h"
#include "vt_junit_import.h"
#include "vt_main.h"
#include "vt_report_html.h"
#include "vt_reporter.h"
#include "vt_run_outcome.h"
#include "vt_secrets.h"
#include "vt_signals.h"

#include <kocommon/KoLog.h>
#include <kocommon/KoTime.h>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <numeric>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace Tester {

namespace {

/// How long the workers get to write their reports after a termination signal was passed on.
constexpr int SignalGraceMs = 10000;
/// How long a worker gets beyond the timeouts of its file's tests: to open its session, to end
/// a test that its own global timeout interrupts and to write its report.
constexpr int WatchdogSlackMs = 5000;

/// One playbook file of the run and what its worker left.
struct FileJob
{
    enum State { Waiting, Running, Done };
    PlannedFile plan;
    qsizetype argument = 0; ///< among the playbook arguments: the workers know it by this
    State state = Waiting;
    int worker = 0;
};

/// A worker process: it keeps one session and takes file after file while there are any.
struct Worker
{
    int number = 0;
    TestSuite* setup = nullptr; ///< its session's records
    QProcess* process = nullptr;
    std::optional<qsizetype> file; ///< handed to it, not done yet
    qsizetype lastFile = -1;       ///< the file it took last: a session that failed failed it
    QByteArray answers;            ///< the start of an answer whose line is not whole yet
    QByteArray err;                ///< what it wrote to its standard error before its own files
    QTimer* watchdog = nullptr;    ///< ends it when its file outlasts every timeout it has
    bool stuck = false;            ///< the watchdog ended it
};

/// The set-up files, run before the hand-out, or the tear-down files, run after it: all of a
/// phase in one child, so that each runs once and the set-up's globals reach every worker.
struct PhaseJob
{
    Phase phase;
    QList<PlannedFile> files;
    TestSuite* setup = nullptr; ///< the child's own set-up records
    QProcess* process = nullptr;
    QByteArray out;
    QByteArray err;
    bool started = false;
    bool completed = false; ///< it ran to the end and every test of it completed

    explicit PhaseJob(Phase of) : phase(of) {}
    QString label() const { return phaseName(phase); }
};

QString signalName(int signal)
{
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation ? QStringLiteral("SIG") + QLatin1String(abbreviation) : QStringLiteral("signal %1").arg(signal);
}

/// Each file's summed testcase times in an earlier report, by its suite's name.
QHash<QString, double> durationsOf(const QString& path)
{
    QHash<QString, double> seconds;
    const Report report = Report::read(path, false);
    for (const ReportSuite& suite : report.suites) {
        if (suite.setup)
            continue;
        for (const ReportCase& test : suite.cases)
            seconds[suite.name] += test.seconds;
    }
    return seconds;
}

/// The order of the hand-out of files by their suites' names: files the report does not know
/// first (a new file may be long), as given, then the known ones longest first.
QList<int> handOutOrder(const QStringList& suites, const QHash<QString, double>& seconds)
{
    QList<int> order(suites.size());
    std::iota(order.begin(), order.end(), 0);
    const auto known = [&](int i) { return seconds.contains(suites[i]); };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        if (known(a) != known(b))
            return !known(a);
        return known(a) && seconds.value(suites[a]) > seconds.value(suites[b]);
    });
    return order;
}

/// The hand-out of the files to the workers and the collection of what they report.
class JobRun : public QObject
{
public:
    JobRun(const CommandLine& commandLine, Reporter* reporter, QObject* parent)
        : QObject(parent),
          m_options(commandLine.options),
          m_workerArguments(commandLine.workerArguments),
          m_reporter(reporter),
          m_directory(m_temporary.path()),
          m_console(commandLine.options.jobsInFinishOrder)
    {
        auto* signalPoll = new QTimer(this);
        connect(signalPoll, &QTimer::timeout, this, &JobRun::passOnSignal);
        signalPoll->start(50);
        auto* progress = new QTimer(this);
        connect(progress, &QTimer::timeout, this, [this] { m_console.showProgress(*m_reporter); });
        progress->start(1000);
    }

    /// Reads the durations of an earlier report and starts the workers while this process
    /// still reads the playbooks: each reads the file it is likely to be given first. false
    /// (logged) when the report cannot be read.
    bool startWorkers(const std::optional<QString>& durations)
    {
        if (durations) {
            try {
                m_seconds = durationsOf(*durations);
            } catch (const Error& e) {
                KO_LOG(0, "Invalid value '{}' for --durations: {}", fileNameBytes(*durations), e.what());
                return false;
            }
        }
        if (!m_temporary.isValid())
            return true; // start() says so
        QStringList suites;
        for (const QString& path : m_options.playbooks)
            suites.append(suiteName(path, Phase::Test));
        const QList<int> likely = handOutOrder(suites, m_seconds);
        m_workers.resize(size_t(std::min<qsizetype>(m_options.jobs, likely.size())));
        for (size_t slot = 0; slot < m_workers.size(); ++slot) {
            Worker& worker = m_workers[slot];
            worker.number = int(slot) + 1;
            worker.watchdog = new QTimer(this);
            worker.watchdog->setSingleShot(true);
            connect(worker.watchdog, &QTimer::timeout, this, [this, slot] { stopStuckWorker(m_workers[slot]); });
            startWorker(worker, likely[qsizetype(slot)]);
        }
        return true;
    }

    /// Takes the files that hold selected tests, in the order given, and orders their hand-out.
    void setFiles(QList<PlannedFile> files)
    {
        qsizetype argument = 0;
        for (PlannedFile& file : files) {
            if (file.phase != Phase::Test) {
                (file.phase == Phase::Setup ? m_setupPhase : m_teardownPhase).files.append(std::move(file));
                continue;
            }
            // The playbook arguments hold every file, also those without a selected test.
            while (argument < m_options.playbooks.size() && m_options.playbooks[argument] != file.path)
                ++argument;
            m_files.append(FileJob{});
            m_files.last().plan = std::move(file);
            m_files.last().argument = argument++;
        }
        // In the order they run; the suites of children that never ran are removed at the end.
        m_setupPhase.setup = m_reporter->addSetupSuite(QStringLiteral("Setup (set-up)"));
        for (Worker& worker : m_workers)
            worker.setup = m_reporter->addSetupSuite(QStringLiteral("Setup (worker %1)").arg(worker.number));
        m_teardownPhase.setup = m_reporter->addSetupSuite(QStringLiteral("Setup (tear-down)"));
        QStringList suites;
        for (const FileJob& job : std::as_const(m_files))
            suites.append(job.plan.suite->name());
        m_order = handOutOrder(suites, m_seconds);
        m_console.setFileCount(m_files.size());
    }

    /// Ends the workers that are left: none after a run; when no file was to run, those that
    /// started, which opened nothing yet.
    void abandon()
    {
        m_stopped = true;
        for (Worker& worker : m_workers) {
            if (!worker.process)
                continue;
            disconnect(worker.process, nullptr, this, nullptr);
            worker.process->closeWriteChannel();
            if (!worker.process->waitForFinished(SignalGraceMs))
                worker.process->kill();
        }
    }

    void start()
    {
        if (m_temporary.isValid()) {
            if (m_setupPhase.files.isEmpty())
                handOut();
            else
                startPhase(m_setupPhase);
            return;
        }
        KO_LOG(0, "Failed to create a temporary directory for the workers: {}", m_temporary.errorString());
        m_outcome.noteSetupFailed();
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }

    RunOutcome& outcome() { return m_outcome; }
    /// The playbook files that are handed out: the set-up and tear-down files are not.
    qsizetype fileCount() const { return m_files.size(); }
    /// What the children stored: the set-up's first, then one file each in the order of the
    /// files, the tear-down's last.
    QList<JobVariables::FileVariables> variables() const
    {
        QList<JobVariables::FileVariables> files;
        if (m_setupPhase.started)
            files.append({phaseFileNames(m_setupPhase), phaseVariablesPath(m_setupPhase)});
        for (qsizetype i = 0; i < m_files.size(); ++i) {
            if (m_files[i].state == FileJob::Done)
                files.append({fileNameBytes(m_files[i].plan.path), m_directory.variables(m_files[i].argument)});
        }
        if (m_teardownPhase.started)
            files.append({phaseFileNames(m_teardownPhase), phaseVariablesPath(m_teardownPhase)});
        return files;
    }

private:
    QString phaseReportPath(const PhaseJob& phase) const { return m_directory.phaseReport(phase.label()); }
    QString phaseVariablesPath(const PhaseJob& phase) const { return m_directory.phaseVariables(phase.label()); }

    static QByteArray phaseFileNames(const PhaseJob& phase)
    {
        QList<QByteArray> names;
        for (const PlannedFile& file : phase.files)
            names.append(fileNameBytes(file.path));
        return names.join("', '");
    }

    /// The globals that the workers and the tear-down start with: the set-up's, which hold
    /// those of the user's -L as well, or else the user's -L.
    std::optional<QString> loadedGlobals() const
    {
        if (m_options.setupFiles.isEmpty())
            return m_options.loadVarsFile;
        return phaseVariablesPath(m_setupPhase);
    }

    /// Whether the children save their globals: for -S, which the parent merges, and to tell
    /// the parent the values of the secrets.
    bool childrenSaveGlobals() const { return m_options.saveVarsFile || !Secrets::instance().isEmpty(); }

    /// The options every child shares: the user's, as the worker takes them, and its number.
    QStringList childArguments(int worker, const QString& report, const std::optional<QString>& load) const
    {
        QStringList arguments;
        for (const std::string& word : m_workerArguments)
            arguments.append(QString::fromStdString(word));
        arguments << QStringLiteral("--jobs-worker") << QString::number(worker) << QStringLiteral("-j") << report;
        if (load)
            arguments << QStringLiteral("-L") << QString::fromUtf8(fileNameBytes(*load));
        return arguments;
    }

    /// A worker is given every file and runs those whose index it is sent; it reads `readAhead`
    /// (an index, or -1) at once.
    QStringList workerArguments(int worker, qsizetype readAhead) const
    {
        QStringList arguments = childArguments(worker, m_directory.workerReport(worker), loadedGlobals());
        if (m_options.repeat > 0)
            arguments << QStringLiteral("--repeat") << QString::number(m_options.repeat);
        if (childrenSaveGlobals())
            arguments << QStringLiteral("-S") << m_directory.workerVariables(worker);
        if (readAhead >= 0)
            arguments << QStringLiteral("--jobs-read-ahead") << QString::number(readAhead);
        arguments << QStringLiteral("--jobs-dir") << m_temporary.path() << QStringLiteral("--");
        for (const QString& path : m_options.playbooks)
            arguments << QString::fromUtf8(fileNameBytes(path));
        return arguments;
    }

    /// The children of the phases run their files as a run does: they need no --last-failed
    /// check of their own, and their summary is the parent's.
    QStringList phaseArguments(const PhaseJob& phase) const
    {
        const bool setup = phase.phase == Phase::Setup;
        QStringList arguments = childArguments(1, phaseReportPath(phase), setup ? m_options.loadVarsFile : loadedGlobals());
        // The set-up's globals are what every later child loads; the parent merges them for -S.
        if (setup || childrenSaveGlobals())
            arguments << QStringLiteral("-S") << phaseVariablesPath(phase);
        for (const PlannedFile& file : phase.files)
            arguments << (setup ? QStringLiteral("--setup") : QStringLiteral("--teardown")) << QString::fromUtf8(fileNameBytes(file.path));
        return arguments;
    }

    /// Starts a child of this program, whose output is read as it comes: a child that fills a
    /// pipe would wait for us forever.
    /// `ended` follows its end, also when it could not be started.
    QProcess* startChild(const QStringList& arguments, QByteArray* out, QByteArray* err, const std::function<void()>& ended)
    {
        auto* process = new QProcess(this);
        connect(process, &QProcess::readyReadStandardOutput, this, [process, out] { *out += process->readAllStandardOutput(); });
        connect(process, &QProcess::readyReadStandardError, this, [process, err] { *err += process->readAllStandardError(); });
        connect(process, &QProcess::finished, this, ended);
        // Queued: start() may say so before it returns the process to its caller.
        connect(
            process, &QProcess::errorOccurred, this,
            [ended](QProcess::ProcessError error) {
                if (error == QProcess::FailedToStart)
                    ended();
            },
            Qt::QueuedConnection);
        process->start(QCoreApplication::applicationFilePath(), arguments);
        ++m_running;
        return process;
    }

    /// How a child ended, once: the process is let go.
    struct ChildEnd
    {
        bool lost = false; ///< killed, crashed, or never started
        int exitCode = 0;
        QString why; ///< when lost: "was killed by SIGKILL", "did not start: ..."
    };
    ChildEnd endChild(QProcess*& process)
    {
        ChildEnd end;
        const bool notStarted = process->error() == QProcess::FailedToStart;
        end.lost = notStarted || process->exitStatus() == QProcess::CrashExit;
        end.exitCode = process->exitCode();
        if (end.lost)
            end.why = notStarted ? QStringLiteral("did not start: %1").arg(process->errorString())
                                 : QStringLiteral("was killed by %1").arg(signalName(end.exitCode));
        process->deleteLater();
        process = nullptr;
        --m_running;
        m_console.clearProgress();
        return end;
    }

    void startPhase(PhaseJob& phase)
    {
        phase.started = true;
        m_console.clearProgress();
        KO_LOG(3, "Running the {} files", phase.label());
        phase.process = startChild(phaseArguments(phase), &phase.out, &phase.err, [this, &phase] { phaseEnded(phase); });
    }

    void phaseEnded(PhaseJob& phase)
    {
        phase.out += phase.process->readAllStandardOutput();
        phase.err += phase.process->readAllStandardError();
        const ChildEnd end = endChild(phase.process);
        // Printed at once: the set-up's lines come before every file's, the tear-down's last.
        m_console.printNow(std::exchange(phase.out, {}), std::exchange(phase.err, {}));
        if (end.lost)
            recordLostPhase(phase, QStringLiteral("The %1 worker %2").arg(phase.label(), end.why));
        else
            phase.completed = collectPhase(phase, end.exitCode) && end.exitCode == 0;
        if (phase.phase == Phase::Setup && phase.completed && !m_stopped) {
            handOut();
            return;
        }
        // A set-up that did not complete leaves nothing to stand on: no file runs, and no
        // tear-down, as in a run without workers.
        m_stopped = true;
        finishRun();
    }

    /// Takes the records of a phase's report in place of its files' planned ones; false when
    /// the report is missing or lacks one of its files.
    bool collectPhase(PhaseJob& phase, int exitCode)
    {
        Report report;
        try {
            report = readChildReport(phaseReportPath(phase));
        } catch (const Error& e) {
            recordLostPhase(phase, QStringLiteral("The %1 worker left no report: %2").arg(phase.label(), QString::fromUtf8(e.what())));
            return false;
        }
        QList<const ReportSuite*> suites;
        const ReportSuite* setup = nullptr;
        for (const ReportSuite& suite : std::as_const(report.suites)) {
            if (suite.setup)
                setup = &suite;
            else
                suites.append(&suite);
        }
        // The child runs exactly these files, in this order, each its own suite; a report that
        // lacks one must not pass for a clean one.
        if (suites.size() < phase.files.size()) {
            recordLostPhase(phase, QStringLiteral("The %1 worker reported %2 of its %3 files")
                                       .arg(phase.label()).arg(suites.size()).arg(phase.files.size()));
            return false;
        }
        if (setup)
            addRecords(phase.setup, *setup);
        for (qsizetype i = 0; i < phase.files.size(); ++i) {
            replaceRecords(phase.files[i].suite, *suites[i]);
            if (setup)
                failUnrunAfterSetup(phase.files[i].suite, *setup);
        }
        noteExitStatus(exitCode, phase.phase == Phase::Setup);
        return true;
    }

    /// A report that a child wrote in our temporary directory; read also after a termination
    /// signal, which an input file of the user's gives way to: it holds the interrupted tests.
    Report readChildReport(const QString& path) const
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw Error(fmt::format("cannot read '{}': {}", fileNameBytes(path), file.errorString()));
        return Report::parse(file.readAll(), fileNameBytes(path), m_options.trace);
    }

    /// The records a child reported for a file, in place of the ones planned.
    static void replaceRecords(TestSuite* planned, const ReportSuite& reported)
    {
        planned->removeTests(QSet<const TestCase*>(planned->tests().cbegin(), planned->tests().cend()));
        addRecords(planned, reported);
    }

    /// What a child's exit status says of the run; a set-up's test that did not complete ends
    /// the run as in a run without workers.
    void noteExitStatus(int exitCode, bool setup)
    {
        switch (exitCode) {
        case 0: break;
        case 1: setup ? m_outcome.noteSetupTestIncomplete() : m_outcome.noteTestIncomplete(); break;
        case 3:
            // Its own signal, when we did not pass one on: the worker was stopped from outside.
            if (!TerminationSignals::received())
                m_outcome.noteTransportError();
            break;
        default: setup ? m_outcome.noteSetupTestIncomplete() : m_outcome.noteTransportError(); break;
        }
    }

    /// A phase's child that ended without its report: every test of its files is an error.
    void recordLostPhase(const PhaseJob& phase, const QString& why)
    {
        m_console.clearProgress();
        KO_LOG(0, "{} while running '{}'", why, phaseFileNames(phase));
        for (const PlannedFile& file : phase.files) {
            for (TestCase* test : file.suite->tests())
                test->setResult(TestError, recordFailure(why));
        }
        m_outcome.noteTransportError();
    }

    void handOut()
    {
        for (auto idle = idleWorker(); !m_stopped && m_next < m_order.size() && idle; idle = idleWorker())
            give(*idle, m_order[m_next++]);
        // Nothing more to give: the idle workers close their sessions and end.
        if (m_stopped || m_next >= m_order.size()) {
            for (Worker& worker : m_workers) {
                if (worker.process && !worker.file)
                    worker.process->closeWriteChannel();
            }
        }
        if (std::none_of(m_workers.cbegin(), m_workers.cend(), [](const Worker& worker) { return worker.process; }))
            finishRun();
    }

    /// A worker without a file, started or not.
    Worker* idleWorker()
    {
        const auto idle = std::find_if(m_workers.begin(), m_workers.end(), [](const Worker& worker) { return !worker.file; });
        return idle == m_workers.end() ? nullptr : &*idle;
    }

    void give(Worker& worker, qsizetype index)
    {
        if (!worker.process)
            startWorker(worker);
        FileJob& job = m_files[index];
        job.state = FileJob::Running;
        job.worker = worker.number;
        worker.file = index;
        worker.lastFile = index;
        m_console.clearProgress();
        KO_LOG(3, "Worker {} runs '{}'", worker.number, fileNameBytes(job.plan.path));
        worker.process->write(FileOrder{job.argument}.line());
        worker.watchdog->start(int(std::min<int64_t>(fileBudgetMs(job), INT_MAX)));
    }

    /// As long as a worker may take for a file whose every test takes its whole timeout, in
    /// every attempt and repetition, and its own global timeout has ended it. A worker whose loop stands still (a read that never returns) would
    /// otherwise hold the run forever.
    int64_t fileBudgetMs(const FileJob& job) const
    {
        const int64_t attempts = int64_t(1 + m_options.retries) * std::max(1, m_options.repeat);
        return 1000 + job.plan.timeoutMs * attempts + WatchdogSlackMs;
    }

    void stopStuckWorker(Worker& worker)
    {
        if (!worker.process || !worker.file)
            return;
        worker.stuck = true;
        worker.process->kill();
    }

    void startWorker(Worker& worker, qsizetype readAhead = -1)
    {
        worker.answers.clear();
        worker.err.clear();
        const size_t slot = size_t(worker.number - 1);
        worker.process = startChild(workerArguments(worker.number, readAhead), &worker.answers, &worker.err,
                                    [this, slot] { workerEnded(m_workers[slot]); });
        // startChild gathers the answers; each whole line is read here, after it.
        connect(worker.process, &QProcess::readyReadStandardOutput, this, [this, slot] { readAnswers(m_workers[slot]); });
    }

    void readAnswers(Worker& worker)
    {
        for (qsizetype end = worker.answers.indexOf('\n'); end >= 0; end = worker.answers.indexOf('\n')) {
            const std::optional<FileDone> done = FileDone::parse(worker.answers.left(end));
            worker.answers.remove(0, end + 1);
            if (done && worker.file && done->file == m_files[*worker.file].argument)
                fileEnded(worker, done->status);
        }
    }

    void fileEnded(Worker& worker, int status)
    {
        worker.watchdog->stop();
        const qsizetype index = *std::exchange(worker.file, std::nullopt);
        m_files[index].state = FileJob::Done;
        collect(index, status);
        // A file that did not pass stops the hand-out, as a failed test stops a run.
        if (status != 0 && !m_options.keepGoing)
            m_stopped = true;
        printOutput(index);
        handOut();
    }

    /// What the file's worker wrote while it ran the file, with the progress so far.
    void printOutput(qsizetype index)
    {
        const qsizetype argument = m_files[index].argument;
        m_console.fileEnded(index, readWhole(m_directory.output(argument)), readWhole(m_directory.errors(argument)));
        m_console.showProgress(*m_reporter);
    }

    static QByteArray readWhole(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void workerEnded(Worker& worker)
    {
        worker.answers += worker.process->readAllStandardOutput();
        readAnswers(worker);
        worker.err += worker.process->readAllStandardError();
        const ChildEnd end = endChild(worker.process);
        worker.watchdog->stop();
        collectWorker(worker, end);
        if (worker.file && stoppedBeforeItsFile(end)) {
            // Its tests stay not run.
            const qsizetype index = *std::exchange(worker.file, std::nullopt);
            m_files[index].state = FileJob::Done;
            m_console.fileEnded(index, {}, {});
            noteExitStatus(end.exitCode, false);
        } else if (worker.file) {
            // It ended in the middle of a file: what it wrote so far is shown, its tests are errors.
            const qsizetype index = *std::exchange(worker.file, std::nullopt);
            m_files[index].state = FileJob::Done;
            recordLostWorker(m_files[index], lostFileReason(worker, end));
            printOutput(index);
            if (!m_options.keepGoing)
                m_stopped = true;
        } else if (end.lost) {
            m_console.clearProgress();
            KO_LOG(0, "Worker {} {}", worker.number, end.why);
            m_outcome.noteTransportError();
        } else {
            noteExitStatus(end.exitCode, false);
        }
        // What it wrote outside of its files, after them.
        m_console.printNow(readWhole(m_directory.workerOutput(worker.number)),
                           readWhole(m_directory.workerErrors(worker.number)) + std::exchange(worker.err, {}));
        handOut();
    }

    static QString lostFileReason(Worker& worker, const ChildEnd& end)
    {
        if (std::exchange(worker.stuck, false))
            return QStringLiteral("Worker %1 did not end the file within every timeout of its tests and was killed").arg(worker.number);
        if (end.lost)
            return QStringLiteral("Worker %1 %2").arg(worker.number).arg(end.why);
        return QStringLiteral("Worker %1 ended with status %2 before the file did").arg(worker.number).arg(end.exitCode);
    }

    /// Whether a termination signal ended a worker before it took its file: a worker answers
    /// for the file it runs when one comes, and dies of one only before it can handle it
    /// (a Ctrl-C reaches every process of the terminal's group).
    static bool stoppedBeforeItsFile(const ChildEnd& end)
    {
        if (!TerminationSignals::received())
            return false;
        return !end.lost || end.exitCode == SIGINT || end.exitCode == SIGTERM || end.exitCode == SIGHUP;
    }

    /// Takes the records of the worker's own report: its session. A session that could not be
    /// opened ran none of the tests of the file it was opened for.
    void collectWorker(Worker& worker, const ChildEnd& end)
    {
        Report report;
        try {
            report = readChildReport(m_directory.workerReport(worker.number));
        } catch (const Error& e) {
            // A worker that was killed says why in its file's records.
            if (!end.lost) {
                worker.setup->addTest(QStringLiteral("Worker report"))
                    ->setResult(TestError, recordFailure(QStringLiteral("Worker %1 left no report").arg(worker.number), QString::fromUtf8(e.what())));
                m_outcome.noteTransportError();
            }
            return;
        }
        for (const ReportSuite& suite : std::as_const(report.suites)) {
            if (!suite.setup)
                continue;
            addRecords(worker.setup, suite);
            if (worker.lastFile >= 0)
                failUnrunAfterSetup(m_files[worker.lastFile].plan.suite, suite);
        }
    }

    /// Takes the records of the file's report in place of its planned ones.
    void collect(qsizetype index, int status)
    {
        FileJob& job = m_files[index];
        Report report;
        try {
            report = readChildReport(m_directory.report(job.argument));
        } catch (const Error& e) {
            recordLostWorker(job, QStringLiteral("Worker %1 left no report: %2").arg(job.worker).arg(QString::fromUtf8(e.what())));
            return;
        }
        // The first suite is the file's, the others earlier iterations of --repeat, which its
        // status counts. A report without it must not pass for a clean one.
        const auto own = std::find_if(report.suites.cbegin(), report.suites.cend(), [](const ReportSuite& suite) { return !suite.setup; });
        if (own == report.suites.cend()) {
            recordLostWorker(job, QStringLiteral("Worker %1 reported no test of the file").arg(job.worker));
            return;
        }
        replaceRecords(job.plan.suite, *own);
        noteExitStatus(status, false);
    }

    /// A worker whose session could not be opened ran none of its tests: they fail with its
    /// set-up's error rather than showing as merely not run.
    static void failUnrunAfterSetup(TestSuite* suite, const ReportSuite& setup)
    {
        const auto failed = std::find_if(setup.cases.cbegin(), setup.cases.cend(),
                                         [](const ReportCase& test) { return test.status == TestError || test.status == TestFailure; });
        if (failed == setup.cases.cend() || failed->failures.isEmpty())
            return;
        for (TestCase* test : suite->tests()) {
            if (test->status() == TestNotRun)
                test->setResult(TestError, failed->failures.first());
        }
    }

    /// A file whose worker did not report it: every test of it is an error that says why.
    void recordLostWorker(const FileJob& job, const QString& why)
    {
        m_console.clearProgress();
        KO_LOG(0, "{} while running '{}'", why, fileNameBytes(job.plan.path));
        for (TestCase* test : job.plan.suite->tests())
            test->setResult(TestError, recordFailure(why));
        // The worker is this run's transport to the file's peers; losing it fails the run so.
        m_outcome.noteTransportError();
    }

    /// A termination signal to this run goes to every worker, which records its interrupted
    /// test and writes its report; a worker that does not end in time is killed.
    void passOnSignal()
    {
        if (!TerminationSignals::received() || m_signalPassed)
            return;
        m_signalPassed = true;
        m_stopped = true;
        for (QProcess* process : children()) {
            if (process->processId() > 0)
                ::kill(pid_t(process->processId()), TerminationSignals::signal());
        }
        QTimer::singleShot(SignalGraceMs, this, [this] {
            for (QProcess* process : children())
                process->kill();
        });
        if (m_running == 0)
            finishRun();
    }

    /// The children running now: the workers and a phase's child.
    QList<QProcess*> children() const
    {
        QList<QProcess*> running;
        for (const Worker& worker : m_workers) {
            if (worker.process)
                running.append(worker.process);
        }
        for (const PhaseJob* phase : {&m_setupPhase, &m_teardownPhase}) {
            if (phase->process)
                running.append(phase->process);
        }
        return running;
    }

    /// The tear-down follows the hand-out, also after failures; not after a signal, nor when
    /// the set-up did not complete.
    bool teardownDue() const
    {
        return !m_teardownPhase.files.isEmpty() && !m_teardownPhase.started && !TerminationSignals::received()
               && (m_setupPhase.files.isEmpty() || m_setupPhase.completed);
    }

    void finishRun()
    {
        if (m_finished)
            return;
        // Files that never started keep their records as not run; the printing catches up.
        m_console.finish();
        if (teardownDue()) {
            startPhase(m_teardownPhase);
            return;
        }
        m_finished = true;
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    }

    const Options& m_options;
    const std::vector<std::string>& m_workerArguments;
    Reporter* m_reporter;
    QTemporaryDir m_temporary;
    const JobDirectory m_directory; ///< in m_temporary
    QList<FileJob> m_files;
    PhaseJob m_setupPhase{Phase::Setup};
    PhaseJob m_teardownPhase{Phase::Teardown};
    QHash<QString, double> m_seconds; ///< of each file in an earlier report, by its suite's name
    QList<int> m_order;
    qsizetype m_next = 0;
    std::vector<Worker> m_workers; ///< sized once: the callbacks of their processes hold their places
    int m_running = 0;
    bool m_stopped = false;
    bool m_signalPassed = false;
    bool m_finished = false;
    JobConsole m_console;
    RunOutcome m_outcome;
};

/// Whether every playbook can be read again by a worker after this process read it: a FIFO or
/// a terminal gives its text once. Logged when not.
bool readableAgain(const QStringList& playbooks)
{
    for (const QString& path : playbooks) {
        const QFileInfo file(path);
        if (file.exists() && !file.isFile() && !file.isDir()) {
            KO_LOG(0, "--jobs needs playbooks that its workers can read again: '{}' is no regular file", fileNameBytes(path));
            return false;
        }
    }
    return true;
}

/// The HTML report of the whole run, from the records the workers' reports gave.
bool writeHtml(const Options& options, const Reporter& reporter, const RunOutcome& outcome)
{
    if (!options.htmlReport)
        return true;
    HtmlRun run;
    run.options = &options;
    run.reporter = &reporter;
    run.start = reporter.startTime();
    run.duration = reporter.duration();
    run.exitStatus = outcome.exitStatus();
    run.signal = outcome.signal();
    return writeHtmlReport(*options.htmlReport, run);
}

} // namespace

int runJobs(const CommandLine& commandLine, int argc, char** argv)
{
    const Options& options = commandLine.options;
    auto reporter = std::make_unique<Reporter>(&options);
    auto application = std::make_unique<Application>(&options, reporter.get(), argc, argv);
    reporter->start();
    RunOutcome outcome;
    auto* run = new JobRun(commandLine, reporter.get(), application.get());
    QList<PlannedFile> files;
    if (!readableAgain(options.playbooks) || !run->startWorkers(options.durationsFile ? options.durationsFile : commandLine.lastFailedFile)) {
        run->outcome().noteSetupFailed();
    } else {
        const Application::SetupResult planned = application->plan(&files);
        if (planned == Application::SetupFailed)
            run->outcome().noteSetupFailed();
        if (planned == Application::Ready) {
            run->setFiles(std::move(files));
            KO_LOG(2, "Running {} files with {} workers", run->fileCount(), std::min<qsizetype>(options.jobs, run->fileCount()));
            run->start();
            // The parent's playbooks go while the workers run, not before they start.
            QTimer::singleShot(0, application.get(), [&application] { application->releaseFile(); });
            QCoreApplication::exec();
            JobVariables::noteSecretValues(run->variables());
            if (options.saveVarsFile && !JobVariables::save(*options.saveVarsFile, run->variables()))
                run->outcome().noteOutputLost();
        }
    }
    run->abandon();
    outcome.add(run->outcome());
    // The records decide too, not only what the workers said: a test that did not pass never
    // leaves the run at 0.
    const RunCounts counts = reporter->counts();
    if (counts.failed + counts.timedOut + counts.errored + counts.notRun > 0)
        outcome.noteTestIncomplete();
    if (TerminationSignals::received())
        outcome.noteSignal(TerminationSignals::signal());
    // The set-up suite of a worker that never started.
    reporter->removeEmptySuites();
    if (!reporter->finish())
        outcome.noteOutputLost();
    if (!writeHtml(options, *reporter, outcome))
        outcome.noteOutputLost();
    if (outcome.signal() != 0)
        KO_LOG(1, "Run cancelled by {}", TerminationSignals::name(outcome.signal()));
    const int status = outcome.exitStatus();
    application.reset();
    reporter.reset();
    return status;
}

} // namespace Tester
