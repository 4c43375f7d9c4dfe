/*
 * Runs the built playrun binary as a separate process through runProgram and checks its exit code
 * and the exact bytes it writes to stdout and stderr. Most test slots are data-driven: QTest feeds
 * each row of the matching _data slot through QFETCH. Help and usage errors are compared against
 * the golden usage text. Rejected option values must give exit code 2 and a single message line.
 * The output-overlap tests build files, symlinks and a failed JUnit report in a temporary
 * directory, then check that a refused run leaves every input unchanged and creates no output
 * file.
 */
#include "Golden.h"
#include "ProgramRun.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Runs the binary with only the arguments given, without the timeout and working directory that
// outputOverAnotherFile passes to runProgram.
ProgramResult playrun(const QStringList& arguments)
{
    return runProgram(QStringLiteral(PLAYRUN_BIN), arguments);
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    // Succeeds only if the file opens and the whole buffer is written, so a QVERIFY on it catches
    // a truncated fixture.
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // On failure this returns a marker rather than an empty array, so a file that vanished never
    // compares equal to its original contents.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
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
        // -h after a positional argument still wins: help must print with exit 0 and an empty
        // stderr, so the absent playbook is never opened.
        QTest::newRow("after a playbook") << QStringList{"missing.yaml", "-h"};
    }

    void help()
    {
        QFETCH(QStringList, arguments);
        const ProgramResult r = playrun(arguments);
        QCOMPARE(r.exitCode, 0);
        // Byte-for-byte comparison with the golden file, so any change to the help text needs the
        // golden file updated too.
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
        // Only the first line is fixed; the second line just has to be present and non-empty.
        QVERIFY(!lines[1].isEmpty());
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        // Parse errors put the reason, a blank line and then the full usage text on stderr, and
        // nothing on stdout.
        QTest::newRow("unknown short") << QStringList{"-x", "p.yaml"}
                                       << QByteArray("Unknown command line option '-x'.\n\n");
        QTest::newRow("unknown long") << QStringList{"--frobnicate"}
                                      << QByteArray("Unknown command line option '--frobnicate'.\n\n");
        // -j as the last argument has no value to take.
        QTest::newRow("missing argument") << QStringList{"p.yaml", "-j"}
                                          << QByteArray("Command line option '-j' requires an argument.\n\n");
    }

    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        const ProgramResult r = playrun(arguments);
        // Exit code 2 marks a command-line error, as opposed to 0 for help and version.
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.err, message + golden("usage.txt"));
        QCOMPARE(r.out, QByteArray());
    }

    void rejectedValues_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        // Value errors print one line with no usage text after it, and rejectedValues compares
        // stderr exactly.
        QTest::newRow("multiplier 0") << QStringList{"-t", "0", "p.yaml"}
                                      << QByteArray("Invalid timeout multiplier value '0': the multiplier must be greater than 0\n");
        QTest::newRow("multiplier -1") << QStringList{"-t", "-1", "p.yaml"}
                                       << QByteArray("Invalid timeout multiplier value '-1': the multiplier must be greater than 0\n");
        // The --option=value form goes through the same value check as a separate argument.
        QTest::newRow("multiplier word") << QStringList{"--timeout-multiplier=abc", "p.yaml"}
                                         << QByteArray("Invalid timeout multiplier value 'abc': not a finite number\n");
        // -s and -w each accept only their own schemes: http/https for -s, ws/wss for -w, as the
        // hints in addressWithoutScheme show.
        QTest::newRow("ftp server") << QStringList{"-s", "ftp://h", "p.yaml"}
                                    << QByteArray("Invalid scheme in 'ftp://h'\n");
        QTest::newRow("http websocket") << QStringList{"-w", "http://h:1", "p.yaml"}
                                        << QByteArray("Invalid scheme in 'http://h:1'\n");
        // NaN would pass "> 0" and make every timeout 0.
        QTest::newRow("multiplier nan") << QStringList{"-t", "nan", "p.yaml"}
                                        << QByteArray("Invalid timeout multiplier value 'nan': not a finite number\n");
        QTest::newRow("multiplier inf") << QStringList{"-t", "inf", "p.yaml"}
                                        << QByteArray("Invalid timeout multiplier value 'inf': not a finite number\n");
        // The empty string travels as its own argument, so the option does receive a value and the
        // name check, not the parser, rejects it.
        QTest::newRow("empty JUnit file name") << QStringList{"-j", "", "p.yaml"}
                                               << QByteArray("Invalid file name '' for option -j: the name is empty\n");
        // The long form --save-vars is reported under its short name -S; --tmp-dir below is
        // reported as -T in the same way.
        QTest::newRow("empty variables file name")
            << QStringList{"--save-vars=", "p.yaml"}
            << QByteArray("Invalid file name '' for option -S: the name is empty\n");
        QTest::newRow("empty HTML report name")
            << QStringList{"--report-html=", "p.yaml"}
            << QByteArray("Invalid file name '' for option --report-html: the name is empty\n");
        // The reason after the colon is expected verbatim, so the directory check happens at parse
        // time rather than when the run starts.
        QTest::newRow("missing temporary directory")
            << QStringList{"-T", "/nonexistent/tmp", "p.yaml"}
            << QByteArray("Invalid directory '/nonexistent/tmp' for option -T: No such file or directory\n");
        // TESTS_DIR is set at build time; the golden usage file is used as an existing regular
        // file to provoke "Not a directory".
        const QString file = QStringLiteral(TESTS_DIR "/golden/usage.txt");
        QTest::newRow("file as temporary directory")
            << QStringList{"--tmp-dir", file, "p.yaml"}
            << "Invalid directory '" + file.toUtf8() + "' for option -T: Not a directory\n";
    }

    void rejectedValues()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        const ProgramResult r = playrun(arguments);
        QCOMPARE(r.exitCode, 2);
        // Only stderr and the exit code are checked; stdout is not compared for these rows.
        QCOMPARE(r.err, message);
    }

    // An output over an input (a playbook, the -L file, the --last-failed report, a TLS file)
    // destroys it; two outputs into one file lose one. Refused before anything is read or sent,
    // whatever name reaches the file.
    void outputOverAnotherFile_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        // The simplest case: the same name given for the output and the playbook.
        QTest::newRow("JUnit over the playbook")
            << QStringList{"-j", "pb.yaml", "pb.yaml"}
            << QByteArray("Invalid file name 'pb.yaml' for option -j: it is the same file as the playbook 'pb.yaml'\n");
        // other.yaml comes first so that pb.yaml is not the only playbook; link.yaml resolves to
        // pb.yaml, and the message names the playbook it points to.
        QTest::newRow("variables over a link to the playbook")
            << QStringList{"other.yaml", "-S", "link.yaml", "pb.yaml"}
            << QByteArray("Invalid file name 'link.yaml' for option -S: it is the same file as the playbook 'pb.yaml'\n");
        // "./v.json" and "v.json" are spelled differently but name one file; the message quotes
        // each name as it was given.
        QTest::newRow("JUnit over the -L file")
            << QStringList{"-L", "v.json", "-j", "./v.json", "pb.yaml"}
            << QByteArray("Invalid file name './v.json' for option -j: it is the same file as the -L file 'v.json'\n");
        // "out" does not exist yet, so the clash must be found from the names; --output-junit is
        // reported as -j.
        QTest::newRow("JUnit and variables into one new file")
            << QStringList{"-S", "out", "--output-junit=out", "pb.yaml"}
            << QByteArray("Invalid file name 'out' for option -j: it is the same file as the -S file 'out'\n");
        QTest::newRow("HTML report over a link to the playbook")
            << QStringList{"--report-html", "link.yaml", "pb.yaml"}
            << QByteArray("Invalid file name 'link.yaml' for option --report-html: it is the same file as the playbook 'pb.yaml'\n");
        QTest::newRow("HTML report over the -L file")
            << QStringList{"-L", "v.json", "--report-html=v.json", "pb.yaml"}
            << QByteArray("Invalid file name 'v.json' for option --report-html: it is the same file as the -L file 'v.json'\n");
        // The option blamed does not follow command-line order: --report-html comes first here yet
        // is the one reported against -S.
        QTest::newRow("HTML report and variables into one new file")
            << QStringList{"--report-html", "out", "-S", "out", "pb.yaml"}
            << QByteArray("Invalid file name 'out' for option --report-html: it is the same file as the -S file 'out'\n");
        QTest::newRow("HTML report and JUnit into one new file")
            << QStringList{"-j", "out", "--report-html", "out", "pb.yaml"}
            << QByteArray("Invalid file name 'out' for option --report-html: it is the same file as the -j file 'out'\n");
        QTest::newRow("HTML report over the --last-failed report")
            << QStringList{"--report-html", "keep.xml", "--last-failed", "keep.xml", "pb.yaml"}
            << QByteArray("Invalid file name 'keep.xml' for option --report-html: it is the same file as the --last-failed "
                          "file 'keep.xml'\n");
        // The link is caught through its target, and the message names the real report file.
        QTest::newRow("JUnit over a link to the --last-failed report")
            << QStringList{"--last-failed", "keep.xml", "-j", "link.xml", "pb.yaml"}
            << QByteArray("Invalid file name 'link.xml' for option -j: it is the same file as the --last-failed file "
                          "'keep.xml'\n");
        QTest::newRow("variables over the --last-failed report")
            << QStringList{"-S", "keep.xml", "--last-failed", "keep.xml", "pb.yaml"}
            << QByteArray("Invalid file name 'keep.xml' for option -S: it is the same file as the --last-failed file "
                          "'keep.xml'\n");
        QTest::newRow("JUnit over the CA file")
            << QStringList{"--ca-file", "ca.pem", "-j", "./ca.pem", "pb.yaml"}
            << QByteArray("Invalid file name './ca.pem' for option -j: it is the same file as the --ca-file file 'ca.pem'\n");
        // The client certificate and key are given together in both rows; the certificate file is
        // the one overwritten here.
        QTest::newRow("HTML report over the client certificate")
            << QStringList{"--client-cert", "ca.pem", "--client-key", "client.key", "--report-html", "ca.pem", "pb.yaml"}
            << QByteArray("Invalid file name 'ca.pem' for option --report-html: it is the same file as the --client-cert "
                          "file 'ca.pem'\n");
        QTest::newRow("variables over the client key")
            << QStringList{"--client-cert", "ca.pem", "--client-key", "client.key", "-S", "client.key", "pb.yaml"}
            << QByteArray("Invalid file name 'client.key' for option -S: it is the same file as the --client-key file "
                          "'client.key'\n");
    }

    void outputOverAnotherFile()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        // The directory and everything created in it are removed when dir goes out of scope.
        QTemporaryDir dir;
        const QByteArray playbook = "test: kept\ntasks:\n  - assert: TMPDIR\n    regexp: .\n";
        const QByteArray variables = "{\"kept\": 1}\n";
        // other.yaml has the same contents but is a separate file, so only the link in dir points
        // at pb.yaml.
        QVERIFY(writeFile(dir.filePath("pb.yaml"), playbook) && writeFile(dir.filePath("other.yaml"), playbook));
        QVERIFY(writeFile(dir.filePath("v.json"), variables));
        // Relative link targets resolve against the link's own directory, so the links point into
        // dir whatever the working directory is.
        QVERIFY(QFile::link("pb.yaml", dir.filePath("link.yaml")));
        // The state of --last-failed: a run that went on would rerun its failed test.
        const QByteArray report = "<testsuites><testsuite name=\"Setup\"/><testsuite name=\"pb\">"
                                  "<testcase name=\"kept\"><failure message=\"x\"/></testcase></testsuite></testsuites>\n";
        // The report marks test "kept" in suite "pb" as failed, which is what a --last-failed run
        // would pick up.
        QVERIFY(writeFile(dir.filePath("keep.xml"), report));
        QVERIFY(QFile::link("keep.xml", dir.filePath("link.xml")));
        // This is not valid PEM: if the program read a TLS file before refusing the run, the error
        // would differ from the expected one.
        const QByteArray tlsFile = "not read: the run is refused first\n";
        QVERIFY(writeFile(dir.filePath("ca.pem"), tlsFile) && writeFile(dir.filePath("client.key"), tlsFile));

        // Nothing listens on port 1: a run that started would fail in another way.
        const ProgramResult r = runProgram(QStringLiteral(PLAYRUN_BIN), QStringList{"-w", "ws://127.0.0.1:1"} + arguments,
                                           30000, dir.path());
        // Passing dir as the working directory makes every relative name in the rows resolve
        // inside the temporary directory; exit 2 with only the expected message shows the refusal
        // came before any run.
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.err, message);
        QCOMPARE(r.out, QByteArray());
        // Each input must keep its exact bytes, so even an empty rewrite before the refusal would
        // fail here.
        QCOMPARE(readFile(dir.filePath("pb.yaml")), playbook);
        QCOMPARE(readFile(dir.filePath("v.json")), variables);
        QCOMPARE(readFile(dir.filePath("keep.xml")), report);
        QCOMPARE(readFile(dir.filePath("ca.pem")), tlsFile);
        QCOMPARE(readFile(dir.filePath("client.key")), tlsFile);
        // "out" must not exist at all, not even as an empty file opened before the clash was
        // found.
        QVERIFY(!QFile::exists(dir.filePath("out")));
    }

    void invalidAddress()
    {
        // The unclosed IPv6 bracket fails URL parsing; only the prefix is fixed because the reason
        // after it comes from Qt.
        const ProgramResult r = playrun({"-s", "http://[::1", "p.yaml"});
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.startsWith("Invalid address 'http://[::1': "), r.err.constData());
    }

    // Without "://" Qt's own reason does not say what to write: the expected form follows it.
    void addressWithoutScheme_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<QByteArray>("end");
        QTest::newRow("websocket HOST:PORT") << QStringList{"-w", "127.0.0.1:4000", "p.yaml"}
                                             << QByteArray("Invalid address '127.0.0.1:4000': ")
                                             << QByteArray(": expected ws://HOST:PORT or wss://HOST:PORT\n");
        // "localhost:4000" parses with "localhost" as its scheme, so it fails the scheme check
        // instead, yet gets the same hint.
        QTest::newRow("websocket NAME:PORT") << QStringList{"--websocket-address=localhost:4000", "p.yaml"}
                                             << QByteArray("Invalid scheme in 'localhost:4000'")
                                             << QByteArray(": expected ws://HOST:PORT or wss://HOST:PORT\n");
        QTest::newRow("server HOST:PORT") << QStringList{"-s", "127.0.0.1:8080", "p.yaml"}
                                          << QByteArray("Invalid address '127.0.0.1:8080': ")
                                          << QByteArray(": expected http://HOST[:PORT] or https://HOST[:PORT]\n");
    }

    void addressWithoutScheme()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, start);
        QFETCH(QByteArray, end);
        const ProgramResult r = playrun(arguments);
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.startsWith(start) && r.err.endsWith(end), r.err.constData());
        // The hint is appended to the same line, so the whole error stays on one
        // newline-terminated line.
        QCOMPARE(r.err.count('\n'), 1);
    }

    void noPlaybook()
    {
        const ProgramResult r = playrun({"-v"});
        QCOMPARE(r.exitCode, 2);
        // This message is checked on stdout, not stderr, while still exiting with 2.
        QVERIFY2(r.out.contains("At least one playbook shall be defined"), r.out.constData());
    }
};

// QTEST_GUILESS_MAIN provides a QCoreApplication-based main that runs every private slot of the
// class.
QTEST_GUILESS_MAIN(TestPlayrunCli)
#include "tst_playrun_cli.moc"
