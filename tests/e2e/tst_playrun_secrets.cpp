// What --secret keeps out of a real run's outputs (console, trace, JUnit, HTML, --list): a
// value at a cut, a value in the form a peer's JSON gives it back, and a name that masks
// nothing because no variable ever got it.

#include "PlayrunBench.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QTest>

namespace {

/// Every output of a run as one text, to search for what must not be there.
QByteArray everyOutput(const ProgramResult& run, const PlayrunBench& bench)
{
    return run.out + run.err + bench.read("report.xml") + bench.read("report.html");
}

/// The first of the texts that the output shows; empty when it shows none.
QByteArray firstShown(const QByteArray& output, const QList<QByteArray>& texts)
{
    for (const QByteArray& text : texts) {
        if (output.contains(text))
            return text;
    }
    return {};
}

} // namespace

class TestPlayrunSecrets : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_bench.startSimulator());
        QVERIFY(m_bench.startWeb(QStringLiteral(PHP_FIXTURES)));
    }

    // The daemon echoes a value padded so that, task after task, it moves across the point where
    // the trace cuts a frame: no task may show the start of the secret there.
    void secretAtTheCutShowsNoStart()
    {
        const QByteArray secret = "Zq7x-straddling-secret-value";
        m_bench.write("vars.json", "{\"TOKEN\": \"" + secret + "\"}");
        QByteArray playbook = "test: straddling\ntasks:\n";
        for (int pad = 4030; pad <= 4100; ++pad)
            playbook += "  - rpc: sim.echo\n    params: {p: \"" + QByteArray(pad, '.') + "${TOKEN}\"}\n";
        playbook += "  - assert: TOKEN\n    eq: nope\n";
        const ProgramResult r = m_bench.run({"--trace", "--secret", "TOKEN", "-L", m_bench.path("vars.json"), "-j",
                                             m_bench.path("report.xml"), "--report-html", m_bench.path("report.html"),
                                             m_bench.write("straddling.yaml", playbook)});
        VERIFY_RUN(r.exitCode == 1, r);
        const QByteArray shown = everyOutput(r, m_bench);
        QVERIFY2(firstShown(shown, {secret.left(4)}).isEmpty(), shown.right(20000).constData());
        // The trace was there to be cut, in each output, and the cuts are noted.
        VERIFY_RUN(logged(r, "more characters cut]"), r);
        QVERIFY(m_bench.read("report.xml").contains("more characters cut]"));
        QVERIFY(m_bench.read("report.html").contains("more characters cut]"));
    }

    // A value comes back in the form a JSON encoder gives it: escaped by the daemon's encoder
    // (quote, backslash) and by PHP's json_encode (\/ and \uXXXX).
    void secretInJsonFormIsMasked()
    {
        m_bench.write("vars.json", "{\"PW\": \"ab\\\"cd\\\\ef/gh\", \"UMLAUT\": \"p\\u00e4ssw/rd\"}");
        const QString playbook = m_bench.write("escaped.yaml", R"(test: escaped
tasks:
  - rpc: sim.echo
    params: {p: "${PW}"}
  - get: json.php?result=${UMLAUT}
  - assert: PW
    eq: nope
)");
        const ProgramResult r =
            m_bench.run({"--trace", "--secret", "PW", "--secret", "UMLAUT", "-L", m_bench.path("vars.json"), "-j",
                         m_bench.path("report.xml"), "--report-html", m_bench.path("report.html"), playbook});
        VERIFY_RUN(r.exitCode == 1, r);
        const QByteArray shown = everyOutput(r, m_bench);
        const QByteArray leak = firstShown(shown, {"ab\\\"cd", "cd\\\\ef", "p\\u00e4ss", "ssw\\/rd", "p\xc3\xa4ssw"});
        QVERIFY2(leak.isEmpty(), (leak + " in:\n" + shown.right(20000)).constData());
        // Both answers are in the trace, masked.
        VERIFY_RUN(logged(r, R"(RECV answer id=1: {"id":1,"result":{"p":"***"}})"), r);
        VERIFY_RUN(logged(r, R"(HTTP body: {"result":"***"})"), r);
    }

    // `secret: true` on a store masks what it keeps as --secret does, in every output and at the
    // most verbose console, though the value arrives before anything knows it is one; the saved
    // variables file keeps it. The value is made by the peer, never written in the playbook: a
    // JSON escape the web server decodes, a program's arithmetic. Without the key, it shows.
    void storedSecretIsMasked_data()
    {
        QTest::addColumn<QByteArray>("tasks");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("secret");
        // The web server decodes "\u002d" to the '-' of the value.
        const QByteArray get = "  - get: json.php?result=%22tok%5Cu002d9x%22\n";
        QTest::newRow("store of a result") << get + "    store: TOKEN\n    secret: true\n" << QByteArray("tok-9x") << true;
        QTest::newRow("store_global of a result")
            << get + "    store_global: TOKEN\n    secret: true\n" << QByteArray("tok-9x") << true;
        QTest::newRow("store of a result, with retry")
            << get + "    store: TOKEN\n    secret: true\n    retry: {attempts: 2, interval: 0}\n" << QByteArray("tok-9x")
            << true;
        QTest::newRow("field store") << QByteArray("  - get: json.php?result=%7B%22t%22:%22tok%5Cu002d9x%22%7D\n"
                                                   "    fields:\n      - {name: t, store_global: TOKEN, secret: true}\n")
                                     << QByteArray("tok-9x") << true;
        QTest::newRow("store of a result, not secret") << get + "    store_global: TOKEN\n" << QByteArray("tok-9x") << false;
        const QByteArray exec = "  - exec: sh -c 'echo tok-$((6*7))-zz'\n    stdout:\n      - regexp: (tok-\\S+)\n"
                                "        captures:\n          - {store_global: TOKEN";
        QTest::newRow("output capture") << exec + ", secret: true}\n" << QByteArray("tok-42-zz") << true;
        QTest::newRow("output capture, not secret") << exec + "}\n" << QByteArray("tok-42-zz") << false;
    }
    void storedSecretIsMasked()
    {
        QFETCH(QByteArray, tasks);
        QFETCH(QByteArray, value);
        QFETCH(bool, secret);
        const QString playbook =
            m_bench.write("stored.yaml", "test: stores\ntasks:\n" + tasks + "  - assert: TOKEN\n    eq: nope\n");
        QFile::remove(m_bench.path("saved.json"));
        const ProgramResult r = m_bench.run({"-vvvvv", "--trace", "-S", m_bench.path("saved.json"), "-j",
                                             m_bench.path("report.xml"), "--report-html", m_bench.path("report.html"),
                                             playbook});
        VERIFY_RUN(r.exitCode == 1, r);
        const QByteArray shown = everyOutput(r, m_bench);
        QVERIFY2(shown.contains(value) != secret, shown.right(20000).constData());
        VERIFY_RUN(logged(r, secret ? "ASSERT 'TOKEN' (***) == 'nope'" : "ASSERT 'TOKEN' (" + value + ") == 'nope'"), r);
        if (tasks.contains("store_global"))
            QVERIFY(m_bench.read("saved.json").contains("\"TOKEN\": \"" + value + "\""));
    }

    // --list prints test names, which may hold a value as well.
    void listIsMasked()
    {
        const QString playbook = m_bench.write("names.yaml", "test: deploy as hunter2-admin\ntasks:\n  - assert: X\n    eq: 1\n");
        m_bench.write("vars.json", R"({"FROM_FILE": "deploy"})");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ADMIN_PASSWORD"), QStringLiteral("hunter2"));
        const ProgramResult r = runProgram(QStringLiteral(PLAYRUN_BIN),
                                           {"--list", "--secret", "ADMIN_PASSWORD", "--secret", "FROM_FILE", "-L",
                                            m_bench.path("vars.json"), playbook},
                                           30000, m_bench.path(QString()), environment);
        VERIFY_RUN(r.exitCode == 0, r);
        QCOMPARE(r.out, (playbook + ":1: *** as ***-admin\n").toUtf8());
        const ProgramResult plain = runProgram(QStringLiteral(PLAYRUN_BIN), {"--list", playbook}, 30000,
                                               m_bench.path(QString()), environment);
        QCOMPARE(plain.out, (playbook + ":1: deploy as hunter2-admin\n").toUtf8());
    }

    // A misspelt name masks nothing: the run says so once, at its end, naming it; a name that
    // a store gives a value during the run is no such mistake.
    void unusedSecretNameIsNamed()
    {
        const QString playbook = m_bench.write("unused.yaml", R"(test: stores
tasks:
  - rpc: sim.echo
    params: {session: s-123}
    store: SESSION.session
)");
        const ProgramResult r = m_bench.run({"--repeat", "2", "--secret", "SESSOIN", "--secret", "SESSION", playbook});
        VERIFY_RUN(r.exitCode == 0, r);
        const QString warning =
            "--secret SESSOIN: no variable of that name got a value during the run, so nothing was masked for it";
        VERIFY_RUN(loggedCount(r, warning) == 1, r);
        VERIFY_RUN(!logged(r, "--secret SESSION:"), r);
        const QStringList lines = QString::fromUtf8(r.out).trimmed().split(QLatin1Char('\n'));
        VERIFY_RUN(lines.last().contains(warning), r);
    }

private:
    PlayrunBench m_bench;
};

QTEST_GUILESS_MAIN(TestPlayrunSecrets)
#include "tst_playrun_secrets.moc"
