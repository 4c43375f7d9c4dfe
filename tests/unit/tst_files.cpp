// Files the runner reads and writes: names kept as the bytes given, which names reach one file,
// a bounded whole-file read, and an output file that replaces the earlier one only when whole.
#include "vt_file_name.h"
#include "vt_input_file.h"
#include "vt_output_file.h"
#include "RawFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Tester;

namespace {

/// Removes files by the bytes of their names at the end of a test: QTemporaryDir cannot.
struct RawNames
{
    // Names are held as raw bytes, so names that are not valid UTF-8 can still be removed without
    // going through QString.
    QList<QByteArray> paths;
    // The destructor runs on every exit from a test, including an early return from a failed
    // QVERIFY. Declared after its QTemporaryDir, it is destroyed first, so these files are gone
    // before the directory is removed. Errors from unlink are ignored.
    ~RawNames()
    {
        for (const QByteArray& path : paths)
            ::unlink(path.constData());
    }
};

// Lists every entry of the directory, hidden and system ones included, sorted by name. Tests
// compare the list to catch temporary or leftover files beside the output.
QStringList entries(const QTemporaryDir& dir)
{
    return QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                                      QDir::Name);
}

} // namespace

class TestFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // For each row, the bytes must come back unchanged from fileNameFromBytes followed by
    // fileNameBytes. The utf8 column marks rows whose QString must also equal Qt's own decoding.
    void namesKeepTheirBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("utf8"); // whether the name is valid UTF-8 and decodes as Qt does
        QTest::newRow("ascii") << QByteArray("plain/name.yaml") << true;
        QTest::newRow("two to four bytes") << QByteArray("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80") << true;
        // U+10080 is the surrogate pair D800 DC80: its low half is no escaped byte.
        QTest::newRow("a pair ending in DC80") << QByteArray("\xf0\x90\x82\x80\xed\x9f\xbf\xee\x80\x80") << true;
        QTest::newRow("a lone 0xff") << QByteArray("bad\xffname.yaml") << false;
        QTest::newRow("a cut sequence at the end") << QByteArray("name\xe2\x82") << false;
        QTest::newRow("a cut sequence inside") << QByteArray("a\xf0\x9f\x98z") << false;
        QTest::newRow("overlong") << QByteArray("\xc0\x80\xe0\x80\xaf") << false;
        QTest::newRow("an encoded surrogate") << QByteArray("\xed\xa0\x80\xed\xb2\x80") << false;
        QTest::newRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80\xf8\x88\x80\x80\x80") << false;
        QTest::newRow("Latin-1") << QByteArray("d\xe9j\xe0 vu") << false;
        // One row holds each byte from 0x80 to 0xff once, 128 bytes in all, built by a lambda that
        // is called immediately.
        QTest::newRow("every high byte") << [] {
            QByteArray all;
            for (int b = 0x80; b <= 0xff; ++b)
                all += char(b);
            return all;
        }() << false;
    }

    // Invalid rows have no decoded string to compare with, so for them only the byte round trip is
    // checked.
    void namesKeepTheirBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, utf8);
        // The length is passed explicitly, so the view ends at the QByteArray's size rather than
        // at a terminating NUL.
        const QString name = fileNameFromBytes(std::string_view(bytes.constData(), size_t(bytes.size())));
        QCOMPARE(fileNameBytes(name), bytes);
        if (utf8)
            QCOMPARE(name, QString::fromUtf8(bytes));
    }

    void aByteOrderMarkStays()
    {
        // QString::fromUtf8 drops it, and the decoded name would reach another file.
        const QByteArray bytes("\xef\xbb\xbfname");
        const QString name = fileNameFromBytes(std::string_view(bytes.constData(), size_t(bytes.size())));
        // Five characters: the mark stays as one character, followed by the four of "name".
        QCOMPARE(name.size(), 5);
        QCOMPARE(fileNameBytes(name), bytes);
    }

    // A file whose name holds a byte that is not valid UTF-8 must still open for reading and be
    // created for writing, by the name fileNameFromBytes returns.
    void aFileNamedInBytesOpens()
    {
        QTemporaryDir dir;
        // The directory part is encoded by Qt, and the raw byte is appended after it, so the path
        // never passes through a QString.
        const QByteArray path = QFile::encodeName(dir.path()) + "/bad\xff.json";
        const QByteArray out = QFile::encodeName(dir.path()) + "/out\xfe.json";
        const RawNames cleanup{{path, out}};
        QVERIFY(writeRaw(path, "{}"));
        InputFile file(fileNameFromBytes(path.toStdString()));
        QVERIFY2(file.open(), qPrintable(file.errorString()));
        QByteArray data;
        // The limit of 100 bytes is well above the 2-byte content, so reading must end in Done
        // with the whole content.
        QCOMPARE(int(file.readAll(100, &data)), int(InputFile::Reading::Done));
        QCOMPARE(data, QByteArray("{}"));

        OutputFile output(fileNameFromBytes(out.toStdString()));
        // The chain stops at the first step that fails, so commit runs only after a successful
        // open and write.
        QVERIFY(output.open() && output.write("saved") && output.commit());
        QCOMPARE(readRaw(out), QByteArray("saved"));
    }

    // Names are relative to the temporary current directory that sameFile prepares. Names of files
    // that do not exist yet still count as one file when they spell the same location, even under
    // directories that are missing.
    void sameFile_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("one name") << "pb.yaml" << "pb.yaml" << true;
        QTest::newRow("another path") << "pb.yaml" << "sub/../pb.yaml" << true;
        QTest::newRow("a symbolic link") << "link.yaml" << "pb.yaml" << true;
        QTest::newRow("a hard link") << "hard.yaml" << "pb.yaml" << true;
        QTest::newRow("another file") << "other.yaml" << "pb.yaml" << false;
        QTest::newRow("a new file, two spellings") << "new.xml" << "./new.xml" << true;
        QTest::newRow("two new files") << "new.xml" << "new.json" << false;
        QTest::newRow("a new file and an old one") << "new.xml" << "pb.yaml" << false;
        QTest::newRow("missing directories") << "no/such/a" << "no/such/a" << true;
        QTest::newRow("missing directories, two names") << "no/such/a" << "no/such/b" << false;
    }

    // Results are collected first and the previous current directory is restored before QCOMPARE,
    // so a mismatch does not leave the process in the temporary directory.
    void sameFile()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QTemporaryDir dir;
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        // Both files get identical content, so a match cannot come from comparing contents.
        QVERIFY(writeRaw("pb.yaml", "test: x\n") && writeRaw("other.yaml", "test: x\n"));
        // The directory must exist so that sub/../pb.yaml resolves to pb.yaml.
        QVERIFY(QDir().mkdir("sub"));
        QVERIFY(QFile::link("pb.yaml", "link.yaml"));
        // A hard link is made with the POSIX call, since QFile offers only symbolic links.
        QVERIFY(::link("pb.yaml", "hard.yaml") == 0);
        // The namespace is written out because the slot named sameFile would otherwise hide the
        // free function.
        const bool result = Tester::sameFile(a, b);
        QVERIFY(QDir::setCurrent(previous));
        QCOMPARE(result, same);
    }

    // Used with the limit of 1000 in readIsBounded: 999 and 1000 bytes are read whole, and 1001
    // fails. Pipes are covered too, since their length shows only while reading.
    void readIsBounded_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("pipe");
        QTest::addColumn<int>("reading");
        const int done = int(InputFile::Reading::Done);
        const int tooLarge = int(InputFile::Reading::TooLarge);
        QTest::newRow("file below") << 999 << false << done;
        QTest::newRow("file at the limit") << 1000 << false << done;
        QTest::newRow("file above") << 1001 << false << tooLarge;
        QTest::newRow("pipe at the limit") << 1000 << true << done;
        QTest::newRow("pipe above") << 1001 << true << tooLarge;
        QTest::newRow("empty pipe") << 0 << true << done;
    }

    void readIsBounded()
    {
        QFETCH(int, size);
        QFETCH(bool, pipe);
        QFETCH(int, reading);
        QTemporaryDir dir;
        const QByteArray content(size, 'x');
        QString path = dir.filePath("vars.json");
        int fds[2] = {-1, -1};
        if (pipe) {
            // The whole content fits into the pipe's buffer, so it can be written before reading.
            QVERIFY(::pipe(fds) == 0);
            QCOMPARE(::write(fds[1], content.constData(), size_t(size)), ssize_t(size));
            ::close(fds[1]);
            // The /dev/fd name lets InputFile open the pipe's read end by path, as it would any
            // other file.
            path = QStringLiteral("/dev/fd/%1").arg(fds[0]);
        } else {
            QVERIFY(writeRaw(QFile::encodeName(path), content));
        }
        InputFile file(path);
        QVERIFY2(file.open(), qPrintable(file.errorString()));
        if (pipe)
            ::close(fds[0]); // the file holds its own descriptor
        QByteArray data;
        // On TooLarge, nothing read is handed back, and the message names the limit.
        QCOMPARE(int(file.readAll(1000, &data)), reading);
        if (reading == int(InputFile::Reading::Done)) {
            QCOMPARE(data, content);
        } else {
            QVERIFY(data.isEmpty());
            QCOMPARE(file.errorString(), QString("the file is larger than 1000 bytes"));
        }
    }

    // Opening a directory succeeds, so the failure has to come from readAll, carrying the message
    // for EISDIR.
    void aDirectoryIsNotRead()
    {
        QTemporaryDir dir;
        InputFile file(dir.path());
        QVERIFY(file.open());
        QByteArray data;
        QCOMPARE(int(file.readAll(1000, &data)), int(InputFile::Reading::Failed));
        QCOMPARE(file.errorString(), QString::fromLocal8Bit(strerror(EISDIR)));
    }

    // Commit writes through the symbolic link into its target. The link stays a link, the target
    // keeps mode 0640, and only the two original entries remain.
    void outputFollowsLinksAndKeepsPermissions()
    {
        QTemporaryDir dir;
        const QByteArray target = QFile::encodeName(dir.filePath("target.xml"));
        QVERIFY(writeRaw(target, "earlier"));
        QVERIFY(::chmod(target.constData(), 0640) == 0);
        QVERIFY(QFile::link("target.xml", dir.filePath("link.xml")));

        OutputFile file(dir.filePath("link.xml"));
        QVERIFY(file.open() && file.write("later") && file.commit());
        QCOMPARE(readRaw(target), QByteArray("later"));
        QVERIFY(QFileInfo(dir.filePath("link.xml")).isSymLink());
        struct stat info{};
        QVERIFY(::stat(target.constData(), &info) == 0);
        // The mask keeps the permission and special bits and drops the file type bits.
        QCOMPARE(int(info.st_mode & 07777), 0640);
        QCOMPARE(entries(dir), QStringList({"link.xml", "target.xml"}));
    }

    // Leaving the block destroys the OutputFile without commit. The earlier content must survive,
    // and no partial or temporary file may remain.
    void outputWithoutCommitLeavesTheEarlierFile()
    {
        QTemporaryDir dir;
        const QByteArray path = QFile::encodeName(dir.filePath("vars.json"));
        QVERIFY(writeRaw(path, "earlier"));
        {
            OutputFile file(dir.filePath("vars.json"));
            QVERIFY(file.open() && file.write("half of it"));
        }
        QCOMPARE(readRaw(path), QByteArray("earlier"));
        QCOMPARE(entries(dir), QStringList({"vars.json"}));
    }

    // A directory cannot be an output. Open fails with EISDIR's message, and write and commit fail
    // afterwards too.
    void outputIntoADirectoryFails()
    {
        QTemporaryDir dir;
        OutputFile file(dir.path());
        QVERIFY(!file.open());
        QCOMPARE(file.errorString(), QString::fromLocal8Bit(strerror(EISDIR)));
        QVERIFY(!file.write("x") && !file.commit());
    }
};

QTEST_GUILESS_MAIN(TestFiles)
#include "tst_files.moc"
