/*
 * Tests the helpers that plan and review test runs. spreadOverShards assigns files to shards by
 * their timeouts, parseShard reads a "k/n" shard choice, and FailedTests reads the failed cases
 * out of a JUnit-style XML report and matches them against playbook tests by suite and name or by
 * file and line. LoopStatistics condenses many run durations per test into a bucketed summary with
 * quantiles. Reports are written into temporary directories, so every read goes through a real
 * file.
 */
#include "vt_loop_stats.h"
#include "vt_playbook_item.h"
#include "vt_selection.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <numeric>

using namespace Tester;

class TestSelection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void shards_data()
    {
        QTest::addColumn<QList<int64_t>>("timeouts");
        QTest::addColumn<int>("shards");
        QTest::addColumn<QList<int>>("expected");
        // Longest first to the least loaded shard, ties to the lower shard: 5000 (index 1) goes to
        // shard 0, 3000 to shard 1, 2000 (index 3) to shard 1 (load 5000), 2000 (index 4) to shard
        // 0 on the 5000/5000 tie, and 1000 to shard 1 (5000 against 7000), giving {1, 0, 1, 1, 0}.
        QTest::newRow("longest first, to the least loaded") << QList<int64_t>{1000, 5000, 3000, 2000, 2000} << 2
                                                           << QList<int>{1, 0, 1, 1, 0};
        // Equal timeouts keep their index order and equal loads pick the lowest shard, so three
        // equal files land on shards 0, 1 and 2.
        QTest::newRow("ties go to the lower shard") << QList<int64_t>{1000, 1000, 1000} << 3 << QList<int>{0, 1, 2};
        QTest::newRow("more shards than files") << QList<int64_t>{7} << 3 << QList<int>{0};
    }

    void shards()
    {
        QFETCH(QList<int64_t>, timeouts);
        QFETCH(int, shards);
        QFETCH(QList<int>, expected);
        QCOMPARE(spreadOverShards(timeouts, shards), expected);
    }

    void parseShard_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("first of two") << "1/2" << true;
        QTest::newRow("last of three") << "3/3" << true;
        // Rejected are a zero or too large index, zero shards, non-numbers, an empty text, a third
        // part, a negative index and a fraction; both accepted rows have 1 ≤ k ≤ n.
        for (const char* bad : {"0/2", "3/2", "1/0", "x", "", "1/2/3", "-1/2", "1.5/2"})
            QTest::newRow(bad) << bad << false;
    }

    void parseShard()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(Tester::parseShard(text).has_value(), valid);
    }

    void failedTestsOfAReport()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("r.xml");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The run's set-up suite comes first; "Setup" later on is the suite of Setup.yaml.
        file.write(QByteArray(R"(<?xml version="1.0"?><testsuites>
<testsuite name="Setup"><testcase name="Process playbooks"><error message="x"/></testcase></testsuite>
<testsuite name="s"><testcase name="ok"/><testcase name="bad"><failure message="m"/><failure message="n"/></testcase>
<testcase name="broken"><error message="m"/></testcase><testcase name="never"><skipped/></testcase></testsuite>
<testsuite name="Setup"><testcase name="set up"><failure message="m"/></testcase></testsuite>
<testsuite name="t"><testcase name="*** logs in" file="@/t.yaml" line="7"><failure message="m"/></testcase></testsuite>
</testsuites>)").replace("@", dir.path().toUtf8()));
        file.close();
        // Five failures: "bad" counts once despite two failure elements, an error and a skipped
        // case count as failed, and only the first "Setup" suite is left out, while the later one
        // still counts.
        const FailedTests failed = FailedTests::read(path);
        QCOMPARE(failed.size(), 5);
        const auto in = [&](const QString& suite, const QString& name, const QString& file = {}, int line = 0) {
            return failed.contains(ReportedTest{suite, name, file, line});
        };
        QVERIFY(in("s", "bad") && in("s", "broken") && in("s", "never") && in("Setup", "set up"));
        QVERIFY(!in("s", "ok") && !in("Setup", "Process playbooks"));
        // With a place, the place decides, whatever the name became in the report, and a file is
        // the file its name leads to.
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        QFile playbook(dir.filePath("t.yaml"));
        QVERIFY(playbook.open(QIODevice::WriteOnly));
        QVERIFY(in("t", "secret logs in", dir.filePath("sub/../t.yaml"), 7));
        QVERIFY(!in("t", "*** logs in", dir.filePath("t.yaml"), 8));

        // Each failure matched by a given test drops out: "t" is matched by its place despite the
        // name "x", and nothing names "never", so it alone remains.
        const QList<FailedTest> missing = failed.unmatched({{"s", "bad", "s.yaml", 1}, {"s", "broken", "s.yaml", 5},
                                                            {"Setup", "set up", "Setup.yaml", 1},
                                                            {"t", "x", dir.filePath("t.yaml"), 7}});
        QCOMPARE(missing.size(), 1);
        QCOMPARE(missing.first().name, "never");
    }

    void failedTestsOfAReportLargerThanOneRead()
    {
        // The report is read in pieces: elements cut at any of their ends must all be found.
        QTemporaryDir dir;
        QByteArray report = "<testsuites><testsuite name=\"Setup\"/><testsuite name=\"s\">";
        // Every seventh case fails: i = 0, 7, …, 5999, which is 857 + 1 = 858 cases, and 5999 = 7
        // × 857 is among them while 5998 is not.
        for (int i = 0; i < 6000; ++i)
            report += i % 7 == 0 ? QByteArray("<testcase name=\"t") + QByteArray::number(i) + "\"><failure message=\"m\"/></testcase>"
                                 : QByteArray("<testcase name=\"t") + QByteArray::number(i) + "\" time=\"0.001\"/>";
        report += "</testsuite></testsuites>";
        // More than 196608 bytes, so the reading has to cross several piece boundaries.
        QVERIFY(report.size() > 3 * 64 * 1024);
        QFile file(dir.filePath("large.xml"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(report) == report.size());
        file.close();
        const FailedTests failed = FailedTests::read(file.fileName());
        QCOMPARE(failed.size(), 858);
        QVERIFY(failed.contains(ReportedTest{"s", "t5999", {}, 0}) && !failed.contains(ReportedTest{"s", "t5998", {}, 0}));
    }

    void quantilesAreBoundedAndClose()
    {
        // 10,000 runs of one test with durations 1..10,000 ms: a few hundred buckets, and the
        // quantiles within the buckets' 2 %.
        LoopStatistics statistics;
        for (int64_t ms = 1; ms <= 10000; ++ms)
            statistics.add("t", ms % 10 != 0, ms * 1000000);
        const LoopStatistics::Summary* summary = statistics.summary("t");
        QVERIFY(summary);
        QCOMPARE(summary->runs, int64_t(10000));
        QCOMPARE(summary->passes, int64_t(9000));
        QCOMPARE(summary->minimum, int64_t(1000000));
        QCOMPARE(summary->maximum, int64_t(10000) * 1000000);
        // Far fewer buckets than the 10000 distinct durations, while the median and the 95th
        // percentile still land within 2 % of 5 s and 9.5 s.
        QVERIFY(summary->buckets.size() < 500);
        QVERIFY(std::abs(double(summary->quantile(0.5)) - 5e9) < 0.02 * 5e9);
        QVERIFY(std::abs(double(summary->quantile(0.95)) - 9.5e9) < 0.02 * 9.5e9);
    }
};

QTEST_GUILESS_MAIN(TestSelection)
#include "tst_selection.moc"
