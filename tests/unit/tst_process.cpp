/*
 * Checks the command-line process runner and its helpers without a playbook. Tester::split turns a
 * command string into a program and arguments with shell-like quoting but no expansion, and throws
 * a KoException on malformed input; textStart gives the start and length of a byte buffer's UTF-8
 * text. A Process is built from Options, made ready by init, and then each run takes a program,
 * arguments and a timeout in milliseconds. A run returns the exit code, or nothing when the child
 * could not start or finish, and leaves standardOutput and standardError to be read afterwards.
 * The tests cover lookup through options.paths, the finished and error signals, log lines, killing
 * on timeout, draining both pipes and cutting oversized output.
 */
#include "vt_main.h"
#include "vt_output_text.h"
#include "vt_process.h"
#include "vt_reporter.h"

#include "LogCapture.h"

#include <kocommon/KoException.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>

using namespace Tester;

namespace {

/// Writes an executable shell script.
bool writeScript(const QString& path, const QByteArray& body)
{
    // Prepends a shebang line; any failure to open or to set permissions returns false, so callers
    // can wrap it in QVERIFY.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("#!/bin/sh\n" + body + "\n");
    file.close();
    // Only the owner may read, write and execute the script.
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Matches on level and prefix only, so a stream's log line is found whatever output follows its
// header.
bool logged(const LogCapture& log, int level, const QString& prefix)
{
    for (const LogCapture::Line& line : log.lines())
        if (line.level == level && line.message.startsWith(prefix))
            return true;
    return false;
}

} // namespace

class TestProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The start and length of a kept output's text are read a piece of about 1 MiB at a time;
    // they must be those of the whole conversion, whatever lies at the pieces' edges.
    void textStartAsTheWholeText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // One piece's worth of ASCII, so the rows below can put chosen bytes exactly at the first
        // piece edge at byte 1048576.
        const QByteArray mib(1024 * 1024, 'x');
        const QByteArray euro("\xe2\x82\xac");
        const QByteArray bom("\xef\xbb\xbf");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("short") << QByteArray("out \xc3\xa4\n");
        // The three-byte sequence starts at byte 1048575, so the edge falls after its first byte.
        QTest::newRow("a sequence across the first edge") << mib.left(mib.size() - 1) + euro + "tail";
        // One sequence is cut short at the edge and another at the very end; the whole conversion
        // decides what either becomes, and the pieces must agree with it.
        QTest::newRow("a sequence cut short at the edge") << mib + "\xe2\x82" + "tail\xf0\x9f";
        QTest::newRow("invalid bytes at the edge") << mib + "\xff\xfe\x80 bad\n";
        // Three bytes of mark plus 1048573 bytes of ASCII put the second mark exactly at the edge.
        QTest::newRow("a byte order mark first and at the edge") << bom + mib.left(mib.size() - 3) + bom + "x";
        // 400000 three-byte characters make 1.2 MB, more than a piece with no ASCII byte in it,
        // and an encoded surrogate, which is invalid in UTF-8, sits between the two runs.
        QTest::newRow("no ASCII for over a piece") << "a" + euro.repeated(400000) + "\xed\xa0\x80" + euro.repeated(400000);
        // The four-byte character starts two bytes before the edge and becomes two UTF-16 units in
        // the text.
        QTest::newRow("a surrogate pair at the edge") << mib.left(mib.size() - 2) + "\xf0\x9f\x98\x80" + mib;
    }
    void textStartAsTheWholeText()
    {
        QFETCH(QByteArray, bytes);
        const QString whole = QString::fromUtf8(bytes);
        // The counts are zero units, a few units, one piece's worth, and 2^40, which is larger
        // than any text here, so left returns the whole.
        for (const qsizetype units : {qsizetype(0), qsizetype(5), qsizetype(1024 * 1024), qsizetype(1) << 40}) {
            const Tester::TextStart start = Tester::textStart(bytes, units);
            // The length is that of the whole text for every count, not only the length of the
            // part returned.
            QCOMPARE(start.length, whole.size());
            QVERIFY(start.text == whole.left(units));
        }
    }

    void split_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("program and option") << "ls -l" << "ls" << QStringList{"-l"};
        QTest::newRow("spaces around and between") << "  ls \t  -l   a  " << "ls" << QStringList{"-l", "a"};
        // CR, form feed and vertical tab separate words just as space and tab do.
        QTest::newRow("line breaks separate") << "a\nb\r\nc\fd\ve" << "a" << QStringList{"b", "c", "d", "e"};
        // No-break space, em space and NEL separate words too.
        QTest::newRow("unicode spaces separate") << QString::fromUtf8("a\u00a0b\u2003c\u0085d") << "a"
                                                  << QStringList{"b", "c", "d"};
        QTest::newRow("single quotes") << "'a b' c" << "a b" << QStringList{"c"};
        QTest::newRow("double quotes") << "\"a b\" c" << "a b" << QStringList{"c"};
        // Outside quotes a backslash takes the next character literally, so the space stays inside
        // the word.
        QTest::newRow("escaped space") << "a\\ b c" << "a b" << QStringList{"c"};
        QTest::newRow("escaped quote outside") << "echo \\' \\\"" << "echo" << QStringList{"'", "\""};
        QTest::newRow("escaped backslash at end") << "echo a\\\\" << "echo" << QStringList{"a\\"};
        // Inside double quotes a backslash escapes only a double quote, $, a backslash and a
        // backtick.
        QTest::newRow("dq escapes quote") << "echo \"\\\"\"" << "echo" << QStringList{"\""};
        QTest::newRow("dq escapes $ \\ `") << "echo \"\\$\\\\\\`\"" << "echo" << QStringList{"$\\`"};
        // Any other backslash inside double quotes stays in the word together with the character
        // after it.
        QTest::newRow("dq keeps other backslashes") << "echo \"\\n\\a\"" << "echo" << QStringList{"\\n\\a"};
        QTest::newRow("sq keeps backslashes") << "echo 'a\\b\\'" << "echo" << QStringList{"a\\b\\"};
        QTest::newRow("sq keeps double quotes") << "echo 'say \"hi\"'" << "echo" << QStringList{"say \"hi\""};
        // Only unquoted whitespace ends a word, so quoted parts join their neighbours: a"b c"d
        // becomes "ab cd".
        QTest::newRow("quotes join words") << "a\"b c\"d 'e'f" << "ab cd" << QStringList{"ef"};
        // Empty quotes give an empty argument rather than nothing.
        QTest::newRow("empty single quotes") << "prog ''" << "prog" << QStringList{""};
        QTest::newRow("empty double quotes") << "prog \"\" x" << "prog" << QStringList{"", "x"};
        // Variables, globs, tilde and redirections all pass through as literal text.
        QTest::newRow("no expansion") << "echo $HOME * ~ >f" << "echo" << QStringList{"$HOME", "*", "~", ">f"};
    }

    void split()
    {
        QFETCH(QString, command);
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        const Command c = Tester::split(command);
        QCOMPARE(c.program, program);
        QCOMPARE(c.arguments, arguments);
    }

    void splitErrors_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << "" << "empty command";
        QTest::newRow("only spaces") << "   \t " << "empty command";
        // A program that is empty even though it was quoted counts as an empty command.
        QTest::newRow("empty program") << "'' x" << "empty command";
        QTest::newRow("empty program in double quotes") << "\"\"" << "empty command";
        QTest::newRow("trailing backslash") << "a b\\" << "trailing backslash at the end of the command";
        QTest::newRow("unterminated single") << "a 'b c" << "unterminated single quote in the command";
        // The backslash is literal inside single quotes, so the quote after it closes the first
        // quoted part and the last quote opens one that never closes.
        QTest::newRow("backslash does not escape in single") << "a 'b\\' c'" << "unterminated single quote in the command";
        QTest::newRow("unterminated double") << "a \"b c" << "unterminated double quote in the command";
        // The escaped quote does not close the double-quoted part, so it is left open at the end.
        QTest::newRow("escaped closing double") << "a \"b\\\"" << "unterminated double quote in the command";
    }

    void splitErrors()
    {
        QFETCH(QString, command);
        QFETCH(QString, message);
        try {
            Tester::split(command);
            QFAIL("no exception");
        } catch (const KoException& e) {
            // The error text is carried by the exception's what().
            QCOMPARE(QString::fromStdString(e.what()), message);
        }
    }

    void initRecordsAndIsReady()
    {
        Options options;
        TestSuite suite("Setup");
        Process process(&options, nullptr);
        QSignalSpy ready(&process, &Process::ready);
        QVERIFY(!process.isReady());
        // With a suite, init records one passed test case for itself and emits ready once.
        QVERIFY(process.init(&suite));
        QVERIFY(process.isReady());
        QCOMPARE(ready.count(), 1);
        QCOMPARE(suite.tests().size(), 1);
        QCOMPARE(suite.tests().first()->name(), "CLI process runner initialization");
        QCOMPARE(suite.tests().first()->status(), TestPassed);
        QVERIFY(suite.tests().first()->failures().isEmpty());
    }

    void notReadyRunsNothing()
    {
        LogCapture log;
        QTemporaryDir dir;
        const QString marker = dir.filePath("ran");
        Options options;
        Process process(&options, nullptr);
        QSignalSpy error(&process, &Process::error);
        QSignalSpy finished(&process, &Process::finished);
        // The marker file shows that sh never started, both before init and after close.
        QCOMPARE(process.run("sh", {"-c", "touch " + marker}, 5000), std::nullopt);
        // init without a suite records nothing; close then takes the runner back to not ready.
        process.init(nullptr);
        process.close();
        QVERIFY(!process.isReady());
        QCOMPARE(process.run("sh", {"-c", "touch " + marker}, 5000), std::nullopt);
        QVERIFY(!QFile::exists(marker));
        // Neither refusal emits a signal or logs a line.
        QCOMPARE(error.count() + finished.count(), 0);
        QVERIFY(log.lines().empty());
    }

    void lookupOrder_data()
    {
        // The test makes B the current directory, so "." finds B's tool.
        QTest::addColumn<QStringList>("paths"); // A and B hold a "tool", E is empty; "." is B
        QTest::addColumn<QString>("from");
        QTest::newRow("first of two") << QStringList{"A", "B"} << "A";
        QTest::newRow("order decides") << QStringList{"B", "A"} << "B";
        QTest::newRow("skips a directory without it") << QStringList{"E", "B"} << "B";
        QTest::newRow("absolute before current directory") << QStringList{"A", "."} << "A";
        // A "." entry is searched where it stands in the list, so here it wins over A.
        QTest::newRow("current directory first") << QStringList{".", "A"} << "B";
    }

    void lookupOrder()
    {
        QFETCH(QStringList, paths);
        QFETCH(QString, from);
        QTemporaryDir root;
        for (const char* name : {"A", "B", "E"})
            QVERIFY(QDir(root.path()).mkdir(name));
        QVERIFY(writeScript(root.filePath("A/tool"), "echo A"));
        QVERIFY(writeScript(root.filePath("B/tool"), "echo B"));
        // The working directory is restored before any check that could return early, so a failing
        // row cannot leave other tests running in B.
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(root.filePath("B")));
        Options options;
        for (const QString& p : paths)
            options.paths << (p == "." ? p : root.filePath(p));
        Process process(&options, nullptr);
        process.init(nullptr);
        const std::optional<int> code = process.run("tool", {}, 5000);
        QDir::setCurrent(previous);
        QCOMPARE(code, 0);
        QCOMPARE(process.standardOutput(), from + "\n");
    }

    void lookupSkipsWhatCannotRun_data()
    {
        QTest::addColumn<QString>("obstacle"); // what "sh" is in the first directory
        QTest::addColumn<bool>("second");      // a second directory holds a script "sh"
        QTest::addColumn<QString>("from");     // who answered: the system's sh, or the script
        QTest::newRow("directory") << "directory" << false << "system";
        QTest::newRow("directory before a script") << "directory" << true << "script";
        QTest::newRow("file without execute permission") << "data file" << false << "system";
        QTest::newRow("file without execute permission before a script") << "data file" << true << "script";
        QTest::newRow("link to a directory") << "link to a directory" << false << "system";
        QTest::newRow("link to a script runs it") << "link to the script" << false << "script";
    }

    void lookupSkipsWhatCannotRun()
    {
        QFETCH(QString, obstacle);
        QFETCH(bool, second);
        QFETCH(QString, from);
        QTemporaryDir root;
        for (const char* name : {"A", "B"})
            QVERIFY(QDir(root.path()).mkdir(name));
        // Whatever is placed at A/sh must be passed over in favour of a later directory or the
        // system lookup.
        const QString shadow = root.filePath("A/sh");
        QVERIFY(writeScript(root.filePath("B/sh"), "echo script"));
        if (obstacle == "directory") {
            QVERIFY(QDir().mkdir(shadow));
        } else if (obstacle == "data file") {
            QFile data(shadow);
            QVERIFY(data.open(QIODevice::WriteOnly));
            data.write("echo data\n");
        } else if (obstacle == "link to a directory") {
            // On Unix QFile::link makes a symbolic link.
            QVERIFY(QFile::link(root.filePath("B"), shadow));
        } else {
            QVERIFY(QFile::link(root.filePath("B/sh"), shadow));
        }
        Options options;
        options.paths << root.filePath("A");
        if (second)
            options.paths << root.filePath("B");
        Process process(&options, nullptr);
        process.init(nullptr);
        // Only a real sh prints "system" from its -c argument; the script ignores its arguments
        // and prints "script".
        QCOMPARE(process.run("sh", {"-c", "echo system"}, 5000), 0);
        QCOMPARE(process.standardOutput(), from + "\n");
    }

    void unknownToPathsUsesSystemLookup()
    {
        // A listed directory without the program falls back to the system's own lookup.
        QTemporaryDir empty;
        Options options;
        options.paths << empty.path();
        Process process(&options, nullptr);
        process.init(nullptr);
        QCOMPARE(process.run("sh", {"-c", "echo found"}, 5000), 0);
        QCOMPARE(process.standardOutput(), "found\n");
    }

    void exitCodeAndOutputs()
    {
        LogCapture log;
        Options options;
        Process process(&options, nullptr);
        process.init(nullptr);
        QSignalSpy finished(&process, &Process::finished);
        // The child writes non-ASCII text to both streams and exits with 3, which run returns as
        // the code.
        const std::optional<int> code =
            process.run("sh", {"-c", QString::fromUtf8("printf 'out \u00e4\\n'; printf 'err \u20ac' >&2; exit 3")}, 5000);
        QCOMPARE(code, 3);
        QCOMPARE(process.standardOutput(), QString::fromUtf8("out \u00e4\n"));
        QCOMPARE(process.standardError(), QString::fromUtf8("err \u20ac"));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toInt(), 3);
        // The start line joins the program and its arguments with spaces, without adding any
        // quoting.
        QVERIFY(log.has(5, QString::fromUtf8("cli process start: 'sh -c printf 'out \u00e4\\n'; printf 'err \u20ac' "
                                             ">&2; exit 3'")));
        QVERIFY(log.has(4, "cli process exit code 3"));
        // Each stream is logged after a header line and followed by one more newline, even when
        // the output already ends with one.
        QVERIFY(log.has(5, QString::fromUtf8("cli process stdout:\nout \u00e4\n\n")));
        QVERIFY(log.has(5, QString::fromUtf8("cli process stderr:\nerr \u20ac\n")));
    }

    void silentChildLogsNoOutput()
    {
        LogCapture log;
        Options options;
        Process process(&options, nullptr);
        process.init(nullptr);
        QCOMPARE(process.run("true", {}, 5000), 0);
        QVERIFY(process.standardOutput().isEmpty());
        QVERIFY(process.standardError().isEmpty());
        // Empty streams are not logged at all.
        QVERIFY(!logged(log, 5, "cli process stdout"));
        QVERIFY(!logged(log, 5, "cli process stderr"));
    }

    void crashCountsAsFinished()
    {
        Options options;
        Process process(&options, nullptr);
        process.init(nullptr);
        QSignalSpy finished(&process, &Process::finished);
        QSignalSpy error(&process, &Process::error);
        // Killed by signal 11: the exit code is -11, never a normal exit status.
        QCOMPARE(process.run("sh", {"-c", "echo before; kill -SEGV $$"}, 5000), std::optional<int>(-11));
        // A child killed by a signal still emits finished with the negative code, not error.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), -11);
        QCOMPARE(error.count(), 0);
        QCOMPARE(process.standardOutput(), "before\n");
    }

    void failedStart()
    {
        LogCapture log;
        Options options;
        Process process(&options, nullptr);
        process.init(nullptr);
        // A first run leaves output behind, so the failed start below must clear it.
        QCOMPARE(process.run("echo", {"left over"}, 5000), 0);
        QSignalSpy error(&process, &Process::error);
        QSignalSpy finished(&process, &Process::finished);
        // A program that cannot start gives no code, one error signal, no finished signal, and a
        // level-1 log line carrying lastError.
        QCOMPARE(process.run("no-such-program-here", {"x"}, 5000), std::nullopt);
        QCOMPARE(error.count(), 1);
        QCOMPARE(finished.count(), 0);
        QVERIFY(!process.lastError().isEmpty());
        QVERIFY(process.standardOutput().isEmpty());
        QVERIFY(log.has(1, "Failed to start the process 'no-such-program-here': " + process.lastError()));
    }

    void timeoutKillsTheChild_data()
    {
        QTest::addColumn<QString>("script");
        QTest::newRow("sleeps") << "echo partial; echo partial >&2; exec sleep 30";
        // cat blocks reading standard input, so this row passes only if nothing ever feeds or
        // closes it.
        QTest::newRow("waits for input that never comes") << "echo partial; exec cat";
        // Since SIGTERM is ignored here, the child can only end through a stronger signal.
        QTest::newRow("ignores SIGTERM") << "trap '' TERM; echo partial; exec sleep 30";
        // yes keeps the output pipe full, so the timeout has to hold while output keeps arriving.
        QTest::newRow("floods") << "exec yes";
    }

    void timeoutKillsTheChild()
    {
        QFETCH(QString, script);
        LogCapture log;
        QTemporaryDir dir;
        const QString pidFile = dir.filePath("pid");
        Options options;
        Process process(&options, nullptr);
        process.init(nullptr);
        QSignalSpy error(&process, &Process::error);
        QSignalSpy finished(&process, &Process::finished);
        // sh writes its own pid before exec replaces it, so the pid file names the process that
        // ran the script, which must be gone after 300 ms.
        QCOMPARE(process.run("sh", {"-c", "echo $$ > " + pidFile + "; " + script}, 300), std::nullopt);
        QCOMPARE(error.count(), 1);
        QCOMPARE(finished.count(), 0);
        QCOMPARE(process.lastError(), "Process operation timed out");
        QVERIFY(log.has(1, "Failed to finish the process 'sh': Process operation timed out"));
        // Output collected before the timeout is discarded.
        QVERIFY(process.standardOutput().isEmpty());
        QVERIFY(process.standardError().isEmpty());
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const pid_t pid = pid_t(file.readAll().trimmed().toInt());
        QVERIFY(pid > 0);
        // Signal 0 only checks that the pid exists; ESRCH means the child was both killed and
        // reaped.
        QVERIFY(::kill(pid, 0) != 0 && errno == ESRCH);
        // The runner stays usable.
        QCOMPARE(process.run("echo", {"next"}, 5000), 0);
        QCOMPARE(process.standardOutput(), "next\n");
    }

    void floodingBothStreamsDoesNotBlock()
    {
        Options options;
        Process process(&options, nullptr);
        process.init(nullptr);
        // Both pipes fill at once: waiting must keep emptying them both.
        const std::optional<int> code = process.run(
            "sh", {"-c", "yes o | head -c 20000000 & yes e | head -c 30000000 >&2; wait"}, 60000);
        QCOMPARE(code, 0);
        // The output is ASCII, so the text sizes equal the byte counts.
        QCOMPARE(process.standardOutput().size(), 20000000);
        QCOMPARE(process.standardError().size(), 30000000);
        QVERIFY(process.standardOutput().startsWith("o\no\n"));
        QVERIFY(process.standardError().endsWith("e\ne\n"));
    }

    void outputBeyondTheLimitIsCut()
    {
        LogCapture log;
        Options options;
        Process process(&options, nullptr);
        process.init(nullptr);
        // Each stream keeps at most 64 MiB.
        const qsizetype limit = 64 * 1024 * 1024;
        // Standard output goes 4096 bytes past the limit, while standard error still has to be
        // read in full after it.
        QCOMPARE(process.run("sh", {"-c", QStringLiteral("yes | head -c %1; echo done >&2").arg(limit + 4096)}, 60000),
                 0);
        QCOMPARE(process.standardOutput().size(), limit);
        QCOMPARE(process.standardError(), "done\n");
        // The cut is reported at level 1 with the limit in bytes.
        QVERIFY(log.has(1, QStringLiteral("Output of the process 'sh' was cut to its first %1 bytes per stream")
                               .arg(limit)));
    }
};

QTEST_GUILESS_MAIN(TestProcess)
#include "tst_process.moc"
