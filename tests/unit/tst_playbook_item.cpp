// The item base: what finish stores, logs and signals, and where report puts a failure.

#include "LogCapture.h"

#include "vt_playbook.h"
#include "vt_playbook_item.h"
#include "vt_reporter.h"

#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>

namespace {

/// The smallest concrete item: a name and a position, nothing to parse.
class Item : public Tester::PlaybookItem
{
public:
    // The base constructor takes only the playbook and the position, so the name is set on the
    // inherited field afterwards.
    Item(Tester::Playbook* playbook, const QString& name, const YAML::Mark& location)
        : PlaybookItem(playbook, location)
    {
        m_name = name;
    }
    void dump() override {}
    // Hands the event back unconsumed, so this item reads nothing from a document.
    YAML::EventPtr parse(YAML::EventPtr&& event) override { return std::move(event); }
};

// Only line and column are set and the rest of the mark stays zeroed; `mark(3, 4)` shows up in
// failure texts as "[3:4]", with no offset applied.
YAML::Mark mark(size_t line, size_t column)
{
    YAML::Mark m{};
    m.line = line;
    m.column = column;
    return m;
}

// The message is filled with a value that finish must replace: after finish the stored message is
// the item's own, such as "item has failed", as reportGoesToTheCurrentRecord checks.
Tester::Failure failure(const QString& text, Tester::Place location = std::nullopt)
{
    Tester::Failure f;
    f.ok = false;
    f.message = QStringLiteral("thrown away");
    f.text = text;
    f.location = location;
    return f;
}

} // namespace

// Needed so a Failure can be a data column read by QFETCH.
Q_DECLARE_METATYPE(Tester::Failure)

class TestPlaybookItem : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void finish_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<Tester::Failure>("given");
        QTest::addColumn<int>("emitted");
        QTest::addColumn<QString>("text"); // failureText afterwards; empty when ok

        // Pending stores the failure but emits nothing, so the row expects zero signals and a
        // "status unknown" text.
        QTest::newRow("pending keeps the failure, silently")
            << int(Tester::Pending) << failure("late") << 0 << "[3:4] item status unknown: late";
        QTest::newRow("failed at the item's position")
            << int(Tester::Failed) << failure("wrong") << 1 << "[3:4] item has failed: wrong";
        // A failure that carries its own place is reported there, so [9:1] wins over the item's
        // [3:4].
        QTest::newRow("failed at its own position")
            << int(Tester::Failed) << failure("wrong", Tester::Position::of(mark(9, 1))) << 1 << "[9:1] item has failed: wrong";
        QTest::newRow("timeout") << int(Tester::Timeout) << failure("test timed out") << 1
                                 << "[3:4] item was not completed: test timed out";
        QTest::newRow("skipped") << int(Tester::Skipped) << failure("why") << 1 << "[3:4] item was skipped: why";
        // Completed leaves the stored failure ok, whatever failure was passed, so the expected
        // text is empty.
        QTest::newRow("completed drops the failure") << int(Tester::Completed) << failure("ignored") << 1 << "";
        // A failure left at its defaults still counts as ok after finish, even though the result
        // is Failed and the signal fires.
        QTest::newRow("failed without a failure") << int(Tester::Failed) << Tester::Failure{} << 1 << "";
    }

    void finish()
    {
        QFETCH(int, result);
        QFETCH(Tester::Failure, given);
        QFETCH(int, emitted);
        QFETCH(QString, text);

        Tester::Playbook playbook(nullptr, nullptr, nullptr);
        Item item(&playbook, "item", mark(3, 4));
        QSignalSpy finished(&item, &Tester::PlaybookItem::finished);
        item.finish(Tester::Result(result), given);

        QCOMPARE(item.result(), Tester::Result(result));
        QCOMPARE(finished.count(), emitted);
        if (emitted)
            QCOMPARE(finished.first().first().value<Tester::Result>(), Tester::Result(result));
        // Whether the stored failure is ok is exactly whether the row expects no text.
        QCOMPARE(item.failure().ok, text.isEmpty());
        if (!text.isEmpty())
            QCOMPARE(Tester::failureText(item.failure()), text);
    }

    // The later calls differ in result and text; none of them may overwrite the first decision or
    // emit again.
    void onlyTheFirstDecisionCounts()
    {
        Tester::Playbook playbook(nullptr, nullptr, nullptr);
        Item item(&playbook, "item", mark(1, 2));
        QSignalSpy finished(&item, &Tester::PlaybookItem::finished);
        item.finish(Tester::Failed, failure("first"));
        item.finish(Tester::Failed, failure("second"));
        item.finish(Tester::Completed, failure("third"));
        item.finish(Tester::Timeout, failure("fourth"));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(item.result(), Tester::Failed);
        QCOMPARE(item.failure().text, QString("first"));
    }

    void reportGoesToTheCurrentRecord()
    {
        // The item exists before the document names its test: the record is found when reporting.
        Tester::TestSuite suite("suite");
        // The playbook is given the suite but no parser, and the item is made before any "test:"
        // key has been read.
        Tester::Playbook playbook(nullptr, &suite, nullptr);
        Item item(&playbook, "item", mark(5, 6));
        item.finish(Tester::Failed, failure("broken"));

        QTemporaryFile file;
        QVERIFY(file.open());
        file.write("test: named late\n");
        file.flush();
        // YAML::Parser here reads from a C stream, so the temporary file is reopened by name in
        // binary mode.
        FILE* stream = std::fopen(file.fileName().toUtf8().constData(), "rb");
        QVERIFY(stream);
        {
            YAML::Parser parser(stream);
            playbook.setParser(&parser);
            // The stream-start and document-start events are skipped so that parse receives the
            // document's first content event.
            parser.next(); // stream start
            parser.next(); // document start
            playbook.parse(parser.next());
            // The parser is a local of this block, so the playbook's pointer to it is cleared
            // before the block ends.
            playbook.setParser(nullptr);
        }
        std::fclose(stream);
        // The test case exists only once parse has read the "test:" key.
        QVERIFY(playbook.testCase());

        LogCapture log;
        // The record is looked up now, after the test was named, and the item's stored failure is
        // added to it and logged at its position.
        item.report();
        QCOMPARE(playbook.testCase()->failures().size(), 1);
        QCOMPARE(playbook.testCase()->failures().first().text, QString("broken"));
        QCOMPARE(playbook.testCase()->failures().first().message, QString("item has failed"));
        QVERIFY(log.messages().contains("[5:6] item has failed: broken"));
    }
};

QTEST_GUILESS_MAIN(TestPlaybookItem)
#include "tst_playbook_item.moc"
