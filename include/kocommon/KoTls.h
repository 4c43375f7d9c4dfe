#pragma once

#include <QList>
#include <QSsl>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QStringList>

#include <optional>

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

/// Reads every file once and builds the configuration of each TLS connection. Returns nothing
/// and sets `error` (one line naming the option and the file) when an option cannot be used.
/// An unusable option is never a reason to verify less.
std::optional<QSslConfiguration> configuration(const Options& options, QString& error);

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
