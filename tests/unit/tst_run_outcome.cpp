/*
 * Checks how RunOutcome turns what went wrong during a run into a process exit status. Each data
 * row spells the events as letters, and exitStatus replays them in order through the note methods
 * before comparing the status. iterationsAddUp builds one RunOutcome per iteration and folds each
 * into a loop outcome with add. The expected values rank the statuses: 3 whenever a signal was
 * noted; 2 for set-up trouble, a transport error or a lost report of an otherwise passing run; 1
 * for an incomplete test or the global timeout; 0 when nothing was noted.
 */
#include "vt_run_outcome.h"

#include <QTest>

#include <csignal>

using Tester::RunOutcome;

class TestRunOutcome : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void exitStatus_data()
    {
        // What happened during a run, as the letters of the notes in the order they arrived:
        // s signal, u set-up failed, f a set-up file's test incomplete, t transport error,
        // i test incomplete, g global timeout, o output lost.
        QTest::addColumn<QString>("notes");
        QTest::addColumn<int>("status");

        QTest::newRow("nothing went wrong") << "" << 0;
        QTest::newRow("a test did not complete") << "i" << 1;
        QTest::newRow("global timeout") << "g" << 1;
        QTest::newRow("set-up failed") << "u" << 2;
        QTest::newRow("set-up test incomplete") << "f" << 2;
        QTest::newRow("failed test and failed set-up test") << "if" << 2;
        // The pairs "it"/"ti" and "is"/"st" show that the status does not depend on the order of
        // the notes: the highest kind noted decides it.
        QTest::newRow("signal during a set-up test") << "fs" << 3;
        QTest::newRow("transport error after a failed test") << "it" << 2;
        QTest::newRow("failed test after a transport error") << "ti" << 2;
        QTest::newRow("signal after a failed test") << "is" << 3;
        QTest::newRow("transport error after a signal") << "st" << 3;
        QTest::newRow("signal during set-up") << "us" << 3;
        // Lost output yields 2 only when nothing else went wrong. With an incomplete test the
        // status stays 1, and with a signal it is 3.
        QTest::newRow("lost report of a passing run") << "o" << 2;
        QTest::newRow("lost report of a failing run") << "oi" << 1;
        QTest::newRow("lost report of a cancelled run") << "os" << 3;
    }

    void exitStatus()
    {
        QFETCH(QString, notes);
        QFETCH(int, status);
        RunOutcome outcome;
        for (const QChar note : notes) {
            // A letter outside the legend matches no case and notes nothing.
            switch (note.toLatin1()) {
            // Which signal is noted does not change the status here; any noted signal gives 3.
            case 's': outcome.noteSignal(SIGTERM); break;
            case 'u': outcome.noteSetupFailed(); break;
            case 'f': outcome.noteSetupTestIncomplete(); break;
            case 't': outcome.noteTransportError(); break;
            case 'i': outcome.noteTestIncomplete(); break;
            case 'g': outcome.noteGlobalTimeout(); break;
            case 'o': outcome.noteOutputLost(); break;
            }
        }
        QCOMPARE(outcome.exitStatus(), status);
    }

    void iterationsAddUp_data()
    {
        // The notes of each iteration, separated by '|'.
        QTest::addColumn<QString>("iterations");
        QTest::addColumn<int>("status");
        QTest::newRow("all passed") << "||" << 0;
        QTest::newRow("a failed test, then a lost report") << "i|o" << 1;
        QTest::newRow("a lost report, then a failed test") << "o|i" << 1;
        QTest::newRow("a lost report of passing runs") << "|o" << 2;
        QTest::newRow("a failed test, then a transport error") << "i|t" << 2;
        QTest::newRow("a signal in the last iteration") << "i|s" << 3;
        QTest::newRow("a set-up test of the first iteration") << "f|" << 2;
    }

    void iterationsAddUp()
    {
        QFETCH(QString, iterations);
        QFETCH(int, status);
        RunOutcome loop;
        // Splitting "||" gives three empty strings, so three clean iterations; "|o" gives two
        // iterations.
        for (const QString& notes : iterations.split(QLatin1Char('|'))) {
            RunOutcome iteration;
            // Within one iteration the notes are made in this fixed order, whatever order the
            // letters have, and 'g' and 'u' are not read.
            if (notes.contains(QLatin1Char('i')))
                iteration.noteTestIncomplete();
            if (notes.contains(QLatin1Char('o')))
                iteration.noteOutputLost();
            if (notes.contains(QLatin1Char('t')))
                iteration.noteTransportError();
            if (notes.contains(QLatin1Char('s')))
                iteration.noteSignal(SIGTERM);
            if (notes.contains(QLatin1Char('f')))
                iteration.noteSetupTestIncomplete();
            // Folding keeps one iteration's lost output from raising the status when another
            // iteration had an incomplete test: "i|o" and "o|i" both give 1, while "|o" alone
            // gives 2.
            loop.add(iteration);
        }
        QCOMPARE(loop.exitStatus(), status);
    }

    void firstSignalIsKept()
    {
        // With two signals noted, signal() must report SIGINT, the first one, and not the later
        // SIGTERM.
        RunOutcome outcome;
        outcome.noteSignal(SIGINT);
        outcome.noteSignal(SIGTERM);
        QCOMPARE(outcome.signal(), SIGINT);
    }
};

QTEST_GUILESS_MAIN(TestRunOutcome)
#include "tst_run_outcome.moc"
