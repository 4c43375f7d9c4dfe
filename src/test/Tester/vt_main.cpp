#include "vt_main.h"

#include "vt_app.h"
#include "vt_file_name.h"
#include "vt_format.h"
#include "vt_loop_stats.h"
#include "vt_playbook_item.h"
#include "vt_report_html.h"
#include "vt_reporter.h"
#include "vt_run_outcome.h"
#include "vt_secrets.h"
#include "vt_signals.h"

#include <kocommon/KoCmdLine.h>
#include <kocommon/KoLog.h>
#include <kocommon/KoLogger.h>

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <utility>

namespace Tester {

namespace {

constexpr const char* ProductName = "Orvane";
constexpr const char* Version = "3.2.0";

// Options that have only a long name.
enum LongOnly : int {
    OptList = 1000,
    OptFilter,
    OptTag,
    OptExcludeTag,
    OptShard,
    OptLastFailed,
    OptRetries,
    OptRepeat,
    OptTrace,
    OptSecret,
    OptReportHtml,
    OptStrict,
    OptCaFile,
    OptInsecure,
    OptClientCert,
    OptClientKey,
};

constexpr KoCmdLine::Option OptionTable[] = {
    {'d', "dump", KoCmdLine::NoArgument},
    {'h', "help", KoCmdLine::NoArgument},
    {'j', "output-junit", KoCmdLine::RequiredArgument},
    {'l', "loop", KoCmdLine::NoArgument},
    {'L', "load-vars", KoCmdLine::RequiredArgument},
    {'n', "name", KoCmdLine::RequiredArgument},
    {'p', "path", KoCmdLine::RequiredArgument},
    {'s', "server-address", KoCmdLine::RequiredArgument},
    {'S', "save-vars", KoCmdLine::RequiredArgument},
    {'t', "timeout-multiplier", KoCmdLine::RequiredArgument},
    {'T', "tmp-dir", KoCmdLine::RequiredArgument},
    {'V', "version", KoCmdLine::NoArgument},
    {'v', nullptr, KoCmdLine::NoArgument},
    {'w', "websocket-address", KoCmdLine::RequiredArgument},
    {'k', "keep-going", KoCmdLine::NoArgument},
    {OptList, "list", KoCmdLine::NoArgument},
    {OptFilter, "filter", KoCmdLine::RequiredArgument},
    {OptTag, "tag", KoCmdLine::RequiredArgument},
    {OptExcludeTag, "exclude-tag", KoCmdLine::RequiredArgument},
    {OptShard, "shard", KoCmdLine::RequiredArgument},
    {OptLastFailed, "last-failed", KoCmdLine::RequiredArgument},
    {OptRetries, "retries", KoCmdLine::RequiredArgument},
    {OptRepeat, "repeat", KoCmdLine::RequiredArgument},
    {OptTrace, "trace", KoCmdLine::NoArgument},
    {OptSecret, "secret", KoCmdLine::RequiredArgument},
    {OptReportHtml, "report-html", KoCmdLine::RequiredArgument},
    {OptStrict, "strict", KoCmdLine::NoArgument},
    {OptCaFile, "ca-file", KoCmdLine::RequiredArgument},
    {OptInsecure, "insecure", KoCmdLine::NoArgument},
    {OptClientCert, "client-cert", KoCmdLine::RequiredArgument},
    {OptClientKey, "client-key", KoCmdLine::RequiredArgument},
    {0, nullptr, 0},
};

constexpr const char* UsageText = R"(
USAGE: {0} [args] <playbook> [<playbook> ...]

Runs one or more space-separated playbooks.

Where [args] can be the following:
  -d, --dump                Parse the playbooks, print them and exit without running
                            any test. Does not need the Orvane daemon or the webserver.
  -h, --help                Print this help message and exit.
  -j, --output-junit <file> Write the test results to a JUnit XML file.
  -l, --loop                Run in a loop until canceled or failed.
  -L, --load-vars <file>    Load global variables from a JSON file.
  -n, --name <name>         Name stored in the `<testsuites>` tag of the JUnit XML file.
  -p, --path <path>         Add a path to the list of paths for CLI commands.
                            Defaults to the current directory.
  -s, --server-address http://<address>[:<port>]
                            The webserver address. Defaults to 'http://127.0.0.1'.
  -S, --save-vars <file>    Save global variables to a JSON file.
  -t, --timeout-multiplier <multiplier>
                            Multiplier for the timeout values in the playbooks
                            (e.g. `2.0` doubles all timeouts). Defaults to 1.0.
  -T, --tmp-dir <dir>       Use a specific temporary directory instead of the system default.
                            Also published as the `TMPDIR` global variable.
  -V, --version             Print version information and exit.
  -v                        Makes the runner more verbose.
                            Can be used multiple times to make it even more verbose.
  -w, --websocket-address ws://<address>:<port>
                            The websocket server address and port number.
                            Defaults to 'ws://127.0.0.1:10091'.

Running large suites:
  -k, --keep-going          Run every test even after one failed or timed out.
      --list                Print the tests that would run, as FILE:LINE: NAME, and exit.
      --filter <regex>      Run the tests whose name matches; repeatable (any matches).
      --tag <word>          Run the tests that carry the tag; repeatable (any of them).
      --exclude-tag <word>  Never run the tests that carry the tag; repeatable.
      --shard <k>/<n>       Run the k-th of n parts of the suite, split by files.
      --last-failed <file>  Run the tests that failed, errored or did not run in an
                            earlier JUnit XML report.
      --retries <n>         Run a test that fails up to n more times; a later pass
                            counts as passed and flaky.
      --repeat <n>          Run the suite n times, then print per-test statistics.

Explaining failures:
      --trace               Record a timeline of each test (messages sent and received,
                            HTTP exchanges, programs run, comparisons, stores) and print
                            it after the failure of a test that fails, errors or times
                            out; also write it into the test's system-out in the JUnit
                            XML file, and give every testcase its file and line. Each test
                            keeps its last 300 events, each quoting at most 4 KiB.
      --secret <name>       Show the value of the variable as *** (also its base64 and
                            URL-encoded forms, also inside other words) in every log
                            line, failure, trace, dump and JUnit XML file; repeatable.
                            --save-vars still writes the real value.
      --report-html <file>  Write the run as one self-contained HTML page: summary,
                            tests, failures with their output and trace, timings and
                            loop statistics.
      --strict              Fail a task that uses an undefined variable inside a text
                            and reject a playbook that gives a key twice in one mapping,
                            instead of warning about them.

TLS (https:// and wss:// addresses):
      --ca-file <file>      Trust the PEM certificates in the file (a private CA or a
                            self-signed certificate) in addition to the system's.
      --insecure            Verify no certificate at all; logs a warning at start-up.
      --client-cert <file>  Show this PEM certificate to servers that ask for one;
                            needs --client-key.
      --client-key <file>   The PEM private key of --client-cert (no passphrase).

Exit codes:
  0 - Success
  1 - At least one test failed
  2 - Failed to set up the test system
  3 - Test canceled before it was able to finish
)";

QString programNameOf(int argc, char** argv)
{
    if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0')
        return QStringLiteral("vorat");
    const QString path = QString::fromUtf8(argv[0]);
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

/// A value of a new option that the runner cannot use: one line naming the option.
bool badValue(Options& options, const char* option, const QString& value, const QString& why = {})
{
    if (why.isEmpty())
        fmt::print(stderr, "Invalid value '{}' for {}\n", value, option);
    else
        fmt::print(stderr, "Invalid value '{}' for {}: {}\n", value, option, why);
    options.usageError = true;
    return false;
}

/// A whole number at least `minimum`, as the count options take it.
std::optional<int> countValue(const QString& text, int minimum)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok && value >= minimum ? std::optional<int>(value) : std::nullopt;
}

/// Applies one of the options for running large suites; false stops the walk.
bool applySuiteOption(Options& options, int code, const QString& argument)
{
    switch (code) {
    case 'k': options.keepGoing = true; return true;
    case OptList: options.list = true; return true;
    case OptTrace: options.trace = true; return true;
    case OptStrict: options.strict = true; return true;
    case OptSecret:
        // An empty name would be nobody's variable; a name is never masked, only its value.
        if (argument.isEmpty())
            return badValue(options, "--secret", argument, QStringLiteral("the name is empty"));
        options.secrets.append(argument);
        Secrets::instance().addName(argument);
        return true;
    case OptFilter: {
        const QRegularExpression filter(argument);
        if (argument.isEmpty() || !filter.isValid())
            return badValue(options, "--filter", argument, filter.errorString());
        options.selection.filters.append(filter);
        return true;
    }
    case OptTag:
    case OptExcludeTag:
        if (!isTagWord(argument))
            return badValue(options, code == OptTag ? "--tag" : "--exclude-tag", argument, QStringLiteral("not a word"));
        (code == OptTag ? options.selection.tags : options.selection.excludedTags).append(argument);
        return true;
    case OptShard:
        options.shard = parseShard(argument);
        return options.shard ? true : badValue(options, "--shard", argument, QStringLiteral("expected K/N with 1 <= K <= N"));
    case OptLastFailed:
        try {
            options.selection.lastFailed = FailedTests::read(argument);
        } catch (const Error& e) {
            return badValue(options, "--last-failed", argument, QString::fromUtf8(e.what()));
        }
        return true;
    case OptRetries: {
        const std::optional<int> retries = countValue(argument, 0);
        if (!retries)
            return badValue(options, "--retries", argument);
        options.retries = *retries;
        return true;
    }
    case OptRepeat: {
        const std::optional<int> repeat = countValue(argument, 1);
        if (!repeat)
            return badValue(options, "--repeat", argument);
        options.repeat = *repeat;
        return true;
    }
    default: return false;
    }
}

bool usageFailure(Options& options, const char* format, const std::string& word)
{
    fmt::print(stderr, fmt::runtime(format), word);
    options.usageError = true;
    printUsage(options, stderr);
    return false;
}

/// A value the runner cannot use ends the run like any other command-line mistake.
bool rejectValue(Options& options)
{
    options.usageError = true;
    return false;
}

/// A file name that cannot be written ends the run before anything is read or sent.
bool checkOutputName(Options& options, const char* option, const QString& fileName)
{
    if (!fileName.isEmpty())
        return true;
    fmt::print(stderr, "Invalid file name '' for option {}: the name is empty\n", option);
    return rejectValue(options);
}

bool checkDirectory(Options& options, const QString& fileName)
{
    const QByteArray name = fileNameBytes(fileName);
    struct stat info{};
    const int error = ::stat(name.constData(), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (error == 0)
        return true;
    fmt::print(stderr, "Invalid directory '{}' for option -T: {}\n", name, std::strerror(error));
    return rejectValue(options);
}

/// What the output of an option would overwrite: the other file's role and name; nothing when
/// it is apart. An output over a playbook or the -L file would destroy it, and two outputs into
/// one file would lose one of them. Loading from and saving to one file stays allowed: it
/// carries variables from run to run. A device (/dev/null) can take any number of outputs.
std::optional<std::pair<QString, QString>> overwrittenBy(const Options& options, const char* option, const QString& output)
{
    if (isCharacterDevice(output))
        return std::nullopt;
    for (const QString& playbook : options.playbooks) {
        if (sameFile(output, playbook))
            return std::pair(QStringLiteral("the playbook"), playbook);
    }
    if (std::strcmp(option, "-S") == 0)
        return std::nullopt;
    const std::pair<const char*, const std::optional<QString>*> others[] = {
        {"the -L file", &options.loadVarsFile},
        {"the -S file", &options.saveVarsFile},
        {"the -j file", std::strcmp(option, "-j") == 0 ? nullptr : &options.junitFile},
    };
    for (const auto& [role, other] : others) {
        if (other && *other && sameFile(output, **other))
            return std::pair(QString::fromLatin1(role), **other);
    }
    return std::nullopt;
}

bool checkOutputsApart(Options& options)
{
    const std::pair<const char*, const std::optional<QString>*> outputs[] = {
        {"-j", &options.junitFile}, {"-S", &options.saveVarsFile}, {"--report-html", &options.htmlReport}};
    for (const auto& [option, output] : outputs) {
        const auto overwritten = *output ? overwrittenBy(options, option, **output) : std::nullopt;
        if (!overwritten)
            continue;
        fmt::print(stderr, "Invalid file name '{}' for option {}: it is the same file as {} '{}'\n",
                   fileNameBytes(**output), option, overwritten->first, fileNameBytes(overwritten->second));
        return rejectValue(options);
    }
    return true;
}

/// Applies one of the TLS options; false when the code is none of them.
bool applyTlsOption(Options& options, int code, const QString& fileName)
{
    switch (code) {
    case OptCaFile: options.tlsOptions.caFile = fileName; return true;
    case OptInsecure: options.tlsOptions.insecure = true; return true;
    case OptClientCert: options.tlsOptions.clientCert = fileName; return true;
    case OptClientKey: options.tlsOptions.clientKey = fileName; return true;
    default: return false;
    }
}

/// Applies one recognised option; false stops the walk. File names keep the bytes given.
bool applyOption(Options& options, int code, const QString& argument, const QString& fileName)
{
    switch (code) {
    case 'd': options.dump = true; return true;
    case 'j': options.junitFile = fileName; return checkOutputName(options, "-j", fileName);
    case 'l': options.loop = true; return true;
    case 'L': options.loadVarsFile = fileName; return true;
    case 'n': options.name = argument; return true;
    case 'p': options.paths.append(argument); return true;
    case 'S': options.saveVarsFile = fileName; return checkOutputName(options, "-S", fileName);
    case OptReportHtml: options.htmlReport = fileName; return checkOutputName(options, "--report-html", fileName);
    case 'T': options.tmpDir = fileName; return checkDirectory(options, fileName);
    case 'v': KoLogger::instance().increaseMaxVerbosity({}); return true;
    case 's':
        if (!checkAddress(argument, {QStringLiteral("http"), QStringLiteral("https")},
                          QStringLiteral("http://HOST[:PORT] or https://HOST[:PORT]")))
            return rejectValue(options);
        options.serverAddress = argument;
        return true;
    case 'w':
        if (!checkAddress(argument, {QStringLiteral("ws"), QStringLiteral("wss")},
                          QStringLiteral("ws://HOST:PORT or wss://HOST:PORT")))
            return rejectValue(options);
        options.websocketAddress = argument;
        return true;
    case 't': {
        bool ok = false;
        const double multiplier = argument.toDouble(&ok);
        // NaN passes "<= 0" and would make every timeout 0; infinity overflows them.
        if (!ok || !std::isfinite(multiplier) || multiplier <= 0.0) {
            fmt::print(stderr, "Invalid timeout multiplier value '{}'\n", argument);
            return rejectValue(options);
        }
        options.timeoutMultiplier = multiplier;
        return true;
    }
    case 'V': printVersion(); return false;
    case 'h': printUsage(options, stdout); return false;
    default:
        return applyTlsOption(options, code, fileName) || applySuiteOption(options, code, argument);
    }
}

} // namespace

void printUsage(const Options& options, FILE* stream)
{
    fmt::print(stream, fmt::runtime(UsageText), options.programName);
}

void printVersion()
{
    fmt::print("{} functional test runner version {}\n", ProductName, Version);
    fmt::print("Copyright (C) the {} developers. This is free software with ABSOLUTELY NO WARRANTY.\n",
               ProductName);
}

bool checkAddress(const QString& address, const QStringList& schemes, const QString& expectedForm)
{
    // Without "://" Qt reads HOST:PORT as a scheme or a path, and its reason alone does not
    // say what to write instead.
    const bool schemeless = !address.contains(QLatin1String("://"));
    const QString expected =
        expectedForm.isEmpty() || !schemeless ? QString() : QStringLiteral(": expected ") + expectedForm;
    const QUrl url(address, QUrl::TolerantMode);
    if (!url.isValid()) {
        fmt::print(stderr, "Invalid address '{}': {}{}\n", address, url.errorString(), expected);
        return false;
    }
    if (!schemes.contains(url.scheme())) {
        fmt::print(stderr, "Invalid scheme in '{}'{}\n", address, expected);
        return false;
    }
    return true;
}

bool parseCommandLine(Options& options, int argc, char** argv)
{
    options.programName = programNameOf(argc, argv);
    options.tmpDir = QDir::tempPath();

    const KoCmdLine cmdLine(OptionTable, argc, argv);
    for (auto item = cmdLine.begin(); !(item == cmdLine.end()); item.next()) {
        const std::string& word = item->argument ? *item->argument : std::string();
        const QString argument = QString::fromStdString(word);
        const QString fileName = fileNameFromBytes(word);
        switch (item->code) {
        case KoCmdLine::PlainArgument: options.playbooks.append(fileName); break;
        case KoCmdLine::UnknownOption:
            return usageFailure(options, "Unknown command line option '{}'.\n\n", item->text);
        case KoCmdLine::MissingArgument:
            return usageFailure(options, "Command line option '{}' requires an argument.\n\n", item->text);
        default:
            if (!applyOption(options, item->code, argument, fileName))
                return false;
        }
    }
    if (options.paths.isEmpty())
        options.paths.append(QDir::currentPath());
    return checkOutputsApart(options);
}

void onTerminationSignal(int signal)
{
    TerminationSignals::notify(signal);
}

namespace {

/// What a loop has seen so far, for the statistics and the HTML report.
struct LoopState
{
    /// The most of the failed records of earlier iterations that the JUnit file carries: a
    /// loop that fails for hours must not fill the memory or the disk.
    static constexpr qsizetype EarlierFailuresLimit = 32 * 1024 * 1024;

    LoopStatistics statistics;
    RunOutcome outcome; ///< of the iterations so far
    QByteArray earlierFailures; ///< JUnit suites of the records that did not pass
    int iterationsLeftOut = 0;  ///< failed iterations whose records did not fit

    void keepFailures(const Reporter& reporter, int iteration)
    {
        const QByteArray failures = reporter.failuresOfIteration(iteration);
        if (failures.isEmpty())
            return;
        if (earlierFailures.size() + failures.size() <= EarlierFailuresLimit)
            earlierFailures += failures;
        else
            ++iterationsLeftOut;
    }
    QDateTime start = QDateTime::currentDateTime();
    KoTime::Timer clock;
};

/// Writes the HTML report of the run (in a loop: of the loop so far), when one was asked for.
bool writeHtml(const Options& options, const Reporter& reporter, const RunOutcome& outcome, int iteration,
               const LoopState* loop)
{
    if (!options.htmlReport)
        return true;
    HtmlRun run;
    run.options = &options;
    run.reporter = &reporter;
    run.statistics = loop ? &loop->statistics : nullptr;
    run.start = loop ? loop->start : reporter.startTime();
    run.duration = loop ? loop->clock.stop() : reporter.duration();
    RunOutcome whole = loop ? loop->outcome : RunOutcome();
    whole.add(outcome);
    run.exitStatus = whole.exitStatus();
    run.signal = outcome.signal();
    run.iterations = iteration;
    return writeHtmlReport(*options.htmlReport, run);
}

/// Reads the TLS files once, before anything connects; false when one cannot be used.
bool loadTls(Options& options, int argc, char** argv)
{
    if (!options.tlsOptions.any())
        return true;
    // Qt loads its TLS backend on first use and ties it to the application object of the
    // moment; without one it warns on stderr at every later one. The configuration outlives
    // this one and serves the applications of every run.
    const QCoreApplication loader(argc, argv);
    QString error;
    options.tls = KoTls::configuration(options.tlsOptions, error);
    if (!options.tls)
        fmt::print(stderr, "{}\n", error);
    return options.tls.has_value();
}

/// Runs the suite once; iteration is 0 outside a loop. Returns what ended the run.
RunOutcome runOnce(const Options& options, int argc, char** argv, int iteration, LoopState* loop)
{
    auto reporter = std::make_unique<Reporter>(&options);
    auto application = std::make_unique<Application>(&options, reporter.get(), argc, argv);
    RunOutcome& outcome = application->outcome();
    new TerminationSignals::Watcher(application.get());
    application->setIteration(iteration);
    reporter->setEarlierFailures(loop ? &loop->earlierFailures : nullptr);
    reporter->start();
    const Application::SetupResult setup = application->setup();
    if (setup == Application::Ready)
        QCoreApplication::exec();
    else if (setup == Application::SetupFailed)
        outcome.noteSetupFailed();
    // A signal can arrive while the loop stands still (a CLI task's child runs, a file is read
    // or written); the failed step may then end the run before the watcher does. The signal
    // decides the status, and the test it interrupted is reported as such.
    if (TerminationSignals::received()) {
        outcome.noteSignal(TerminationSignals::signal());
        application->recordInterruption(
            QStringLiteral("Cancelled by %1").arg(QLatin1String(TerminationSignals::name(outcome.signal()))));
    }
    if (!reporter->finish())
        outcome.noteOutputLost();
    if (setup != Application::NothingToRun)
        application->shutdown();
    // Saving the variables can be interrupted as well.
    if (TerminationSignals::received())
        outcome.noteSignal(TerminationSignals::signal());
    if (loop) {
        loop->statistics.add(*reporter);
        loop->keepFailures(*reporter, iteration);
    }
    // Last, so that the page shows the status that everything before it decided.
    if (!writeHtml(options, *reporter, outcome, iteration, loop))
        outcome.noteOutputLost();
    if (TerminationSignals::received())
        outcome.noteSignal(TerminationSignals::signal());
    if (outcome.signal() != 0)
        KO_LOG(1, "Run cancelled by {}", TerminationSignals::name(outcome.signal()));
    return outcome;
}

} // namespace

int main(int argc, char** argv)
{
    ignoreBrokenPipes();
    KoLogger::instance().addSink(
        std::make_unique<MaskingSink>(std::make_unique<KoLogger::StdOutSink>(stdout, stdout, stdout)), 1);

    Options options;
    if (!parseCommandLine(options, argc, argv))
        return options.usageError ? 2 : 0;

    noteSecretValues();
    if (!loadTls(options, argc, argv))
        return 2;
    if (options.playbooks.isEmpty()) {
        KO_LOG(0, "At least one playbook shall be defined");
        return 2;
    }
    if (!TerminationSignals::install(onTerminationSignal)) {
        KO_LOG(0, "sigaction() failed: {}", std::strerror(errno));
        return 2;
    }

    if (options.dump || options.list) {
        // A list is read by scripts: only failures join its lines, unless -v asked for more.
        if (options.list)
            KoLogger::instance().setMaxVerbosity(KoLogger::Level(KoLogger::instance().maxVerbosity() - 1));
        auto reporter = std::make_unique<Reporter>(&options);
        auto application = std::make_unique<Application>(&options, reporter.get(), argc, argv);
        RunOutcome& outcome = application->outcome();
        if (!(options.dump ? application->dump() : application->list()))
            outcome.noteSetupFailed();
        // The dump prints no log lines after the playbooks, not even the run time.
        KoLogger::destroyInstance();
        if (!reporter->finish())
            outcome.noteOutputLost();
        if (TerminationSignals::received())
            outcome.noteSignal(TerminationSignals::signal());
        const int status = outcome.exitStatus();
        application.reset();
        reporter.reset();
        return status;
    }

    for (const QString& warning : KoTls::warnings(options.tlsOptions))
        KO_LOG(1, "{}", warning);

    const bool looping = options.loop || options.repeat > 0;
    LoopState loop;
    for (int iteration = 1;; ++iteration) {
        const RunOutcome outcome = runOnce(options, argc, argv, looping ? iteration : 0, looping ? &loop : nullptr);
        loop.outcome.add(outcome);
        const int iterationStatus = outcome.exitStatus();
        const bool goOn = iterationStatus == 0 || (iterationStatus == 1 && options.keepGoing);
        if (!goOn || !looping || (options.repeat > 0 && iteration >= options.repeat))
            break;
    }
    if (looping)
        loop.statistics.log();
    warnAboutSecretsWithoutValue();
    const int status = loop.outcome.exitStatus();

    KoLogger::destroyInstance();
    return status;
}

} // namespace Tester
