#include "SameFile.h"
#include "SessionRecorder.h"
#include "SockTerm.h"
#include "WSCmdLine.h"

#include <kocommon/KoCmdLine.h>
#include <kocommon/KoRedactor.h>
#include <kocommon/KoTls.h>
#include <kocommon/KoUtils.h>

#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* ProductName = "Orvane";

// Options that have only a long name.
enum LongOnly : int {
    OptPretty = 1000,
    OptPrompt,
    OptSecret,
    OptReconnect,
    OptWait,
};

constexpr KoCmdLine::Option OwnOptions[] = {
    {'h', "help", KoCmdLine::NoArgument},
    {OptPretty, "pretty", KoCmdLine::NoArgument},
    {OptPrompt, "prompt", KoCmdLine::NoArgument},
    {OptReconnect, "reconnect", KoCmdLine::NoArgument},
    {'r', "record", KoCmdLine::RequiredArgument},
    {OptSecret, "secret", KoCmdLine::RequiredArgument},
    {'V', "version", KoCmdLine::NoArgument},
    {OptWait, "wait", KoCmdLine::RequiredArgument},
};

constexpr auto OptionTable = KoCmdLine::join(OwnOptions, KoTls::CommandLineOptions);

constexpr const char* UsageText = R"(Usage: %s [options] <address> [<command-file-name>]
Interactive console for the daemon's WebSocket JSON-RPC interface at ws://<address>.
An <address> that starts with ws:// or wss:// is used as it is.

Options:
  -h, --help           Print this help and exit.
  --pretty             Show received JSON indented, one member or element a line
                       (compact, after a note, past 64 levels or 8 times its size).
  --prompt             At a terminal, show the connection state in the prompt and
                       mark received lines (in colour unless NO_COLOR is set).
  --reconnect          After a connection that was up is lost, open a new one, up to
                       10 times, 0.25 s after the loss and twice as long after each
                       failed attempt (at most 5 s).
  -r, --record <file>  When the console ends, write the JSON-RPC calls of the session
                       to <file> as a playbook that playrun can run.
  --secret <name>      Show the value of the environment variable <name> as *** in
                       everything shown and recorded (repeatable).
  -V, --version        Print version information and exit.
  --wait <ms>          When the input is not a terminal, wait up to <ms> milliseconds
                       (default 5000) for the answer to each request before sending
                       the next text or ending; 0 sends everything at once.

TLS (wss:// addresses):
)";

void printShortUsage(const std::string& program)
{
    std::printf("USAGE: %s <address> [<command-file-name>]\n", program.c_str());
}

struct Arguments
{
    std::vector<std::string> plain;
    std::string recordFileName;
    std::vector<std::string> secrets; ///< names of environment variables
    KoTls::Options tls;
    bool help = false;
    bool pretty = false;
    bool prompt = false;
    bool version = false;
    bool reconnect = false;
    int waitMs = SockTerm::DefaultWaitMs;
};

/// The longest --wait: an hour, far beyond any answer a person waits for.
constexpr int MaxWaitMs = 3600 * 1000;

/// The milliseconds of --wait, or nothing when the text is not a whole number from 0 to MaxWaitMs.
std::optional<int> waitMsOf(const std::string& text)
{
    bool ok = false;
    const int ms = QString::fromStdString(text).toInt(&ok);
    if (!ok || ms < 0 || ms > MaxWaitMs)
        return std::nullopt;
    return ms;
}

/// Reads the command line; prints why and returns false when it is wrong.
bool parseArguments(int argc, char** argv, Arguments& arguments)
{
    const std::string program = KoUtils::basename(argv[0]);
    const KoCmdLine cmdLine(OptionTable.data(), argc, argv);
    for (auto it = cmdLine.begin(); !(it == cmdLine.end()); it.next()) {
        const KoCmdLine::Item& item = *it;
        switch (item.code) {
        case KoCmdLine::PlainArgument: arguments.plain.push_back(*item.argument); break;
        case 'h': arguments.help = true; break;
        case OptPretty: arguments.pretty = true; break;
        case OptPrompt: arguments.prompt = true; break;
        case 'V': arguments.version = true; break;
        case 'r': arguments.recordFileName = *item.argument; break;
        case OptSecret: arguments.secrets.push_back(*item.argument); break;
        case OptReconnect: arguments.reconnect = true; break;
        case OptWait:
            if (const std::optional<int> ms = waitMsOf(*item.argument)) {
                arguments.waitMs = *ms;
                break;
            }
            std::printf("%s: --wait takes a whole number of milliseconds from 0 to %d, not '%s'\n", program.c_str(),
                        MaxWaitMs, item.argument->c_str());
            printShortUsage(program);
            return false;
        case KoCmdLine::MissingArgument:
            std::printf("%s: option '%s' needs a value\n", program.c_str(), item.text.c_str());
            printShortUsage(program);
            return false;
        default:
            if (KoTls::applyOption(arguments.tls, item.code, QString::fromLocal8Bit(item.argument.value_or(std::string()))))
                break;
            std::printf("%s: unknown option '%s'\n", program.c_str(), item.text.c_str());
            printShortUsage(program);
            return false;
        }
    }
    return true;
}

/// The TLS options given, by name, for the warning that they do nothing for a ws:// address.
QStringList tlsOptionNames(const KoTls::Options& tls)
{
    QStringList names;
    if (!tls.caFile.isEmpty())
        names << QStringLiteral("--ca-file");
    if (tls.insecure)
        names << QStringLiteral("--insecure");
    if (!tls.clientCert.isEmpty())
        names << QStringLiteral("--client-cert");
    if (!tls.clientKey.isEmpty())
        names << QStringLiteral("--client-key");
    return names;
}

/// A file the console reads, as the user named it, and what it is for.
struct InputFile
{
    QString name;
    const char* role;
};

/// Refuses an output that leads to the file of an input, which it would replace: the recording and
/// the history (which is read at start too) are written when the console ends.
bool outputsReplaceNoInput(const QString& recordFileName, const QString& commandFileName, const KoTls::Options& tls)
{
    const QString history = QString::fromLatin1(WSCmdLine::HistoryFileName);
    const QList<InputFile> inputs{{commandFileName, "the command file"},
                                  {tls.caFile, "the --ca-file"},
                                  {tls.clientCert, "the --client-cert"},
                                  {tls.clientKey, "the --client-key"}};
    // The history is written too: the two clash even before either exists.
    const auto sameAsHistory = [&history](const QString& name) {
        return !name.isEmpty()
               && QDir::cleanPath(QFileInfo(name).absoluteFilePath()) == QDir::cleanPath(QFileInfo(history).absoluteFilePath());
    };
    for (const InputFile& input : inputs + QList<InputFile>{{history, "the history file"}}) {
        if (isSameFile(recordFileName, input.name) || (input.name == history && sameAsHistory(recordFileName))) {
            std::printf("Cannot record to '%s': it is %s '%s'\n", qPrintable(recordFileName), input.role,
                        qPrintable(input.name));
            return false;
        }
    }
    for (const InputFile& input : inputs) {
        if (isSameFile(history, input.name)) {
            std::printf("Cannot keep the history in '%s': it is %s '%s'\n", qPrintable(history), input.role,
                        qPrintable(input.name));
            return false;
        }
    }
    return true;
}

/// The values of the environment variables named by --secret; warns about a name without one,
/// which would mask nothing.
KoRedactor secretsOf(const std::vector<std::string>& names)
{
    KoRedactor redactor;
    for (const std::string& name : names) {
        const QString value = qEnvironmentVariable(name.c_str());
        if (value.isEmpty())
            std::fprintf(stderr, "Warning: --secret %s: the environment has no value for it, nothing is masked\n",
                         name.c_str());
        redactor.addSecret(value);
    }
    return redactor;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string program = KoUtils::basename(argv[0]);
    Arguments arguments;
    if (!parseArguments(argc, argv, arguments))
        return 1;
    if (arguments.help) {
        std::printf(UsageText, program.c_str());
        std::printf("%s", KoTls::usage(2, 23, "prints a warning at start").c_str());
        return 0;
    }
    if (arguments.version) {
        std::printf("%s WebSocket console version %s\n", ProductName, SOCKTERM_VERSION);
        return 0;
    }
    if (arguments.plain.empty()) {
        printShortUsage(program);
        return 1;
    }
    const auto local = [](const std::string& text) { return QString::fromLocal8Bit(text.data(), qsizetype(text.size())); };
    const QString address = local(arguments.plain[0]);
    // Words after the command file are ignored, as they always were.
    const QString commandFileName = arguments.plain.size() > 1 ? local(arguments.plain[1]) : QString();
    const QString recordFileName = local(arguments.recordFileName);
    // Received messages show up at once even when the output is not a terminal.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (!outputsReplaceNoInput(recordFileName, commandFileName, arguments.tls))
        return 1;
    QString recordError;
    if (!recordFileName.isEmpty() && !SessionRecorder::canWrite(recordFileName, recordError)) {
        std::printf("Cannot record to '%s': %s\n", qPrintable(recordFileName), qPrintable(recordError));
        return 1;
    }

    SockTerm app(argc, argv);
    // The files are read once, before anything connects, and with the application object there:
    // Qt's TLS backend needs one. An unusable file ends the console.
    if (arguments.tls.any()) {
        QString tlsError;
        const std::optional<QSslConfiguration> tls = KoTls::configuration(arguments.tls, tlsError);
        if (!tls) {
            std::printf("%s\n", qPrintable(tlsError));
            return 1;
        }
        for (const QString& warning : KoTls::warnings(arguments.tls))
            std::printf("Warning: %s\n", qPrintable(warning));
        app.setTls(*tls, tlsOptionNames(arguments.tls));
    }
    const KoRedactor secrets = secretsOf(arguments.secrets);
    app.setSecrets(&secrets);
    if (!recordFileName.isEmpty())
        app.record();
    app.setPretty(arguments.pretty);
    app.setShowsState(arguments.prompt);
    app.setWait(arguments.waitMs);
    app.setReconnects(arguments.reconnect);
    if (!app.start(address, commandFileName))
        return 1;
    int status = app.exec();
    app.stopReader();
    if (!recordFileName.isEmpty() && !app.recorder()->save(recordFileName, recordError, &secrets)) {
        std::printf("Failed to write the record file '%s': %s\n", qPrintable(recordFileName), qPrintable(recordError));
        status = 1;
    }
    return status;
}
