#include "vt_playbook_item.h"

#include <QTest>

using Tester::Failure;
Q_DECLARE_METATYPE(Tester::Failure)

namespace {

YAML::Mark mark(size_t line, size_t column)
{
    return YAML::Mark{0, line, column};
}

Failure failure(const QString& text)
{
    Failure f;
    f.ok = false;
    f.text = text;
    return f;
}

} // namespace

class TestFailure : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void names_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("status");
        QTest::newRow("pending") << 0 << "pending" << "status unknown";
        QTest::newRow("failed") << 1 << "failed" << "has failed";
        QTest::newRow("timeout") << 2 << "timeout" << "was not completed";
        QTest::newRow("completed") << 3 << "completed" << "status unknown";
        QTest::newRow("skipped") << 4 << "<undef>" << "was skipped";
        QTest::newRow("out of range") << 200 << "<undef>" << "status unknown";
    }
    void names()
    {
        QFETCH(int, result);
        QFETCH(QString, name);
        QFETCH(QString, status);
        QCOMPARE(Tester::resultName(Tester::Result(result)), name);
        QCOMPARE(Tester::statusText(Tester::Result(result)), status);
    }

    void resultIsAMetaType()
    {
        QVERIFY(QMetaType::fromName("Tester::Result").isValid());
        QCOMPARE(QMetaType::fromName("Tester::Result"), QMetaType::fromType<Tester::Result>());
    }

    void text_data()
    {
        QTest::addColumn<Failure>("failure");
        QTest::addColumn<QString>("expected");

        Failure bare;
        bare.ok = false;
        bare.location = mark(4, 2);
        bare.message = "task has failed";
        QTest::newRow("message only") << bare << "[4:2] task has failed";

        Failure located = bare;
        located.text = "wrong value";
        located.textLocation = mark(7, 9);
        QTest::newRow("text with its position") << located << "[4:2] task has failed: wrong value at 7:9";

        Failure noTextLine = located;
        noTextLine.textLocation = mark(0, 9);
        QTest::newRow("text position line 0") << noTextLine << "[4:2] task has failed: wrong value";

        Failure emptyText = bare;
        emptyText.textLocation = mark(7, 9);
        QTest::newRow("position without text") << emptyText << "[4:2] task has failed";

        Failure full = located;
        full.stdout = "out";
        full.stderr = "err";
        full.response = "{}";
        QTest::newRow("all sections")
            << full << "[4:2] task has failed: wrong value at 7:9\nSTDOUT:\nout\nSTDERR:\nerr\nRESPONSE:\n{}";

        Failure onlyErr = bare;
        onlyErr.stderr = "boom";
        QTest::newRow("stderr only") << onlyErr << "[4:2] task has failed\nSTDERR:\nboom";
    }
    void text()
    {
        QFETCH(Failure, failure);
        QFETCH(QString, expected);
        QCOMPARE(Tester::failureText(failure), expected);
    }

    void merge_data()
    {
        QTest::addColumn<QList<Failure>>("failures");
        QTest::addColumn<QString>("text");

        QTest::newRow("a, nothing, c") << QList<Failure>{failure("a"), failure(""), failure("c")} << "a\nc";
        QTest::newRow("nothing, b") << QList<Failure>{failure(""), failure("b")} << "b";
        QTest::newRow("one") << QList<Failure>{failure("x")} << "x";
    }
    void merge()
    {
        QFETCH(QList<Failure>, failures);
        QFETCH(QString, text);
        failures.first().message = "first";
        failures.first().location = mark(3, 1);
        failures.first().textLocation = mark(5, 6);
        failures.first().ok = true; // the merge marks the result as a failure whatever the input says
        if (failures.size() > 1) {
            failures.last().location = mark(9, 9);
            failures.last().response = "later";
        }

        const Failure merged = Tester::mergeFailures(failures);
        QVERIFY(!merged.ok);
        QCOMPARE(merged.text, text);
        QCOMPARE(merged.message, QString("first"));
        QCOMPARE(merged.location.line, size_t(3));
        QCOMPARE(merged.textLocation.column, size_t(6));
        QVERIFY(merged.response.isEmpty()); // only the first record's fields are kept
    }

    void mergeNothingIsOk()
    {
        const Failure merged = Tester::mergeFailures({});
        QVERIFY(merged.ok);
        QVERIFY(merged.text.isEmpty());
        QCOMPARE(merged.location.line, size_t(0));
    }
};

QTEST_GUILESS_MAIN(TestFailure)
#include "tst_failure.moc"
