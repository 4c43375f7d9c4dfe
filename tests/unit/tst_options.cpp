/*
 * Tests command-line parsing by turning a list of words into a real argv, calling
 * Tester::parseCommandLine, and checking the CommandLine it returns: the action (Run, Refuse or
 * another way of stopping), the Options, the refusal text, whether usage follows, and any
 * warnings. The helper parsed() returns just the options and can report whether the action was
 * Run. Some tests also check that parsing leaves the logger's verbosity and the secrets store as
 * they were. The last test calls Tester::checkAddress directly with addresses and allowed schemes.
 */
#include "vt_main.h"
#include "vt_secrets.h"

#include <kocommon/KoLogger.h>

#include <QDir>
#include <QTest>

#include <string>
#include <vector>

namespace {

/// argv for parseCommandLine, with "playrun" in front.
class Argv
{
public:
    // All strings are pushed into m_storage before any pointer is taken. A later push_back could
    // reallocate the vector and move the strings, leaving stale pointers in m_pointers.
    explicit Argv(const QStringList& words)
    {
        // A full path comes first as the program word. The defaults test expects the program name
        // to be "playrun", the part after the last slash.
        m_storage.push_back("/usr/bin/playrun");
        for (const QString& w : words)
            m_storage.push_back(w.toStdString());
        for (auto& s : m_storage)
            m_pointers.push_back(s.data());
        // argv ends with a null pointer, like the one a real program receives.
        m_pointers.push_back(nullptr);
    }
    // The trailing null pointer is not counted, so argc is the program word plus the given words.
    int argc() const { return int(m_storage.size()); }
    char** argv() { return m_pointers.data(); }

private:
    std::vector<std::string> m_storage;
    std::vector<char*> m_pointers;
};

using Action = Tester::CommandLine::Action;

Tester::CommandLine parsedLine(const QStringList& words)
{
    Argv args(words);
    return Tester::parseCommandLine(args.argc(), args.argv());
}

// run is optional. When given, it is set true only when the parsed action is Run.
Tester::Options parsed(const QStringList& words, bool* run = nullptr)
{
    const Tester::CommandLine commandLine = parsedLine(words);
    if (run)
        *run = commandLine.action == Action::Run;
    return commandLine.options;
}

} // namespace

class TestOptions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs after every test function, so no KoLogger instance carries over from one test to the
    // next.
    void cleanup() { KoLogger::destroyInstance(); }

    void defaults()
    {
        bool run = false;
        const Tester::Options o = parsed({"a.yaml"}, &run);
        QVERIFY(run);
        QCOMPARE(o.programName, QString("playrun"));
        QCOMPARE(o.serverAddress, QString("http://127.0.0.1"));
        QCOMPARE(o.websocketAddress, QString("ws://127.0.0.1:10091"));
        // With no -p, the only search path is the current directory.
        QCOMPARE(o.paths, QStringList{QDir::currentPath()});
        QCOMPARE(o.playbooks, QStringList{"a.yaml"});
        QCOMPARE(o.tmpDir, QDir::tempPath());
        QCOMPARE(o.name, QString("vorat"));
        QCOMPARE(o.timeoutMultiplier, 1.0);
        QVERIFY(!o.loop && !o.dump);
        QVERIFY(!o.junitFile && !o.loadVarsFile && !o.saveVarsFile);
    }

    void everyOption()
    {
        bool run = false;
        // Every short option is used here, plus the long form --path. -p and --path both append to
        // the same list, so paths keeps the order "a", "b".
        const Tester::Options o = parsed({"-d", "-j", "r.xml", "-l", "-L", "in.json", "-n", "nightly", "-p", "a",
                                          "--path", "b", "-s", "https://example.org:8443", "-S", "out.json",
                                          "-t", "2.5", "-T", "/var/tmp", "-w", "wss://h:1", "x.yaml", "y.yaml"},
                                         &run);
        QVERIFY(run);
        QVERIFY(o.dump && o.loop);
        QCOMPARE(*o.junitFile, QString("r.xml"));
        QCOMPARE(*o.loadVarsFile, QString("in.json"));
        QCOMPARE(*o.saveVarsFile, QString("out.json"));
        QCOMPARE(o.name, QString("nightly"));
        QCOMPARE(o.paths, (QStringList{"a", "b"}));
        QCOMPARE(o.serverAddress, QString("https://example.org:8443"));
        QCOMPARE(o.websocketAddress, QString("wss://h:1"));
        QCOMPARE(o.timeoutMultiplier, 2.5);
        QCOMPARE(o.tmpDir, QString("/var/tmp"));
        QCOMPARE(o.playbooks, (QStringList{"x.yaml", "y.yaml"}));
    }

    void tlsOptions()
    {
        bool run = false;
        const Tester::Options o = parsed({"--ca-file", "ca.pem", "--insecure", "--client-cert=c.pem",
                                          "--client-key", "c.key", "p.yaml"},
                                         &run);
        QVERIFY(run);
        QCOMPARE(o.tlsOptions.caFile, QString("ca.pem"));
        QCOMPARE(o.tlsOptions.clientCert, QString("c.pem"));
        QCOMPARE(o.tlsOptions.clientKey, QString("c.key"));
        QVERIFY(o.tlsOptions.insecure);
        QVERIFY(!o.tls); // read by main, once a signal can stop the reading
    }

    void repeatsReplace()
    {
        // A later occurrence replaces an earlier one, whether the option is written as "-n one" or
        // "--name=two".
        const Tester::Options o = parsed({"-n", "one", "--name=two", "-j", "a", "-j", "b", "p.yaml"});
        QCOMPARE(o.name, QString("two"));
        QCOMPARE(*o.junitFile, QString("b"));
    }

    void parsingChangesNothing()
    {
        // The report of --last-failed does not exist: reading it would refuse the command line.
        const int verbosity = KoLogger::instance().maxVerbosity();
        const Tester::CommandLine c = parsedLine({"-v", "-v", "-v", "--secret", "TOKEN", "--last-failed",
                                                  "/nonexistent/report.xml", "p.yaml"});
        QCOMPARE(c.action, Action::Run);
        // Each -v adds one, so three of them give 3.
        QCOMPARE(c.verbosity, 3);
        QCOMPARE(c.secretNames, QStringList{"TOKEN"});
        QCOMPARE(c.lastFailedFile, std::optional<QString>("/nonexistent/report.xml"));
        QVERIFY(!c.options.selection.lastFailed);
        QCOMPARE(int(KoLogger::instance().maxVerbosity()), verbosity);
        // A --secret name is only recorded here; nothing is put into the secrets store.
        QVERIFY(Tester::Secrets::instance().isEmpty());
    }

    // Rows with usageError false (help and version) stop without a refusal. The rest must be
    // refused with a message. "-h" before an unknown "-x" still counts as help, not as a mistake.
    void stops_data()
    {
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<bool>("usageError");
        QTest::newRow("help") << QStringList{"-h"} << false;
        QTest::newRow("help after playbook") << QStringList{"p.yaml", "--help"} << false;
        QTest::newRow("help before a mistake") << QStringList{"-h", "-x"} << false;
        QTest::newRow("version") << QStringList{"-V"} << false;
        QTest::newRow("unknown") << QStringList{"-x", "p.yaml"} << true;
        QTest::newRow("missing argument") << QStringList{"p.yaml", "-j"} << true;
        QTest::newRow("multiplier zero") << QStringList{"-t", "0", "p.yaml"} << true;
        QTest::newRow("multiplier negative") << QStringList{"-t", "-1", "p.yaml"} << true;
        QTest::newRow("multiplier word") << QStringList{"-t", "fast", "p.yaml"} << true;
        QTest::newRow("server scheme") << QStringList{"-s", "ftp://h", "p.yaml"} << true;
        QTest::newRow("websocket scheme") << QStringList{"-w", "http://h:1", "p.yaml"} << true;
        QTest::newRow("invalid url") << QStringList{"-s", "http://[::1", "p.yaml"} << true;
        QTest::newRow("multiplier nan") << QStringList{"-t", "nan", "p.yaml"} << true;
        QTest::newRow("multiplier -nan") << QStringList{"-t", "-nan", "p.yaml"} << true;
        QTest::newRow("multiplier inf") << QStringList{"-t", "inf", "p.yaml"} << true;
        QTest::newRow("multiplier overflow") << QStringList{"-t", "1e999", "p.yaml"} << true;
        QTest::newRow("empty JUnit name") << QStringList{"-j", "", "p.yaml"} << true;
        QTest::newRow("empty save name") << QStringList{"-S", "", "p.yaml"} << true;
        QTest::newRow("missing tmp dir") << QStringList{"-T", "/nonexistent/tmp", "p.yaml"} << true;
        QTest::newRow("file as tmp dir") << QStringList{"-T", "/dev/null", "p.yaml"} << true;
        // An output file may not be the same path as a playbook or as the saved-variables file.
        QTest::newRow("JUnit over the playbook") << QStringList{"-j", "p.yaml", "p.yaml"} << true;
        QTest::newRow("JUnit over the saved variables") << QStringList{"-S", "o", "-j", "o", "p.yaml"} << true;
    }

    void filesThatMayMeet_data()
    {
        QTest::addColumn<QStringList>("words");
        // Loading and saving one file carries variables from run to run; a device takes any
        // number of outputs; a playbook may be named twice.
        QTest::newRow("load and save") << QStringList{"-L", "v.json", "-S", "v.json", "p.yaml"};
        QTest::newRow("two outputs into /dev/null") << QStringList{"-j", "/dev/null", "-S", "/dev/null", "p.yaml"};
        QTest::newRow("a playbook twice") << QStringList{"p.yaml", "p.yaml"};
        QTest::newRow("outputs into /dev/null with TLS files there too")
            << QStringList{"--ca-file", "/dev/null", "-j", "/dev/null", "--report-html", "/dev/null", "p.yaml"};
    }

    void filesThatMayMeet()
    {
        QFETCH(QStringList, words);
        bool run = false;
        parsed(words, &run);
        QVERIFY(run);
    }

    void stops()
    {
        QFETCH(QStringList, words);
        QFETCH(bool, usageError);
        const Tester::CommandLine c = parsedLine(words);
        // Every row stops parsing. Refuse is chosen exactly when usageError is set, and only then
        // is the refusal text non-empty.
        QVERIFY(c.action != Action::Run);
        QCOMPARE(c.action == Action::Refuse, usageError);
        QCOMPARE(c.refusal.empty(), !usageError);
    }

    void usageFollowsOnlyAWordThatIsNoOption()
    {
        const Tester::CommandLine unknown = parsedLine({"-x", "p.yaml"});
        // An unknown option's refusal ends in a blank line and sets usageFollows. A bad value ends
        // after a single newline and does not set it.
        QCOMPARE(unknown.refusal, std::string("Unknown command line option '-x'.\n\n"));
        QVERIFY(unknown.usageFollows);
        const Tester::CommandLine value = parsedLine({"-t", "0", "p.yaml"});
        QCOMPARE(value.refusal, std::string("Invalid timeout multiplier value '0': the multiplier must be greater than 0\n"));
        QVERIFY(!value.usageFollows);
    }

    // Mistakes refused with a line that says what to write instead.
    void refusalsSayWhy_data()
    {
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("loop and repeat") << QStringList{"--repeat", "2", "-l", "p.yaml"}
                                         << "Options --loop and --repeat cannot be used together: --loop runs until a "
                                            "test fails, --repeat a given number of times\n";
        QTest::newRow("list and dump") << QStringList{"--dump", "--list", "p.yaml"}
                                       << "Options --list and --dump cannot be used together: --list prints the tests "
                                          "that would run, --dump the playbooks as read\n";
        // "--junit" is refused with the matching short and long option, and the misspelt
        // "--retires=2" with "--retries". "--frobnicate" gets no suggestion.
        QTest::newRow("a word of a long option") << QStringList{"--junit", "r.xml", "p.yaml"}
                                                 << "Unknown command line option '--junit'. Did you mean '-j' (--output-junit)?\n\n";
        QTest::newRow("a slip in a long option") << QStringList{"--retires=2", "p.yaml"}
                                                 << "Unknown command line option '--retires=2'. Did you mean '--retries'?\n\n";
        QTest::newRow("a long option close to none") << QStringList{"--frobnicate", "p.yaml"}
                                                     << "Unknown command line option '--frobnicate'.\n\n";
        QTest::newRow("multiplier zero") << QStringList{"-t", "0", "p.yaml"}
                                         << "Invalid timeout multiplier value '0': the multiplier must be greater than 0\n";
        QTest::newRow("multiplier word") << QStringList{"-t", "fast", "p.yaml"}
                                         << "Invalid timeout multiplier value 'fast': not a finite number\n";
        // A comma-separated tag list is refused, and the message spells out one option per tag.
        QTest::newRow("excluded tags as a list")
            << QStringList{"--exclude-tag", "slow,flaky", "p.yaml"}
            << "Invalid value 'slow,flaky' for --exclude-tag: not a word; give each tag with an option of its own: "
               "--exclude-tag slow --exclude-tag flaky\n";
        QTest::newRow("tags as a list") << QStringList{"--tag", "a,b", "p.yaml"}
                                        << "Invalid value 'a,b' for --tag: not a word; give each tag with an option of its "
                                           "own: --tag a --tag b\n";
    }

    void refusalsSayWhy()
    {
        QFETCH(QStringList, words);
        QFETCH(QString, refusal);
        const Tester::CommandLine c = parsedLine(words);
        QCOMPARE(c.action, Action::Refuse);
        QCOMPARE(QString::fromStdString(c.refusal), refusal);
    }

    // A -p directory that is not there is warned about, not refused: a test may create it.
    void missingPathIsWarned()
    {
        // The missing directory gives a warning that includes the system's reason. It stays in
        // paths next to /usr/bin, and the action is still Run.
        const Tester::CommandLine c = parsedLine({"-p", "/nonexistent/scripts", "-p", "/usr/bin", "p.yaml"});
        QCOMPARE(c.action, Action::Run);
        QCOMPARE(c.warnings, QStringList{"The -p directory '/nonexistent/scripts' is not usable (No such file or "
                                         "directory): no program is looked for there"});
        QCOMPARE(c.options.paths, (QStringList{"/nonexistent/scripts", "/usr/bin"}));
    }


    void checkAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QStringList>("schemes");
        QTest::addColumn<bool>("accepted");
        const QStringList http{"http", "https"};
        const QStringList ws{"ws", "wss"};
        QTest::newRow("http") << "http://127.0.0.1" << http << true;
        QTest::newRow("https with port") << "https://h:8443" << http << true;
        QTest::newRow("ftp") << "ftp://h" << http << false;
        QTest::newRow("upper-case scheme") << "HTTP://h" << http << true; // QUrl lower-cases schemes
        QTest::newRow("ws") << "ws://127.0.0.1:10091" << ws << true;
        // The scheme must be one of those given, so an http address is refused where only ws and
        // wss are allowed.
        QTest::newRow("http for websocket") << "http://h" << ws << false;
        // An unclosed IPv6 bracket makes the address invalid, whatever its scheme.
        QTest::newRow("broken") << "http://[::1" << http << false;
    }

    void checkAddress()
    {
        QFETCH(QString, address);
        QFETCH(QStringList, schemes);
        QFETCH(bool, accepted);
        QCOMPARE(Tester::checkAddress(address, schemes), accepted);
    }
};

QTEST_APPLESS_MAIN(TestOptions)
#include "tst_options.moc"
