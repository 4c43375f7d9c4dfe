// The bounds of a test's trace and the masking of secrets, on their own.

#include "vt_failure.h"
#include "vt_secrets.h"
#include "vt_trace.h"
#include "vt_value.h"

#include <QJsonValue>
#include <QTest>

using namespace Tester;

class TestTraceSecrets : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Rows give the text, the limit and the expected excerpt. A cut keeps limit characters and
    // notes how many were dropped: abcdefghij has ten, four stay, so the note says 6. The
    // surrogate-pair row counts UTF-16 units: six in all, two kept, four noted.
    void excerptCutsAndNotes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("limit");
        QTest::addColumn<QString>("expected");
        QTest::newRow("short stays whole") << QStringLiteral("abc") << qsizetype(8) << QStringLiteral("abc");
        QTest::newRow("long is cut with a note") << QStringLiteral("abcdefghij") << qsizetype(4)
                                                 << QStringLiteral("abcd [... 6 more characters cut]");
        QTest::newRow("line breaks stay on one line") << QStringLiteral("a\r\nb") << qsizetype(8) << QStringLiteral("a\\r\\nb");
        // A cut between the halves of a surrogate pair would leave half a character.
        QTest::newRow("no half character") << (QStringLiteral("ab") + QString::fromUcs4(U"\U0001F600") + QStringLiteral("cd"))
                                           << qsizetype(3) << QStringLiteral("ab [... 4 more characters cut]");
    }
    void excerptCutsAndNotes()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, limit);
        QFETCH(QString, expected);
        QCOMPARE(traceExcerpt(text, limit), expected);
    }

    // Adds 25 events more than MaxEvents, each with a payload of MaxEventText characters after its
    // label, so every kept event is also cut. Events 25 to MaxEvents + 24 stay behind one note
    // line counting the 25 dropped, hence MaxEvents + 1 lines.
    void traceKeepsTheLastEvents()
    {
        Trace trace;
        QVERIFY(trace.isEmpty());
        for (int i = 0; i < Trace::MaxEvents + 25; ++i)
            trace.add(QStringLiteral("event %1 ").arg(i) + QString(Trace::MaxEventText, QLatin1Char('x')));
        const QStringList lines = trace.lines();
        QCOMPARE(lines.size(), Trace::MaxEvents + 1);
        QCOMPARE(lines.first(), QStringLiteral("[... 25 earlier events dropped]"));
        QVERIFY(lines.at(1).contains(QLatin1String(" event 25 ")));
        QVERIFY(lines.last().contains(QStringLiteral(" event %1 ").arg(Trace::MaxEvents + 24)));
        QVERIFY(lines.last().endsWith(QLatin1String("more characters cut]")));
        // An event quotes its payload cut to MaxEventChars; the event as a whole is bounded too.
        trace.add(QString(10 * Trace::MaxEventText, QLatin1Char('y')));
        // Ten times the payload bound still yields a line within 64 characters of MaxEventText.
        QVERIFY(trace.lines().last().size() < Trace::MaxEventText + 64);
    }

    // In the last-ones row, 63 lines take 63 × 4096 + 62 = 258110 characters, leaving room under
    // 262144 for the note line. A 64th line would need 262207 without the note, so 63 stay and 237
    // are noted. A single line over the limit is still kept whole.
    void reportKeepsTheLastLines_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("lineLength");
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("keptLines"); // -1: all, no note
        QTest::newRow("fits") << 10 << 100 << 2000 << -1;
        QTest::newRow("fits exactly") << 10 << 99 << 1000 << -1;
        QTest::newRow("the last ones") << 300 << 4096 << 256 * 1024 << 63;
        QTest::newRow("one line longer than the limit") << 3 << 5000 << 1000 << 1;
    }

    void reportKeepsTheLastLines()
    {
        QFETCH(int, lines);
        QFETCH(int, lineLength);
        QFETCH(int, limit);
        QFETCH(int, keptLines);
        // Each line begins with its index, which leftJustified pads but never cuts, so every line
        // differs.
        QStringList timeline;
        for (int i = 0; i < lines; ++i)
            timeline << QString::number(i).leftJustified(lineLength, QLatin1Char('x'));
        const QStringList reported = reportedTrace(timeline, limit).split(QLatin1Char('\n'));
        if (keptLines < 0) {
            QCOMPARE(reported, timeline);
            return;
        }
        QCOMPARE(reported.size(), keptLines + 1);
        QVERIFY2(reported.first().startsWith(QStringLiteral("[... %1 earlier lines (").arg(lines - keptLines)), qPrintable(reported.first()));
        QCOMPARE(reported.mid(1), timeline.mid(lines - keptLines));
        // The one-line row keeps a 5000-character line over its 1000 limit, so the bound is
        // checked only when more than one line is kept.
        if (keptLines > 1)
            QVERIFY(reported.join(QLatin1Char('\n')).size() <= limit);
    }

    // Spending PerTest until at least Total is used makes later grants fall from PerTest to Least.
    void runBudgetShrinksLaterTraces()
    {
        TraceBudget budget;
        QCOMPARE(budget.grant(), TraceBudget::PerTest);
        for (qsizetype used = 0; used < TraceBudget::Total; used += TraceBudget::PerTest)
            budget.spend(TraceBudget::PerTest);
        QCOMPARE(budget.grant(), TraceBudget::Least);
    }

    void secretsMaskEveryForm()
    {
        // Secrets is one shared instance, so names and values noted here stay for the later slots
        // of this run.
        Secrets& secrets = Secrets::instance();
        secrets.addName(QStringLiteral("PW"));
        secrets.addName(QStringLiteral("NEVER_SET"));
        QCOMPARE(secrets.mask(QStringLiteral("nothing yet")), QStringLiteral("nothing yet"));
        secrets.noteValue(QStringLiteral("PW"), QString()); // nothing to mask: must not mask everything
        QCOMPARE(secrets.mask(QStringLiteral("abc")), QStringLiteral("abc"));
        secrets.noteValue(QStringLiteral("PW"), QStringLiteral("pa ss"));
        secrets.noteValue(QStringLiteral("PW"), QStringLiteral("pa ss-longer")); // holds the shorter one: masked whole
        QCOMPARE(secrets.mask(QStringLiteral("x pa ss y")), QStringLiteral("x *** y"));
        QCOMPARE(secrets.mask(QStringLiteral("pa ss-longer!")), QStringLiteral("***!"));
        // The text labelled b64 and the percent-encoded pa%20ss are each replaced whole, so the
        // value is found in these forms too.
        QCOMPARE(secrets.mask(QStringLiteral("b64 cGEgc3M= url pa%20ss")), QStringLiteral("b64 *** url ***"));
        QCOMPARE(secrets.mask(std::string_view("log pa ss")), std::string("log ***"));
        // Bytes 0xff and 0xfe are never valid UTF-8; maskBytes keeps them and masks only the
        // secret between them.
        QCOMPARE(secrets.maskBytes(QByteArray("\xff pa ss \xfe")), QByteArray("\xff *** \xfe"));
        // A name that never got a value masks nothing: the run says so at its end.
        QCOMPARE(secrets.namesWithoutValue(), QStringList{"NEVER_SET"});
    }

    // Every cut of the run masks first: a secret at the cut shows no start, one with a line
    // break is found before the trace writes the break as \n.
    void cutsMaskFirst_data()
    {
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("start");
        QTest::newRow("plain") << QStringLiteral("xq-secret-0123456789") << QStringLiteral("xq");
        QTest::newRow("line break") << QStringLiteral("first line\nsecond line") << QStringLiteral("fi");
    }
    void cutsMaskFirst()
    {
        QFETCH(QString, secret);
        QFETCH(QString, start);
        Secrets::instance().addName(QStringLiteral("CUT"));
        Secrets::instance().noteValue(QStringLiteral("CUT"), secret);
        // The first quote that shows a start of the secret, with the offset it was cut at.
        QString shown;
        // Dots pad each text to its excerpt's cut length plus offset, so the secret starts offset
        // characters past the cut. At -secret.size() it ends exactly at the cut, and at 2 it
        // starts just past it. The cut lengths are MaxEventChars, 4096, 65536 and 2048.
        for (qsizetype offset = -secret.size(); offset <= 2 && shown.isEmpty(); ++offset) {
            const QString around = secret + QStringLiteral(" tail");
            for (const QString& quote : {traceExcerpt(QString(Trace::MaxEventChars + offset, QLatin1Char('.')) + around),
                                         valueExcerpt(QString(4 * 1024 + offset, QLatin1Char('.')) + around),
                                         outputExcerpt(QString(64 * 1024 + offset, QLatin1Char('.')) + around),
                                         jsonDisplayText(QJsonValue(QString(2048 + offset, QLatin1Char('.')) + around))}) {
                // A start of the secret, or the escaped break between its lines, means a quote was
                // cut before masking; the loop stops at the first.
                if (quote.contains(start) || quote.contains(QStringLiteral("line\\nsecond")))
                    shown = QStringLiteral("%1: %2").arg(offset).arg(quote.right(64));
            }
        }
        QVERIFY2(shown.isEmpty(), qPrintable(shown));
        // In the line-break row the secret's own line feed is inside ***, and only the one after
        // it is written as backslash n.
        QCOMPARE(traceExcerpt(QStringLiteral("a ") + secret + QStringLiteral("\nb")), QStringLiteral("a ***\\nb"));
    }
};

QTEST_GUILESS_MAIN(TestTraceSecrets)
#include "tst_trace_secrets.moc"
