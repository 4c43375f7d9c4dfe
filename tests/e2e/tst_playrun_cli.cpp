#include "Golden.h"
#include "ProgramRun.h"

#include <QTest>

namespace {

ProgramResult playrun(const QStringList& arguments)
{
    return runProgram(QStringLiteral(PLAYRUN_BIN), arguments);
}

} // namespace

class TestPlayrunCli : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void help_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("short") << QStringList{"-h"};
        QTest::newRow("long") << QStringList{"--help"};
        QTest::newRow("after a playbook") << QStringList{"missing.yaml", "-h"};
    }

    void help()
    {
        QFETCH(QStringList, arguments);
        const ProgramResult r = playrun(arguments);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, golden("usage.txt"));
        QCOMPARE(r.err, QByteArray());
    }

    void version()
    {
        const ProgramResult r = playrun({"--version"});
        QCOMPARE(r.exitCode, 0);
        const QList<QByteArray> lines = r.out.split('\n');
        QCOMPARE(lines.size(), 3); // two lines and the final line break
        QCOMPARE(lines[0], QByteArray("Orvane functional test runner version 3.2.0"));
        QVERIFY(!lines[1].isEmpty());
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("unknown short") << QStringList{"-x", "p.yaml"}
                                       << QByteArray("Unknown command line option '-x'.\n\n");
        QTest::newRow("unknown long") << QStringList{"--frobnicate"}
                                      << QByteArray("Unknown command line option '--frobnicate'.\n\n");
        QTest::newRow("missing argument") << QStringList{"p.yaml", "-j"}
                                          << QByteArray("Command line option '-j' requires an argument.\n\n");
    }

    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        const ProgramResult r = playrun(arguments);
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.err, message + golden("usage.txt"));
        QCOMPARE(r.out, QByteArray());
    }

    void rejectedValues_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("multiplier 0") << QStringList{"-t", "0", "p.yaml"}
                                      << QByteArray("Invalid timeout multiplier value '0'\n");
        QTest::newRow("multiplier -1") << QStringList{"-t", "-1", "p.yaml"}
                                       << QByteArray("Invalid timeout multiplier value '-1'\n");
        QTest::newRow("multiplier word") << QStringList{"--timeout-multiplier=abc", "p.yaml"}
                                         << QByteArray("Invalid timeout multiplier value 'abc'\n");
        QTest::newRow("ftp server") << QStringList{"-s", "ftp://h", "p.yaml"}
                                    << QByteArray("Invalid scheme in 'ftp://h'\n");
        QTest::newRow("http websocket") << QStringList{"-w", "http://h:1", "p.yaml"}
                                        << QByteArray("Invalid scheme in 'http://h:1'\n");
    }

    void rejectedValues()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        const ProgramResult r = playrun(arguments);
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.err, message);
    }

    void invalidAddress()
    {
        const ProgramResult r = playrun({"-s", "http://[::1", "p.yaml"});
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.startsWith("Invalid address 'http://[::1': "), r.err.constData());
    }

    void noPlaybook()
    {
        const ProgramResult r = playrun({"-v"});
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.out.contains("At least one playbook shall be defined"), r.out.constData());
    }
};

QTEST_GUILESS_MAIN(TestPlayrunCli)
#include "tst_playrun_cli.moc"
