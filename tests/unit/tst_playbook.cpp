// A playbook's decision without transports: notifications handed to it directly decide the
// test once, after every expectation saw them; a quiet period never ends early; what an ended
// attempt still waited for is owed to it.

#include "vt_expect.h"
#include "vt_owed.h"
#include "vt_playbook.h"

#include "YamlSource.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

using Tester::Playbook;
using Tester::Result;


namespace {

/// A playbook read from a YAML document, without an application.
class ParsedPlaybook
{
public:
    explicit ParsedPlaybook(const QByteArray& yaml) : m_source(yaml), m_playbook(nullptr, nullptr, m_source.parser())
    {
        m_playbook.parse(m_source.root());
        m_playbook.setParser(nullptr);
    }
    Playbook* operator->() { return &m_playbook; }
    Playbook& get() { return m_playbook; }

private:
    YamlSource m_source;
    Playbook m_playbook;
};

QJsonObject params(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

class TestPlaybook : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decidedOnceAfterEveryItemSawTheEvent_data()
    {
        QTest::addColumn<QByteArray>("playbook");
        QTest::addColumn<QStringList>("notifications"); // "name {params}"
        QTest::addColumn<int>("result");

        const QByteArray awaitedAndForbidden = R"(test: t
expect:
  events:
    - event: job.failed
    - event: job.failed
      absent: true
)";
        // The awaited one completes the test's last open item; the forbidden one, looked at
        // after it, must still fail it.
        QTest::newRow("awaited and forbidden by the same message") << awaitedAndForbidden << QStringList{"job.failed {}"}
                                                                   << int(Tester::Failed);
        QTest::newRow("awaited only") << QByteArray(R"(test: t
expect:
  events:
    - event: job.done
    - event: job.failed
      absent: true
)") << QStringList{"job.done {}"} << int(Tester::Completed);
        QTest::newRow("forbidden one not selected") << QByteArray(R"(test: t
expect:
  events:
    - event: job.failed
    - event: job.failed
      absent: true
      cfields:
        - {name: fatal, value: true}
)") << QStringList{"job.failed {\"fatal\": false}"} << int(Tester::Completed);
        QTest::newRow("forbidden one selected") << QByteArray(R"(test: t
expect:
  events:
    - event: job.failed
    - event: job.failed
      absent: true
      cfields:
        - {name: fatal, value: true}
)") << QStringList{"job.failed {\"fatal\": true}"} << int(Tester::Failed);
    }

    void decidedOnceAfterEveryItemSawTheEvent()
    {
        QFETCH(QByteArray, playbook);
        QFETCH(QStringList, notifications);
        QFETCH(int, result);

        ParsedPlaybook test(playbook);
        QSignalSpy finished(&test.get(), &Playbook::finished);
        test->run();
        QTest::qWait(0); // the test has no task: it waits for its expectations
        for (const QString& written : notifications) {
            const qsizetype space = written.indexOf(QLatin1Char(' '));
            test->ws_event(written.left(space), params(written.mid(space + 1).toUtf8()), written);
        }
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(finished.first().at(1).value<Result>(), Result(result));
        QCOMPARE(test->result(), Result(result));
        // What is recorded is what was decided, and a later message changes nothing.
        test->ws_event(QStringLiteral("job.failed"), params(R"({"fatal": true})"), QString());
        QCOMPARE(test->finalize(), Result(result));
        QTest::qWait(10);
        QCOMPARE(finished.count(), 1);
    }

    void quietPeriodNeverEndsEarly()
    {
        // A coarse timer ends a period of 1000 ms up to 50 ms early, depending on where in the
        // second it started: tests started 25 ms apart cover every phase.
        constexpr int Tests = 40;
        std::vector<std::unique_ptr<ParsedPlaybook>> tests;
        std::vector<qint64> ended(Tests, -1);
        QElapsedTimer clock;
        clock.start();
        std::vector<qint64> started(Tests, 0);
        for (int i = 0; i < Tests; ++i) {
            tests.push_back(std::make_unique<ParsedPlaybook>(R"(test: quiet
timeout: 5000
expect:
  events:
    - event: job.failed
      absent: true
      quiet: 1000
)"));
            QObject::connect(&tests.back()->get(), &Playbook::finished, this,
                             [&ended, &clock, i] { ended[size_t(i)] = clock.elapsed(); });
            started[size_t(i)] = clock.elapsed();
            tests.back()->get().run();
            QTest::qWait(25);
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(ended.begin(), ended.end(), [](qint64 t) { return t >= 0; }), 5000);
        for (int i = 0; i < Tests; ++i) {
            QVERIFY2(ended[size_t(i)] - started[size_t(i)] >= 1000,
                     qPrintable(QStringLiteral("test %1 ended after %2 ms").arg(i).arg(ended[size_t(i)] - started[size_t(i)])));
            QCOMPARE(tests[size_t(i)]->get().result(), Tester::Completed);
        }
    }

    void endedAttemptIsOwedWhatItAwaited()
    {
        ParsedPlaybook failed(R"(test: t
expect:
  events:
    - event: job.done
      cfields:
        - {name: id, value: 7}
)");
        Tester::OwedNotifications owed;
        owed.add(qobject_cast<const Tester::ExpectEvent*>(failed->expects().first()));
        QString owedTo;
        // Another job's message is not the one it waited for.
        QVERIFY(!owed.settle(QStringLiteral("job.done"), QJsonObject{{"id", 8}}, &owedTo));
        QVERIFY(!owed.settle(QStringLiteral("job.failed"), QJsonObject{{"id", 7}}, &owedTo));
        QVERIFY(owed.settle(QStringLiteral("job.done"), QJsonObject{{"id", 7}}, &owedTo));
        QCOMPARE(owedTo, QString("event 'job.done' (id = 7)"));
        // Only the first: a second one is the next attempt's.
        QVERIFY(!owed.settle(QStringLiteral("job.done"), QJsonObject{{"id", 7}}, &owedTo));
        QVERIFY(owed.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPlaybook)
#include "tst_playbook.moc"
