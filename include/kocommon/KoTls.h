#pragma once

#include <kocommon/KoCmdLine.h>

#include <QByteArray>
#include <QList>
#include <QSsl>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>

/// The TLS options that playrun and sockterm share: whom to trust and who we are.
namespace KoTls {

/// The most of a certificate or key file that is read: far above a bundle of every public CA
/// (about 200 KiB), and a bound for a device or a pipe that never ends.
constexpr qint64 MaxFileBytes = 16 * 1024 * 1024;

/// The options as the command line gives them; empty names mean "not given".
struct Options
{
    QString caFile;     ///< PEM certificates trusted in addition to the system's
    QString clientCert; ///< PEM certificate (its chain may follow) shown to servers that ask
    QString clientKey;  ///< PEM private key of clientCert, without a passphrase
    bool insecure = false;

    bool any() const { return insecure || !caFile.isEmpty() || !clientCert.isEmpty() || !clientKey.isEmpty(); }
};

/// The codes of the TLS options in a program's option table, apart from any program's own.
enum OptionCode : int { CaFileOption = 0x7100, InsecureOption, ClientCertOption, ClientKeyOption };

/// The TLS options as a part of a program's option table: see KoCmdLine::join.
inline constexpr KoCmdLine::Option CommandLineOptions[] = {
    {CaFileOption, "ca-file", KoCmdLine::RequiredArgument},
    {InsecureOption, "insecure", KoCmdLine::NoArgument},
    {ClientCertOption, "client-cert", KoCmdLine::RequiredArgument},
    {ClientKeyOption, "client-key", KoCmdLine::RequiredArgument},
};

/// Takes the option of `code` (one of CommandLineOptions) with its argument, a file name, into
/// `options`; false for any other code.
bool applyOption(Options& options, int code, const QString& fileName);

/// The help lines of CommandLineOptions: each option after `indent` spaces, its help from column
/// `helpColumn` (counted from 0) on. `warningGiven` says how the program gives the warning of
/// --insecure, such as "logs a warning at start-up".
std::string usage(int indent, int helpColumn, const char* warningGiven);

/// What reading one of the files gave.
struct FileRead
{
    enum Status { Read, Failed, TooLarge };
    Status status = Failed;
    QByteArray bytes; ///< the whole file when Read
    QString error;    ///< the system's reason when Failed
};

/// Reads a whole file of at most `limit` bytes.
using FileReader = std::function<FileRead(const QString& fileName, qint64 limit)>;

/// The reader that configuration() uses unless given another: QFile's. It waits for the writer
/// of a FIFO as long as it takes; a program that must end on a signal gives a reader that can stop.
FileRead readFile(const QString& fileName, qint64 limit);

/// Reads every file once, through `read`, and builds the configuration of each TLS connection.
/// Returns nothing and sets `error` (one line naming the option and the file) when an option
/// cannot be used. An unusable option is never a reason to verify less.
std::optional<QSslConfiguration> configuration(const Options& options, QString& error,
                                               const FileReader& read = readFile);

/// Lines to log as warnings at start-up: what --insecure gives up, and a CA file it makes moot.
QStringList warnings(const Options& options);

/// Why a peer's certificate was refused, in a user's words: "untrusted issuer",
/// "host name mismatch", "expired", ... or Qt's text for rarer reasons.
QString reasonOf(const QSslError& error);

/// The distinct reasons of errors, in their order, joined by "; ".
QString reasonsOf(const QList<QSslError>& errors);

/// Why a peer ended the connection with a TLS alert, empty for a warning: a server that wants a
/// client certificate says so only this way, after the handshake seemed done.
QString alertReasonOf(QSsl::AlertLevel level, QSsl::AlertType type, const QString& description);

} // namespace KoTls
