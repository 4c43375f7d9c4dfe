#include "vt_process.h"


#include "vt_format.h"
#include "vt_main.h"
#include "vt_secrets.h"
#include "vt_signals.h"
#include "vt_transport.h"

#include <kocommon/KoException.h>
#include <kocommon/KoLog.h>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace Tester {

namespace {

constexpr int StartTimeoutMs = 1000;
constexpr int KillWaitMs = 1000;
/// How often a running child's deadline and the termination signals are looked at: the
/// event loop stands still meanwhile.
constexpr int WaitSliceMs = 50;
/// What is kept of each output stream; a child that writes more is still drained, so it never
/// blocks on a full pipe, but the rest is dropped instead of filling the runner's memory.
constexpr qsizetype OutputLimit = 64 * 1024 * 1024;

/// Past this size a stream reserves the whole limit at once: pages never written cost no
/// memory, while growing step by step copies the text and can leave the old blocks resident.
constexpr qsizetype ReserveAllBeyond = 1024 * 1024;

/// Appends what fits under the limit; true when something had to be dropped.
bool appendLimited(QByteArray& kept, const QByteArray& more)
{
    const qsizetype taken = qMin(OutputLimit - kept.size(), more.size());
    if (kept.size() + taken > ReserveAllBeyond && kept.capacity() < OutputLimit)
        kept.reserve(OutputLimit);
    kept.append(more.constData(), taken);
    return more.size() > taken;
}

/// Runs in the child between fork and exec, so it makes async-signal-safe calls only.
void prepareChild(pid_t runner)
{
    // The child leads a process group of its own, so that killing it reaches what it started:
    // a script that hangs in a program it called would otherwise leave that program running.
    ::setpgid(0, 0);
    // A runner killed outright (SIGKILL, the OOM killer) cannot kill the child any more: the
    // kernel does it then. A runner that died before this call sends no signal: end at once.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != runner)
        ::_exit(127);
    // The runner ignores SIGPIPE, and an ignored signal stays ignored across exec: the
    // program gets the default that it would get from a shell.
    ::signal(SIGPIPE, SIG_DFL);
}

/// Only an executable regular file in a --path directory stands for the program: a directory
/// or a data file of that name would fail to start where the system's search finds the program.
bool isProgram(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

} // namespace

Command split(const QString& command)
{
    QStringList words;
    QString word;
    bool inWord = false;
    const qsizetype n = command.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = command.at(i);
        if (c.isSpace()) {
            if (inWord)
                words.append(word);
            word.clear();
            inWord = false;
        } else if (c == u'\\') {
            if (++i == n)
                throw KoException("trailing backslash at the end of the command");
            word.append(command.at(i));
            inWord = true;
        } else if (c == u'\'') {
            const qsizetype close = command.indexOf(u'\'', i + 1);
            if (close < 0)
                throw KoException("unterminated single quote in the command");
            word.append(QStringView(command).mid(i + 1, close - i - 1));
            i = close;
            inWord = true;
        } else if (c == u'"') {
            for (++i;; ++i) {
                if (i == n)
                    throw KoException("unterminated double quote in the command");
                const QChar d = command.at(i);
                if (d == u'"')
                    break;
                if (d == u'\\' && i + 1 < n) {
                    const QChar next = command.at(i + 1);
                    if (next == u'"' || next == u'$' || next == u'\\' || next == u'`') {
                        word.append(next);
                        ++i;
                        continue;
                    }
                }
                word.append(d);
            }
            inWord = true;
        } else {
            word.append(c);
            inWord = true;
        }
    }
    if (inWord)
        words.append(word);
    if (words.isEmpty() || words.first().isEmpty())
        throw KoException("empty command");
    return Command{words.takeFirst(), words};
}

Process::Process(const Options* options, QObject* parent)
    : QObject(parent), m_process(new QProcess(this)), m_options(options)
{
    // Taken before any fork: the child compares its parent with it to notice a runner that
    // died before the death signal was asked for.
    const pid_t runner = ::getpid();
    m_process->setChildProcessModifier([runner] { prepareChild(runner); });
    // Each read takes at most what the pipe holds and is moved under the limit at once: a
    // child that writes without pause cannot pile up more in the runner than the limit.
    connect(m_process, &QProcess::readyReadStandardOutput, this,
            [this] { m_outputCut |= appendLimited(m_keptOutput, m_process->readAllStandardOutput()); });
    connect(m_process, &QProcess::readyReadStandardError, this,
            [this] { m_outputCut |= appendLimited(m_keptError, m_process->readAllStandardError()); });
}

bool Process::init(TestSuite* suite)
{
    if (suite)
        finishRecord(suite->addTest(QStringLiteral("CLI process runner initialization")), TestPassed);
    m_ready = true;
    emit ready();
    return true;
}

std::optional<int> Process::run(const QString& program, const QStringList& arguments, int timeoutMs)
{
    m_keptOutput.clear();
    m_keptError.clear();
    m_outputCut = false;
    if (!m_ready)
        return std::nullopt;
    if (TerminationSignals::received())
        return cancel(program);

    const QString path = resolve(program);
    KO_LOG(5, "cli process start: '{} {}'", path, arguments.join(u' '));
    m_process->start(path, arguments, QIODevice::ReadWrite);
    if (!m_process->waitForStarted(StartTimeoutMs)) {
        const QString unusable = notExecutable(program);
        m_lastError = unusable.isEmpty() ? m_process->errorString() : unusable;
        KO_LOG(1, "Failed to start the process '{}': {}", program, m_lastError);
        // A child that is merely slow to start must not outlive the attempt.
        stopChild();
        emit error();
        return std::nullopt;
    }

    // Waiting in slices lets a termination signal or the deadline end the wait; the output
    // is kept as it arrives (see the constructor).
    const QDeadlineTimer deadline(qMax(0, timeoutMs));
    while (!m_process->waitForFinished(int(qMin<qint64>(deadline.remainingTime(), WaitSliceMs)))) {
        if (m_process->state() == QProcess::NotRunning)
            break;
        if (TerminationSignals::received()) {
            stopChild();
            return cancel(program);
        }
        if (deadline.hasExpired()) {
            m_lastError = m_process->errorString();
            KO_LOG(1, "Failed to finish the process '{}': {}", program, m_lastError);
            stopChild();
            emit error();
            return std::nullopt;
        }
    }
    m_outputCut |= appendLimited(m_keptOutput, m_process->readAllStandardOutput());
    m_outputCut |= appendLimited(m_keptError, m_process->readAllStandardError());

    // A child killed by signal N reports -N, so that no expected exit code matches a crash by
    // chance: Qt reports the bare signal number, which a normal exit can have as well.
    const bool crashed = m_process->exitStatus() == QProcess::CrashExit;
    const int exitCode = crashed ? -m_process->exitCode() : m_process->exitCode();
    KO_LOG(4, "cli process exit code {}", exitCode);
    if (m_outputCut)
        KO_LOG(1, "Output of the process '{}' was cut to its first {} bytes per stream", program, OutputLimit);
    // A `secret: true` capture learns its value from the output: logged before, it shows whole.
    const bool logAfter = Secrets::instance().hasStoredNames();
    if (!logAfter)
        logOutputs();
    emit finished(exitCode);
    if (logAfter)
        logOutputs();
    return exitCode;
}

void Process::logOutputs() const
{
    // Converted for the log only when it is shown: as text each stream takes twice its bytes.
    if (KoLogger::instance().maxVerbosity() < 5)
        return;
    if (!m_keptOutput.isEmpty())
        KO_LOG(5, "cli process stdout:\n{}\n", standardOutput());
    if (!m_keptError.isEmpty())
        KO_LOG(5, "cli process stderr:\n{}\n", standardError());
}

std::optional<int> Process::cancel(const QString& program)
{
    // Not an error of the runner: the run ends with the signal's own status.
    m_lastError = QStringLiteral("cancelled by a termination signal");
    KO_LOG(1, "Cancelled the process '{}': a termination signal arrived", program);
    return std::nullopt;
}

void Process::stopChild()
{
    if (m_process->state() == QProcess::NotRunning)
        return;
    if (const qint64 pid = m_process->processId(); pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    m_process->kill();
    m_process->waitForFinished(KillWaitMs);
    // Output of a killed child is not kept.
    m_process->readAllStandardOutput();
    m_process->readAllStandardError();
    m_keptOutput.clear();
    m_keptError.clear();
}

void Process::close()
{
    m_ready = false;
}

QString Process::notExecutable(const QString& program) const
{
    // The system's search then says only "No such file or directory", while the user can see
    // the file right there.
    for (const QString& directory : m_options->paths) {
        const QString candidate = QStringLiteral("%1/%2").arg(directory, program);
        const QFileInfo info(candidate);
        if (info.isFile() && !info.isExecutable())
            return QStringLiteral("found %1, but it is not executable").arg(candidate);
    }
    return {};
}

QString Process::resolve(const QString& program) const
{
    for (const QString& directory : m_options->paths) {
        const QString candidate = QStringLiteral("%1/%2").arg(directory, program);
        if (isProgram(candidate))
            return candidate;
    }
    return program;
}

} // namespace Tester
