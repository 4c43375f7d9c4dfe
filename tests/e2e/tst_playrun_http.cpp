// The runner's HTTP client against web servers that misbehave, through the built playrun:
// targets with slashes of their own, bodies that never end, bodies cut short, header lines that
// never end, tokens that would split the request, and redirects to another origin.

#include "HostileWebServer.h"
#include "PlayrunBench.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QXmlStreamReader>

namespace {

/// The arguments that run playrun under /usr/bin/time, which writes the run's peak resident
/// set in KiB as the last line of standard error.
QStringList measured(const QStringList& arguments)
{
    return QStringList{"-f", "%M", PLAYRUN_BIN} + arguments;
}

qint64 peakKiB(const ProgramResult& result)
{
    return result.err.trimmed().split('\n').last().toLongLong();
}

/// Whether the JUnit file parses to its end.
bool wellFormed(const QByteArray& xml)
{
    QXmlStreamReader reader(xml);
    while (!reader.atEnd())
        reader.readNext();
    return !xml.isEmpty() && !reader.hasError();
}

/// Whether a request head carries the profiling token header.
bool carriesToken(const QByteArray& head)
{
    return head.toLower().contains("\r\nskeintok:");
}

/// The request heads whose request line asks for the path.
QList<QByteArray> headsFor(const HostileWebServer& server, const QByteArray& path)
{
    QList<QByteArray> found;
    for (const QByteArray& head : server.requestHeads()) {
        if (head.startsWith("GET " + path + " ") || head.startsWith("GET " + path + "?"))
            found << head;
    }
    return found;
}

} // namespace

class TestPlayrunHttp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_bench.startSimulator());
        QVERIFY(m_bench.startWeb(QStringLiteral(PHP_FIXTURES)));
        QVERIFY(m_hostile.start());
        QVERIFY(m_other.start());
    }

    void init()
    {
        m_hostile.clear();
        m_other.clear();
    }

    // ---------------------------------------------------------------------------------------
    // A body larger than the limit fails its task; the run goes on by the usual rules and
    // writes its report, and memory stays far below what the server sends.

    void oversizedBody_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("endless body") << "endless-body";
        QTest::newRow("endless chunked body") << "endless-chunked";
        QTest::newRow("declared one byte over the limit") << "sized-body?bytes=67108865";
    }

    void oversizedBody()
    {
        QFETCH(QString, target);
        const QString playbook = m_bench.write("big.yaml", QStringLiteral(R"(
test: big page
timeout: 30000
tasks:
  - get: %1
    name: huge page
    response: 200
---
test: after
tasks:
  - assert: TMPDIR
    ne: ""
)").arg(target).toUtf8());
        const ProgramResult r = runMeasured({"-s", m_hostile.baseUrl(), "-j", m_bench.path("big.xml"), playbook});
        const qint64 peak = peakKiB(r);
        qInfo("peak resident set of the run: %lld KiB", peak);
        VERIFY_RUN(r.finished && r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "huge page has failed: NETWORK ERROR: body exceeds the 64 MiB limit"), r);
        const QByteArray junit = m_bench.read("big.xml");
        QVERIFY(wellFormed(junit));
        QVERIFY(junit.contains("body exceeds the 64 MiB limit"));
        QVERIFY(junit.contains("<skipped"));
        // Without the cap the run held 1.6 GB before the server gave up at 512 MiB; with it about
        // 155 MB, more under the sanitizers' own bookkeeping. The bound tells the two apart.
        VERIFY_RUN(peak > 0 && peak < 1024 * 1024, r);
    }

    void bodyAtTheLimit()
    {
        const ProgramResult r = m_bench.runPlaybook(R"(
test: page of 64 MiB
timeout: 30000
tasks:
  - get: sized-body?bytes=67108864
    response: 200
    fields:
      - name: a
        value: 1
)", {"-s", m_hostile.baseUrl()});
        VERIFY_RUN(r.finished && r.exitCode == 0, r);
    }

    // ---------------------------------------------------------------------------------------
    // The address and the target are joined with exactly one slash.

    void targetJoinedWithOneSlash_data()
    {
        QTest::addColumn<QString>("suffix"); // after the -s address
        QTest::addColumn<QString>("target");
        QTest::newRow("no slash on either side") << "" << "page";
        QTest::newRow("slash before the target") << "" << "/page";
        QTest::newRow("slash after the address") << "/" << "page";
        QTest::newRow("slashes on both sides") << "//" << "//page";
        QTest::newRow("empty target") << "/" << "";
    }

    void targetJoinedWithOneSlash()
    {
        QFETCH(QString, suffix);
        QFETCH(QString, target);
        const QString expected = m_hostile.baseUrl() + "/" + (target.isEmpty() ? "" : "page");
        const ProgramResult r = m_bench.runPlaybook(QStringLiteral(R"(
test: joined
tasks:
  - get: "%1"
    response: 200
  - assert: HTTP_TARGET
    eq: "%2"
)").arg(target, expected).toUtf8(), {"-vv", "-s", m_hostile.baseUrl() + suffix});
        VERIFY_RUN(r.finished && r.exitCode == 0, r);
        VERIFY_RUN(logged(r, "HTTP GET " + expected + "\n"), r);
    }

    // ---------------------------------------------------------------------------------------
    // A reply that ended with a transport error never passes, whatever arrived of it; HTTP
    // error statuses stay responses.

    void cutShortBody_data()
    {
        QTest::addColumn<QString>("server"); // "hostile" or "php"
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("response");
        QTest::addColumn<int>("status");
        QTest::newRow("closed before the declared length") << "hostile" << "short-body" << 200 << 2;
        QTest::newRow("reset after 1 KiB of 100 KiB") << "hostile" << "reset-body" << 200 << 2;
        QTest::newRow("error status with its whole body") << "php" << "status.php?code=404" << 404 << 0;
    }

    void cutShortBody()
    {
        QFETCH(QString, server);
        QFETCH(QString, target);
        QFETCH(int, response);
        QFETCH(int, status);
        const QString body = status == 0 ? QString() : QStringLiteral(R"(
    fields:
      - name: a
        value: 1)");
        const QString playbook = m_bench.write("cut.yaml", QStringLiteral(R"(
test: cut short
tasks:
  - get: %1
    name: partial page
    response: %2%3
expect:
  http: %2
)").arg(target).arg(response).arg(body).toUtf8());
        QStringList arguments{"-j", m_bench.path("cut.xml"), playbook};
        if (server == "hostile")
            arguments = QStringList{"-s", m_hostile.baseUrl()} + arguments;
        const ProgramResult r = m_bench.run(arguments);
        VERIFY_RUN(r.finished && r.exitCode == status, r);
        const QByteArray junit = m_bench.read("cut.xml");
        QVERIFY(wellFormed(junit));
        if (status == 2) {
            VERIFY_RUN(logged(r, "partial page has failed: NETWORK ERROR: "), r);
            QVERIFY2(junit.contains("<error message=\"Incomplete HTTP response\""), junit.constData());
        }
    }

    // ---------------------------------------------------------------------------------------
    // A token with a line break or NUL would split the request: it is refused and nothing is
    // sent. Other tokens go out in the skeintok header.

    void tokenWithLineBreak_data()
    {
        QTest::addColumn<QByteArray>("variables"); // the -L file
        QTest::addColumn<QString>("token");        // as the playbook writes it
        QTest::addColumn<QString>("failure");      // empty: the token is sent
        const QString refused = "token from '%1' contains a line break or NUL; not sent";
        QTest::newRow("request smuggled through a variable")
            << QByteArray(R"({"evil": "x\r\nX-Injected: 1\r\nContent-Length: 0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: internal"})")
            << "${evil}" << refused.arg("${evil}");
        QTest::newRow("line feed inside a text") << QByteArray(R"({"part": "a\nb"})") << "tok-${part}"
                                                 << refused.arg("tok-${part}");
        QTest::newRow("carriage return alone") << QByteArray(R"({"part": "a\rb"})") << "${part}"
                                               << refused.arg("${part}");
        QTest::newRow("NUL") << QByteArray(R"({"part": "a\u0000b"})") << "${part}" << refused.arg("${part}");
        QTest::newRow("written in the playbook") << QByteArray("{}") << R"("a\r\nb")"
                                                 << "token contains a line break or NUL; not sent";
        QTest::newRow("plain token is sent") << QByteArray(R"({"part": "tok-1"})") << "${part}" << "";
    }

    void tokenWithLineBreak()
    {
        QFETCH(QByteArray, variables);
        QFETCH(QString, token);
        QFETCH(QString, failure);
        const QString playbook = m_bench.write("token.yaml", QStringLiteral(R"(
test: token
tasks:
  - get: page
    name: page with token
    token: %1
    response: 200
)").arg(token).toUtf8());
        const ProgramResult r = m_bench.run({"-s", m_hostile.baseUrl(), "-L", m_bench.write("vars.json", variables),
                                             playbook});
        const QList<QByteArray> received = m_hostile.received();
        if (failure.isEmpty()) {
            VERIFY_RUN(r.finished && r.exitCode == 0, r);
            QCOMPARE(headsFor(m_hostile, "/page").size(), 1);
            QVERIFY2(headsFor(m_hostile, "/page").first().contains("\r\nskeintok: tok-1\r\n"),
                     headsFor(m_hostile, "/page").first().constData());
            return;
        }
        VERIFY_RUN(r.finished && r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "page with token has failed: " + failure), r);
        // Nothing at all went out, not even a connection.
        QVERIFY2(received.join().isEmpty(), received.join().constData());
    }

    // ---------------------------------------------------------------------------------------
    // A redirect on the web server's own origin is one request per hop, and the task sees the
    // last response alone: never a body twice, a status or header of another hop. The chain
    // runs several times in one playbook, since the fault it guards came in most runs, not all.

    void redirectsSendOneRequestPerHop_data()
    {
        QTest::addColumn<QString>("codes");    // the statuses of the hops, in order
        QTest::addColumn<bool>("absolute");    // whether Location is a full URL
        for (const char* code : {"301", "302", "303", "307", "308"})
            QTest::newRow(code) << QString::fromLatin1(code) << false;
        QTest::newRow("302, 301") << "302,301" << false;
        QTest::newRow("302, 301, 307 written out") << "302,301,307" << true;
        QTest::newRow("308, 303, 302") << "308,303,302" << false;
    }

    void redirectsSendOneRequestPerHop()
    {
        QFETCH(QString, codes);
        QFETCH(bool, absolute);
        constexpr int Runs = 5;
        const auto [r, requests] = runChain(codes, absolute, Runs);
        VERIFY_RUN(r.finished && r.exitCode == 0, r);
        const int hops = int(codes.count(QLatin1Char(','))) + 1;
        QVERIFY2(requests.size() == Runs * (hops + 1), requests.join('\n').constData());
    }

    void redirectsEndAfterFifty()
    {
        const auto [r, requests] = runChain(QStringList(51, QStringLiteral("302")).join(QLatin1Char(',')), false, 1);
        // As a response cut short, a chain that never ends is a broken web server: the run stops.
        VERIFY_RUN(r.finished && r.exitCode == 2, r);
        VERIFY_RUN(logged(r, "Incomplete HTTP response: Too many redirects"), r);
        QCOMPARE(requests.size(), 51);
    }

    // ---------------------------------------------------------------------------------------
    // A page that comes after its test timed out answers nothing of the next test: the
    // second test waits for a page slower than its timeout and must time out too.

    void lateResponseAnswersNoLaterTest()
    {
        const ProgramResult r = m_bench.runPlaybook(R"(
test: first
timeout: 500
tasks:
  - get: slow.php?ms=1500
    response: 200
---
test: second
timeout: 2000
tasks:
  - get: slow.php?ms=3000
    response: 200
)", {"-k"});
        VERIFY_RUN(r.finished && r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "Test 'second' timed out after "), r);
        VERIFY_RUN(logged(r, "Summary: 0 passed, 0 failed, 2 timed out"), r);
    }

    // ---------------------------------------------------------------------------------------
    // Compressed bodies: the body limit applies to what they decode to, however well they
    // compress, and a damaged one names why it could not be decoded.

    void compressedBodies_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("11 MiB") << "gzip.php?mb=11" << 0 << "Test 'compressed' completed in ";
        QTest::newRow("65 MiB") << "gzip.php?mb=65" << 1
                                << "compressed page has failed: NETWORK ERROR: body exceeds the 64 MiB limit";
        QTest::newRow("damaged") << "gzip.php?damaged=1" << 2
                                 << "Incomplete HTTP response: Decompression failed: incorrect data check";
    }

    void compressedBodies()
    {
        QFETCH(QString, target);
        QFETCH(int, status);
        QFETCH(QString, logLine);
        const ProgramResult r = m_bench.runPlaybook(QStringLiteral(R"(
test: compressed
timeout: 20000
tasks:
  - get: %1
    name: compressed page
    response: 200
  - assert: HTTP_BODY
    regexp: ^z{1000}
)").arg(target).toUtf8());
        VERIFY_RUN(r.finished && r.exitCode == status, r);
        VERIFY_RUN(logged(r, logLine), r);
    }

    // ---------------------------------------------------------------------------------------
    // The token goes to the origin of the -s address only: a redirect elsewhere is followed
    // without it, and one that comes back gets it again.

    void redirectKeepsTokenAtHome_data()
    {
        QTest::addColumn<QString>("route");      // where the first page redirects to
        QTest::addColumn<bool>("landsAtHome");   // whether the final page is at the -s origin's server
        QTest::addColumn<bool>("tokenLands");    // whether the final page gets the token
        const QString other = QStringLiteral("http://127.0.0.1:%1").arg(m_other.port());
        const QString home = m_hostile.baseUrl();
        QTest::newRow("same origin") << "/landing" << true << true;
        QTest::newRow("same origin, written out") << home + "/landing" << true << true;
        QTest::newRow("another port") << other + "/landing" << false << false;
        QTest::newRow("another host name, same port")
            << QStringLiteral("http://localhost:%1/landing").arg(m_hostile.port()) << true << false;
        QTest::newRow("another port and back")
            << other + "/redirect?to=" + QString::fromLatin1(QUrl::toPercentEncoding(home + "/landing")) << true << true;
    }

    void redirectKeepsTokenAtHome()
    {
        QFETCH(QString, route);
        QFETCH(bool, landsAtHome);
        QFETCH(bool, tokenLands);
        const ProgramResult r = m_bench.runPlaybook(QStringLiteral(R"(
test: redirected
tasks:
  - get: redirect?to=%1
    token: tok-1
    response: 200
    fields:
      - name: path
        value: /landing
)").arg(QString::fromLatin1(QUrl::toPercentEncoding(route))).toUtf8(), {"-s", m_hostile.baseUrl()});
        const QByteArray all =
            (m_hostile.requestHeads() + QList<QByteArray>{"--- other origin"} + m_other.requestHeads()).join("\n\n");
        VERIFY_RUN(r.finished && r.exitCode == 0, r);
        QVERIFY2(carriesToken(headsFor(m_hostile, "/redirect").value(0)), all.constData());
        for (const QByteArray& head : m_other.requestHeads())
            QVERIFY2(!carriesToken(head), all.constData());
        const QList<QByteArray> landing = headsFor(landsAtHome ? m_hostile : m_other, "/landing");
        QCOMPARE(landing.size(), 1);
        QVERIFY2(carriesToken(landing.first()) == tokenLands, all.constData());
    }

    // ---------------------------------------------------------------------------------------
    // Header lines that never end: the task fails as soon as the head is over its limit, long
    // before the test's timeout, and the headers do not fill the memory.

    void endlessHeaders()
    {
        QElapsedTimer clock;
        clock.start();
        const ProgramResult r = runMeasured({"-s", m_hostile.baseUrl(), m_bench.write("headers.yaml", R"(
test: headers forever
timeout: 3000
tasks:
  - get: endless-headers
    response: 200
)")});
        const double wall = clock.elapsed() / 1000.0;
        // What a run that reads no page holds: about 20 MB, over 90 MB under the sanitizers.
        const ProgramResult idle = runMeasured({m_bench.write("idle.yaml", "test: idle\ntasks:\n  - assert: TMPDIR\n    ne: \"\"\n")});
        qInfo("test timeout 3.0 s: the run ended after %.1f s with a peak resident set of %lld KiB (%lld KiB without a page)",
              wall, peakKiB(r), peakKiB(idle));
        VERIFY_RUN(r.finished && r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "GET endless-headers has failed: NETWORK ERROR: response head exceeds the 1 MiB limit"), r);
        VERIFY_RUN(wall < 3.0, r);
        VERIFY_RUN(idle.exitCode == 0 && peakKiB(idle) > 0, idle);
        // Unbounded, the head grows by gigabytes within the timeout; bounded, by a few MiB.
        VERIFY_RUN(peakKiB(r) - peakKiB(idle) < 64 * 1024, r);
    }

private:
    /// Runs a playbook of `runs` tests that each follow the chain of redirects hops.php makes
    /// of `codes`; returns the run and the requests the web server logged.
    std::pair<ProgramResult, QList<QByteArray>> runChain(const QString& codes, bool absolute, int runs) const
    {
        const QString run = QStringLiteral("hops%1").arg(QCoreApplication::applicationPid());
        QFile log(QDir::temp().filePath("playrun-hops-" + run));
        log.remove();
        QByteArray playbook;
        for (int i = 1; i <= runs; ++i) {
            playbook += QStringLiteral(R"(---
test: chain %1
tasks:
  - get: hops.php?run=%2&codes=%3&absolute=%4
    response: 200
  - assert: HTTP_BODY
    eq: ONE-LINE-BODY
)").arg(i).arg(run, codes, absolute ? "1" : "").toUtf8();
        }
        const ProgramResult r = m_bench.runPlaybook(playbook);
        QList<QByteArray> requests;
        if (log.open(QIODevice::ReadOnly))
            requests = log.readAll().trimmed().split('\n');
        log.close();
        log.remove();
        return {r, requests};
    }

    /// Runs playrun with the peers' addresses under /usr/bin/time (see peakKiB()).
    ProgramResult runMeasured(const QStringList& arguments) const
    {
        return runProgram(QStringLiteral("/usr/bin/time"), measured(m_bench.peerArguments() + arguments), 60000,
                          m_bench.path(QStringLiteral(".")));
    }

    PlayrunBench m_bench;
    HostileWebServer m_hostile;
    HostileWebServer m_other;
};

QTEST_GUILESS_MAIN(TestPlayrunHttp)
#include "tst_playrun_http.moc"
