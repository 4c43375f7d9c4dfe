#include "vt_main.h"

#include "vt_app.h"
#include "vt_file_name.h"
#include "vt_format.h"
#include "vt_input_file.h"
#include "vt_job_worker.h"
#include "vt_jobs.h"
#include "vt_junit_merge.h"
#include "vt_loop_stats.h"
#include "vt_playbook_item.h"
#include "vt_report_html.h"
#include "vt_reporter.h"
#include "vt_run_outcome.h"
#include "vt_secrets.h"
#include "vt_signals.h"
#include "vt_suggest.h"

#include <kocommon/KoCmdLine.h>
#include <kocommon/KoLog.h>
#include <kocommon/KoLogger.h>

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QThread>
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
    OptSetup,
    OptTeardown,
    OptJobsOrder,
    OptDurations,
    OptJobsWorker,
    OptJobsDir,
    OptJobsReadAhead,
    OptMerge,
};

constexpr KoCmdLine::Option OwnOptions[] = {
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
    {OptSetup, "setup", KoCmdLine::RequiredArgument},
    {OptTeardown, "teardown", KoCmdLine::RequiredArgument},
    {'J', "jobs", KoCmdLine::RequiredArgument},
    {OptJobsOrder, "jobs-order", KoCmdLine::RequiredArgument},
    {OptDurations, "durations", KoCmdLine::RequiredArgument},
    {OptMerge, "merge", KoCmdLine::RequiredArgument},
    // Given by the parent of --jobs to its workers only: not in the usage text.
    {OptJobsWorker, "jobs-worker", KoCmdLine::RequiredArgument},
    {OptJobsDir, "jobs-dir", KoCmdLine::RequiredArgument},
    {OptJobsReadAhead, "jobs-read-ahead", KoCmdLine::RequiredArgument},
};

constexpr auto OptionTable = KoCmdLine::join(OwnOptions, KoTls::CommandLineOptions);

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
      --setup <file>        Run the playbook file before every other test, whatever
                            the selection or shard; its globals reach every test. A
                            test of it that does not complete ends the run with 2.
                            Repeatable, run in the order given; once in a loop.
                            With --jobs it runs once, before the workers, and its
                            globals reach every worker.
      --teardown <file>     Run the playbook file after the other tests, also after
                            a failure, not after a signal. Repeatable, run in the
                            order given; once, at the end of a loop.
  -J, --jobs <n>            Run n playbook files at a time in n worker processes
                            ('auto': one per core), each with its own session.
                            Each file's lines are printed together when it ends;
                            the summary, -j, -S and --report-html cover the whole run.
                            A file cannot see the global variables that another file
                            stored: store them in a --setup file, or give them with -L.
      --jobs-order <order>  'given' (the default) prints the files' lines in the
                            order of the arguments, 'finish' as the files end.
      --durations <file>    Hand out the longest files first, by the times of an
                            earlier JUnit XML report (else of --last-failed).
      --merge <out> <in>... Merge the JUnit XML reports of shards into one report and
                            exit; each shard keeps its own set-up suite.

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
)";

constexpr const char* UsageEnd = R"(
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

/// Stops the walk: the command line is refused with these lines (status 2).
template <typename... Args>
bool refuse(CommandLine& commandLine, fmt::format_string<Args...> format, Args&&... args)
{
    commandLine.action = CommandLine::Action::Refuse;
    commandLine.refusal += fmt::format(format, std::forward<Args>(args)...);
    return false;
}

/// A value of a new option that the runner cannot use: one line naming the option.
bool badValue(CommandLine& commandLine, const char* option, const QString& value, const QString& why = {})
{
    if (why.isEmpty())
        return refuse(commandLine, "Invalid value '{}' for {}\n", value, option);
    return refuse(commandLine, "Invalid value '{}' for {}: {}\n", value, option, why);
}

/// A whole number at least `minimum`, as the count options take it.
std::optional<int> countValue(const QString& text, int minimum)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok && value >= minimum ? std::optional<int>(value) : std::nullopt;
}

/// Why a --tag or --exclude-tag value is refused; a list ("a,b") is the likely intent, and
/// each tag is an option of its own.
QString notATagWhy(int code, const QString& argument)
{
    const QStringList parts = argument.split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (parts.size() < 2)
        return QStringLiteral("not a word");
    const QString option = code == OptTag ? QStringLiteral("--tag ") : QStringLiteral("--exclude-tag ");
    return QStringLiteral("not a word; give each tag with an option of its own: %1").arg(option + parts.join(QLatin1Char(' ') + option));
}

/// Takes one of the options for running large suites; false stops the walk.
bool applySuiteOption(CommandLine& commandLine, int code, const QString& argument, const QString& fileName)
{
    Options& options = commandLine.options;
    switch (code) {
    case 'k': options.keepGoing = true; return true;
    case OptList: options.list = true; return true;
    case OptTrace: options.trace = true; return true;
    case OptStrict: options.strict = true; return true;
    case OptSecret:
        // An empty name would be nobody's variable; a name is never masked, only its value.
        if (argument.isEmpty())
            return badValue(commandLine, "--secret", argument, QStringLiteral("the name is empty"));
        commandLine.secretNames.append(argument);
        return true;
    case OptFilter: {
        const QRegularExpression filter(argument);
        if (argument.isEmpty() || !filter.isValid())
            return badValue(commandLine, "--filter", argument, filter.errorString());
        options.selection.filters.append(filter);
        return true;
    }
    case OptTag:
    case OptExcludeTag:
        if (!isTagWord(argument))
            return badValue(commandLine, code == OptTag ? "--tag" : "--exclude-tag", argument, notATagWhy(code, argument));
        (code == OptTag ? options.selection.tags : options.selection.excludedTags).append(argument);
        return true;
    case OptShard:
        options.shard = parseShard(argument);
        return options.shard ? true
                             : badValue(commandLine, "--shard", argument, QStringLiteral("expected K/N with 1 <= K <= N"));
    case OptLastFailed: commandLine.lastFailedFile = fileName; return true;
    case OptSetup: options.setupFiles.append(fileName); return true;
    case OptTeardown: options.teardownFiles.append(fileName); return true;
    case OptDurations: options.durationsFile = fileName; return true;
    case 'J': {
        const std::optional<int> jobs =
            argument == QLatin1String("auto") ? std::optional<int>(std::max(1, QThread::idealThreadCount())) : countValue(argument, 1);
        if (!jobs)
            return badValue(commandLine, "--jobs", argument, QStringLiteral("expected a number of at least 1 or 'auto'"));
        options.jobs = *jobs;
        return true;
    }
    case OptJobsOrder:
        if (argument != QLatin1String("given") && argument != QLatin1String("finish"))
            return badValue(commandLine, "--jobs-order", argument, QStringLiteral("expected 'given' or 'finish'"));
        options.jobsInFinishOrder = argument == QLatin1String("finish");
        return true;
    case OptJobsWorker: {
        const std::optional<int> worker = countValue(argument, 1);
        if (!worker)
            return badValue(commandLine, "--jobs-worker", argument);
        options.worker = *worker;
        return true;
    }
    case OptJobsDir: options.jobsDir = fileName; return true;
    case OptJobsReadAhead: {
        const std::optional<int> file = countValue(argument, 0);
        if (!file)
            return badValue(commandLine, "--jobs-read-ahead", argument);
        options.jobsReadAhead = *file;
        return true;
    }
    case OptRetries: {
        const std::optional<int> retries = countValue(argument, 0);
        if (!retries)
            return badValue(commandLine, "--retries", argument);
        options.retries = *retries;
        return true;
    }
    case OptRepeat: {
        const std::optional<int> repeat = countValue(argument, 1);
        if (!repeat)
            return badValue(commandLine, "--repeat", argument);
        options.repeat = *repeat;
        return true;
    }
    default: return false;
    }
}

/// A file name that cannot be written ends the run before anything is read or sent.
bool checkOutputName(CommandLine& commandLine, const char* option, const QString& fileName)
{
    if (!fileName.isEmpty())
        return true;
    return refuse(commandLine, "Invalid file name '' for option {}: the name is empty\n", option);
}

bool checkDirectory(CommandLine& commandLine, const QString& fileName)
{
    const QByteArray name = fileNameBytes(fileName);
    struct stat info{};
    const int error = ::stat(name.constData(), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (error == 0)
        return true;
    return refuse(commandLine, "Invalid directory '{}' for option -T: {}\n", name, std::strerror(error));
}

/// A -p directory that is not there finds no program: warned about, not refused, since a
/// test may still create it or find its programs on PATH.
void warnAboutPath(CommandLine& commandLine, const QString& fileName)
{
    const QByteArray name = fileNameBytes(fileName);
    struct stat info{};
    const int error = ::stat(name.constData(), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (error != 0)
        commandLine.warnings.append(QStringLiteral("The -p directory '%1' is not usable (%2): no program is looked for there")
                                        .arg(QString::fromUtf8(name), QString::fromLocal8Bit(std::strerror(error))));
}

/// What the output of an option would overwrite: the other file's role and name; nothing when
/// it is apart. An output over an input would destroy it before the next run could read it
/// (the state of --last-failed, a CA file), and two outputs into one file would lose one of
/// them. Loading from and saving to one file stays allowed: it carries variables from run to
/// run. A device (/dev/null) can take any number of outputs.
std::optional<std::pair<QString, QString>> overwrittenBy(const CommandLine& commandLine, const char* option,
                                                         const QString& output)
{
    if (isCharacterDevice(output))
        return std::nullopt;
    const Options& options = commandLine.options;
    for (const QString& playbook : options.playbooks) {
        if (sameFile(output, playbook))
            return std::pair(QStringLiteral("the playbook"), playbook);
    }
    for (const auto& [role, files] : {std::pair("the --setup file", &options.setupFiles),
                                      std::pair("the --teardown file", &options.teardownFiles)}) {
        for (const QString& file : *files) {
            if (sameFile(output, file))
                return std::pair(QString::fromLatin1(role), file);
        }
    }
    const bool saving = std::strcmp(option, "-S") == 0;
    const std::pair<const char*, const QString*> others[] = {
        {"the -L file", saving || !options.loadVarsFile ? nullptr : &*options.loadVarsFile},
        {"the --last-failed file", commandLine.lastFailedFile ? &*commandLine.lastFailedFile : nullptr},
        {"the --ca-file file", &options.tlsOptions.caFile},
        {"the --client-cert file", &options.tlsOptions.clientCert},
        {"the --client-key file", &options.tlsOptions.clientKey},
        // Between the outputs, each pair is looked at once: from the later of the two.
        {"the -S file", saving || !options.saveVarsFile ? nullptr : &*options.saveVarsFile},
        {"the -j file", saving || std::strcmp(option, "-j") == 0 || !options.junitFile ? nullptr : &*options.junitFile},
    };
    for (const auto& [role, other] : others) {
        if (other && !other->isEmpty() && sameFile(output, *other))
            return std::pair(QString::fromLatin1(role), *other);
    }
    return std::nullopt;
}

/// Options that ask for two different runs: neither would win without surprising somebody.
bool checkOptionsAgree(CommandLine& commandLine)
{
    const Options& options = commandLine.options;
    if (options.loop && options.repeat > 0)
        return refuse(commandLine, "Options --loop and --repeat cannot be used together: --loop runs until a test "
                                   "fails, --repeat a given number of times\n");
    if (options.list && options.dump)
        return refuse(commandLine, "Options --list and --dump cannot be used together: --list prints the tests that "
                                   "would run, --dump the playbooks as read\n");
    // A loop would never hand out its last file.
    if (options.jobs > 1 && options.loop)
        return refuse(commandLine, "Option --loop cannot be combined with --jobs: a loop runs until a test fails, and "
                                   "the workers would never hand out their last file\n");
    return true;
}

/// " Did you mean ...?" for an unknown long option close to a known one, by spelling or
/// because it is one word of it ("--junit" for "--output-junit"); empty when none is.
std::string nearestOption(const std::string& word)
{
    if (word.size() < 3 || word.compare(0, 2, "--") != 0)
        return {};
    const QString name = QString::fromStdString(word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2));
    QStringList longNames;
    for (const KoCmdLine::Option& option : OptionTable) {
        if (option.longOption)
            longNames.append(QString::fromLatin1(option.longOption));
    }
    QString found = closestWord(name, longNames);
    for (qsizetype i = 0; found.isEmpty() && name.size() >= 3 && i < longNames.size(); ++i) {
        if (longNames[i].split(QLatin1Char('-')).contains(name))
            found = longNames[i];
    }
    if (found.isEmpty())
        return {};
    for (const KoCmdLine::Option& option : OptionTable) {
        if (option.longOption && found == QLatin1String(option.longOption))
            return option.shortOption > 0 && option.shortOption < 128
                       ? fmt::format(" Did you mean '-{}' (--{})?", char(option.shortOption), option.longOption)
                       : fmt::format(" Did you mean '--{}'?", option.longOption);
    }
    return {};
}

bool checkOutputsApart(CommandLine& commandLine)
{
    const Options& options = commandLine.options;
    const std::pair<const char*, const std::optional<QString>*> outputs[] = {
        {"-j", &options.junitFile}, {"-S", &options.saveVarsFile}, {"--report-html", &options.htmlReport}};
    for (const auto& [option, output] : outputs) {
        const auto overwritten = *output ? overwrittenBy(commandLine, option, **output) : std::nullopt;
        if (!overwritten)
            continue;
        return refuse(commandLine, "Invalid file name '{}' for option {}: it is the same file as {} '{}'\n",
                      fileNameBytes(**output), option, overwritten->first, fileNameBytes(overwritten->second));
    }
    return true;
}

/// A set-up or tear-down file that is also a playbook would run twice, once out of its place.
bool checkPhasesApart(CommandLine& commandLine)
{
    const Options& options = commandLine.options;
    for (const auto& [option, files] : {std::pair("--setup", &options.setupFiles),
                                        std::pair("--teardown", &options.teardownFiles)}) {
        for (const QString& file : *files) {
            for (const QString& playbook : options.playbooks) {
                if (sameFile(file, playbook))
                    return refuse(commandLine, "Invalid file name '{}' for option {}: it is the same file as the playbook '{}'\n",
                                  fileNameBytes(file), option, fileNameBytes(playbook));
            }
        }
    }
    return true;
}

/// Takes one recognised option; false stops the walk. File names keep the bytes given.
bool applyOption(CommandLine& commandLine, int code, const QString& argument, const QString& fileName)
{
    Options& options = commandLine.options;
    std::string why;
    switch (code) {
    case 'd': options.dump = true; return true;
    case 'j': options.junitFile = fileName; return checkOutputName(commandLine, "-j", fileName);
    case 'l': options.loop = true; return true;
    case OptMerge:
        commandLine.action = CommandLine::Action::Merge;
        commandLine.mergeOutput = fileName;
        return checkOutputName(commandLine, "--merge", fileName);
    case 'L': options.loadVarsFile = fileName; return true;
    case 'n': options.name = argument; return true;
    case 'p': warnAboutPath(commandLine, fileName); options.paths.append(argument); return true;
    case 'S': options.saveVarsFile = fileName; return checkOutputName(commandLine, "-S", fileName);
    case OptReportHtml:
        options.htmlReport = fileName;
        return checkOutputName(commandLine, "--report-html", fileName);
    case 'T': options.tmpDir = fileName; return checkDirectory(commandLine, fileName);
    case 'v': ++commandLine.verbosity; return true;
    case 's':
        if (!checkAddress(argument, {QStringLiteral("http"), QStringLiteral("https")},
                          QStringLiteral("http://HOST[:PORT] or https://HOST[:PORT]"), &why))
            return refuse(commandLine, "{}", why);
        options.serverAddress = argument;
        return true;
    case 'w':
        if (!checkAddress(argument, {QStringLiteral("ws"), QStringLiteral("wss")},
                          QStringLiteral("ws://HOST:PORT or wss://HOST:PORT"), &why))
            return refuse(commandLine, "{}", why);
        options.websocketAddress = argument;
        return true;
    case 't': {
        bool ok = false;
        const double multiplier = argument.toDouble(&ok);
        // NaN passes "<= 0" and would make every timeout 0; infinity overflows them.
        if (!ok || !std::isfinite(multiplier))
            return refuse(commandLine, "Invalid timeout multiplier value '{}': not a finite number\n", argument);
        if (multiplier <= 0.0)
            return refuse(commandLine, "Invalid timeout multiplier value '{}': the multiplier must be greater than 0\n",
                          argument);
        options.timeoutMultiplier = multiplier;
        return true;
    }
    case 'V': commandLine.action = CommandLine::Action::ShowVersion; return false;
    case 'h': commandLine.action = CommandLine::Action::ShowHelp; return false;
    default:
        return KoTls::applyOption(options.tlsOptions, code, fileName)
               || applySuiteOption(commandLine, code, argument, fileName);
    }
}

} // namespace

void printUsage(const Options& options, FILE* stream)
{
    fmt::print(stream, fmt::runtime(UsageText), options.programName);
    fmt::print(stream, "{}{}", KoTls::usage(6, 28, "logs a warning at start-up"), UsageEnd);
}

void printVersion()
{
    fmt::print("{} functional test runner version {}\n", ProductName, Version);
    fmt::print("Copyright (C) the {} developers. This is free software with ABSOLUTELY NO WARRANTY.\n",
               ProductName);
}

bool checkAddress(const QString& address, const QStringList& schemes, const QString& expectedForm, std::string* why)
{
    // Without "://" Qt reads HOST:PORT as a scheme or a path, and its reason alone does not
    // say what to write instead.
    const bool schemeless = !address.contains(QLatin1String("://"));
    const QString expected =
        expectedForm.isEmpty() || !schemeless ? QString() : QStringLiteral(": expected ") + expectedForm;
    const QUrl url(address, QUrl::TolerantMode);
    std::string problem;
    if (!url.isValid())
        problem = fmt::format("Invalid address '{}': {}{}\n", address, url.errorString(), expected);
    else if (!schemes.contains(url.scheme()))
        problem = fmt::format("Invalid scheme in '{}'{}\n", address, expected);
    if (why)
        *why = problem;
    return problem.empty();
}

namespace {

/// Whether a worker of --jobs takes the option as given: the parent keeps the hand-out, the
/// shard, the outputs of the whole run, and gives each worker its own. The set-up and tear-down
/// files run once, each phase in a child of its own; the globals a worker loads (-L) are the
/// set-up's when there is one, and --repeat repeats the files, not the set-up.
bool forwardedToWorkers(int code)
{
    switch (code) {
    case 'J':
    case OptJobsOrder:
    case OptDurations:
    case OptJobsWorker:
    case OptJobsDir:
    case OptJobsReadAhead:
    case OptMerge:
    case OptShard:
    case 'j':
    case 'S':
    case OptReportHtml:
    case OptSetup:
    case OptTeardown:
    case OptRepeat:
    case 'L':
        return false;
    default:
        return true;
    }
}

/// The option as one or two words that the walk reads back as the same item.
void appendWords(std::vector<std::string>& words, int code, const std::optional<std::string>& argument)
{
    for (const KoCmdLine::Option& option : OptionTable) {
        if (option.shortOption != code)
            continue;
        words.push_back(option.longOption ? std::string("--") + option.longOption
                                          : std::string{'-', char(code)});
        if (argument)
            words.push_back(*argument);
        return;
    }
}

} // namespace

CommandLine parseCommandLine(int argc, char** argv)
{
    CommandLine commandLine;
    Options& options = commandLine.options;
    options.programName = programNameOf(argc, argv);
    options.tmpDir = QDir::tempPath();

    const KoCmdLine cmdLine(OptionTable.data(), argc, argv);
    for (auto item = cmdLine.begin(); !(item == cmdLine.end()); item.next()) {
        const std::string& word = item->argument ? *item->argument : std::string();
        const QString argument = QString::fromStdString(word);
        const QString fileName = fileNameFromBytes(word);
        switch (item->code) {
        case KoCmdLine::PlainArgument: options.playbooks.append(fileName); break;
        case KoCmdLine::UnknownOption:
            commandLine.usageFollows = true;
            refuse(commandLine, "Unknown command line option '{}'.{}\n\n", item->text, nearestOption(item->text));
            return commandLine;
        case KoCmdLine::MissingArgument:
            commandLine.usageFollows = true;
            refuse(commandLine, "Command line option '{}' requires an argument.\n\n", item->text);
            return commandLine;
        default:
            if (!applyOption(commandLine, item->code, argument, fileName))
                return commandLine;
            if (forwardedToWorkers(item->code))
                appendWords(commandLine.workerArguments, item->code, item->argument);
        }
    }
    if (options.paths.isEmpty())
        options.paths.append(QDir::currentPath());
    if (checkPhasesApart(commandLine) && checkOutputsApart(commandLine))
        checkOptionsAgree(commandLine);
    return commandLine;
}

bool iterationFollows(const Options& options, int iteration, int status)
{
    if (!options.loop && options.repeat == 0)
        return false;
    if (options.repeat > 0 && iteration >= options.repeat)
        return false;
    return status == 0 || (status == 1 && options.keepGoing);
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

/// How reading the input files that main reads itself ended.
enum class InputFiles { Read, Refused, Cancelled };

/// A file that could not be read: when a termination signal stopped the reading, the run goes on
/// to end as cancelled (status 3, with its report) and the log says what was being read; any
/// other reason refuses the command line.
InputFiles inputFailure(const std::string& line)
{
    if (TerminationSignals::received()) {
        KO_LOG(0, "{}", line);
        return InputFiles::Cancelled;
    }
    fmt::print(stderr, "{}\n", line);
    return InputFiles::Refused;
}

/// Reads a TLS file as every input file is read: a termination signal ends the wait for the
/// writer of a FIFO.
KoTls::FileRead readTlsFile(const QString& fileName, qint64 limit)
{
    InputFile file(fileName);
    KoTls::FileRead read;
    if (!file.open()) {
        read.error = file.errorString();
        return read;
    }
    switch (file.readAll(limit, &read.bytes)) {
    case InputFile::Reading::Done: read.status = KoTls::FileRead::Read; break;
    case InputFile::Reading::TooLarge: read.status = KoTls::FileRead::TooLarge; break;
    case InputFile::Reading::Failed: read.error = file.errorString(); break;
    }
    return read;
}

/// Reads the TLS files once, before anything connects.
InputFiles loadTls(Options& options, int argc, char** argv)
{
    if (!options.tlsOptions.any())
        return InputFiles::Read;
    // Qt loads its TLS backend on first use and ties it to the application object of the
    // moment; without one it warns on stderr at every later one. The configuration outlives
    // this one and serves the applications of every run.
    const QCoreApplication loader(argc, argv);
    QString error;
    options.tls = KoTls::configuration(options.tlsOptions, error, readTlsFile);
    return options.tls ? InputFiles::Read : inputFailure(error.toStdString());
}

/// Reads the earlier report of --last-failed into the selection.
InputFiles loadLastFailed(const std::optional<QString>& report, Options& options)
{
    if (!report)
        return InputFiles::Read;
    try {
        options.selection.lastFailed = FailedTests::read(*report);
    } catch (const Error& e) {
        return inputFailure(fmt::format("Invalid value '{}' for --last-failed: {}", fileNameBytes(*report), e.what()));
    }
    return InputFiles::Read;
}

/// Reads the files that the options name besides the playbooks and -L, which every run reads
/// anew. Called once termination signals are handled: any of them may be a FIFO.
InputFiles loadInputFiles(const std::optional<QString>& lastFailedReport, Options& options, int argc, char** argv)
{
    const InputFiles lastFailed = loadLastFailed(lastFailedReport, options);
    return lastFailed != InputFiles::Read ? lastFailed : loadTls(options, argc, argv);
}

/// Gives the logger and the secrets registry what the command line asks of them.
void applyCommandLine(const CommandLine& commandLine)
{
    for (int i = 0; i < commandLine.verbosity; ++i)
        KoLogger::instance().increaseMaxVerbosity({});
    for (const QString& name : commandLine.secretNames)
        Secrets::instance().addName(name);
    noteSecretValues();
}

/// Whether the command line asks for a run; when not, `status` is the program's.
bool commandLineRuns(const CommandLine& commandLine, int* status)
{
    switch (commandLine.action) {
    case CommandLine::Action::Run:
    case CommandLine::Action::Merge: return true;
    case CommandLine::Action::ShowHelp: printUsage(commandLine.options, stdout); *status = 0; return false;
    case CommandLine::Action::ShowVersion: printVersion(); *status = 0; return false;
    case CommandLine::Action::Refuse:
        fmt::print(stderr, "{}", commandLine.refusal);
        if (commandLine.usageFollows)
            printUsage(commandLine.options, stderr);
        *status = 2;
        return false;
    }
    return false;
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
    application->noteTerminationSignal();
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

    CommandLine commandLine = parseCommandLine(argc, argv);
    if (int status = 0; !commandLineRuns(commandLine, &status))
        return status;
    applyCommandLine(commandLine);
    for (const QString& warning : commandLine.warnings)
        KO_LOG(1, "{}", warning);
    // Before any file is read: a FIFO without a writer must give way to a signal.
    if (!TerminationSignals::install(onTerminationSignal)) {
        KO_LOG(0, "sigaction() failed: {}", std::strerror(errno));
        return 2;
    }
    Options& options = commandLine.options;
    if (loadInputFiles(commandLine.lastFailedFile, options, argc, argv) == InputFiles::Refused)
        return 2;
    if (commandLine.action == CommandLine::Action::Merge) {
        const int status = options.playbooks.isEmpty() ? 2 : mergeReports(commandLine);
        if (options.playbooks.isEmpty())
            KO_LOG(0, "--merge needs at least one report to merge");
        KoLogger::destroyInstance();
        return status;
    }
    // Set-up files alone make a run too: one that prepares the globals that other runs load.
    if (options.playbooks.isEmpty() && options.setupFiles.isEmpty() && options.teardownFiles.isEmpty()) {
        KO_LOG(0, "At least one playbook shall be defined");
        return 2;
    }

    if (options.dump || options.list) {
        // A list is read by scripts: only failures join its lines, unless -v asked for more.
        if (options.list)
            KoLogger::instance().setMaxVerbosity(KoLogger::Level(KoLogger::instance().maxVerbosity() - 1));
        auto reporter = std::make_unique<Reporter>(&options);
        auto application = std::make_unique<Application>(&options, reporter.get(), argc, argv);
        RunOutcome& outcome = application->outcome();
        // A signal that stopped the reading of an input file leaves nothing to show.
        if (TerminationSignals::received() || !(options.dump ? application->dump() : application->list()))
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

    if (options.worker > 0 && options.jobsDir) {
        const int status = serveJobs(options, argc, argv);
        KoLogger::destroyInstance();
        return status;
    }
    if (options.jobs > 1) {
        const int status = runJobs(commandLine, argc, argv);
        warnAboutSecretsWithoutValue();
        KoLogger::destroyInstance();
        return status;
    }

    const bool looping = options.loop || options.repeat > 0;
    LoopState loop;
    for (int iteration = 1;; ++iteration) {
        const RunOutcome outcome = runOnce(options, argc, argv, looping ? iteration : 0, looping ? &loop : nullptr);
        loop.outcome.add(outcome);
        if (!iterationFollows(options, iteration, outcome.exitStatus()))
            break;
    }
    if (looping)
        loop.statistics.log();
    // A worker of --jobs sees one file: its parent knows whether any file gave the value.
    if (options.worker == 0)
        warnAboutSecretsWithoutValue();
    const int status = loop.outcome.exitStatus();

    KoLogger::destroyInstance();
    return status;
}

} // namespace Tester
