#include "SessionRecorder.h"
#include "SockTerm.h"

#include <kocommon/KoCmdLine.h>
#include <kocommon/KoUtils.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* ProductName = "Orvane";

// Options without a short form get codes beyond every character.
constexpr int OptPretty = 256;
constexpr int OptPrompt = 257;

constexpr KoCmdLine::Option OptionTable[] = {
    {'h', "help", KoCmdLine::NoArgument},
    {OptPretty, "pretty", KoCmdLine::NoArgument},
    {OptPrompt, "prompt", KoCmdLine::NoArgument},
    {'r', "record", KoCmdLine::RequiredArgument},
    {'V', "version", KoCmdLine::NoArgument},
    {0, nullptr, 0},
};

constexpr const char* UsageText = R"(Usage: %s [options] <address> [<command-file-name>]
Interactive console for the daemon's WebSocket JSON-RPC interface at ws://<address>.

Options:
  -h, --help           Print this help and exit.
  --pretty             Show received JSON indented, one member or element a line.
  --prompt             At a terminal, show the connection state in the prompt and
                       mark received lines (in colour unless NO_COLOR is set).
  -r, --record <file>  When the console ends, write the JSON-RPC calls of the session
                       to <file> as a playbook that playrun can run.
  -V, --version        Print version information and exit.
)";

void printShortUsage(const std::string& program)
{
    std::printf("USAGE: %s <address> [<command-file-name>]\n", program.c_str());
}

struct Arguments
{
    std::vector<std::string> plain;
    std::string recordFileName;
    bool help = false;
    bool pretty = false;
    bool prompt = false;
    bool version = false;
};

/// Reads the command line; prints why and returns false when it is wrong.
bool parseArguments(int argc, char** argv, Arguments& arguments)
{
    const std::string program = KoUtils::basename(argv[0]);
    const KoCmdLine cmdLine(OptionTable, argc, argv);
    for (auto it = cmdLine.begin(); !(it == cmdLine.end()); it.next()) {
        const KoCmdLine::Item& item = *it;
        switch (item.code) {
        case KoCmdLine::PlainArgument: arguments.plain.push_back(*item.argument); break;
        case 'h': arguments.help = true; break;
        case OptPretty: arguments.pretty = true; break;
        case OptPrompt: arguments.prompt = true; break;
        case 'V': arguments.version = true; break;
        case 'r': arguments.recordFileName = *item.argument; break;
        case KoCmdLine::MissingArgument:
            std::printf("%s: option '%s' needs a value\n", program.c_str(), item.text.c_str());
            printShortUsage(program);
            return false;
        default:
            std::printf("%s: unknown option '%s'\n", program.c_str(), item.text.c_str());
            printShortUsage(program);
            return false;
        }
    }
    return true;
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

    QString recordError;
    if (!recordFileName.isEmpty() && !SessionRecorder::canWrite(recordFileName, recordError)) {
        std::printf("Cannot record to '%s': %s\n", qPrintable(recordFileName), qPrintable(recordError));
        return 1;
    }

    SockTerm app(argc, argv);
    if (!recordFileName.isEmpty())
        app.record();
    app.setPretty(arguments.pretty);
    app.setShowsState(arguments.prompt);
    if (!app.start(address, commandFileName))
        return 1;
    int status = app.exec();
    app.stopReader();
    if (!recordFileName.isEmpty() && !app.recorder()->save(recordFileName, recordError)) {
        std::printf("Failed to write the record file '%s': %s\n", qPrintable(recordFileName), qPrintable(recordError));
        status = 1;
    }
    return status;
}
