#include "vt_job_worker.h"

#include "vt_app.h"
#include "vt_file_name.h"
#include "vt_format.h"
#include "vt_main.h"
#include "vt_playbook.h"
#include "vt_playbook_storage.h"
#include "vt_reporter.h"
#include "vt_signals.h"

#include <kocommon/KoLog.h>

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace Tester {

QByteArray FileDone::line() const
{
    return "done " + QByteArray::number(file) + ' ' + QByteArray::number(status) + '\n';
}

std::optional<FileDone> FileDone::parse(const QByteArray& line)
{
    const QList<QByteArray> words = line.split(' ');
    if (words.size() != 3 || words[0] != "done")
        return std::nullopt;
    bool fileOk = false;
    bool statusOk = false;
    const FileDone done{words[1].toLongLong(&fileOk), words[2].toInt(&statusOk)};
    if (!fileOk || !statusOk || done.file < 0)
        return std::nullopt;
    return done;
}

QByteArray FileOrder::line() const
{
    return "run " + QByteArray::number(file) + '\n';
}

std::optional<FileOrder> FileOrder::parse(const QByteArray& line)
{
    const QList<QByteArray> words = line.split(' ');
    if (words.size() != 2 || words[0] != "run")
        return std::nullopt;
    bool ok = false;
    const FileOrder order{words[1].toLongLong(&ok)};
    if (!ok || order.file < 0)
        return std::nullopt;
    return order;
}

namespace {

/// Points the standard output and error at these files: what the logger, Qt and the programs
/// of CLI tasks write goes where the parent looks for it. False (errno set) when it could not.
bool redirectOutput(const QString& output, const QString& errors)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const auto redirect = [](const QString& path, int target) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const bool redirected = ::dup2(fd, target) >= 0;
        ::close(fd);
        return redirected;
    };
    return redirect(output, STDOUT_FILENO) && redirect(errors, STDERR_FILENO);
}

/// Appends what a file holds to the standard output or error, whatever they point at.
void copyInto(const QString& path, FILE* stream)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

bool writeWhole(int fd, const QByteArray& bytes)
{
    for (qsizetype written = 0; written < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

/// A file read, with the report its records go to.
struct ReadFile
{
    Options options; ///< the worker's, with the file's own report and globals once it runs
    std::unique_ptr<Reporter> reporter;
    QList<std::shared_ptr<Playbook>> playbooks;
};

/// Takes the orders of the parent and runs the files one after another in the application's
/// session, each with a report of its own.
class FileServer : public QObject
{
public:
    FileServer(const Options& options, bool saveEachFile, Application* application, int control)
        : QObject(application),
          m_options(options),
          m_saveEachFile(saveEachFile),
          m_application(application),
          m_directory(*options.jobsDir),
          m_control(control),
          m_input(new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this))
    {
        connect(m_input, &QSocketNotifier::activated, this, &FileServer::readInput);
        // Queued: the test that ended the file is still on the stack when it says so.
        connect(application, &Application::fileFinished, this, &FileServer::iterationEnded, Qt::QueuedConnection);
    }

    /// After the event loop ended: a file still running (a failed transport, the global timeout,
    /// a signal) ends with what ended the loop, as a run of it alone would; a file read ahead
    /// and never run goes while the application it was read into is whole.
    void finish()
    {
        m_readAhead.reset();
        if (!m_file)
            return;
        m_application->noteTerminationSignal();
        m_outcome.add(m_application->outcome());
        // An attempt that an interruption ended is the one that counts.
        AttemptGlobals::commit();
        finishFile();
    }

private:
    void readInput()
    {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (n <= 0) {
            // The parent has no other file for us.
            m_input->setEnabled(false);
            m_inputEnded = true;
            next();
            return;
        }
        m_buffer.append(buffer, n);
        for (qsizetype end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n')) {
            const std::optional<FileOrder> order = FileOrder::parse(m_buffer.left(end));
            m_buffer.remove(0, end + 1);
            if (order && order->file < m_options.playbooks.size())
                m_runs.append(order->file);
            else
                KO_LOG(0, "Worker {} was given an order it cannot follow", m_options.worker);
        }
        next();
    }

    void next()
    {
        if (m_file)
            return;
        if (!m_runs.isEmpty())
            startFile(m_runs.takeFirst());
        else if (m_inputEnded)
            QCoreApplication::quit();
    }

public:
    /// Reads a file before the order to run it comes, which likely names it; unread when it
    /// names another. A file that cannot be read is read again when it is to run, and says why.
    void readAhead(qsizetype file)
    {
        if (file >= m_options.playbooks.size())
            return;
        // The lines of the reading belong to the file's, if this worker gets to run it.
        const int worker = m_options.worker;
        if (!redirectOutput(m_directory.readAheadOutput(worker), m_directory.readAheadErrors(worker)))
            return;
        m_readAhead = readFile(file);
        if (m_readAhead)
            m_readAheadFile = file;
        if (!redirectOutput(m_directory.workerOutput(worker), m_directory.workerErrors(worker)))
            m_application->outcome().noteOutputLost();
    }

private:
    std::unique_ptr<ReadFile> readFile(qsizetype file)
    {
        auto read = std::make_unique<ReadFile>();
        // Nothing is written until the file runs here: another worker may be running the file
        // that this one read ahead, and writing its records.
        read->options = m_options;
        read->options.junitFile.reset();
        read->options.saveVarsFile.reset();
        read->reporter = std::make_unique<Reporter>(&read->options);
        read->reporter->start();
        std::optional<QList<std::shared_ptr<Playbook>>> playbooks =
            m_application->readFile(m_options.playbooks[file], read->reporter.get());
        if (!playbooks)
            return nullptr;
        read->playbooks = std::move(*playbooks);
        return read;
    }

    void startFile(qsizetype file)
    {
        m_file = file;
        m_iteration = 1;
        m_outcome = RunOutcome();
        if (!redirectOutput(m_directory.output(file), m_directory.errors(file))) {
            KO_LOG(0, "Worker {} cannot write the output of '{}': {}", m_options.worker,
                   fileNameBytes(m_options.playbooks[file]), std::strerror(errno));
            m_application->outcome().noteOutputLost();
            QCoreApplication::quit();
            return;
        }
        // What was read ahead keeps its records, and its log lines went to the worker's files.
        if (m_readAhead && m_readAheadFile == file) {
            copyInto(m_directory.readAheadOutput(m_options.worker), stdout);
            copyInto(m_directory.readAheadErrors(m_options.worker), stderr);
            m_run = std::move(m_readAhead);
        }
        m_readAhead.reset();
        startIteration();
    }

    void startIteration()
    {
        m_application->setIteration(m_options.repeat > 0 ? m_iteration : 0);
        if (!m_run) {
            m_application->releaseFile();
            m_run = readFile(*m_file);
        }
        if (m_run) {
            m_run->options.junitFile = m_directory.report(*m_file);
            if (m_saveEachFile)
                m_run->options.saveVarsFile = m_directory.variables(*m_file);
            if (m_application->runFile(std::move(m_run->playbooks), m_run->reporter.get()))
                return;
        }
        // Unreadable now, or no session to run it in: this worker has nothing to go on with,
        // and the parent gives its next file to a new one.
        m_application->outcome().noteSetupFailed();
        QCoreApplication::quit();
    }

    void iterationEnded()
    {
        const RunOutcome iteration = std::exchange(m_application->outcome(), RunOutcome());
        m_outcome.add(iteration);
        if (iterationFollows(m_options, m_iteration, iteration.exitStatus())) {
            ++m_iteration;
            m_application->releaseFile();
            // The first iteration that did not pass is the one the file's report shows: a later
            // one that passes (--repeat with -k) must not make the file look clean.
            if (iteration.exitStatus() != 0 && !m_failedRun)
                m_failedRun = std::move(m_run);
            discard(m_run);
            startIteration();
            return;
        }
        finishFile();
        next();
    }

    /// Writes the file's report and globals, points the output back at the worker's own
    /// files and answers the parent.
    void finishFile()
    {
        const std::unique_ptr<ReadFile>& shown = m_failedRun ? m_failedRun : m_run;
        if (shown) {
            if (!shown->reporter->finish())
                m_outcome.noteOutputLost();
            if (shown->options.saveVarsFile && !saveGlobals(&shown->options))
                m_outcome.noteOutputLost();
        } else {
            // Without its records the parent counts every test of the file as lost.
            m_outcome.noteSetupFailed();
        }
        if (!redirectOutput(m_directory.workerOutput(m_options.worker), m_directory.workerErrors(m_options.worker)))
            m_application->outcome().noteOutputLost();
        // A parent that is gone reads nothing more: the end of the input follows.
        writeWhole(m_control, FileDone{*m_file, m_outcome.exitStatus()}.line());
        // Letting go of many tests takes a while: the parent has the answer by then.
        m_application->releaseFile();
        discard(m_run);
        m_failedRun.reset();
        m_file.reset();
    }

    /// Lets go of a reading of the file without writing its report: another is the file's.
    static void discard(std::unique_ptr<ReadFile>& read)
    {
        if (read)
            read->options.junitFile.reset();
        read.reset();
    }

    const Options& m_options;
    const bool m_saveEachFile;
    Application* m_application;
    const JobDirectory m_directory;
    const int m_control;
    QSocketNotifier* m_input;
    QByteArray m_buffer;
    QList<qsizetype> m_runs; ///< ordered to run, not started yet
    std::unique_ptr<ReadFile> m_readAhead;
    qsizetype m_readAheadFile = -1;
    bool m_inputEnded = false;
    std::optional<qsizetype> m_file; ///< running now
    int m_iteration = 0;             ///< of --repeat, from 1
    std::unique_ptr<ReadFile> m_run; ///< of the running file's iteration
    std::unique_ptr<ReadFile> m_failedRun; ///< of its first iteration that did not pass
    RunOutcome m_outcome;            ///< of the file's iterations that ended
};

} // namespace

int serveJobs(const Options& given, int argc, char** argv)
{
    // Each file's globals are saved beside its report; the worker's own are not.
    Options options = given;
    const bool saveEachFile = options.saveVarsFile.has_value();
    options.saveVarsFile.reset();
    const JobDirectory directory(*options.jobsDir);
    // The parent reads the answers on our standard output: nothing else may reach it.
    const int control = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (control < 0 || !redirectOutput(directory.workerOutput(options.worker), directory.workerErrors(options.worker))) {
        KO_LOG(0, "Worker {} cannot set up its output: {}", options.worker, std::strerror(errno));
        return 2;
    }
    auto reporter = std::make_unique<Reporter>(&options);
    auto application = std::make_unique<Application>(&options, reporter.get(), argc, argv);
    new TerminationSignals::Watcher(application.get());
    application->startServing();
    auto* server = new FileServer(options, saveEachFile, application.get(), control);
    if (options.jobsReadAhead >= 0)
        server->readAhead(options.jobsReadAhead);
    QCoreApplication::exec();
    server->finish();
    RunOutcome& outcome = application->outcome();
    if (!reporter->finish())
        outcome.noteOutputLost();
    application->shutdown();
    if (TerminationSignals::received())
        outcome.noteSignal(TerminationSignals::signal());
    const int status = outcome.exitStatus();
    application.reset();
    reporter.reset();
    ::close(control);
    return status;
}

} // namespace Tester
