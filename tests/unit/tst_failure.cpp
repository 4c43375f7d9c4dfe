/*
 * Tests for the failure-reporting helpers: result names and status texts, how a failure record
 * becomes text in each form, how positions convert between zero- and one-based counting, and how a
 * list of failures merges into one. Each `_data` slot builds rows that the slot of the same name
 * fetches and compares. The helpers in the anonymous namespace build zero-based positions and
 * failures that carry only text, so rows stay short.
 */
#include "vt_playbook_item.h"

#include <QTest>

using Tester::Failure;
// Registering Failure and Position as meta types lets them serve as QTest data columns and QFETCH
// targets.
Q_DECLARE_METATYPE(Tester::Failure)
Q_DECLARE_METATYPE(Tester::Position)

namespace {

using Tester::FailureForm;
using Tester::Position;

// Zero-based positions are the form failure texts print, so mark(4, 2) shows as "[4:2]" with no
// conversion in the expected strings.
Position mark(uint64_t line, uint64_t column)
{
    return Position(line, column, Position::Origin::Zero);
}

// A failed record holding only text; the merge rows use an empty one to check that blank texts are
// dropped from the joined result.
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
    // Rows check the fallbacks as well as the named values: 4 and 200 both have the name
    // "<undef>", and 0, 3 and 200 share "status unknown".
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
        // The int is cast straight to Result, so 200, outside every listed value, must still
        // produce the fallback texts.
        QCOMPARE(Tester::resultName(Tester::Result(result)), name);
        QCOMPARE(Tester::statusText(Tester::Result(result)), status);
    }

    void resultIsAMetaType()
    {
        // The type must be findable under its qualified name, and that lookup must give the same
        // meta type as the type itself.
        QVERIFY(QMetaType::fromName("Tester::Result").isValid());
        QCOMPARE(QMetaType::fromName("Tester::Result"), QMetaType::fromType<Tester::Result>());
    }

    void text_data()
    {
        // The rows build up the layout "[line:col] message", then ": text" when text is set, then
        // " at line:col" when text and its position are both set, then EXIT CODE, STDOUT, STDERR
        // and RESPONSE, each on its own line and only when present.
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

        // A first line is a position like any other; a place that is not known shows nothing.
        Failure firstLine = located;
        firstLine.location = mark(0, 0);
        firstLine.textLocation = mark(0, 9);
        QTest::newRow("first line") << firstLine << "[0:0] task has failed: wrong value at 0:9";
        Failure noTextPlace = located;
        noTextPlace.textLocation.reset();
        QTest::newRow("text without a place") << noTextPlace << "[4:2] task has failed: wrong value";
        Failure noPlace = noTextPlace;
        noPlace.location.reset();
        QTest::newRow("no place at all") << noPlace << "task has failed: wrong value";
        // Counted from 1 somewhere else, it is shown as every failure text counts.
        Failure fromOne = located;
        // Given as 8:10 counted from one, the text position is converted and prints as 7:9, the
        // same as the zero-based mark in the other rows.
        fromOne.textLocation = Position(8, 10, Position::Origin::One);
        QTest::newRow("position counted from 1") << fromOne << "[4:2] task has failed: wrong value at 7:9";

        Failure emptyText = bare;
        emptyText.textLocation = mark(7, 9);
        // A text position with no text is dropped together with the missing text, so only the
        // headline remains.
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

        Failure program = located;
        program.exitCode = 3;
        program.stdout = "out";
        // The exit code line comes between the headline and the STDOUT section.
        QTest::newRow("exit code before the output") << program << "[4:2] task has failed: wrong value at 7:9\nEXIT CODE: 3\nSTDOUT:\nout";
    }
    void text()
    {
        QFETCH(Failure, failure);
        QFETCH(QString, expected);
        QCOMPARE(Tester::failureText(failure), expected);
    }

    // What each output takes: the log the paragraph, the HTML report and the attempts the
    // paragraph without the output they show apart, JUnit the element text under its message.
    void forms_data()
    {
        // Each row gives one failure and its three expected forms; forms also checks that
        // attemptText builds on the form without output.
        QTest::addColumn<Failure>("failure");
        QTest::addColumn<QString>("paragraph");
        QTest::addColumn<QString>("withoutOutput");
        QTest::addColumn<QString>("elementText");

        Failure full;
        full.ok = false;
        full.message = "EXEC x has failed";
        full.text = "EXPECTED EXIT CODE 0 ACTUAL 3.";
        full.location = mark(4, 2);
        full.textLocation = mark(5, 8);
        full.exitCode = 3;
        full.stdout = "out";
        full.stderr = "err";
        full.response = "{}";
        // Without output, STDOUT and STDERR are dropped but EXIT CODE and RESPONSE stay; the
        // element text drops the message and the " at 5:8" part and joins the location to the text
        // with no space.
        QTest::newRow("everything")
            << full
            << "[4:2] EXEC x has failed: EXPECTED EXIT CODE 0 ACTUAL 3. at 5:8\nEXIT CODE: 3\nSTDOUT:\nout\nSTDERR:\nerr\nRESPONSE:\n{}"
            << "[4:2] EXEC x has failed: EXPECTED EXIT CODE 0 ACTUAL 3. at 5:8\nEXIT CODE: 3\nRESPONSE:\n{}"
            << "[4:2]EXPECTED EXIT CODE 0 ACTUAL 3.\nEXIT CODE: 3\nRESPONSE:\n{}";

        Failure firstLine = full;
        firstLine.location = mark(0, 2);
        firstLine.exitCode.reset();
        firstLine.response.clear();
        QTest::newRow("first line") << firstLine
                                    << "[0:2] EXEC x has failed: EXPECTED EXIT CODE 0 ACTUAL 3. at 5:8\nSTDOUT:\nout\nSTDERR:\nerr"
                                    << "[0:2] EXEC x has failed: EXPECTED EXIT CODE 0 ACTUAL 3. at 5:8"
                                    << "[0:2]EXPECTED EXIT CODE 0 ACTUAL 3.";

        // A record's failure has no location or message, so two forms show the text bare, and the
        // element text is empty.
        const Failure record = Tester::recordFailure("Timed out after 1.0 seconds");
        QTest::newRow("a record's failure") << record << "Timed out after 1.0 seconds" << "Timed out after 1.0 seconds"
                                            << "";
    }
    void forms()
    {
        QFETCH(Failure, failure);
        QFETCH(QString, paragraph);
        QFETCH(QString, withoutOutput);
        QFETCH(QString, elementText);
        QCOMPARE(Tester::failureText(failure), paragraph);
        QCOMPARE(Tester::failureText(failure, FailureForm::ParagraphWithoutOutput), withoutOutput);
        QCOMPARE(Tester::failureText(failure, FailureForm::ElementText), elementText);
        // Two identical failures give their output-free form twice, joined by one newline, so
        // attemptText uses that form for each entry.
        QCOMPARE(Tester::attemptText({failure, failure}), withoutOutput + "\n" + withoutOutput);
    }

    void positionsConvertOnlyWhenAsked_data()
    {
        QTest::addColumn<Position>("position");
        QTest::addColumn<QString>("fromZero");
        QTest::addColumn<QString>("fromOne");
        // The second and third Mark fields become line and column; the first, 99 in the next row,
        // does not appear in the result.
        QTest::newRow("first line, first column") << Position::of(YAML::Mark{0, 0, 0}) << "0:0" << "1:1";
        QTest::newRow("from a mark") << Position::of(YAML::Mark{99, 4, 13}) << "4:13" << "5:14";
        QTest::newRow("given from 1") << Position(5, 14, Position::Origin::One) << "4:13" << "5:14";
    }
    void positionsConvertOnlyWhenAsked()
    {
        QFETCH(Position, position);
        QFETCH(QString, fromZero);
        QFETCH(QString, fromOne);
        QCOMPARE(position.countedFrom(Position::Origin::Zero).text(), fromZero);
        QCOMPARE(position.countedFrom(Position::Origin::One).text(), fromOne);
        // Converting to one-based and back to the original origin must give a position equal to
        // the one the row started from.
        QCOMPARE(position.countedFrom(Position::Origin::One).countedFrom(position.origin()), position);
        // The FILE:LINE:COLUMN form of messages.
        const Position zero = position.countedFrom(Position::Origin::Zero);
        // positionText takes a zero-based mark and prints it counted from one, so 4:13 becomes
        // "5:14", the same as the fromOne column.
        QCOMPARE(YAML::positionText(YAML::Mark{0, size_t(zero.line()), size_t(zero.column())}), fromOne);
    }

    void merge_data()
    {
        QTest::addColumn<QList<Failure>>("failures");
        QTest::addColumn<QString>("text");

        // Merged text is the non-empty texts joined by newlines: "a", "", "c" gives "a\nc".
        QTest::newRow("a, nothing, c") << QList<Failure>{failure("a"), failure(""), failure("c")} << "a\nc";
        QTest::newRow("nothing, b") << QList<Failure>{failure(""), failure("b")} << "b";
        QTest::newRow("one") << QList<Failure>{failure("x")} << "x";
    }
    void merge()
    {
        QFETCH(QList<Failure>, failures);
        QFETCH(QString, text);
        // The first entry gets its own message and positions, and the last gets others, so the
        // checks below show which entry each merged field comes from.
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
        QCOMPARE(merged.location, std::optional(mark(3, 1)));
        QCOMPARE(merged.textLocation, std::optional(mark(5, 6)));
        QVERIFY(merged.response.isEmpty()); // only the first record's fields are kept
    }

    void mergeNothingIsOk()
    {
        // An empty list merges into a passing record with no text and no location.
        const Failure merged = Tester::mergeFailures({});
        QVERIFY(merged.ok);
        QVERIFY(merged.text.isEmpty());
        QVERIFY(!merged.location);
    }
};

QTEST_GUILESS_MAIN(TestFailure)
#include "tst_failure.moc"
