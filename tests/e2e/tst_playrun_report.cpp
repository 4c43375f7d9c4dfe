// The HTML report of a real run against the daemon simulator and php -S, opened in headless
// Chromium: what the rendered page shows, that its filter works, that nothing from the run
// became markup or script, and that the page asked the network for nothing.

#include "HeadlessChromium.h"
#include "PlayrunBench.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <csignal>

namespace {

const QString HostileName = QStringLiteral(
    "<script>window.injected='name'</script><img src=x onerror=\"window.injected='img'\">");

// Passed, failed (a page with markup, a program with output), timed out, errored (a program
// that cannot start; with -k the run goes on) and passed again, in this order.
const QByteArray SuitePlaybook = R"(test: ping answers
tasks:
  - rpc: sim.echo
    params: {x: 1}
    result: {fields: [{name: x, value: 1}]}
---
test: '<script>window.injected=''name''</script><img src=x onerror="window.injected=''img''">'
tasks:
  - assert: TOKEN
    regexp: .
---
test: page shows markup
tasks:
  - get: reply.php?raw=%3Cscript%3Ewindow.injected%3D%27page%27%3C%2Fscript%3E
    fields:
      - name: state
        value: ok
---
test: program fails
tasks:
  - exec: sh -c "echo '<b>out</b> ${TOKEN}'; echo oops >&2; exit 3"
    exit: 0
---
test: too slow
timeout: 300
tasks:
  - rpc: sim.notify
    params: {event: started, count: 1}
    wait_for:
      events:
        - event: never.sent
---
test: broken program
tasks:
  - exec: no-such-program-anywhere-at-all
---
test: runs after the error
tasks:
  - assert: TOKEN
    regexp: .
)";

/// The names and status cells of the rows of the suite "suite" that the page shows.
const char* VisibleRows = R"([...document.querySelectorAll('#tests-table .chunk > .row')]
    .filter(r => r.getClientRects().length > 0 && r.children[1].textContent === 'suite')
    .map(r => r.children[2].textContent + ' | ' + r.children[3].textContent))";

} // namespace

class TestPlayrunReport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_bench.startSimulator());
        QVERIFY(m_bench.startWeb());
    }

    void reportOpensInBrowser()
    {
        m_bench.write("vars.json", R"({"TOKEN": "hunter2-very-secret"})");
        const QString report = m_bench.path("report.html");
        const ProgramResult r = m_bench.run({"-k", "--trace", "--secret", "TOKEN", "-L", m_bench.path("vars.json"),
                                             "-n", "nightly <b>run</b>", "--report-html", report,
                                             m_bench.write("suite.yaml", SuitePlaybook)});
        VERIFY_RUN(r.exitCode == 1, r);
        const QByteArray page = m_bench.read("report.html");
        QVERIFY(page.startsWith("<!DOCTYPE html>") && page.endsWith("</html>\n"));
        QVERIFY(!page.contains("hunter2-very-secret"));

        HeadlessChromium chromium;
        QString error;
        QVERIFY2(chromium.start(&error), qPrintable(error));
        QVERIFY(chromium.open(report));

        QCOMPARE(chromium.evaluate("document.querySelector('h1').textContent").toString(), "nightly <b>run</b>");
        QCOMPARE(chromium.evaluate("document.getElementById('exit-status').textContent").toString(),
                 "Exit status 1: at least one test failed or timed out, or the global timeout fired");
        QCOMPARE(chromium.evaluate("[...document.querySelectorAll('.counts li')].map(li => li.textContent).join(', ')")
                     .toString(),
                 "3passed, 2failed, 1timed out, 1errored, 0not run, 0flaky");
        const QStringList all{"ping answers | passed", HostileName + " | passed", "page shows markup | failed",
                              "program fails | failed", "too slow | timed out", "broken program | errored",
                              "runs after the error | passed"};
        QCOMPARE(chromium.evaluate(VisibleRows).toVariant().toStringList(), all);

        // Markup from the run is text: no script ran, no element was made of it.
        QCOMPARE(chromium.evaluate("typeof window.injected").toString(), "undefined");
        QCOMPARE(chromium.evaluate("document.scripts.length + document.images.length").toInt(), 1);
        QVERIFY(chromium.evaluate("document.body.textContent.includes(\"<script>window.injected='page'</script>\")").toBool());

        // The first failure is open and shows its text; the others are folded.
        QCOMPARE(chromium.evaluate("[...document.querySelectorAll('#failures details')].map(d => d.open).join()").toString(),
                 "true,false,false,false");
        const QString firstFailure = chromium.evaluate("document.querySelector('#failures details[open]').textContent").toString();
        QVERIFY2(firstFailure.startsWith("suite / page shows markup: failed"), qPrintable(firstFailure));
        QVERIFY2(firstFailure.contains("EXPECTED a JSON result"), qPrintable(firstFailure));
        const QString programFailure = chromium.evaluate(
            "[...document.querySelectorAll('#failures details')].find(d => d.textContent.includes('program fails')).textContent").toString();
        QVERIFY2(programFailure.contains("<b>out</b> ***") && programFailure.contains("oops"), qPrintable(programFailure));
        const QString timeout = chromium.evaluate(
            "[...document.querySelectorAll('#failures details')].find(d => d.textContent.includes('too slow')).textContent").toString();
        QVERIFY2(timeout.contains("Trace") && timeout.contains("SEND rpc sim.notify"), qPrintable(timeout));

        // The filter leaves the failed rows, the search narrows by name.
        chromium.evaluate("document.querySelector('button[data-filter=failed]').click()");
        QCOMPARE(chromium.evaluate(VisibleRows).toVariant().toStringList(),
                 QStringList({"page shows markup | failed", "program fails | failed"}));
        chromium.evaluate("document.querySelector('button[data-filter=all]').click();"
                          "const s = document.getElementById('search'); s.value = 'SLOW';"
                          "s.dispatchEvent(new Event('input'))");
        QCOMPARE(chromium.evaluate(VisibleRows).toVariant().toStringList(), QStringList{"too slow | timed out"});

        QCOMPARE(chromium.evaluate("document.querySelectorAll('#timing-chart rect').length > 0").toBool(), true);
        QCOMPARE(chromium.requestedUrls(), QStringList{QUrl::fromLocalFile(report).toString()});

        // A link can open the page filtered.
        QVERIFY(chromium.open(report, "filter=timedout"));
        QCOMPARE(chromium.evaluate(VisibleRows).toVariant().toStringList(), QStringList{"too slow | timed out"});
    }

    void loopShowsStatisticsOverTheIterations()
    {
        const QString report = m_bench.path("loop.html");
        const ProgramResult r = m_bench.run({"--repeat", "3", "--report-html", report,
                                             m_bench.write("loop.yaml", "test: steady\ntasks:\n  - rpc: sim.echo\n")});
        VERIFY_RUN(r.exitCode == 0, r);
        const QString page = QString::fromUtf8(m_bench.read("loop.html"));
        QVERIFY(page.contains("<dt>Iterations</dt><dd>3 (--repeat"));
        const qsizetype row = page.indexOf("<tr><td>loop/steady</td><td>3</td><td>3</td><td>100.0 %</td>");
        QVERIFY2(row > page.indexOf("id=\"loop\""), qPrintable(page));
        QVERIFY(page.indexOf("<polyline class=\"mean\"", row) > row);
    }

    // A loop's status follows the rule of one run: a failed test and a lost report end with 1,
    // whichever iteration each happened in.
    void loopStatusFollowsTheRunRule()
    {
        const QString dir = m_bench.path("out");
        QVERIFY(QDir().mkpath(dir));
        // The second iteration passes and turns the report's folder into a file, so that its
        // report cannot be written (also as root).
        const ProgramResult r = m_bench.run({"--repeat", "2", "-k", "-p", "/bin", "--report-html", dir + "/loop.html",
                                             m_bench.write("lost.yaml", QStringLiteral(R"(
test: second time lucky
tasks:
  - exec: sh -c "if [ ${LOOP_ITERATION} = 2 ]; then rm -rf %1 && touch %1; fi"
  - assert: LOOP_ITERATION
    eq: 2
)").arg(dir).toUtf8())});
        VERIFY_RUN(r.finished && r.exitCode == 1, r);
        VERIFY_RUN(logged(r, "Test 'second time lucky' failed"), r);
        VERIFY_RUN(logged(r, "Failed to open the HTML report '" + dir + "/loop.html'"), r);
        QVERIFY(QFileInfo(dir).isFile());
    }

    // Control characters, NUL, bytes that are not UTF-8, a long line and 10 MB of output: shown
    // as escapes, cut as in the JUnit file, the page whole and small.
    void hostileTextsStayInsideThePage()
    {
        m_bench.write("noisy.sh", "printf 'nul:\\000: bad:\\377: esc:\\033[31m\\n'\n"
                                  "head -c 200000 /dev/zero | tr '\\0' L; echo\n"
                                  "head -c 10000000 /dev/zero | tr '\\0' x\n"
                                  "exit 7\n");
        const QString report = m_bench.path("noisy.html");
        const ProgramResult r = m_bench.run({"--report-html", report, "-j", m_bench.path("noisy.xml"),
                                             m_bench.write("noisy.yaml", "test: \"bad \\x01 name \\e[2J\"\ntasks:\n"
                                                                         "  - exec: sh noisy.sh\n    exit: 0\n")});
        VERIFY_RUN(r.exitCode == 1, r);
        const QByteArray page = m_bench.read("noisy.html");
        QVERIFY(page.endsWith("</html>\n"));
        QVERIFY2(page.size() < 512 * 1024, QByteArray::number(page.size()).constData());
        QVERIFY(page.contains("\">bad \\x01 name \\x1b[2J</a>"));
        QVERIFY(page.contains("nul:\\x00: bad:\xef\xbf\xbd: esc:\\x1b[31m\n"));
        const QRegularExpression cut(QStringLiteral("\\[\\.\\.\\. (\\d+) more characters\\]"));
        const QString junitCut = cut.match(QString::fromUtf8(m_bench.read("noisy.xml"))).captured(1);
        QVERIFY(!junitCut.isEmpty());
        QCOMPARE(cut.match(QString::fromUtf8(page)).captured(1), junitCut);
    }

    void unwritableReportFailsARunThatPassed()
    {
        const ProgramResult r = m_bench.run({"--report-html", "/nonexistent-dir/report.html",
                                             m_bench.write("pass.yaml", "test: fine\ntasks:\n  - rpc: sim.echo\n")});
        VERIFY_RUN(r.exitCode == 2, r);
        VERIFY_RUN(logged(r, "Failed to open the HTML report '/nonexistent-dir/report.html': No such file or directory"), r);
    }

    void cancelledRunIsReported()
    {
        const QString report = m_bench.path("cancelled.html");
        QProcess playrun;
        playrun.start(QStringLiteral(PLAYRUN_BIN),
                      m_bench.peerArguments() + QStringList{"--report-html", report,
                      m_bench.write("wait.yaml", "test: waits\ntimeout: 30000\ntasks:\n  - rpc: sim.notify\n"
                                                 "    params: {event: started, count: 1}\n"
                                                 "    wait_for: {events: [{event: never.sent}]}\n")});
        QVERIFY(playrun.waitForStarted(10000));
        QByteArray out;
        QVERIFY(QTest::qWaitFor([&] {
            out += playrun.readAllStandardOutput();
            return out.contains("Running 'waits'");
        }, 10000));
        QVERIFY(playrun.processId() > 0);
        ::kill(pid_t(playrun.processId()), SIGTERM);
        QVERIFY(playrun.waitForFinished(10000));
        QCOMPARE(playrun.exitCode(), 3);
        const QByteArray page = m_bench.read("cancelled.html");
        QVERIFY(page.contains("Exit status 3: cancelled by SIGTERM before the run finished"));
        QVERIFY(QRegularExpression("<span class=\"name\"><a href=\"#problem-\\d+\">waits</a></span><span class=\"st\">errored</span>")
                    .match(QString::fromUtf8(page)).hasMatch());
        QVERIFY(page.contains("Cancelled by SIGTERM"));
    }

    // A signal at any moment, before or while the page is written, leaves the earlier file or
    // a whole new one.
    void cancelledRunLeavesOldOrWholeReport()
    {
        QByteArray many;
        for (int i = 0; i < 3000; ++i)
            many += QByteArray(i ? "---\n" : "") + "test: t" + QByteArray::number(i) + "\ntasks:\n  - assert: HOME\n    regexp: .\n";
        const QString playbook = m_bench.write("many.yaml", many);
        const QByteArray old = "an earlier report\n";
        int whole = 0;
        for (int delayMs : {0, 20, 60, 120, 180, 250, 400}) {
            const QString report = m_bench.write("cancelled.html", old);
            QProcess playrun;
            playrun.setStandardOutputFile(QProcess::nullDevice());
            playrun.start(QStringLiteral(PLAYRUN_BIN), m_bench.peerArguments() + QStringList{"-k", "--report-html", report, playbook});
            QVERIFY(playrun.waitForStarted(10000));
            QTest::qWait(delayMs);
            // A pid of 0 would signal our own process group.
            if (const qint64 pid = playrun.processId(); pid > 0)
                ::kill(pid_t(pid), SIGTERM);
            QVERIFY(playrun.state() == QProcess::NotRunning || playrun.waitForFinished(30000));
            const QByteArray page = m_bench.read("cancelled.html");
            QVERIFY2(page == old || (page.startsWith("<!DOCTYPE html>") && page.endsWith("</html>\n")),
                     qPrintable(QStringLiteral("after %1 ms: %2").arg(delayMs).arg(page.size())));
            whole += page != old ? 1 : 0;
        }
        QVERIFY(whole > 0);
    }

private:
    PlayrunBench m_bench;
};

QTEST_GUILESS_MAIN(TestPlayrunReport)
#include "tst_playrun_report.moc"
