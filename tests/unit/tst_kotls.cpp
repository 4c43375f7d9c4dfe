// The TLS configuration that playrun and sockterm share: what a CA file adds to (and must not take
// from), what --insecure turns off, and the client identity.

#include "TestCertificates.h"

#include <kocommon/KoTls.h>

#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTest>

// Tests KoTls with certificates that m_certs generates once for the whole class, named ca and
// client.
class TestKoTls : public QObject
{
    Q_OBJECT

private:
    TestCertificates m_certs;

private Q_SLOTS:
    // Every test needs the generated files, so a failure here fails the class and reports the
    // reason.
    void initTestCase() { QVERIFY2(m_certs.make(), qPrintable(m_certs.error())); }

    void caFileAddsToTheSystemsCertificates()
    {
        KoTls::Options options;
        options.caFile = m_certs.cert(QStringLiteral("ca"));
        QString error;
        const std::optional<QSslConfiguration> configuration = KoTls::configuration(options, error);
        QVERIFY2(configuration, qPrintable(error));
        const QList<QSslCertificate> trusted = configuration->caCertificates();
        // The first certificate from the file must be among those trusted.
        QVERIFY(trusted.contains(QSslCertificate::fromPath(options.caFile).first()));
        // Naming any CA ends Qt's loading of the system's on demand: they must all be named too.
        const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
        for (const QSslCertificate& certificate : system)
            QVERIFY2(trusted.contains(certificate), qPrintable(certificate.subjectDisplayName()));
        // Adding a CA leaves peer verification at its default setting.
        QCOMPARE(configuration->peerVerifyMode(), QSslConfiguration::defaultConfiguration().peerVerifyMode());
    }

    void insecureVerifiesNothingAndOnlyThen_data()
    {
        QTest::addColumn<bool>("insecure");
        QTest::newRow("--insecure") << true;
        QTest::newRow("a client certificate only") << false;
    }

    void insecureVerifiesNothingAndOnlyThen()
    {
        QFETCH(bool, insecure);
        KoTls::Options options;
        options.insecure = insecure;
        // Both rows load the same client certificate and key, so only the insecure flag differs
        // between them.
        options.clientCert = m_certs.cert(QStringLiteral("client"));
        options.clientKey = m_certs.key(QStringLiteral("client"));
        QString error;
        const std::optional<QSslConfiguration> configuration = KoTls::configuration(options, error);
        QVERIFY2(configuration, qPrintable(error));
        // Verification is off only in the insecure row; the certificate and private key load
        // either way.
        QCOMPARE(configuration->peerVerifyMode() == QSslSocket::VerifyNone, insecure);
        QCOMPARE(configuration->localCertificate(), QSslCertificate::fromPath(options.clientCert).first());
        QVERIFY(!configuration->privateKey().isNull());
        QCOMPARE(configuration->privateKey().type(), QSsl::PrivateKey);
        // warnings returns one entry with --insecure and none without it.
        QCOMPARE(KoTls::warnings(options).size(), insecure ? 1 : 0);
    }

    void alertReasons_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("reason");
        // A fatal CertificateRequired alert gets a fixed explanation, any other fatal alert quotes
        // its description, and a warning-level alert gives an empty reason.
        QTest::newRow("certificate required") << int(QSsl::AlertLevel::Fatal) << int(QSsl::AlertType::CertificateRequired)
                                              << "the server requires a client certificate";
        QTest::newRow("another fatal alert") << int(QSsl::AlertLevel::Fatal) << int(QSsl::AlertType::UnknownCa)
                                             << "the server ended the connection with the alert 'unknown ca'";
        QTest::newRow("a warning is no reason") << int(QSsl::AlertLevel::Warning) << int(QSsl::AlertType::CloseNotify) << "";
    }

    void alertReasons()
    {
        QFETCH(int, level);
        QFETCH(int, type);
        QFETCH(QString, reason);
        const auto alert = QSsl::AlertType(type);
        // The description only appears in the reason for an ordinary fatal alert, which here is
        // unknown ca.
        const QString description = alert == QSsl::AlertType::UnknownCa ? QStringLiteral("unknown ca") : QStringLiteral("x");
        QCOMPARE(KoTls::alertReasonOf(QSsl::AlertLevel(level), alert, description), reason);
    }

    // One declaration, two layouts: each program's --help keeps its own columns and words.
    void usageInEachProgramsLayout_data()
    {
        QTest::addColumn<int>("indent");
        QTest::addColumn<int>("helpColumn");
        QTest::addColumn<QByteArray>("warningGiven");
        QTest::addColumn<QByteArray>("usage");
        // warningGiven ends the --insecure line, and its wording differs for each program.
        QTest::newRow("playrun") << 6 << 28 << QByteArray("logs a warning at start-up")
                                 << QByteArray("      --ca-file <file>      Trust the PEM certificates in the file (a private CA or a\n"
                                               "                            self-signed certificate) in addition to the system's.\n"
                                               "      --insecure            Verify no certificate at all; logs a warning at start-up.\n"
                                               "      --client-cert <file>  Show this PEM certificate to servers that ask for one;\n"
                                               "                            needs --client-key.\n"
                                               "      --client-key <file>   The PEM private key of --client-cert (no passphrase).\n");
        QTest::newRow("sockterm") << 2 << 23 << QByteArray("prints a warning at start")
                                  << QByteArray("  --ca-file <file>     Trust the PEM certificates in the file (a private CA or a\n"
                                                "                       self-signed certificate) in addition to the system's.\n"
                                                "  --insecure           Verify no certificate at all; prints a warning at start.\n"
                                                "  --client-cert <file> Show this PEM certificate to servers that ask for one;\n"
                                                "                       needs --client-key.\n"
                                                "  --client-key <file>  The PEM private key of --client-cert (no passphrase).\n");
    }

    void usageInEachProgramsLayout()
    {
        QFETCH(int, indent);
        QFETCH(int, helpColumn);
        QFETCH(QByteArray, warningGiven);
        QFETCH(QByteArray, usage);
        // usage returns a std::string, which is converted so the comparison is byte for byte.
        QCOMPARE(QByteArray::fromStdString(KoTls::usage(indent, helpColumn, warningGiven.constData())), usage);
    }
};

QTEST_GUILESS_MAIN(TestKoTls)
#include "tst_kotls.moc"
