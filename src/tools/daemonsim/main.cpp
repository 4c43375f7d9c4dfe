// daemonsim: a stand-in for the daemon's WebSocket JSON-RPC interface.

#include "sim_options.h"
#include "sim_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QSocketNotifier>

#include <csignal>
#include <optional>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int wakeFds[2] = {-1, -1};

// Only async-signal-safe work here: one byte into the pair wakes the event loop, which quits.
void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(wakeFds[1], &byte, 1);
}

bool installTerminationHandlers()
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, wakeFds) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

const char* const Description = R"(Simulates the daemon's WebSocket JSON-RPC interface.

Methods: session.create, session.destroy,
  sim.echo {...}                 result: the params
  sim.error {code, message}      error answer (default -32000, "error")
  sim.notify {event, count, delay, params}
                                 result "OK", then count notifications (default 1)
                                 named event, params plus "seq", delay ms apart
  sim.silent                     never answered
  sim.set {key, value}           stores a value for the connection
  sim.get {key}                  result: the stored value, or null
  sim.counter {key, done_after, notify}
                                 result: {count, state}: the calls so far under
                                 key, state "running", "done" from call
                                 done_after on (default 3); with notify, also
                                 sends that notification with the same params)";

QByteArray readAll(const QString& fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// The certificate, key and (optional) client CA of a wss:// server; prints why and returns
/// nothing when one of them cannot be read.
std::optional<QSslConfiguration> tlsConfiguration(const QString& certFile, const QString& keyFile,
                                                  const QString& clientCaFile)
{
    const QList<QSslCertificate> chain = QSslCertificate::fromData(readAll(certFile), QSsl::Pem);
    if (chain.isEmpty()) {
        std::fprintf(stderr, "daemonsim: no PEM certificate in '%s'\n", qPrintable(certFile));
        return std::nullopt;
    }
    const QByteArray keyPem = readAll(keyFile);
    QSslKey key;
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        if (key.isNull())
            key = QSslKey(keyPem, algorithm, QSsl::Pem, QSsl::PrivateKey);
    }
    if (key.isNull()) {
        std::fprintf(stderr, "daemonsim: no PEM private key in '%s'\n", qPrintable(keyFile));
        return std::nullopt;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    if (clientCaFile.isEmpty())
        return configuration;
    const QList<QSslCertificate> clientCas = QSslCertificate::fromData(readAll(clientCaFile), QSsl::Pem);
    if (clientCas.isEmpty()) {
        std::fprintf(stderr, "daemonsim: no PEM certificate in '%s'\n", qPrintable(clientCaFile));
        return std::nullopt;
    }
    // A client without a certificate from one of these CAs fails the TLS handshake.
    configuration.setCaCertificates(clientCas);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

bool parseInt(const QString& text, int minimum, int* value)
{
    bool ok = false;
    *value = text.toInt(&ok);
    return ok && *value >= minimum;
}

/// Fills the options; prints the reason and returns false on a bad command line.
bool parseOptions(const QCoreApplication& app, DaemonSim::Options& options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    parser.addHelpOption();
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                  QStringLiteral("address"), options.host);
    const QCommandLineOption port({QStringLiteral("p"), QStringLiteral("port")},
                                  QStringLiteral("Port to listen on; 0 picks a free one (default 0)."),
                                  QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption refuse(QStringLiteral("refuse-session"),
                                    QStringLiteral("Answer session.create with an error."));
    const QCommandLineOption noSid(QStringLiteral("no-sid"),
                                   QStringLiteral("Answer session.create with a result that has no sid."));
    const QCommandLineOption garbage(QStringLiteral("garbage"),
                                     QStringLiteral("Follow the session.create answer with a frame that is not JSON."));
    const QCommandLineOption closeAfter(QStringLiteral("close-after"),
                                        QStringLiteral("Close each connection after it has sent N messages."),
                                        QStringLiteral("N"));
    const QCommandLineOption delay(QStringLiteral("delay"), QStringLiteral("Delay every answer by MS milliseconds."),
                                   QStringLiteral("MS"), QStringLiteral("0"));
    const QCommandLineOption endless(QStringLiteral("endless-answer"),
                                     QStringLiteral("Answer every request but session.create with a text message "
                                                    "that never ends: continuation frames without end."));
    const QCommandLineOption invalidUtf8(QStringLiteral("invalid-utf8"),
                                         QStringLiteral("Answer every request but session.create with a text frame "
                                                        "that is not UTF-8."));
    const QCommandLineOption hugeFrame(QStringLiteral("huge-frame"),
                                       QStringLiteral("Answer every request but session.create with the header of a "
                                                      "frame of 2^63-1 bytes."));
    const QCommandLineOption pingFlood(QStringLiteral("ping-flood"),
                                       QStringLiteral("After the session.create answer, send pings at about 50 MB/s "
                                                      "and read nothing more."));
    const QCommandLineOption hugeHeader(QStringLiteral("huge-header"),
                                        QStringLiteral("Answer the handshake with a header that never ends, "
                                                       "then close."));
    const QCommandLineOption verbose(QStringLiteral("v"), QStringLiteral("Log every request and answer to stderr."));
    const QCommandLineOption tlsCert(QStringLiteral("tls-cert"),
                                     QStringLiteral("Serve wss:// with this PEM certificate (needs --tls-key)."),
                                     QStringLiteral("file"));
    const QCommandLineOption tlsKey(QStringLiteral("tls-key"), QStringLiteral("The PEM private key of --tls-cert."),
                                    QStringLiteral("file"));
    const QCommandLineOption tlsClientCa(QStringLiteral("tls-client-ca"),
                                         QStringLiteral("Require a client certificate issued by a CA of this PEM "
                                                        "file (with --tls-cert)."),
                                         QStringLiteral("file"));
    parser.addOptions({host, port, refuse, noSid, garbage, closeAfter, delay, endless, invalidUtf8, hugeFrame,
                       pingFlood, hugeHeader, verbose, tlsCert, tlsKey, tlsClientCa});

    if (!parser.parse(app.arguments())) {
        std::fprintf(stderr, "daemonsim: %s\n", qPrintable(parser.errorText()));
        return false;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "daemonsim: unexpected argument '%s'\n", qPrintable(parser.positionalArguments().first()));
        return false;
    }

    int number = 0;
    if (!parseInt(parser.value(port), 0, &number) || number > 65535) {
        std::fprintf(stderr, "daemonsim: invalid port '%s'\n", qPrintable(parser.value(port)));
        return false;
    }
    options.port = quint16(number);
    if (!parseInt(parser.value(delay), 0, &options.delayMs)) {
        std::fprintf(stderr, "daemonsim: invalid delay '%s'\n", qPrintable(parser.value(delay)));
        return false;
    }
    if (parser.isSet(closeAfter)) {
        if (!parseInt(parser.value(closeAfter), 0, &number)) {
            std::fprintf(stderr, "daemonsim: invalid message count '%s'\n", qPrintable(parser.value(closeAfter)));
            return false;
        }
        options.closeAfter = number;
    }
    options.host = parser.value(host);
    if (QHostAddress(options.host).isNull()) {
        std::fprintf(stderr, "daemonsim: invalid address '%s'\n", qPrintable(options.host));
        return false;
    }
    options.refuseSession = parser.isSet(refuse);
    options.noSid = parser.isSet(noSid);
    options.garbage = parser.isSet(garbage);
    const int badAnswers = int(parser.isSet(endless)) + int(parser.isSet(invalidUtf8)) + int(parser.isSet(hugeFrame));
    if (badAnswers > 1) {
        std::fprintf(stderr, "daemonsim: choose one of --endless-answer, --invalid-utf8 and --huge-frame\n");
        return false;
    }
    options.badAnswer = parser.isSet(endless)       ? DaemonSim::BadAnswer::EndlessMessage
                        : parser.isSet(invalidUtf8) ? DaemonSim::BadAnswer::InvalidUtf8
                        : parser.isSet(hugeFrame)   ? DaemonSim::BadAnswer::HugeFrame
                                                    : DaemonSim::BadAnswer::None;
    options.pingFlood = parser.isSet(pingFlood);
    options.hugeHeader = parser.isSet(hugeHeader);
    options.verbose = parser.isSet(verbose);
    if (parser.isSet(tlsCert) != parser.isSet(tlsKey) || (parser.isSet(tlsClientCa) && !parser.isSet(tlsCert))) {
        std::fprintf(stderr, "daemonsim: --tls-cert and --tls-key go together; --tls-client-ca needs them\n");
        return false;
    }
    if (parser.isSet(tlsCert)) {
        options.tls = tlsConfiguration(parser.value(tlsCert), parser.value(tlsKey), parser.value(tlsClientCa));
        if (!options.tls)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("daemonsim"));

    DaemonSim::Options options;
    if (!parseOptions(app, options))
        return 2;

    if (!installTerminationHandlers()) {
        std::perror("daemonsim: cannot install signal handlers");
        return 1;
    }
    QSocketNotifier wake(wakeFds[0], QSocketNotifier::Read);
    QObject::connect(&wake, &QSocketNotifier::activated, &app, [] {
        char buffer[16];
        while (read(wakeFds[0], buffer, sizeof buffer) > 0) {
        }
        QCoreApplication::quit();
    });

    DaemonSim::Server server(options);
    if (!server.listen()) {
        std::fprintf(stderr, "daemonsim: cannot listen on %s:%u: %s\n", qPrintable(options.host),
                     unsigned(options.port), qPrintable(server.errorString()));
        return 1;
    }
    std::printf("daemonsim listening on %s\n", qPrintable(server.url().toString()));
    std::fflush(stdout);
    return app.exec();
}
