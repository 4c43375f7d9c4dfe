#pragma once

#include "vt_selection.h"

#include <kocommon/KoTls.h>

#include <QString>
#include <QStringList>

#include <cstdio>
#include <optional>

namespace Tester {

/// The runner's options, filled once from the command line and read by everybody else.
/// File names (playbooks, -j, -L, -S, -T) hold the bytes given: see fileNameFromBytes.
struct Options
{
    QString programName = QStringLiteral("vorat");
    bool usageError = false;
    QString serverAddress = QStringLiteral("http://127.0.0.1");
    QString websocketAddress = QStringLiteral("ws://127.0.0.1:10091");
    QStringList paths;
    QStringList playbooks;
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
    QStringList secrets; ///< names of the variables whose values are masked in every report

    std::optional<QString> htmlReport; ///< --report-html: the page that shows the run
    // Mistakes that are otherwise only warned about (an undefined variable inside a text, a
    // key given twice) fail: off by default, so a run without it keeps passing as before.
    bool strict = false;
    // TLS: without these options every connection trusts the system's certificates, as before.
    KoTls::Options tlsOptions;
    std::optional<QSslConfiguration> tls; ///< set when any TLS option was given, read once
};

/// Fills the options from the command line. False means stop now: with usageError set
/// the command line was wrong (status 2), otherwise help or version was printed (status 0),
/// unless a value was rejected (see rejectedValue).
bool parseCommandLine(Options& options, int argc, char** argv);

void printUsage(const Options& options, FILE* stream);
void printVersion();

/// Whether the address parses as a URL with one of the allowed schemes; prints why not,
/// followed, for an address without "://", by the expected form (such as
/// "ws://HOST:PORT or wss://HOST:PORT").
bool checkAddress(const QString& address, const QStringList& schemes, const QString& expectedForm = {});

/// The handler of SIGTERM, SIGINT and SIGHUP: asks the running event loop to end with status 3.
void onTerminationSignal(int signal);

/// Runs playrun: the whole of main.
int main(int argc, char** argv);

} // namespace Tester
