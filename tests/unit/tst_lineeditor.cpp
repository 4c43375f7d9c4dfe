/*
 * Tests LineEditor by giving it the read end of a pipe as input and /dev/null as output, so each
 * test feeds typed text through PipedEditor::write and can end the input with closeInput. History
 * tests add entries, then let the PipedEditor go out of scope: its destructor calls close(), which
 * writes the history file, and readHistoryFile then reads that file for the comparison. ReadThread
 * runs a blocking read() on a second thread, so the main thread can call interrupt() on the same
 * editor. modeOf uses lstat, so it reports the bits of a symbolic link itself rather than of its
 * target.
 */
#include "LineEditor.h"

#include "HistoryFile.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

/// A line editor that reads from a pipe the test writes to, with its output thrown away.
class PipedEditor
{
public:
    explicit PipedEditor(const QByteArray& historyFile)
    {
        int fds[2];
        // If pipe() fails, every member keeps its default and m_ready stays false, so the test's
        // QVERIFY(ready()) fails instead of using a broken editor.
        if (::pipe(fds) != 0)
            return;
        m_in = fdopen(fds[0], "r");
        m_writeFd = fds[1];
        m_out = fopen("/dev/null", "w");
        // The same /dev/null stream goes in as both output arguments. m_ready is true only if both
        // streams opened and init() succeeded.
        m_ready = m_in && m_out && editor.init(historyFile, m_in, m_out, m_out);
    }
    ~PipedEditor()
    {
        // close() runs first, while the streams given to init() are still open. For the history
        // tests this close is what writes the file when the object leaves its scope.
        editor.close();
        closeInput();
        if (m_in)
            fclose(m_in);
        if (m_out)
            fclose(m_out);
    }

    bool ready() const { return m_ready; }
    // Succeeds only if one write() call takes the whole text. A short write counts as a failure,
    // just like an error return.
    bool write(const QByteArray& text) { return ::write(m_writeFd, text.constData(), size_t(text.size())) == text.size(); }
    // Closing the write end makes the editor see end of input once it has read what was already
    // written. Resetting the descriptor to -1 means the destructor's own call does nothing after a
    // test has already closed it.
    void closeInput()
    {
        if (m_writeFd >= 0)
            ::close(m_writeFd);
        m_writeFd = -1;
    }

    LineEditor editor;

private:
    FILE* m_in = nullptr;
    FILE* m_out = nullptr;
    int m_writeFd = -1;
    bool m_ready = false;
};

/// Runs one read() on a thread of its own, so that a test can interrupt it.
class ReadThread : public QThread
{
public:
    explicit ReadThread(LineEditor& editor) : m_editor(editor) {}
    // Starts as a marker value, so a read that never ran cannot be mistaken for one that returned
    // std::nullopt.
    std::optional<QByteArray> line = QByteArray("<not read>");

protected:
    void run() override { line = m_editor.read(); }

private:
    LineEditor& m_editor;
};

/// The permission bits of a file, without following a symbolic link.
int modeOf(const QString& path)
{
    struct stat status {};
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type. The result is -1 when lstat fails, for example when the path does not exist.
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

} // namespace

class TestLineEditor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row lists the lines added in order and the file's expected contents. For example, [1]
    // [2] [3] [1] saves [2] [3] [1]: adding an older line again removes its earlier copy and puts
    // it last. A line that is only a prefix of an earlier one is still a separate entry.
    void history_data()
    {
        QTest::addColumn<QStringList>("entered");
        QTest::addColumn<QStringList>("saved"); // oldest first

        QTest::newRow("in order") << QStringList{"[1]", "[2]", "[3]"} << QStringList{"[1]", "[2]", "[3]"};
        QTest::newRow("immediate repeat stored once") << QStringList{"[1]", "[1]", "[1]"} << QStringList{"[1]"};
        QTest::newRow("older line moves to the front")
            << QStringList{"[1]", "[2]", "[3]", "[1]"} << QStringList{"[2]", "[3]", "[1]"};
        QTest::newRow("line that only starts another one is kept")
            << QStringList{"!ab", "!a"} << QStringList{"!ab", "!a"};
        QTest::newRow("longer entry in between does not hide the older copy")
            << QStringList{"abc", "abcd", "xyz", "abc"} << QStringList{"abcd", "xyz", "abc"};
        QTest::newRow("spaces and backslashes survive the file")
            << QStringList{R"({"a": "b\\c"})", "[1, 2]"} << QStringList{R"({"a": "b\\c"})", "[1, 2]"};
    }

    void history()
    {
        QFETCH(QStringList, entered);
        QFETCH(QStringList, saved);
        QTemporaryDir dir;
        const QByteArray file = dir.filePath(".history").toLocal8Bit();
        {
            // The inner block destroys the editor, and so saves the history, before the file is
            // read at the end.
            PipedEditor piped(file);
            QVERIFY(piped.ready());
            piped.editor.setHistorySize(100);
            for (const QString& line : entered)
                piped.editor.addHistory(line.toUtf8());
        }
        QCOMPARE(readHistoryFile(file), saved);
    }

    void historyIsLoadedAndLimited()
    {
        QTemporaryDir dir;
        const QByteArray file = dir.filePath(".history").toLocal8Bit();
        {
            PipedEditor first(file);
            QVERIFY(first.ready());
            first.editor.setHistorySize(100);
            first.editor.addHistory("[0]");
            first.editor.addHistory("[1]");
        }
        {
            PipedEditor second(file);
            QVERIFY(second.ready());
            second.editor.setHistorySize(100);
            second.editor.addHistory("[0]"); // known from the first session: moves to the front
            // Worked example: the first session saves [0] [1]. The second session loads them, and
            // re-adding [0] makes the list [1] [0]. Adding 2 to 119 puts 118 more entries on top,
            // 120 in all. With a limit of 100, only the newest 100 are kept, 20 to 119, so both
            // [1] and [0] are dropped.
            for (int i = 2; i < 120; ++i)
                second.editor.addHistory(QByteArray::number(i));
        }
        const QStringList saved = readHistoryFile(file);
        QCOMPARE(saved.size(), 100);
        QCOMPARE(saved.first(), "20");
        QCOMPARE(saved.last(), "119");
        QVERIFY(!saved.contains("[0]"));
        QVERIFY(!saved.contains("[1]"));
    }

    void missingHistoryFileIsNoError()
    {
        QTemporaryDir dir;
        // The history file sits in a directory that does not exist, yet init() still succeeds.
        PipedEditor piped(dir.filePath("none/.history").toLocal8Bit());
        QVERIFY(piped.ready());
    }

    void closeTwiceSavesOnce()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(".history");
        PipedEditor piped(file.toLocal8Bit());
        QVERIFY(piped.ready());
        piped.editor.addHistory("[1]");
        piped.editor.close();
        QVERIFY(QFile::remove(file));
        // The first close saved the entry. This second close writes nothing, which is shown by the
        // removed file not coming back.
        piped.editor.close();
        QVERIFY(!QFile::exists(file));
    }

    void readSkipsBlankLinesAndCutsTrailingSpace()
    {
        PipedEditor piped({});
        QVERIFY(piped.ready());
        // Worked example: the three blank or whitespace-only lines are skipped, "  [1, 2] \t "
        // loses only its trailing spaces and tab, and "last" has no newline but is still returned
        // once the input is closed. After that, read() gives std::nullopt.
        QVERIFY(piped.write("   \n\n\t\n  [1, 2] \t \n{\"a\":1}\nlast"));
        piped.closeInput();
        QCOMPARE(piped.editor.read(), std::optional<QByteArray>("  [1, 2]"));
        QCOMPARE(piped.editor.read(), std::optional<QByteArray>("{\"a\":1}"));
        QCOMPARE(piped.editor.read(), std::optional<QByteArray>("last"));
        QCOMPARE(piped.editor.read(), std::nullopt);
    }

    void interruptWakesABlockedRead_data()
    {
        QTest::addColumn<QByteArray>("typed");
        QTest::newRow("nothing typed") << QByteArray();
        QTest::newRow("half a line typed") << QByteArray("[1, 2");
    }

    void interruptWakesABlockedRead()
    {
        QFETCH(QByteArray, typed);
        PipedEditor piped({});
        QVERIFY(piped.ready());
        QVERIFY(piped.write(typed));
        ReadThread reader(piped.editor);
        reader.start();
        // The write end is still open, so read() blocks. Waiting 200 ms without the thread
        // finishing shows this.
        QVERIFY(!reader.wait(QDeadlineTimer(200))); // nothing to read: it waits
        piped.editor.interrupt();
        // After interrupt(), the blocked read has up to 5 seconds to return.
        QVERIFY(reader.wait(QDeadlineTimer(5000)));
        QCOMPARE(reader.line, std::nullopt); // a half-typed line was never entered
        QCOMPARE(piped.editor.read(), std::nullopt); // and later reads end at once
    }

    void historyReplacesALinkInsteadOfWritingThroughIt_data()
    {
        QTest::addColumn<bool>("targetExists");
        QTest::newRow("link to another file") << true;
        QTest::newRow("link to a missing file") << false;
    }

    void historyReplacesALinkInsteadOfWritingThroughIt()
    {
        QFETCH(bool, targetExists);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString target = dir.filePath("victim");
        const QString link = dir.filePath(".history");
        // The target gets mode 0644 and known contents, so the test can later show that saving the
        // history changed neither of them.
        if (targetExists) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write("precious\n"), 9);
            file.close();
            QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        }
        // .history becomes a symbolic link to the target. In the second row the target does not
        // exist, so the link dangles.
        QVERIFY(QFile::link(target, link));
        {
            PipedEditor piped(link.toLocal8Bit());
            QVERIFY(piped.ready());
            piped.editor.addHistory("[1]");
            QVERIFY2(piped.editor.close(), piped.editor.lastError().constData());
        }
        // After close(), .history is no longer a link but a regular file holding the history, with
        // mode 0600.
        QVERIFY(!QFileInfo(link).isSymLink());
        QCOMPARE(readHistoryFile(link), QStringList{"[1]"});
        QCOMPARE(modeOf(link), 0600);
        if (targetExists) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), "precious\n");
            QCOMPARE(modeOf(target), 0644);
        }
        const QStringList expected = targetExists ? QStringList{".history", "victim"} : QStringList{".history"};
        const auto everything = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
        // Hidden and system entries are listed too, so any leftover extra file next to .history
        // would make the comparison fail.
        QCOMPARE(QDir(dir.path()).entryList(everything), expected); // no temporary file left behind
    }

    void historyThatCannotBeSavedSaysWhy_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("reason");
        // Both fail for root as well, who may write anywhere.
        QTest::newRow("history is a directory") << "dir/.history" << "Is a directory";
        QTest::newRow("directory is missing") << "missing/.history" << "No such file or directory";
    }

    void historyThatCannotBeSavedSaysWhy()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // dir/.history is created as a directory in both rows. The first row saves onto it; the
        // second row points into missing/, which is never created.
        QVERIFY(QDir(dir.path()).mkpath("dir/.history"));
        const QByteArray path = dir.filePath(fileName).toLocal8Bit();
        PipedEditor piped(path);
        QVERIFY(piped.ready());
        piped.editor.addHistory("[1]");
        QVERIFY(!piped.editor.close());
        // The message quotes the path exactly as it was given and adds the system's reason text
        // after a colon.
        QCOMPARE(piped.editor.lastError(), "Failed to save the history to '" + path + "': " + reason.toLocal8Bit());
        // After a failed save, a second close() reports success because no entries are left to
        // write.
        QVERIFY(piped.editor.close()); // nothing left to save
        QCOMPARE(QDir(dir.filePath("dir")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{".history"}); // no temporary file left behind
        QVERIFY(QFileInfo(dir.filePath("dir/.history")).isDir());
    }
};

QTEST_GUILESS_MAIN(TestLineEditor)
#include "tst_lineeditor.moc"
