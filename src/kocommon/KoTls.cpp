#include <kocommon/KoTls.h>

#include <QDateTime>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace KoTls {

namespace {

QString fileError(const char* option, const QString& fileName, const QString& why)
{
    return QStringLiteral("Invalid file '%1' for option %2: %3").arg(fileName, QLatin1String(option), why);
}

/// The whole file, or nothing with `error` set: missing, unreadable, too large or empty.
std::optional<QByteArray> readFile(const char* option, const QString& fileName, QString& error)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        error = fileError(option, fileName, file.errorString());
        return std::nullopt;
    }
    QByteArray bytes = file.read(MaxFileBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        error = fileError(option, fileName, file.errorString());
        return std::nullopt;
    }
    if (bytes.size() > MaxFileBytes) {
        error = fileError(option, fileName, QStringLiteral("larger than %1 MiB").arg(MaxFileBytes / (1024 * 1024)));
        return std::nullopt;
    }
    if (bytes.trimmed().isEmpty()) {
        error = fileError(option, fileName, QStringLiteral("the file is empty"));
        return std::nullopt;
    }
    return bytes;
}

std::optional<QList<QSslCertificate>> readCertificates(const char* option, const QString& fileName, QString& error)
{
    const std::optional<QByteArray> bytes = readFile(option, fileName, error);
    if (!bytes)
        return std::nullopt;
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
    return 0;
}

enum class KeyCheck { Matches, NoKey, Mismatch };

/// Qt can tell neither whether a key is the certificate's nor why it cannot read one; the
/// TLS library that Qt uses underneath can.
KeyCheck checkKey(const QByteArray& certificatePem, const QByteArray& keyPem)
{
    const std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())), BIO_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr) : nullptr, EVP_PKEY_free);
    if (!key)
        return KeyCheck::NoKey;
    const std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
        BIO_new_mem_buf(certificatePem.constData(), int(certificatePem.size())), BIO_free);
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        certBio ? PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr) : nullptr, X509_free);
    return certificate && X509_check_private_key(certificate.get(), key.get()) == 1 ? KeyCheck::Matches
                                                                                    : KeyCheck::Mismatch;
}

QSslKey qtKey(const QByteArray& keyPem)
{
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        QSslKey key(keyPem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    return {};
}

/// Sets the client certificate and its key; false with `error` set when they cannot be used.
bool addClientIdentity(const Options& options, QSslConfiguration& configuration, QString& error)
{
    const std::optional<QList<QSslCertificate>> chain = readCertificates("--client-cert", options.clientCert, error);
    if (!chain)
        return false;
    std::optional<QByteArray> keyPem = readFile("--client-key", options.clientKey, error);
    if (!keyPem)
        return false;
    const KeyCheck check = checkKey(chain->first().toPem(), *keyPem);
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
    if (key.isNull()) {
        error = fileError("--client-key", options.clientKey, QStringLiteral("a kind of key that is not supported"));
        return false;
    }
    configuration.setLocalCertificateChain(*chain);
    configuration.setPrivateKey(key);
    return true;
}

/// The names a certificate is for: its subject alternative names, else its common name.
QString namesOf(const QSslCertificate& certificate)
{
    QStringList names;
    const auto alternatives = certificate.subjectAlternativeNames();
    for (auto it = alternatives.cbegin(); it != alternatives.cend(); ++it)
        names.append(it.value());
    if (names.isEmpty())
        names = certificate.subjectInfo(QSslCertificate::CommonName);
    return names.join(QStringLiteral(", "));
}

} // namespace

std::optional<QSslConfiguration> configuration(const Options& options, QString& error)
{
    if (options.clientCert.isEmpty() != options.clientKey.isEmpty()) {
        error = options.clientCert.isEmpty() ? QStringLiteral("Option --client-key needs --client-cert")
                                             : QStringLiteral("Option --client-cert needs --client-key");
        return std::nullopt;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!options.caFile.isEmpty()) {
        const std::optional<QList<QSslCertificate>> trusted = readCertificates("--ca-file", options.caFile, error);
        if (!trusted)
            return std::nullopt;
        // Setting the list ends the loading of the system's certificates on demand: they are
        // named here, so that the file adds to them and replaces none.
        configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + *trusted);
    }
    if (!options.clientCert.isEmpty() && !addClientIdentity(options, configuration, error))
        return std::nullopt;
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
        if (!reasons.contains(reason))
            reasons.append(reason);
    }
    return reasons.join(QStringLiteral("; "));
}

QString alertReasonOf(QSsl::AlertLevel level, QSsl::AlertType type, const QString& description)
{
    if (level != QSsl::AlertLevel::Fatal)
        return {};
    if (type == QSsl::AlertType::CertificateRequired)
        return QStringLiteral("the server requires a client certificate");
    return QStringLiteral("the server ended the connection with the alert '%1'").arg(description);
}

} // namespace KoTls
