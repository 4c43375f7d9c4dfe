/*
 * Creates throwaway TLS files by running the openssl command inside a QTemporaryDir, so every path
 * handed out is valid only while the object lives. make() writes a small openssl configuration, an
 * empty CA database and a serial file, then chains the certificate steps with &&, so the first
 * failing step stops the rest and leaves its reason in error(). The signing CA must come first,
 * because every signed certificate is issued from ca.pem and ca.key; the second CA is built the
 * same way but never signs anything. cert(), key() and path() only build names and do not check
 * that a file exists.
 */
#pragma once

// Certificates and keys for the TLS tests, made at run time with the `openssl` command in a
// temporary directory: a CA, server certificates signed by it (for 127.0.0.1 and localhost,
// for another host, expired), a self-signed one, a client certificate, and a second CA that
// signed nothing of ours. No key material lives in the repository.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class TestCertificates
{
public:
    /// Makes every file; false (with error() saying which step failed) when openssl fails.
    bool make()
    {
        // Without the directory every later path would be empty, so the run stops before openssl
        // is started.
        if (!m_dir.isValid())
            return failed(QStringLiteral("no temporary directory"));
        // openssl ca needs a database file, which may start empty, and a serial file holding a hex
        // number that it raises after each certificate it issues.
        if (!writeFile(QStringLiteral("openssl.cnf"), Config) || !writeFile(QStringLiteral("index.txt"), {})
            || !writeFile(QStringLiteral("serial"), "01\n"))
            return failed(QStringLiteral("cannot write the openssl configuration"));
        // The server and expired certificates share a common name, which the unique_subject = no
        // setting allows.
        return makeCa(QStringLiteral("ca"), QStringLiteral("Test CA")) && makeCa(QStringLiteral("other-ca"), QStringLiteral("Other CA"))
               && makeSigned(QStringLiteral("server"), QStringLiteral("127.0.0.1"), QStringLiteral("IP:127.0.0.1,DNS:localhost"))
               && makeSigned(QStringLiteral("other-host"), QStringLiteral("other.example"), QStringLiteral("DNS:other.example"))
               && makeSigned(QStringLiteral("expired"), QStringLiteral("127.0.0.1"), QStringLiteral("IP:127.0.0.1,DNS:localhost"),
                             {QStringLiteral("-startdate"), QStringLiteral("20200101000000Z"), QStringLiteral("-enddate"),
                              QStringLiteral("20200102000000Z")})
               && makeSigned(QStringLiteral("client"), QStringLiteral("playrun client"), QStringLiteral("DNS:client.example"))
               && makeSelfSigned(QStringLiteral("self-signed"), QStringLiteral("127.0.0.1"),
                                 QStringLiteral("IP:127.0.0.1,DNS:localhost"));
    }

    /// name.pem (the certificate) or name.key of one of the files made, e.g. cert("server").
    QString cert(const QString& name) const { return m_dir.filePath(name + QStringLiteral(".pem")); }
    QString key(const QString& name) const { return m_dir.filePath(name + QStringLiteral(".key")); }
    QString path(const QString& name) const { return m_dir.filePath(name); }
    /// The directory of the files, with a slash at the end.
    QString dir() const { return m_dir.path() + QLatin1Char('/'); }
    const QString& error() const { return m_error; }

    // Relative names land in the temporary directory; true only when every byte was written, and
    // an existing file is replaced.
    bool writeFile(const QString& name, const QByteArray& content) const
    {
        QFile file(path(name));
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    }

private:
    // prompt = no with a fixed dn keeps req from asking questions while -subj sets the real name;
    // copy_extensions = copy carries each request's subjectAltName into the signed certificate,
    // and the any_name policy asks for nothing but a common name.
    static constexpr const char* Config = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
serial = serial
new_certs_dir = .
default_md = sha256
policy = any_name
copy_extensions = copy
unique_subject = no
[any_name]
commonName = supplied
)";

    // Runs one step in the temporary directory, so relative names resolve there. Standard error is
    // merged so openssl's own reason reaches error(), and the write channel is closed so a step
    // that reads input sees end of file instead of waiting.
    bool openssl(const QStringList& arguments)
    {
        QProcess process;
        process.setWorkingDirectory(m_dir.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("openssl"), arguments);
        process.closeWriteChannel();
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished(1000);
            return failed(QStringLiteral("openssl %1 did not end").arg(arguments.join(QLatin1Char(' '))));
        }
        // A crash counts as a failure, as does a nonzero exit code.
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            return failed(QStringLiteral("openssl %1: %2")
                              .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll())));
        return true;
    }

    // A new P-256 elliptic curve key, written to name.key without a passphrase.
    static QStringList newKey(const QString& name)
    {
        return {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-noenc"), QStringLiteral("-keyout"),
                name + QStringLiteral(".key")};
    }

    // req -x509 makes the key and a self-signed certificate valid for two days in one step; the
    // critical CA:TRUE and keyCertSign extensions are what let it sign others.
    bool makeCa(const QString& name, const QString& commonName)
    {
        return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-config"), QStringLiteral("openssl.cnf"),
                                   QStringLiteral("-x509")}
                       + newKey(name)
                       + QStringList{QStringLiteral("-out"), name + QStringLiteral(".pem"), QStringLiteral("-days"),
                                     QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName,
                                     QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                     QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
    }

    /// A certificate signed by "ca"; `dates` replaces the default validity of two days.
    bool makeSigned(const QString& name, const QString& commonName, const QString& altNames, const QStringList& dates = {})
    {
        // req first writes a key and a request carrying the subject alternative names, then ca
        // signs it with ca.pem; -batch answers the confirmation questions and -notext keeps only
        // the PEM block. The expired certificate passes -startdate and -enddate in place of -days
        // 2.
        const QString request = name + QStringLiteral(".csr");
        return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-config"), QStringLiteral("openssl.cnf"),
                                   QStringLiteral("-new")}
                       + newKey(name)
                       + QStringList{QStringLiteral("-out"), request, QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName,
                                     QStringLiteral("-addext"), QStringLiteral("subjectAltName=") + altNames})
               && openssl(QStringList{QStringLiteral("ca"), QStringLiteral("-config"), QStringLiteral("openssl.cnf"),
                                      QStringLiteral("-batch"), QStringLiteral("-notext"), QStringLiteral("-cert"),
                                      QStringLiteral("ca.pem"), QStringLiteral("-keyfile"), QStringLiteral("ca.key"),
                                      QStringLiteral("-in"), request, QStringLiteral("-out"), name + QStringLiteral(".pem")}
                          + (dates.isEmpty() ? QStringList{QStringLiteral("-days"), QStringLiteral("2")} : dates));
    }

    // The same req -x509 step as makeCa, with subject alternative names in place of the CA
    // extensions.
    bool makeSelfSigned(const QString& name, const QString& commonName, const QString& altNames)
    {
        return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-config"), QStringLiteral("openssl.cnf"),
                                   QStringLiteral("-x509")}
                       + newKey(name)
                       + QStringList{QStringLiteral("-out"), name + QStringLiteral(".pem"), QStringLiteral("-days"),
                                     QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName,
                                     QStringLiteral("-addext"), QStringLiteral("subjectAltName=") + altNames});
    }

    // Records the reason and returns false, so a caller can end with return failed(...).
    bool failed(const QString& why)
    {
        m_error = why;
        return false;
    }

    QTemporaryDir m_dir;
    QString m_error;
};
