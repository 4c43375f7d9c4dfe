// TLS of playrun and sockterm against real TLS peers: the daemon simulator serving wss:// and
// `openssl s_server` serving https://, with certificates made by openssl at run time. Trusted
// through --ca-file, refused without it (with the reason named), a certificate for another host,
// an expired one, --insecure, client certificates, and every option value that cannot be used.

#include "HttpsServer.h"
#include "Peers.h"
#include "ProgramRun.h"
#include "PtyProcess.h"
#include "TestCertificates.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

// Runs playrun and sockterm as child processes against TLS peers whose certificates
// TestCertificates makes in initTestCase, which must succeed first because every row names files
// it wrote. The daemon and web-server tests share one row table from addPeerColumns and
// addPeerRows, whose @names resolved turns into certificate and key paths. runPlayrun writes each
// playbook to tls.yaml in the scratch directory and asks for report.xml there, so each run
// overwrites the last, and checkRun and the key test read only the latest report. Peers started
// inside a test end with its scope; the plain daemon lives for the whole test case.
const QString Untrusted = QStringLiteral("TLS: untrusted issuer");
// Each of these texts is matched as a substring of playrun's stdout; because they start with
// "TLS:", checkRun also looks for them in the JUnit report of a refused run.
const QString Mismatch = QStringLiteral("TLS: host name mismatch: the certificate is for other.example");
const QString Expired = QStringLiteral("TLS: expired on 2020-01-02T00:00:00Z");
// This line appears on a passing run's stdout even though it starts with "fail". Since it does not
// start with "TLS:", checkRun matches it only in stdout, and the report of that passing run must
// still hold no error element.
const QString InsecureWarning =
    QStringLiteral("fail  --insecure: TLS certificates are not verified; any server is trusted");

/// The daemon simulator with a TLS option set; its address uses the host given.
class TlsSimulator
{
public:
    bool start(const QStringList& arguments)
    {
        m_process.start(QStringLiteral(DAEMONSIM_BIN), QStringList{QStringLiteral("-p"), QStringLiteral("0")} + arguments);
        if (!m_process.waitForStarted(5000))
            return false;
        const QByteArray prefix("daemonsim listening on wss://127.0.0.1:");
        QDeadlineTimer deadline(5000);
        while (!m_process.canReadLine()) {
            if (deadline.hasExpired() || m_process.state() != QProcess::Running)
                return false;
            // qMax keeps the wait at 1 ms or more, so a remaining time of 0 or -1 never reaches
            // waitForReadyRead, where -1 would mean waiting without limit.
            m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        }
        const QByteArray line = m_process.readLine().trimmed();
        m_port = line.startsWith(prefix) ? line.mid(prefix.size()).toUShort() : 0;
        return m_port != 0;
    }
    // Runs on every exit from a test, including one cut short by a failed QVERIFY, so no simulator
    // outlives its row.
    ~TlsSimulator() { Peers::stopProcess(m_process); }

    // Only the host text changes; the port stays the one from the banner. A name such as localhost
    // therefore changes what the certificate is checked against, not where the client connects.
    QString address(const QString& host = QStringLiteral("127.0.0.1")) const
    {
        return QStringLiteral("%1:%2").arg(host).arg(m_port);
    }
    QString url(const QString& host = QStringLiteral("127.0.0.1")) const
    {
        return QStringLiteral("wss://") + address(host);
    }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

// Formats a run for failure messages: the exit status, then stdout and stderr under separator
// lines. No newline is added after stdout, so stdout is expected to end with its own.
QString output(const ProgramResult& result)
{
    return QStringLiteral("exit %1\n--- stdout\n%2--- stderr\n%3")
        .arg(result.exitCode)
        .arg(QString::fromUtf8(result.out), QString::fromUtf8(result.err));
}

// Returns an empty array both for a file that cannot be opened and for an empty one; callers
// cannot tell the two apart.
QByteArray readAll(const QString& fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// The lines of a PEM key's body: none of them may show up anywhere.
QList<QByteArray> keyLines(const QString& keyFile)
{
    QList<QByteArray> lines;
    // Drops the "-----" armour lines and empty lines, keeping only the body lines of the key.
    for (const QByteArray& line : readAll(keyFile).split('\n')) {
        if (!line.isEmpty() && !line.startsWith("-----"))
            lines << line;
    }
    return lines;
}

} // namespace

// QtTest runs the private slots in declaration order, with each _data slot filling the table of
// the slot of the same name. The members below are built once for the test case and shared by
// every row.
class TestTls : public QObject
{
    Q_OBJECT

private:
    // Holds the generated certificates and keys named in the rows: ca, server, self-signed,
    // other-ca, other-host, expired and client.
    TestCertificates m_certs;
    // Scratch directory holding tls.yaml and report.xml. It is also the working directory of every
    // run, so each run replaces the files of the one before.
    QTemporaryDir m_dir;
    SimulatorProcess m_plainDaemon; // for the HTTPS runs, which need a daemon session too

    // Map a name given as a C string to the path of that certificate or key file in m_certs.
    QString cert(const char* name) const { return m_certs.cert(QString::fromLatin1(name)); }
    QString key(const char* name) const { return m_certs.key(QString::fromLatin1(name)); }

    /// Starts the wss:// simulator with a server certificate; with requireClient it asks for a
    /// client certificate issued by the test CA.
    bool startDaemon(TlsSimulator& daemon, const QString& serverCert, bool requireClient) const
    {
        // The server certificate and key come from the same name; for example, "expired" gives
        // both of its files. The client CA is always the test CA, so a client certificate issued
        // by other-ca does not match it.
        QStringList tls{"--tls-cert", m_certs.cert(serverCert), "--tls-key", m_certs.key(serverCert)};
        if (requireClient)
            tls << "--tls-client-ca" << cert("ca");
        return daemon.start(tls);
    }

    /// Resolves the names of a row's arguments: "@ca" is the CA's certificate, "@client.key" a key.
    QStringList resolved(const QStringList& arguments) const
    {
        QStringList result;
        for (const QString& argument : arguments) {
            // An @name ending in .key has the suffix chopped and goes to key(), so "@client.key"
            // gives key("client"). Any other @name is a certificate, and plain arguments pass
            // through unchanged.
            if (!argument.startsWith(QLatin1Char('@')))
                result << argument;
            else if (argument.endsWith(QLatin1String(".key")))
                result << m_certs.key(argument.mid(1).chopped(4));
            else
                result << m_certs.cert(argument.mid(1));
        }
        return result;
    }

    /// The columns of the tables for the daemon and the web server: the peer's certificate,
    /// the host of the address, whether the peer requires a client certificate, playrun's TLS
    /// options, the status, and a text that the log and the JUnit report must hold.
    static void addPeerColumns()
    {
        // Each row's << values must follow this column order and these types; QTest rejects a
        // value of the wrong type when the row is added.
        QTest::addColumn<QString>("serverCert");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("requireClient");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
    }

    static void addPeerRows()
    {
        const QString ip = QStringLiteral("127.0.0.1");
        const QStringList trusted{"--ca-file", "@ca"};
        const QStringList client{"--client-cert", "@client", "--client-key", "@client.key"};
        // Status 0 is a passing run and 2 a refused connection. An empty reason matches any
        // output, because contains("") is always true.
        QTest::newRow("trusted through --ca-file") << "server" << ip << false << trusted << 0 << "";
        // Same certificate as the previous row, reached by name, so the server certificate has to
        // be valid for localhost as well as for the IP.
        QTest::newRow("trusted by its name localhost") << "server" << "localhost" << false << trusted << 0 << "";
        QTest::newRow("self-signed, trusted through --ca-file")
            << "self-signed" << ip << false << QStringList{"--ca-file", "@self-signed"} << 0 << "";
        QTest::newRow("untrusted without --ca-file") << "server" << ip << false << QStringList{} << 2 << Untrusted;
        QTest::newRow("untrusted with another CA")
            << "server" << ip << false << QStringList{"--ca-file", "@other-ca"} << 2 << Untrusted;
        QTest::newRow("host name mismatch") << "other-host" << ip << false << trusted << 2 << Mismatch;
        QTest::newRow("expired") << "expired" << ip << false << trusted << 2 << Expired;
        // With --insecure the mismatching certificate is accepted and the run passes, but the
        // warning line must still be printed.
        QTest::newRow("--insecure") << "other-host" << ip << false << QStringList{"--insecure"} << 0 << InsecureWarning;
        // Both an expired certificate and an unrelated CA pass with --insecure; the note that
        // --ca-file is moot is the expected text.
        QTest::newRow("--insecure makes --ca-file moot")
            << "expired" << ip << false << QStringList{"--insecure", "--ca-file", "@other-ca"} << 0
            << "is moot with --insecure: no certificate is verified";
        QTest::newRow("client certificate required and given")
            << "server" << ip << true << trusted + client << 0 << "";
        // Only the words "client certificate" are matched. This is not a "TLS:" text, so checkRun
        // does not look for it in the report.
        QTest::newRow("client certificate required, none given") << "server" << ip << true << trusted << 2 << "client certificate";
        // The reason is empty, so only the exit status 2 is checked, whatever the refusal says.
        QTest::newRow("client certificate of another CA")
            << "server" << ip << true << trusted + QStringList{"--client-cert", "@other-ca", "--client-key", "@other-ca.key"}
            << 2 << "";
    }

    /// Runs a playbook with playrun in the scratch directory, with a JUnit report.
    ProgramResult runPlayrun(const QStringList& arguments, const QByteArray& playbook) const
    {
        // Uses qFatal rather than QVERIFY because this helper returns a value, and QVERIFY can
        // only be used in a function returning void. A partial write counts as a failure.
        QFile file(m_dir.filePath(QStringLiteral("tls.yaml")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(playbook) != playbook.size())
            qFatal("cannot write the playbook");
        file.close();
        // playrun gets -j with the report path and the playbook path last, and runs in the scratch
        // directory.
        return runProgram(QStringLiteral(PLAYRUN_BIN),
                          arguments + QStringList{"-j", m_dir.filePath(QStringLiteral("report.xml")), file.fileName()},
                          60000, m_dir.path());
    }

    void checkRun(const ProgramResult& result, int status, const QString& reason) const
    {
        // A run that did not finish makes the later checks meaningless, so it is reported first
        // with the full output.
        QVERIFY2(result.finished, qPrintable(output(result)));
        QVERIFY2(result.exitCode == status, qPrintable(output(result)));
        QVERIFY2(QString::fromUtf8(result.out).contains(reason), qPrintable(output(result)));
        // The reason of a refused certificate is in the report too; a passing run has no error.
        const QString report = QString::fromUtf8(readAll(m_dir.filePath(QStringLiteral("report.xml"))));
        // A passing run must have no error element anywhere in the report. A refused run must
        // carry its reason in the report only when that reason is a "TLS:" text such as Untrusted;
        // other reasons, including empty ones, are checked in stdout alone.
        if (status == 0)
            QVERIFY2(!report.contains(QLatin1String("<error")), qPrintable(report));
        else if (reason.startsWith(QLatin1String("TLS:")))
            QVERIFY2(report.contains(reason), qPrintable(report));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Certificates come first, because every later step and every row depends on their files
        // and directory.
        QVERIFY2(m_certs.make(), qPrintable(m_certs.error()));
        QVERIFY(m_dir.isValid());
        QVERIFY(m_plainDaemon.start());
        QVERIFY(QDir(m_certs.dir()).mkpath(QStringLiteral("www")));
        // The content of page.http is built by HttpsServer::jsonResponse from this JSON. The GET
        // tasks check it for status 200 and result OK.
        QVERIFY(m_certs.writeFile(QStringLiteral("www/page.http"), HttpsServer::jsonResponse(R"({"result": "OK"})")));
    }

    // ---------------------------------------------------------------------------------------
    // playrun against a wss:// daemon: the reason is in the set-up record and the log.

    void playrunDaemon_data()
    {
        // Uses the same table as playrunWebServer, so each TLS case is checked on both
        // connections.
        addPeerColumns();
        addPeerRows();
    }

    void playrunDaemon()
    {
        QFETCH(QString, serverCert);
        QFETCH(QString, host);
        QFETCH(bool, requireClient);
        QFETCH(QStringList, options);
        QFETCH(int, status);
        QFETCH(QString, reason);

        TlsSimulator daemon;
        QVERIFY(startDaemon(daemon, serverCert, requireClient));
        // The playbook sends one word to sim.echo and checks that it comes back in the answer's
        // fields.
        const ProgramResult result = runPlayrun(QStringList{"-w", daemon.url(host)} + resolved(options), R"(
test: echo over wss
tasks:
  - rpc: sim.echo
    params: {word: hello}
    fields:
      - {name: word, value: hello}
)");
        checkRun(result, status, reason);
        // Every refused daemon connection also carries the WebSocket error prefix, whatever the
        // reason.
        if (status != 0)
            QVERIFY2(QString::fromUtf8(result.out).contains(QLatin1String("error Websocket error : ")), qPrintable(output(result)));
    }

    // ---------------------------------------------------------------------------------------
    // playrun against an https:// web server: the reason is in the GET task's error.

    void playrunWebServer_data()
    {
        addPeerColumns();
        addPeerRows();
    }

    void playrunWebServer()
    {
        QFETCH(QString, serverCert);
        QFETCH(QString, host);
        QFETCH(bool, requireClient);
        QFETCH(QStringList, options);
        QFETCH(int, status);
        QFETCH(QString, reason);

        // Serves the www directory with the row's certificate. The test CA is passed as client CA
        // only when the row requires a client certificate; otherwise an empty string is passed.
        HttpsServer web;
        QVERIFY(web.start(m_certs.path(QStringLiteral("www")), m_certs.cert(serverCert), m_certs.key(serverCert),
                          requireClient ? cert("ca") : QString()));
        // The daemon here is the plain one, so the row's TLS case meets only the connection to -s.
        const ProgramResult result = runPlayrun(QStringList{"-w", m_plainDaemon.url(), "-s", web.baseUrl(host)}
                                                    + resolved(options),
                                                R"(
test: page over https
tasks:
  - get: page.http
    response: 200
    result: OK
)");
        checkRun(result, status, reason);
        if (status != 0)
            QVERIFY2(QString::fromUtf8(result.out).contains(QLatin1String("GET page.http has failed: NETWORK ERROR: ")),
                     qPrintable(output(result)));
    }

    // ---------------------------------------------------------------------------------------
    // Option values that cannot be used: one line, and nothing connects.

    void badInput_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("message"); // with @dir for the scratch directory

        // These files are written in the _data slot because the row messages need their paths.
        // Empty, whitespace-only and non-PEM files give the three content errors.
        QVERIFY(m_certs.writeFile(QStringLiteral("empty.pem"), {}));
        QVERIFY(m_certs.writeFile(QStringLiteral("blank.pem"), "\n  \n"));
        QVERIFY(m_certs.writeFile(QStringLiteral("not-pem.pem"), "just some text\n"));
        // The rows join dir and file names by plain concatenation, so they rely on dir() ending
        // with a separator.
        const QString dir = m_certs.dir();
        QTest::newRow("missing CA file") << QStringList{"--ca-file", dir + "missing.pem"}
                                         << "Invalid file '" + dir + "missing.pem' for option --ca-file: No such file or directory";
        QTest::newRow("CA file is a directory") << QStringList{"--ca-file", dir}
                                                << "Invalid file '" + dir + "' for option --ca-file: file to open is a directory";
        QTest::newRow("empty CA file") << QStringList{"--ca-file", dir + "empty.pem"}
                                       << "Invalid file '" + dir + "empty.pem' for option --ca-file: the file is empty";
        // A file holding only whitespace gets the same "the file is empty" message as a zero-byte
        // file.
        QTest::newRow("blank CA file") << QStringList{"--ca-file", dir + "blank.pem"}
                                       << "Invalid file '" + dir + "blank.pem' for option --ca-file: the file is empty";
        QTest::newRow("CA file without PEM")
            << QStringList{"--ca-file", dir + "not-pem.pem"}
            << "Invalid file '" + dir + "not-pem.pem' for option --ca-file: no PEM certificate in it";
        // /dev/zero never reaches end of file, so reading has to stop at the 16 MiB limit named in
        // the message.
        QTest::newRow("CA file that never ends") << QStringList{"--ca-file", "/dev/zero"}
                                                 << "Invalid file '/dev/zero' for option --ca-file: larger than 16 MiB";
        // A PEM key file holds PEM blocks but no certificate.
        QTest::newRow("a key as CA file") << QStringList{"--ca-file", key("ca")}
                                          << "Invalid file '" + key("ca") + "' for option --ca-file: no PEM certificate in it";
        QTest::newRow("client certificate without PEM")
            << QStringList{"--client-cert", dir + "not-pem.pem", "--client-key", key("client")}
            << "Invalid file '" + dir + "not-pem.pem' for option --client-cert: no PEM certificate in it";
        QTest::newRow("missing client key")
            << QStringList{"--client-cert", cert("client"), "--client-key", dir + "missing.key"}
            << "Invalid file '" + dir + "missing.key' for option --client-key: No such file or directory";
        QTest::newRow("empty client key") << QStringList{"--client-cert", cert("client"), "--client-key", dir + "empty.pem"}
                                          << "Invalid file '" + dir + "empty.pem' for option --client-key: the file is empty";
        QTest::newRow("a certificate as client key")
            << QStringList{"--client-cert", cert("client"), "--client-key", cert("client")}
            << "Invalid file '" + cert("client")
                   + "' for option --client-key: no PEM private key in it (a key protected by a passphrase is not supported)";
        // A valid key whose public part does not belong to the client certificate; the message
        // names both files.
        QTest::newRow("key of another certificate")
            << QStringList{"--client-cert", cert("client"), "--client-key", key("server")}
            << "Invalid file '" + key("server") + "' for option --client-key: the key does not match the certificate '"
                   + cert("client") + "'";
        QTest::newRow("client certificate without key") << QStringList{"--client-cert", cert("client")}
                                                        << "Option --client-cert needs --client-key";
        QTest::newRow("client key without certificate") << QStringList{"--client-key", key("client")}
                                                        << "Option --client-key needs --client-cert";
        // --insecure does not skip reading --ca-file, so a bad file is still refused.
        QTest::newRow("bad CA file with --insecure") << QStringList{"--insecure", "--ca-file", dir + "empty.pem"}
                                                     << "Invalid file '" + dir + "empty.pem' for option --ca-file: the file is empty";
        // Skipped as root, who can read a file whatever its permissions. Leaving only the owner's
        // write permission makes opening for reading fail with "Permission denied".
        if (::geteuid() != 0) {
            QVERIFY(m_certs.writeFile(QStringLiteral("unreadable.pem"), readAll(cert("ca"))));
            QVERIFY(QFile::setPermissions(m_certs.path(QStringLiteral("unreadable.pem")), QFileDevice::WriteOwner));
            QTest::newRow("unreadable CA file")
                << QStringList{"--ca-file", dir + "unreadable.pem"}
                << "Invalid file '" + dir + "unreadable.pem' for option --ca-file: Permission denied";
        }
    }

    void badInput()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, message);

        // The peers of the run: whatever connects to them stays in their backlog.
        QTcpServer daemon, web;
        // Plain TCP listeners on free local ports that never answer, so any connection attempt
        // would stay pending here and be caught by the check at the end.
        QVERIFY(daemon.listen(QHostAddress::LocalHost) && web.listen(QHostAddress::LocalHost));
        const QStringList peers{"-w", QStringLiteral("wss://127.0.0.1:%1").arg(daemon.serverPort()), "-s",
                                QStringLiteral("https://127.0.0.1:%1").arg(web.serverPort())};
        // The playbook never runs, because the options must be refused before anything connects.
        const ProgramResult result = runPlayrun(peers + options, "test: t\ntasks:\n  - get: page\n");
        // playrun must exit with status 2 and print nothing on stdout.
        QVERIFY2(result.finished && result.exitCode == 2, qPrintable(output(result)));
        QVERIFY2(result.out.isEmpty(), qPrintable(output(result)));
        const QString err = QString::fromUtf8(result.err);
        // startsWith allows more text after the message on the same line; the newline count and
        // endsWith make it the only line on stderr.
        QVERIFY2(err.startsWith(message) && err.count(QLatin1Char('\n')) == 1 && err.endsWith(QLatin1Char('\n')),
                 qPrintable(output(result)));
        // waitForNewConnection(0) only polls; true would mean playrun reached a peer despite the
        // refused options.
        QVERIFY(!daemon.waitForNewConnection(0) && !web.waitForNewConnection(0));

        // sockterm refuses the same values with the same line, and its status for a bad command line.
        const ProgramResult console = runProgram(QStringLiteral(SOCKTERM_BIN),
                                                 options + QStringList{QStringLiteral("wss://127.0.0.1:%1").arg(daemon.serverPort())},
                                                 10000, m_dir.path());
        // sockterm exits with 1 and prints the message on stdout, not stderr as playrun does. Only
        // the line count is checked, not a trailing newline.
        QVERIFY2(console.finished && console.exitCode == 1, qPrintable(output(console)));
        const QString out = QString::fromUtf8(console.out);
        QVERIFY2(out.startsWith(message) && out.count(QLatin1Char('\n')) == 1, qPrintable(output(console)));
        // sockterm was given only the daemon's port, so only that listener is polled.
        QVERIFY(!daemon.waitForNewConnection(0));
    }

    // ---------------------------------------------------------------------------------------
    // An HTTP/1.0 response without a Content-Length ends where the server closes the TLS
    // connection: it is whole at once, not a test that waits for its timeout.

    void responseEndedByClosingIsWhole()
    {
        QVERIFY(m_certs.writeFile(QStringLiteral("www/plain.txt"), "ONE-LINE-BODY"));
        HttpsServer web;
        QVERIFY(web.start(m_certs.path(QStringLiteral("www")), cert("server"), key("server"), {},
                          HttpsServer::Mode::Files));
        // The playbook's timeout of 5000 ms bounds the wait. The run passes only if the GET
        // completes with 200 and the body equals the file's exact text.
        const ProgramResult result = runPlayrun({"-w", m_plainDaemon.url(), "-s", web.baseUrl(), "--ca-file", cert("ca")},
                                                R"(
test: page ended by closing
timeout: 5000
tasks:
  - get: plain.txt
    response: 200
  - assert: HTTP_BODY
    eq: ONE-LINE-BODY
)");
        QVERIFY2(result.finished && result.exitCode == 0, qPrintable(output(result)));
        // The completion line shows the test ran to its end; an exit status of 0 alone would not
        // show that.
        QVERIFY2(result.out.contains("Test 'page ended by closing' completed in "), qPrintable(output(result)));
    }

    void redirectToPlainHttpIsRefused()
    {
        QVERIFY(m_certs.writeFile(QStringLiteral("www/to-plain.http"),
                                  "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:1/landing\r\nContent-Length: 0\r\n\r\n"));
        HttpsServer web;
        QVERIFY(web.start(m_certs.path(QStringLiteral("www")), cert("server"), key("server")));
        const ProgramResult result = runPlayrun({"-w", m_plainDaemon.url(), "-s", web.baseUrl(), "--ca-file", cert("ca")},
                                                "test: t\ntasks:\n  - get: to-plain.http\n");
        QVERIFY2(result.exitCode == 2, qPrintable(output(result)));
        // The refusal is reported as an incomplete response quoting the page under the server's
        // base URL and the plain target.
        const QByteArray line = "Incomplete HTTP response: Insecure redirect from " + web.baseUrl().toUtf8()
                                + "/to-plain.http to http://127.0.0.1:1/landing refused";
        QVERIFY2(result.out.contains(line), qPrintable(output(result)));
    }

    // ---------------------------------------------------------------------------------------
    // A server that wants a client certificate says so with a TLS alert after the handshake
    // (the simulator, a Qt server, just hangs up): openssl's server sends it to the WebSocket
    // clients, which name it.

    void missingClientCertificateIsNamed()
    {
        HttpsServer server;
        // openssl s_server asks for a client certificate issued by the test CA, while neither
        // client below is given one.
        QVERIFY(server.start(m_certs.path(QStringLiteral("www")), cert("server"), key("server"), cert("ca")));
        const QString url = server.baseUrl().replace(QLatin1String("https://"), QLatin1String("wss://"));
        // The reason in parentheses. It is matched as bytes in playrun's stdout and, with a
        // newline after it, in sockterm's terminal output.
        const QString reason = QStringLiteral("(TLS: the server requires a client certificate)");

        const ProgramResult result = runPlayrun({"-w", url, "--ca-file", cert("ca")}, "test: t\ntasks:\n  - rpc: sim.echo\n");
        QVERIFY2(result.exitCode == 2, qPrintable(output(result)));
        QVERIFY2(QString::fromUtf8(result.out).contains(QLatin1String("error Websocket error : ") ) && result.out.contains(reason.toUtf8()),
                 qPrintable(output(result)));

        // The same for a page: the GET names why the server hung up.
        const ProgramResult page = runPlayrun({"-w", m_plainDaemon.url(), "-s", server.baseUrl(), "--ca-file", cert("ca")},
                                              "test: t\ntasks:\n  - get: page.http\n");
        QVERIFY2(page.exitCode == 2, qPrintable(output(page)));
        QVERIFY2(page.out.contains("GET page.http has failed: NETWORK ERROR: ") && page.out.contains(reason.toUtf8()),
                 qPrintable(output(page)));

        QTemporaryDir home;
        PtyProcess term;
        // sockterm runs on a pseudo-terminal with a fresh empty HOME and a short PATH. The error
        // prefix must appear, then the reason ending its line, and the exit status must be 1.
        QVERIFY(term.start(QStringLiteral(SOCKTERM_BIN), {"--ca-file", cert("ca"), url}, home.path(),
                           {"TERM=xterm", "HOME=" + home.path(), "PATH=/usr/bin:/bin"}));
        QVERIFY2(term.waitFor("Websocket error "), term.output().constData());
        QVERIFY2(term.waitFor(reason.toUtf8() + "\n"), term.output().constData());
        QCOMPARE(term.waitForExit(), 1);
    }

    // ---------------------------------------------------------------------------------------
    // A TLS address given to a plain server: the simulator without TLS waits for the end of a
    // request that never comes, php -S hangs up. Either is named at once, not after the
    // session's timeout (7 s), and not as a missing client certificate.

    void plainServerAtTlsAddress_data()
    {
        // false starts no extra server and points the TLS address at the plain simulator instead.
        QTest::addColumn<bool>("php");             // else the plain simulator
        QTest::addColumn<QString>("option");       // the option that gets the TLS address
        QTest::addColumn<QStringList>("options");  // more of playrun's options
        QTest::addColumn<QString>("line");         // %1: HOST:PORT of the peer

        const QString wsHint = QStringLiteral(" (the server does not speak TLS: is it a ws:// address?)");
        QTest::newRow("wss:// at the simulator, which stays silent")
            << false << "-w" << QStringList{}
            << "error Websocket error : No answer to the TLS handshake in 1000 ms, connecting to wss://%1" + wsHint;
        // -t 2 doubles the handshake wait from 1000 ms to 2000 ms, as the texts of the two rows
        // show.
        QTest::newRow("wss:// at the simulator, -t scales the wait")
            << false << "-w" << QStringList{"-t", "2"}
            << "error Websocket error : No answer to the TLS handshake in 2000 ms, connecting to wss://%1" + wsHint;
        QTest::newRow("wss:// at php -S, which hangs up")
            << true << "-w" << QStringList{"--ca-file", "@ca"}
            << "error Websocket error : The remote host closed the connection, connecting to wss://%1" + wsHint;
        QTest::newRow("https:// at php -S")
            << true << "-s" << QStringList{"--ca-file", "@ca"}
            << QStringLiteral("GET page.http has failed: NETWORK ERROR: The remote host closed the connection during the "
                              "TLS handshake (the server does not speak TLS: is it an http:// address?), requesting "
                              "https://%1/page.http");
    }

    void plainServerAtTlsAddress()
    {
        QFETCH(bool, php);
        QFETCH(QString, option);
        QFETCH(QStringList, options);
        QFETCH(QString, line);

        // The PhpServer is created in every row but started only for php rows; other rows give the
        // TLS address the plain daemon's port.
        PhpServer web;
        if (php)
            QVERIFY(web.start(m_certs.path(QStringLiteral("www"))));
        const QString address = QStringLiteral("127.0.0.1:%1").arg(php ? web.port() : m_plainDaemon.port());
        const QString scheme = option == QLatin1String("-w") ? QStringLiteral("wss://") : QStringLiteral("https://");
        QStringList peers{option, scheme + address};
        if (option != QLatin1String("-w"))
            peers << "-w" << m_plainDaemon.url();

        QElapsedTimer clock;
        clock.start();
        const ProgramResult result = runPlayrun(peers + resolved(options), R"(
test: t
timeout: 5000
tasks:
  - get: page.http
)");
        // The timing covers the whole playrun run. The 4000 ms bound is below both the playbook's
        // 5000 ms and the 7 s session timeout, so a row passes only if the failure is named at the
        // handshake.
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(result.finished && result.exitCode == 2, qPrintable(output(result)));
        QVERIFY2(QString::fromUtf8(result.out).contains(line.arg(address)), qPrintable(output(result)));
        // A server that hangs up must not be reported as a client-certificate refusal.
        QVERIFY2(!result.out.contains("client certificate"), qPrintable(output(result)));
        QVERIFY2(elapsed < 4000, qPrintable(QStringLiteral("took %1 ms\n").arg(elapsed) + output(result)));
        const QString report = QString::fromUtf8(readAll(m_dir.filePath(QStringLiteral("report.xml"))));
        QVERIFY2(report.contains(QLatin1String("the server does not speak TLS")), qPrintable(report));
    }

    // sockterm names the same mistake and ends with 1.
    void socktermAtPlainServer_data()
    {
        QTest::addColumn<bool>("php");
        QTest::addColumn<QByteArray>("line");
        // Unlike playrun's lines, these have no "connecting to" part. The php row shows error code
        // 1 before the colon; the silent row shows none.
        const QByteArray hint = " (the server does not speak TLS: is it a ws:// address?)\n";
        QTest::newRow("the simulator, which stays silent")
            << false << "Websocket error : No answer to the TLS handshake in 1000 ms" + hint;
        QTest::newRow("php -S, which hangs up") << true << "Websocket error 1 : The remote host closed the connection" + hint;
    }

    void socktermAtPlainServer()
    {
        QFETCH(bool, php);
        QFETCH(QByteArray, line);
        PhpServer web;
        if (php)
            QVERIFY(web.start(m_certs.path(QStringLiteral("www"))));
        const QString url = QStringLiteral("wss://127.0.0.1:%1").arg(php ? web.port() : m_plainDaemon.port());

        QTemporaryDir home;
        PtyProcess term;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(term.start(QStringLiteral(SOCKTERM_BIN), {"--ca-file", cert("ca"), url}, home.path(),
                           {"TERM=xterm", "HOME=" + home.path(), "PATH=/usr/bin:/bin"}));
        QVERIFY2(term.waitFor(line), term.output().constData());
        QCOMPARE(term.waitForExit(), 1);
        // The 4 s bound covers start, error and exit together, so waiting for a session timeout
        // fails the row.
        QVERIFY2(clock.elapsed() < 4000, term.output().constData());
        QVERIFY2(!term.output().contains("client certificate"), term.output().constData());
    }

    // ---------------------------------------------------------------------------------------
    // Keys are read once and never logged, not even with the traffic level.

    void keyIsNeverLogged()
    {
        TlsSimulator daemon;
        // Requiring a client certificate makes playrun load and use the client key, so the key is
        // actually in play during the run.
        QVERIFY(daemon.start({"--tls-cert", cert("server"), "--tls-key", key("server"), "--tls-client-ca", cert("ca")}));
        // The highest verbosity and tracing used in these tests, together with the client
        // certificate and key.
        const ProgramResult result = runPlayrun({"-vvvv", "--trace", "-w", daemon.url(), "--ca-file", cert("ca"),
                                                 "--client-cert", cert("client"), "--client-key", key("client")},
                                                "test: echo\ntasks:\n  - rpc: sim.echo\n");
        QVERIFY2(result.exitCode == 0, qPrintable(output(result)));
        // Checks that traffic really was logged; otherwise the absence of key lines below would
        // prove nothing.
        QVERIFY2(result.out.contains(" traffic ") || result.out.contains("WS SEND"), qPrintable(output(result)));
        const QByteArray report = readAll(m_dir.filePath(QStringLiteral("report.xml")));
        const QList<QByteArray> lines = keyLines(key("client"));
        // An empty list would let the loop below pass without checking anything.
        QVERIFY(!lines.isEmpty());
        for (const QByteArray& line : lines) {
            QVERIFY2(!result.out.contains(line) && !result.err.contains(line), line.constData());
            QVERIFY2(!report.contains(line), line.constData());
        }
    }

    // ---------------------------------------------------------------------------------------
    // sockterm on its pseudo-terminal against the wss:// simulator.

    void sockterm_data()
    {
        QTest::addColumn<QString>("serverCert");
        QTest::addColumn<bool>("requireClient");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("expected"); // the line that shows the outcome

        const QStringList trusted{"--ca-file", "@ca"};
        const QStringList client{"--client-cert", "@client", "--client-key", "@client.key"};
        // The echo answer that sockterm prints for the request typed below; rows expecting it are
        // the ones that connect.
        const QString answer = QStringLiteral(R"({"id":1,"result":{"word":"hello"}})");
        QTest::newRow("trusted through --ca-file") << "server" << false << trusted << answer;
        QTest::newRow("untrusted without --ca-file") << "server" << false << QStringList{} << Untrusted;
        QTest::newRow("host name mismatch") << "other-host" << false << trusted << Mismatch;
        QTest::newRow("expired") << "expired" << false << trusted << Expired;
        QTest::newRow("--insecure") << "expired" << false << QStringList{"--insecure"} << answer;
        QTest::newRow("client certificate required and given") << "server" << true << trusted + client << answer;
        // Only the generic error prefix is expected here; no reason text is matched.
        QTest::newRow("client certificate required, none given")
            << "server" << true << trusted << QStringLiteral("Websocket error");
    }

    void sockterm()
    {
        QFETCH(QString, serverCert);
        QFETCH(bool, requireClient);
        QFETCH(QStringList, options);
        QFETCH(QString, expected);

        TlsSimulator daemon;
        QVERIFY(startDaemon(daemon, serverCert, requireClient));

        QTemporaryDir home;
        PtyProcess term;
        // A fresh empty HOME for each row; LANG=C.UTF-8 is set for these sessions.
        QVERIFY(term.start(QStringLiteral(SOCKTERM_BIN), resolved(options) + QStringList{daemon.url()}, home.path(),
                           {"TERM=xterm", "LANG=C.UTF-8", "HOME=" + home.path(), "PATH=/usr/bin:/bin"}));
        QVERIFY2(term.waitFor("Connecting to " + daemon.url().toUtf8() + "\n"), term.output().constData());
        if (options.contains(QLatin1String("--insecure")))
            QVERIFY2(term.output().contains("Warning: --insecure: TLS certificates are not verified"), term.output().constData());
        // Rows whose expected text is JSON are the ones that connect; any other expected text is
        // an error line, and the exit status is then 1.
        const bool connects = expected.startsWith(QLatin1Char('{'));
        if (connects) {
            QVERIFY2(term.waitFor("Websocket connected\n"), term.output().constData());
            // Waits until sockterm accepts input before typing. "\r" acts as Enter on the
            // terminal.
            QVERIFY(term.waitForEditing());
            QVERIFY(term.write(R"({"id":1,"method":"sim.echo","params":{"word":"hello"}})" "\r"));
        }
        QVERIFY2(term.waitFor(expected.toUtf8()), term.output().constData());
        if (connects) {
            QVERIFY(term.waitForEditing());
            // !exit ends the session, which gives exit status 0.
            QVERIFY(term.write("!exit\r"));
        }
        QCOMPARE(term.waitForExit(), connects ? 0 : 1);
    }

    // What a sockterm session leaves on stderr: one line when TLS options are given for a ws://
    // address, where they do nothing; nothing else, and no complaint of Qt when a wss:// session ends.
    void socktermStderr_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("secure");
        QTest::addColumn<QString>("err"); // %1: the URL

        const QString warning = QStringLiteral("Warning: %2 nothing for %1: TLS options apply to wss:// addresses only\n");
        QTest::newRow("--ca-file on ws://") << QStringList{"--ca-file", "@ca"} << false
                                           << warning.arg("%1", "--ca-file does");
        QTest::newRow("the others on ws://")
            << QStringList{"--insecure", "--client-cert", "@client", "--client-key", "@client.key"} << false
            << warning.arg("%1", "--insecure, --client-cert, --client-key do");
        QTest::newRow("wss://") << QStringList{"--ca-file", "@ca"} << true << QString();
        QTest::newRow("wss:// with a client certificate")
            << QStringList{"--ca-file", "@ca", "--client-cert", "@client", "--client-key", "@client.key"} << true << QString();
        QTest::newRow("ws:// without TLS options") << QStringList{} << false << QString();
    }

    void socktermStderr()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, secure);
        QFETCH(QString, err);
        TlsSimulator daemon;
        if (secure)
            QVERIFY(startDaemon(daemon, QStringLiteral("server"), false));
        const QString url = secure ? daemon.url() : m_plainDaemon.url();

        QTemporaryDir home;
        // A plain QProcess rather than a pseudo-terminal, so stdout and stderr are captured
        // separately. The request line therefore ends with "\n".
        QProcess sockterm;
        sockterm.setWorkingDirectory(home.path());
        sockterm.start(QStringLiteral(SOCKTERM_BIN), resolved(options) + QStringList{url});
        QVERIFY(sockterm.waitForStarted(5000));
        sockterm.write(R"({"id":1,"method":"sim.echo","params":{"word":"hello"}})" "\n");
        QByteArray out;
        // Appends output on each retry until the echo answer arrives, for up to 10 s.
        QTRY_VERIFY_WITH_TIMEOUT((out += sockterm.readAllStandardOutput()).contains(R"({"id":1,"result":{"word":"hello"}})"), 10000);
        // Closing stdin ends the session, after which sockterm must exit with 0 within 10 s.
        sockterm.closeWriteChannel();
        QTRY_COMPARE_WITH_TIMEOUT(sockterm.state(), QProcess::NotRunning, 10000);
        QCOMPARE(sockterm.exitCode(), 0);
        // Stderr must equal the row's text exactly, with the URL filled in. An empty text means
        // nothing at all may appear on stderr.
        QCOMPARE(QString::fromUtf8(sockterm.readAllStandardError()), err.arg(url));
    }
};

// Runs the test object without a GUI application object.
QTEST_GUILESS_MAIN(TestTls)
#include "tst_tls.moc"
