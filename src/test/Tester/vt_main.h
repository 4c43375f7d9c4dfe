#pragma once

#include "vt_selection.h"

#include <kocommon/KoTls.h>

#include <QString>
#include <QStringList>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace Tester {

/// The runner's options, filled once from the command line and read by everybody else.
/// File names (playbooks, -j, -L, -S, -T, --report-html, --last-failed, the TLS files) hold the
/// bytes given: see fileNameFromBytes.
struct Options
{
    QString programName = QStringLiteral("vorat");
    QString serverAddress = QStringLiteral("http://127.0.0.1");
    QString websocketAddress = QStringLiteral("ws://127.0.0.1:10091");
    QStringList paths;
    QStringList playbooks;
    // Set-up files run before every other test and are never selected away; tear-down files
    // run after them, also after a failure. Empty by default: a run without them is as before.
    QStringList setupFiles;    ///< --setup, in the order given
    QStringList teardownFiles; ///< --teardown, in the order given
    bool loop = false;
    bool dump = false;
    std::optional<QString> junitFile;
    QString name = QStringLiteral("vorat");
    double timeoutMultiplier = 1.0;
    std::optional<QString> loadVarsFile;
    std::optional<QString> saveVarsFile;
    QString tmpDir = QStringLiteral("/tmp/");

    // Running a suite in CI: all off by default, so a run without them keeps failing fast.
    bool keepGoing = false;
    bool list = false;
    Selection selection;
    std::optional<Shard> shard;
    int retries = 0;
    int repeat = 0; ///< iterations of --repeat; 0 when not given

    // Explaining failures: off by default, so a run without them prints and reports as before.
    bool trace = false;

    std::optional<QString> htmlReport; ///< --report-html: the page that shows the run
    // Mistakes that are otherwise only warned about (an undefined variable inside a text, a
    // key given twice) fail: off by default, so a run without it keeps passing as before.
    bool strict = false;
    // TLS: without these options every connection trusts the system's certificates, as before.
    KoTls::Options tlsOptions;
    std::optional<QSslConfiguration> tls; ///< set when any TLS option was given, read once

    // Parallel runs (vt_jobs): 1 runs every file in this process, as before.
    int jobs = 1;
    bool jobsInFinishOrder = false;        ///< --jobs-order finish: each file's lines as it ends
    std::optional<QString> durationsFile;  ///< --durations: an earlier report, longest files first
    /// --jobs-worker: this run is the worker of that number of a parent's --jobs; 0 otherwise.
    /// The parent logs the run's start and summary, and checks --last-failed over all files.
    int worker = 0;
    /// --jobs-dir: where a worker of --jobs leaves what each file it runs gave; a worker
    /// without it (the set-up's, the tear-down's) runs its files as any run does.
    std::optional<QString> jobsDir;
    /// --jobs-read-ahead: the playbook a worker reads at once, by its index, while its parent
    /// still reads them all: the one it is likely to be given first. -1: none.
    qsizetype jobsReadAhead = -1;
};

/// What the command line asks for, read without acting on it: main applies it.
struct CommandLine
{
    enum class Action { Run, ShowHelp, ShowVersion, Refuse, Merge };
    Action action = Action::Run;
    /// Why the command line is refused (Refuse): lines for stderr, file names in their bytes.
    std::string refusal;
    bool usageFollows = false; ///< the usage text goes after the refusal
    Options options;
    int verbosity = 0;                     ///< how many -v: each raises the logger's level by one
    QStringList secretNames;               ///< --secret: the variables whose values are masked
    std::optional<QString> lastFailedFile; ///< --last-failed: read once a signal can end the wait
    /// What is doubtful but not refused (a -p directory that does not exist): logged by main.
    QStringList warnings;
    /// The options a worker of --jobs is given, as words: all but the playbooks and what the
    /// parent does itself (the reports, the saved and loaded variables, the shard, the hand-out,
    /// the set-up and tear-down files, the repetitions).
    std::vector<std::string> workerArguments;
    std::optional<QString> mergeOutput; ///< --merge: the report the playbook arguments merge into
};

/// Reads the command line into a record and changes nothing: no logger, no registry, no file
/// read. Names are only looked up, so that an output that would replace an input is refused.
CommandLine parseCommandLine(int argc, char** argv);

void printUsage(const Options& options, FILE* stream);
void printVersion();

/// Whether the address parses as a URL with one of the allowed schemes; `why` (when given)
/// receives the line that says why not, which names, for an address without "://", the
/// expected form (such as "ws://HOST:PORT or wss://HOST:PORT").
bool checkAddress(const QString& address, const QStringList& schemes, const QString& expectedForm = {},
                  std::string* why = nullptr);

/// Whether a loop (--loop, --repeat) runs another iteration after `iteration` (from 1) ended
/// with `status`: main follows it, and the tear-down files run in the iteration it ends.
bool iterationFollows(const Options& options, int iteration, int status);

/// The handler of SIGTERM, SIGINT and SIGHUP: asks the running event loop to end with status 3.
void onTerminationSignal(int signal);

/// Runs playrun: the whole of main.
int main(int argc, char** argv);

} // namespace Tester
