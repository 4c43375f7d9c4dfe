/*
 * Turns the TLS command-line options into a Qt TLS configuration and puts TLS failures into short
 * words. applyOption fills an Options record. configuration() checks it and builds a
 * QSslConfiguration: it reads each named file through the given FileReader, adds the CA file to
 * the system's certificates, and sets the client certificate and key once OpenSSL confirms they
 * belong together. For --insecure it drops verification. usage() prints help from a table that a
 * compile-time check ties, entry by entry, to CommandLineOptions. reasonOf, reasonsOf and
 * alertReasonOf turn handshake errors and alerts into text.
 */
#include <kocommon/KoTls.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace KoTls {

namespace {

// Example: option "--ca-file", file "ca.pem" and why "the file is empty" give "Invalid file
// 'ca.pem' for option --ca-file: the file is empty".
QString fileError(const char* option, const QString& fileName, const QString& why)
{
    return QStringLiteral("Invalid file '%1' for option %2: %3").arg(fileName, QLatin1String(option), why);
}

/// The whole file, or nothing with `error` set: missing, unreadable, too large or empty.
std::optional<QByteArray> readOptionFile(const FileReader& read, const char* option, const QString& fileName,
                                         QString& error)
{
    // Said alike whichever reader is given: one opens a directory, another only fails to read it.
    if (QFileInfo(fileName).isDir()) {
        error = fileError(option, fileName, QStringLiteral("file to open is a directory"));
        return std::nullopt;
    }
    // The reader gets the byte limit; a read that neither failed nor went over it goes on to the
    // emptiness check.
    FileRead file = read(fileName, MaxFileBytes);
    if (file.status == FileRead::Failed) {
        error = fileError(option, fileName, file.error);
        return std::nullopt;
    }
    if (file.status == FileRead::TooLarge) {
        // Integer division gives the limit in whole MiB.
        error = fileError(option, fileName, QStringLiteral("larger than %1 MiB").arg(MaxFileBytes / (1024 * 1024)));
        return std::nullopt;
    }
    // A file of only whitespace counts as empty too.
    if (file.bytes.trimmed().isEmpty()) {
        error = fileError(option, fileName, QStringLiteral("the file is empty"));
        return std::nullopt;
    }
    return std::move(file.bytes);
}

std::optional<QList<QSslCertificate>> readCertificates(const FileReader& read, const char* option,
                                                       const QString& fileName, QString& error)
{
    const std::optional<QByteArray> bytes = readOptionFile(read, option, fileName, error);
    if (!bytes)
        return std::nullopt;
    // Every PEM certificate in the file is taken, so a CA bundle or a client chain loads whole;
    // only the first is checked for being readable.
    QList<QSslCertificate> certificates = QSslCertificate::fromData(*bytes, QSsl::Pem);
    if (certificates.isEmpty() || certificates.first().isNull()) {
        error = fileError(option, fileName, QStringLiteral("no PEM certificate in it"));
        return std::nullopt;
    }
    return certificates;
}

/// A passphrase would be asked for on the terminal, in the middle of a run: refuse instead.
int noPassphrase(char*, int, int, void*)
{
    // Returning 0 gives OpenSSL no passphrase, so reading a protected key fails here instead of
    // prompting.
    return 0;
}

// Matches: the key reads and pairs with the certificate. NoKey: no private key could be read.
// Mismatch: the key reads, but the certificate does not or does not pair with it.
enum class KeyCheck { Matches, NoKey, Mismatch };

/// Qt can tell neither whether a key is the certificate's nor why it cannot read one; the
/// TLS library that Qt uses underneath can.
KeyCheck checkKey(const QByteArray& certificatePem, const QByteArray& keyPem)
{
    // The unique_ptr deleters free both buffers and parsed objects on every return; a BIO that
    // could not be made leads to a null key, hence NoKey.
    const std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())), BIO_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr) : nullptr, EVP_PKEY_free);
    if (!key)
        return KeyCheck::NoKey;
    // The certificate is parsed from its own PEM text, here that of the first certificate of the
    // chain.
    const std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
        BIO_new_mem_buf(certificatePem.constData(), int(certificatePem.size())), BIO_free);
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        certBio ? PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr) : nullptr, X509_free);
    return certificate && X509_check_private_key(certificate.get(), key.get()) == 1 ? KeyCheck::Matches
                                                                                    : KeyCheck::Mismatch;
}

QSslKey qtKey(const QByteArray& keyPem)
{
    // Each algorithm is tried in turn, RSA first; the first non-null key is returned, and a null
    // key when none loads.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        QSslKey key(keyPem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    return {};
}

/// Sets the client certificate and its key; false with `error` set when they cannot be used.
bool addClientIdentity(const Options& options, const FileReader& read, QSslConfiguration& configuration,
                       QString& error)
{
    // The certificate file is read and checked before the key file, so a broken certificate is
    // reported first.
    const std::optional<QList<QSslCertificate>> chain =
        readCertificates(read, "--client-cert", options.clientCert, error);
    if (!chain)
        return false;
    std::optional<QByteArray> keyPem = readOptionFile(read, "--client-key", options.clientKey, error);
    if (!keyPem)
        return false;
    // Only the first certificate of the chain is matched against the key.
    const KeyCheck check = checkKey(chain->first().toPem(), *keyPem);
    // The Qt key is built before the text is wiped below, and only for a key that matched.
    const QSslKey key = check == KeyCheck::Matches ? qtKey(*keyPem) : QSslKey();
    // The key's text is not kept in memory any longer than needed.
    keyPem->fill('\0');
    if (check == KeyCheck::NoKey) {
        error = fileError("--client-key", options.clientKey,
                          QStringLiteral("no PEM private key in it (a key protected by a passphrase is not supported)"));
        return false;
    }
    if (check == KeyCheck::Mismatch) {
        error = fileError("--client-key", options.clientKey,
                          QStringLiteral("the key does not match the certificate '%1'").arg(options.clientCert));
        return false;
    }
    // The key matched, but none of the three algorithms tried could load it.
    if (key.isNull()) {
        error = fileError("--client-key", options.clientKey, QStringLiteral("a kind of key that is not supported"));
        return false;
    }
    // The whole chain from the file is presented, in the file's order.
    configuration.setLocalCertificateChain(*chain);
    configuration.setPrivateKey(key);
    return true;
}

/// The names a certificate is for: its subject alternative names, else its common name.
QString namesOf(const QSslCertificate& certificate)
{
    // Each alternative name's value is kept, whatever its type; DNS names a.example and b.example
    // give "a.example, b.example".
    QStringList names;
    const auto alternatives = certificate.subjectAlternativeNames();
    for (auto it = alternatives.cbegin(); it != alternatives.cend(); ++it)
        names.append(it.value());
    if (names.isEmpty())
        names = certificate.subjectInfo(QSslCertificate::CommonName);
    return names.join(QStringLiteral(", "));
}

/// The help of each option of CommandLineOptions, in its order, after its name: the argument and the text,
/// its lines apart by '\n'. "%1" stands for how the program gives the warning of --insecure.
struct OptionHelp
{
    int code;
    const char* argument;
    const char* text;
};

// Entries must follow CommandLineOptions one for one, because usage() indexes both with the same
// i.
constexpr OptionHelp Help[] = {
    {CaFileOption, " <file>",
     "Trust the PEM certificates in the file (a private CA or a\n"
     "self-signed certificate) in addition to the system's."},
    {InsecureOption, "", "Verify no certificate at all; %1."},
    {ClientCertOption, " <file>", "Show this PEM certificate to servers that ask for one;\nneeds --client-key."},
    {ClientKeyOption, " <file>", "The PEM private key of --client-cert (no passphrase)."},
};

// Evaluated at compile time: the sizes must agree, and each code must equal the short option at
// the same position.
constexpr bool helpFollowsTheTable()
{
    if (std::size(Help) != std::size(CommandLineOptions))
        return false;
    for (size_t i = 0; i < std::size(Help); ++i) {
        if (Help[i].code != CommandLineOptions[i].shortOption)
            return false;
    }
    return true;
}
static_assert(helpFollowsTheTable(), "each TLS option has its help, in the order of the table");

} // namespace

// Returns false for a code that is not one of the four TLS options and leaves the options
// untouched; --insecure ignores the file name.
bool applyOption(Options& options, int code, const QString& fileName)
{
    switch (code) {
    case CaFileOption: options.caFile = fileName; return true;
    case InsecureOption: options.insecure = true; return true;
    case ClientCertOption: options.clientCert = fileName; return true;
    case ClientKeyOption: options.clientKey = fileName; return true;
    default: return false;
    }
}

// An option's first line is its indented name and argument, padded to helpColumn, then the first
// help line; later help lines start at helpColumn. With helpColumn 24, a 20-character name is
// padded to 24, and a 30-character one gets a single space.
std::string usage(int indent, int helpColumn, const char* warningGiven)
{
    const std::string margin(size_t(helpColumn), ' ');
    std::string text;
    for (size_t i = 0; i < std::size(CommandLineOptions); ++i) {
        const OptionHelp& help = Help[i];
        std::string name = std::string(size_t(indent), ' ') + "--" + CommandLineOptions[i].longOption + help.argument;
        name.resize(std::max(name.size() + 1, margin.size()), ' ');
        std::string lines = help.text;
        // Only the first "%1" is replaced; no help text holds more than one.
        if (const size_t at = lines.find("%1"); at != std::string::npos)
            lines.replace(at, 2, warningGiven);
        for (size_t start = 0;;) {
            const size_t end = lines.find('\n', start);
            // With no further newline, end is npos and substr takes the rest, so a text without
            // newlines gives one line.
            text += (start == 0 ? name : margin) + lines.substr(start, end - start) + '\n';
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    return text;
}

FileRead readFile(const QString& fileName, qint64 limit)
{
    FileRead result;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = file.errorString();
        return result;
    }
    // One byte past the limit is asked for, to tell a file of exactly limit bytes from a longer
    // one: with limit 10, reading 11 bytes means TooLarge.
    QByteArray bytes = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError)
        result.error = file.errorString();
    else if (bytes.size() > limit)
        result.status = FileRead::TooLarge;
    else
        result = {FileRead::Read, std::move(bytes), {}};
    return result;
}

std::optional<QSslConfiguration> configuration(const Options& options, QString& error, const FileReader& read)
{
    // A client certificate and key go together: one without the other is refused before any file
    // is read.
    if (options.clientCert.isEmpty() != options.clientKey.isEmpty()) {
        error = options.clientCert.isEmpty() ? QStringLiteral("Option --client-key needs --client-cert")
                                             : QStringLiteral("Option --client-cert needs --client-key");
        return std::nullopt;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!options.caFile.isEmpty()) {
        const std::optional<QList<QSslCertificate>> trusted = readCertificates(read, "--ca-file", options.caFile, error);
        if (!trusted)
            return std::nullopt;
        // Setting the list ends the loading of the system's certificates on demand: they are
        // named here, so that the file adds to them and replaces none.
        configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + *trusted);
    }
    // Both are set here, since the check above refused one without the other.
    if (!options.clientCert.isEmpty() && !addClientIdentity(options, read, configuration, error))
        return std::nullopt;
    // Applied last, this turns verification off even when a CA file was loaded; warnings() reports
    // that case.
    if (options.insecure)
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

QStringList warnings(const Options& options)
{
    QStringList lines;
    if (!options.insecure)
        return lines;
    lines.append(QStringLiteral("--insecure: TLS certificates are not verified; any server is trusted"));
    if (!options.caFile.isEmpty())
        lines.append(QStringLiteral("--ca-file '%1' is moot with --insecure: no certificate is verified").arg(options.caFile));
    return lines;
}

QString reasonOf(const QSslError& error)
{
    const QSslCertificate& certificate = error.certificate();
    // All failures to trace the chain to a trusted root are reported alike.
    switch (error.error()) {
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
        return QStringLiteral("untrusted issuer");
    case QSslError::HostNameMismatch:
        return certificate.isNull() ? QStringLiteral("host name mismatch")
                                    : QStringLiteral("host name mismatch: the certificate is for %1").arg(namesOf(certificate));
    case QSslError::CertificateExpired:
        return certificate.isNull() ? QStringLiteral("expired")
                                    : QStringLiteral("expired on %1").arg(certificate.expiryDate().toUTC().toString(Qt::ISODate));
    case QSslError::CertificateNotYetValid: return QStringLiteral("not yet valid");
    case QSslError::CertificateRevoked: return QStringLiteral("revoked");
    default: return error.errorString();
    }
}

QString reasonsOf(const QList<QSslError>& errors)
{
    QStringList reasons;
    for (const QSslError& error : errors) {
        const QString reason = reasonOf(error);
        // Duplicates are dropped and first order is kept: three errors of an untrusted chain and
        // one of an expired certificate give "untrusted issuer; expired on ...".
        if (!reasons.contains(reason))
            reasons.append(reason);
    }
    return reasons.join(QStringLiteral("; "));
}

QString alertReasonOf(QSsl::AlertLevel level, QSsl::AlertType type, const QString& description)
{
    // A non-fatal alert gives an empty string; only fatal alerts get a reason.
    if (level != QSsl::AlertLevel::Fatal)
        return {};
    if (type == QSsl::AlertType::CertificateRequired)
        return QStringLiteral("the server requires a client certificate");
    return QStringLiteral("the server ended the connection with the alert '%1'").arg(description);
}

} // namespace KoTls
