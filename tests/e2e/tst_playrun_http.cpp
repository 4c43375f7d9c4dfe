// The runner's HTTP client against web servers that misbehave, through the built playrun:
// targets with slashes of their own.

#include "HostileWebServer.h"
#include "PlayrunBench.h"

#include <QTest>

class TestPlayrunHttp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_bench.startSimulator());
        QVERIFY(m_bench.startWeb(QStringLiteral(PHP_FIXTURES)));
        QVERIFY(m_hostile.start());
    }

    void init()
    {
        m_hostile.clear();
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

private:
    PlayrunBench m_bench;
    HostileWebServer m_hostile;
};

QTEST_GUILESS_MAIN(TestPlayrunHttp)
#include "tst_playrun_http.moc"
