/*
 * End-to-end tests of the sockterm console, run as a real program in three ways: on a
 * pseudo-terminal through Console and PtyProcess, on a tmux screen through TmuxScreen, or as a
 * QProcess fed piped input. Each test points it at the shared simulator m_sim, at a
 * SimulatorProcess started with special options, or at an in-process TestPeer. It then types keys
 * or pipes lines and checks the output text, exit status, terminal mode, history file and recorded
 * playbooks, which playrun replays afterwards. A TestPeer only acts while this process runs its
 * event loop. Tests that use one therefore wait through waitWhileServing, runWhileServing or
 * QTRY_* and never through a blocking wait.
 */
#include "HistoryFile.h"
#include "Peers.h"
#include "ProgramRun.h"
#include "PtyProcess.h"
#include "TmuxScreen.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <memory>

#include <unistd.h>

namespace {

// Keys as a terminal sends them: Enter is a carriage return, not a newline. The control bytes
// below are the ones the tests use for start of line, end of line, end of input and reverse
// history search in the line editor.
const QByteArray Enter = "\r";
const QByteArray CtrlA = "\x01";
const QByteArray CtrlD = "\x04";
const QByteArray CtrlE = "\x05";
const QByteArray CtrlR = "\x12";

// A peer's text that retitles and clears a terminal, with a carriage return and a DEL, beside characters
// that must stay as they are (tab, UTF-8, backslash); and how sockterm shows it on a terminal.
// C1 controls too (U+009B, CSI, and U+0085), beside characters whose UTF-8 holds such bytes (U+2028, an emoji).
const QByteArray HostileText = "a\x1b]0;owned\x07" "b\x1b[2Jc\rd\x7f\te \xc3\xa9 \\x"
                               "f\xc2\x9b" "2Jg\xc2\x85h\xe2\x80\xa8\xf0\x9f\x98\x80";
// Traced against HostileText: ESC becomes \x1b, BEL \x07, CR \x0d and DEL \x7f, and U+009B and
// U+0085 each become a single \x9b or \x85, not one escape per UTF-8 byte. Tab, é, the literal
// backslash-x, U+2028 and the emoji come through byte for byte.
const QByteArray HostileTextEscaped = R"(a\x1b]0;owned\x07b\x1b[2Jc\x0dd\x7f)" "\te \xc3\xa9 \\x"
                                      R"(f\x9b2Jg\x85h)" "\xe2\x80\xa8\xf0\x9f\x98\x80";

// Builds the request by plain concatenation, so params must already be JSON text. For example,
// echoRequest(5, "{}") gives {"id":5,"method":"sim.echo","params":{}}.
QByteArray echoRequest(int id, const QByteArray& params)
{
    return R"({"id":)" + QByteArray::number(id) + R"(,"method":"sim.echo","params":)" + params + "}";
}

// The line the simulator prints for an echo, ending in a newline so that waitFor matches up to the
// line's end. For example, echoAnswer(5, "{}") gives {"id":5,"result":{}} followed by a newline. A
// caller passes the params as the answer writes them, which may differ from the request's escapes.
QByteArray echoAnswer(int id, const QByteArray& params)
{
    return R"({"id":)" + QByteArray::number(id) + R"(,"result":)" + params + "}\n";
}

/// sockterm on a terminal of its own, in a fresh working directory (where its history file lands).
class Console
{
public:
    // Returns false when the temporary directory could not be made or the program did not start.
    // The extra arguments follow the address, and the extra variables follow the defaults.
    bool start(const QString& address, const QStringList& moreArguments = {}, const QStringList& moreEnvironment = {})
    {
        // The environment is built from nothing, not inherited. HOME points at the temporary
        // directory so that no file of the user's home is read or written, and the locale is UTF-8
        // so that multibyte input and output keep their bytes.
        QStringList environment{"TERM=xterm", "LANG=C.UTF-8", "HOME=" + m_dir.path(), "PATH=/usr/bin:/bin"};
        environment << moreEnvironment;
        // Sanitizer settings are copied across by hand, because the inherited environment is
        // dropped above and an instrumented build would otherwise lose them.
        for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (qEnvironmentVariableIsSet(sanitizer))
                environment << QString::fromLatin1(sanitizer) + '=' + qEnvironmentVariable(sanitizer);
        // The temporary directory is both the working directory and HOME, so the history file and
        // relative paths land there.
        return m_dir.isValid()
            && term.start(QStringLiteral(SOCKTERM_BIN), QStringList{address} + moreArguments, m_dir.path(), environment);
    }

    /// Types keys once the line editor waits for them. Callers first wait for the output of the
    /// previous line, so that the keys reach the next read and not the end of the last one.
    bool type(const QByteArray& keys) { return term.waitForEditing() && term.write(keys); }

    // Builds paths inside this console's own directory; path("") gives the directory itself.
    QString path(const QString& name) const { return m_dir.filePath(name); }
    // Reads the history file from the working directory; a test calls this only after the program
    // has ended and saved it.
    QStringList history() const { return readHistoryFile(path(".sockterm_history")); }

    // True only when every byte was written. Tests use it to put a command file or a history file
    // in place before start().
    bool writeFile(const QString& name, const QByteArray& content) const
    {
        QFile file(path(name));
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    }

    /// The terminal is back in the mode a shell expects.
    bool terminalRestored() const
    {
        // mode() may hold no value, and then the check fails. ICANON (line buffering) and ECHO are
        // the flags a line editor turns off while it reads; with both set again, the program has
        // given the terminal back.
        const auto mode = term.mode();
        return mode && (mode->c_lflag & ICANON) && (mode->c_lflag & ECHO);
    }

    // Public so that tests call waitFor, output, rest and waitForExit on the terminal directly.
    PtyProcess term;

private:
    // One directory per Console, removed together with it, so tests never share a history file.
    QTemporaryDir m_dir;
};

/// A WebSocket peer on a free loopback port, run by the test's own event loop (so waits on it let events
/// run: QTRY_* or waitWhileServing()). While held it takes no connection, and a client waits in its
/// opening handshake until release(). It records the texts it receives and sends any text, raw control
/// characters included, which the JSON answers of daemonsim never hold.
class TestPeer
{
public:
    TestPeer() : m_server(QStringLiteral("test peer"), QWebSocketServer::NonSecureMode)
    {
        QObject::connect(&m_server, &QWebSocketServer::newConnection, [this] {
            // Drains every pending connection. reset() takes ownership of each client, so a newer
            // client deletes and replaces the one before it.
            while (QWebSocket* client = m_server.nextPendingConnection()) {
                m_client.reset(client);
                QObject::connect(client, &QWebSocket::textMessageReceived, [this](const QString& text) {
                    received << text;
                    // When both callbacks are set, the single answer goes first and the answers
                    // list after it.
                    if (answer)
                        m_client->sendTextMessage(answer(text));
                    if (answers)
                        for (const QString& message : answers(text))
                            m_client->sendTextMessage(message);
                });
            }
        });
    }

    // Port 0 lets the system pick a free port, which address() reads back afterwards. Returns
    // false only when listening fails.
    bool listen(bool held)
    {
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            return false;
        // pauseAccepting keeps the port open, so a client's TCP connect gets through, but its
        // handshake is not served until release().
        if (held)
            m_server.pauseAccepting();
        return true;
    }
    void release() { m_server.resumeAccepting(); }
    // An address without a scheme, in the form the tests give sockterm on its command line.
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(m_server.serverPort()); }
    // False before any client came and after the current client left the connected state.
    bool hasClient() const { return m_client && m_client->state() == QAbstractSocket::ConnectedState; }
    // Both need a client, so tests call them only once hasClient() is true; before that m_client
    // is empty.
    void send(const QString& text) { m_client->sendTextMessage(text); }
    void closeClient() { m_client->close(); }

    // Texts in the order of arrival. It grows only while events run, so tests compare it with
    // QTRY_COMPARE_WITH_TIMEOUT.
    QStringList received;
    /// When set, answers every text received.
    std::function<QString(const QString&)> answer;
    /// When set, answers every text received with these texts, in order.
    std::function<QStringList(const QString&)> answers;

private:
    QWebSocketServer m_server;
    // Owns the current client's socket; the socket is replaced when a new client connects.
    std::unique_ptr<QWebSocket> m_client;
};

/// Waits for text on a terminal while the test's event loop runs, so that a TestPeer can act meanwhile.
bool waitWhileServing(PtyProcess& term, const QByteArray& text, int timeoutMs = 10000)
{
    // Polls in 20 ms slices and lets events run between them. With the default of 10000 ms, that
    // is at most about 500 rounds before giving up.
    QDeadlineTimer deadline(timeoutMs);
    while (!term.waitFor(text, 20)) {
        if (deadline.hasExpired())
            return false;
        // Without this, a TestPeer in this process would never accept, read or answer while the
        // test waits.
        QCoreApplication::processEvents();
    }
    return true;
}

/// Runs a playbook with playrun against the daemon at wsUrl.
ProgramResult runPlaybook(const QString& wsUrl, const QString& playbook)
{
    // runProgram blocks without running events, so this suits a daemon in its own process. A
    // TestPeer needs runWhileServing instead.
    return runProgram(QStringLiteral(PLAYRUN_BIN), {"-w", wsUrl, playbook}, 30000);
}

QByteArray readFile(const QString& fileName)
{
    QFile file(fileName);
    // An empty array when the file cannot be opened, so a missing recording shows up as failed
    // content checks.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// Runs a program to its end (at most timeoutMs) while the test's event loop runs, so that a
/// TestPeer can answer it.
ProgramResult runWhileServing(const QString& program, const QStringList& arguments, const QStringList& environment = {},
                              int timeoutMs = 30000)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& variable : environment)
        env.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    // Closing stdin at once gives the program end of input, so nothing it does hangs on the
    // keyboard.
    process.closeWriteChannel();
    QDeadlineTimer deadline(timeoutMs);
    // Waits in 20 ms slices with processEvents between them, so that a TestPeer in this process
    // can answer playrun meanwhile.
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        process.waitForFinished(20);
        QCoreApplication::processEvents();
    }
    // The second argument tells collectResult whether the program ended before the deadline.
    return collectResult(process, process.state() == QProcess::NotRunning);
}

/// Runs sockterm with these lines as its piped input, to its end (at most timeoutMs).
ProgramResult pipeInto(const QStringList& arguments, const QStringList& lines, const QString& workingDirectory,
                       int timeoutMs = 30000)
{
    QProcess process;
    // Unlike Console, the environment is inherited; only the working directory is set, which is
    // where the history file lands.
    process.setWorkingDirectory(workingDirectory);
    process.start(QStringLiteral(SOCKTERM_BIN), arguments);
    // Every line ends with a newline, including the last, and closing the write channel then marks
    // the end of input.
    process.write((lines.join(u'\n') + u'\n').toUtf8());
    process.closeWriteChannel();
    // A blocking wait is enough here, because the daemon this sockterm talks to runs in its own
    // process.
    return collectResult(process, process.waitForFinished(timeoutMs));
}

/// What a peer answers a request: the session's own calls as the daemon does, any other call with
/// `answer` (the members after the id) and then `notification`, if any.
QStringList answersOf(const QString& request, const QString& answer, const QString& notification)
{
    const QJsonObject object = QJsonDocument::fromJson(request.toUtf8()).object();
    // Turns the id back into JSON text by writing it inside a one-element array and cutting off
    // the brackets. The number 1 gives [1] and then 1; the string "s" gives ["s"] and then "s"
    // with its quotes, so the answer carries the id as it was written.
    const QString id = QString::fromUtf8(QJsonDocument(QJsonArray{object.value("id")}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    const QString method = object.value("method").toString();
    // These two calls always get the same fixed answers, so that between the matching and the
    // differing peer only the probe call's answer changes.
    if (method == "session.create")
        return {"{\"id\":" + id + ",\"result\":{\"sid\":\"s\"}}"};
    if (method == "session.destroy")
        return {"{\"id\":" + id + ",\"result\":\"OK\"}"};
    // The answer text is spliced in raw, so it must be the JSON members that follow the id. For
    // example, id 1 with "result":"OK" gives {"id":1,"result":"OK"}.
    QStringList out{"{\"id\":" + id + "," + answer + "}"};
    if (!notification.isEmpty())
        out << notification;
    return out;
}

} // namespace

// The slots run in the order they are declared. Tests that need no special daemon share m_sim.
class TestSockTerm : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // If the shared simulator cannot start, initTestCase fails and Qt Test then runs none of the
    // tests.
    void initTestCase() { QVERIFY(m_sim.start()); }

    // Every row expects exit status 1. Each output is a regular expression for the whole of
    // standard output, which is why brackets are escaped in it.
    void commandLineErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("output"); // a pattern for the whole output

        // The address points at a running simulator, so in each row only the named argument is at
        // fault.
        const QString address = QStringLiteral("127.0.0.1:%1").arg(m_sim.port());
        QTest::newRow("no address") << QStringList{} << R"(USAGE: sockterm <address> \[<command-file-name>\]\n)";
        QTest::newRow("port not a number") << QStringList{"127.0.0.1:notaport"}
                                           << R"(Invalid URL: Invalid port or port number out of range;.*\n)";
        QTest::newRow("unbalanced bracket") << QStringList{"[::1"} << R"(Invalid URL: Expected ']'.*\n)";
        QTest::newRow("unknown option") << QStringList{"--bogus", address}
                                        << R"(sockterm: unknown option '--bogus'\nUSAGE: sockterm <address> \[<command-file-name>\]\n)";
        QTest::newRow("record without its file")
            << QStringList{address, "--record"}
            << R"(sockterm: option '--record' needs a value\nUSAGE: sockterm <address> \[<command-file-name>\]\n)";
        QTest::newRow("record into a missing directory")
            << QStringList{"--record", "/nonexistent/dir/session.yaml", address}
            << R"(Cannot record to '/nonexistent/dir/session.yaml': no directory /nonexistent/dir\n)";
        // /tmp exists as a directory on the platform the tests run on, so recording onto it must
        // be refused before anything is written.
        QTest::newRow("record onto a directory")
            << QStringList{"-r", "/tmp", address} << R"(Cannot record to '/tmp': it is a directory\n)";
        QTest::newRow("record below a file")
            << QStringList{"-r", "/etc/passwd/session.yaml", address}
            << R"(Cannot record to '/etc/passwd/session.yaml': no directory /etc/passwd\n)";
        // Four refused values: a negative number, a word, one above the upper bound of 3600000,
        // and an empty string. Each gets the same message, which names the value.
        for (const char* wait : {"-1", "soon", "3600001", ""})
            QTest::newRow(qPrintable(QStringLiteral("--wait '%1'").arg(QLatin1String(wait))))
                << QStringList{"--wait", wait, address}
                << QStringLiteral(R"(sockterm: --wait takes a whole number of milliseconds from 0 to 3600000, not '%1'\n)"
                                  R"(USAGE: sockterm <address> \[<command-file-name>\]\n)").arg(QLatin1String(wait));
        // This error comes after the "Connecting to" line, so the command file is opened only
        // after the program has begun to connect.
        QTest::newRow("command file missing")
            << QStringList{address, "/nonexistent/commands"}
            << "Connecting to ws://" + address
                   + "\nFailed to open command file '/nonexistent/commands': No such file or directory\n";
    }

    void commandLineErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, output);
        const ProgramResult result = runProgram(QStringLiteral(SOCKTERM_BIN), arguments, 10000);
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 1);
        const QString out = QString::fromLocal8Bit(result.out);
        // anchoredPattern forces the expression to match the whole output, so extra lines fail the
        // test.
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(output)).match(out).hasMatch(),
                 qPrintable(out));
    }

    void commandFileThatIsNotARegularFileIsRefused_data()
    {
        QTest::addColumn<QString>("commandFile");
        QTest::addColumn<QString>("reason");
        // /dev/zero would never reach an end if it were read, so it must be refused from its file
        // type alone. The reason text is compared exactly.
        QTest::newRow("endless device") << "/dev/zero" << "Not a regular file";
        QTest::newRow("directory, as before") << "/" << "file to open is a directory";
    }

    void commandFileThatIsNotARegularFileIsRefused()
    {
        QFETCH(QString, commandFile);
        QFETCH(QString, reason);
        // Built here rather than in the data function, because m_sim's port is known only once it
        // runs.
        const QString address = QStringLiteral("127.0.0.1:%1").arg(m_sim.port());
        const ProgramResult result = runProgram(QStringLiteral(SOCKTERM_BIN), {address, commandFile}, 10000);
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(QString::fromLocal8Bit(result.out), "Connecting to ws://" + address + "\nFailed to open command file '"
                                                         + commandFile + "': " + reason + "\n");
    }

    void sendsJsonLinesAndPrintsWhatArrives()
    {
        Console console;
        QVERIFY(console.start(QStringLiteral("127.0.0.1:%1").arg(m_sim.port())));
        QVERIFY(console.term.waitFor("Connecting to ws://127.0.0.1:" + QByteArray::number(m_sim.port()) + "\n"));
        QVERIFY(console.term.waitFor("Websocket connected\n"));

        const QByteArray text = echoRequest(1, R"({"text":"h\u00e9llo w)" "\xc3\xb6" R"(rld"})");
        // The two spaces and the tab after the JSON are cut before sending, and the history check
        // at the end proves the stored line has none of them.
        QVERIFY(console.type(text + "  \t" + Enter)); // sent without the trailing whitespace
        QVERIFY(console.term.waitFor(echoAnswer(1, R"({"text":"h)" "\xc3\xa9" "llo w" "\xc3\xb6" R"(rld"})")));

        // With count 2, the simulator answers OK and then sends two tick events numbered 1 and 2,
        // which are checked in that order.
        const QByteArray notify = R"({"id":2,"method":"sim.notify","params":{"event":"tick","count":2}})";
        QVERIFY(console.type(notify + Enter));
        QVERIFY(console.term.waitFor(R"({"id":2,"result":"OK"})" "\n"));
        QVERIFY(console.term.waitFor(R"({"event":"tick","params":{"seq":1}})" "\n"));
        QVERIFY(console.term.waitFor(R"({"event":"tick","params":{"seq":2}})" "\n"));

        QVERIFY(console.type("!exit" + Enter));
        QCOMPARE(console.term.waitForExit(), 0);
        // Exactly the two sent lines, in order. !exit is not stored.
        QCOMPARE(console.history(), (QStringList{QString::fromUtf8(text), QString::fromUtf8(notify)}));
    }

    void lineThatIsNotJsonComesBackForEditing()
    {
        Console console;
        QVERIFY(console.start(QStringLiteral("127.0.0.1:%1").arg(m_sim.port())));
        QVERIFY(console.term.waitFor("Websocket connected\n"));

        QVERIFY(console.type("hello" + Enter));
        // The error comes with a blank line after it. The word is not sent, and it stays in the
        // editor.
        QVERIFY(console.term.waitFor("\nERROR: illegal value at 1\n\n"));
        // The word is on the edit line again: wrap it into a request with the emacs keys.
        const QByteArray head = "{\"id\":7,\"method\":\"sim.echo\",\"params\":{\"w\":\"";
        // CtrlA goes to the start of the kept word and CtrlE to its end, which turns hello into
        // {"id":7,"method":"sim.echo","params":{"w":"hello"}}.
        QVERIFY(console.type(CtrlA + head + CtrlE + "\"}}" + Enter));
        // On failure, rest() shows the output that has not been matched yet.
        QVERIFY2(console.term.waitFor(echoAnswer(7, R"({"w":"hello"})")), console.term.rest().constData());

        QVERIFY(console.type(CtrlD));
        QCOMPARE(console.term.waitForExit(), 0);
        // Only the line that was sent is stored; the JSON error kept the bare word out of the
        // history.
        QCOMPARE(console.history(), QStringList{QString::fromUtf8(head + "hello\"}}")}); // never the bare word
        QVERIFY(!console.term.output().contains("Websocket error"));
    }

    void commandFile()
    {
        Console console;
        const QByteArray echo = echoRequest(3, R"({"eq":"a=b"})");
        // The file exercises the parsing rules as this test checks them. Lines are "!name=text"
        // and are split at the first '=', surrounding spaces are cut, and lines without '=' or
        // empty lines are skipped. A later !raw replaces the earlier one, which is why help shows
        // "not json=at all".
        QVERIFY(console.writeFile("commands", "!echo=" + echo + "\n!raw=not json at all\n  !ping=[1]   \n"
                                              "no equals sign here\n\n!raw=not json=at all\n"));
        QVERIFY(console.start(QStringLiteral("127.0.0.1:%1").arg(m_sim.port()), {console.path("commands")}));
        QVERIFY(console.term.waitFor("Websocket connected\n"));

        QVERIFY(console.type("!help" + Enter));
        // Help lists the built-in commands first and then the file's commands in file order, each
        // with the text it stands for.
        QVERIFY(console.term.waitFor("!exit => quit the program\n!quit => quit the program\n"
                                     "!reconnect => open a new connection to the same address\n!echo => " + echo
                                     + "\n!ping => [1]\n!raw => not json=at all\n"));

        QVERIFY(console.type("!echo" + Enter));
        // The text a command stands for is printed on its own line before it is sent.
        QVERIFY(console.term.waitFor("\n" + echo + "\n")); // the text is shown, then sent
        QVERIFY(console.term.waitFor(echoAnswer(3, R"({"eq":"a=b"})")));

        QVERIFY(console.type("!raw" + Enter)); // sent as it is, without the JSON check
        QVERIFY(console.term.waitFor("\nnot json=at all\n"));
        // The simulator answers a text that is not JSON with a parse error whose id is null, which
        // proves the text went out unchecked.
        QVERIFY(console.term.waitFor(R"({"error":{"code":-32700,"message":"Parse error"},"id":null})" "\n"));

        QVERIFY(console.type("!nope" + Enter));
        QVERIFY(console.term.waitFor("invalid command '!nope'\n!help lists the commands\n"));

        QVERIFY(console.type("!exit" + Enter));
        QVERIFY(console.term.waitFor("exiting\n"));
        QCOMPARE(console.term.waitForExit(), 0);
        // The history keeps the texts the commands stood for, not the command names; neither the
        // unknown !nope nor !help is stored.
        QCOMPARE(console.history(), (QStringList{QString::fromUtf8(echo), "not json=at all"}));
    }

    void helpWithoutCommandFile()
    {
        Console console;
        QVERIFY(console.start(QStringLiteral("127.0.0.1:%1").arg(m_sim.port())));
        QVERIFY(console.term.waitFor("Websocket connected\n"));
        QVERIFY(console.type("!help" + Enter));
        QVERIFY(console.term.waitFor("!exit => quit the program\n!quit => quit the program\n"
                                     "!reconnect => open a new connection to the same address\n"));
        QVERIFY(console.type("!exit" + Enter));
        QCOMPARE(console.term.waitForExit(), 0);
        // Only the three built-in lines hold "=>", so no other command is listed.
        QCOMPARE(console.term.output().count("=>"), 3);
        QCOMPARE(console.history(), QStringList{});
    }

    void quitFromTheCommandFile()
    {
        Console console;
        // The file defines its own !quit.
        QVERIFY(console.writeFile("commands", "!quit=[9]\n"));
        QVERIFY(console.start(QStringLiteral("127.0.0.1:%1").arg(m_sim.port()), {console.path("commands")}));
        QVERIFY(console.term.waitFor("Websocket connected\n"));
        QVERIFY(console.type("!quit" + Enter));
        // The file's !quit wins over the built-in one: it sends [9] and the console stays, so only
        // !exit ends it here.
        QVERIFY(console.term.waitFor("\n[9]\n")); // sent, not ended
        QVERIFY(console.type("!exit" + Enter));
        QVERIFY(console.term.waitFor("exiting\n"));
        QCOMPARE(console.term.waitForExit(), 0);
        QCOMPARE(console.history(), QStringList{"[9]"});
    }

    void endings_data()
    {
        QTest::addColumn<QByteArray>("keys");
        QTest::newRow("!exit") << "!exit" + Enter;
        QTest::newRow("!quit, as !help offers") << "!quit" + Enter;
        QTest::newRow("end of input") << CtrlD;
        // A line of spaces and then end of input: the blank line is neither sent nor stored, and
        // the console still ends with status 0.
        QTest::newRow("end of input after spaces") << "   " + Enter + CtrlD;
    }

    void endings()
    {
        QFETCH(QByteArray, keys);
        Console console;
        QVERIFY(console.start(QStringLiteral("127.0.0.1:%1").arg(m_sim.port())));
        QVERIFY(console.term.waitFor("Websocket connected\n"));
        QVERIFY(console.type(echoRequest(5, "{}") + Enter));
        QVERIFY(console.term.waitFor(echoAnswer(5, "{}")));

        QVERIFY(console.type(keys));
        QVERIFY(console.term.waitFor("exiting\n"));
        QCOMPARE(console.term.waitForExit(), 0);
        // Only the echo request is in the history; the ending keys and the blank line are not.
        QCOMPARE(console.history(), QStringList{QString::fromUtf8(echoRequest(5, "{}"))});
        QVERIFY(console.terminalRestored());
    }

    void historyAcrossSessions()
    {
        Console console;
        const QByteArray x = echoRequest(1, R"({"k":"x"})");
        const QByteArray y = echoRequest(2, R"({"k":"y"})");
        const QByteArray z = echoRequest(3, R"({"k":"z"})");
        // The history file starts with its format header line, followed by the entries oldest
        // first: x, then y.
        QVERIFY(console.writeFile(".sockterm_history", "_HiStOrY_V2_\n" + x + "\n" + y + "\n"));
        QVERIFY(console.start(QStringLiteral("127.0.0.1:%1").arg(m_sim.port())));
        QVERIFY(console.term.waitFor("Websocket connected\n"));

        // Traced: the file holds x,y. Typing y leaves x,y, because the latest entry is not added
        // twice. z gives x,y,z. x moves to the end: y,z,x. The search for z sends it again and
        // moves it last: y,x,z, which is the order checked at the end.
        QVERIFY(console.type(y + Enter)); // the most recent entry again: stored once
        QVERIFY(console.term.waitFor(echoAnswer(2, R"({"k":"y"})")));
        QVERIFY(console.type(z + Enter));
        QVERIFY(console.term.waitFor(echoAnswer(3, R"({"k":"z"})")));
        QVERIFY(console.type(x + Enter)); // an older entry: moves to the front
        QVERIFY(console.term.waitFor(echoAnswer(1, R"({"k":"x"})")));
        QVERIFY(console.type(CtrlR + R"("k":"z")" + Enter)); // reverse search finds and sends z again
        QVERIFY2(console.term.waitFor(echoAnswer(3, R"({"k":"z"})")), console.term.rest().constData());

        QVERIFY(console.type(CtrlD));
        QCOMPARE(console.term.waitForExit(), 0);
        QCOMPARE(console.history(), (QStringList{QString::fromUtf8(y), QString::fromUtf8(x), QString::fromUtf8(z)}));
    }

    void socketErrorEndsWithStatus1_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("connection refused") << true;
        QTest::newRow("peer lost while a line is half typed") << false;
    }

    void socketErrorEndsWithStatus1()
    {
        QFETCH(bool, refused);
        SimulatorProcess sim;
        QVERIFY(sim.start());
        // In the refused case, the port comes from Peers::freePort() and nothing listens on it;
        // the simulator started above is stopped and not used.
        const quint16 port = refused ? Peers::freePort() : sim.port();
        if (refused)
            sim.stop();
        Console console;
        QVERIFY(console.start(QStringLiteral("127.0.0.1:%1").arg(port)));
        if (refused) {
            QVERIFY(console.term.waitFor("Websocket error 0 : Connection refused\n"));
        } else {
            QVERIFY(console.term.waitFor("Websocket connected\n"));
            // A line is left half typed, with no Enter, before the daemon is killed; the checks
            // below show it is neither sent nor stored.
            QVERIFY(console.type("[1, \"half"));
            QVERIFY(console.term.waitFor("[1, \"half"));
            sim.process().kill();
            // Only the start of the message is matched, since the text after the code depends on
            // how the socket saw the loss.
            QVERIFY(console.term.waitFor("Websocket error 1 : "));
        }
        // The reader waits in the line editor, yet the program ends at once.
        QCOMPARE(console.term.waitForExit(5000), 1);
        // The terminal is given back even though the program ended while the editor was reading.
        QVERIFY(console.terminalRestored());
        QCOMPARE(console.history(), QStringList{}); // saved, and without the half line
    }

    void historyThatCannotBeSavedIsReported()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A directory where the history file goes makes saving fail even for root, who can write
        // past file permissions.
        QVERIFY(QDir(dir.path()).mkdir(".sockterm_history")); // fails for root as well
        const QString address = QStringLiteral("127.0.0.1:%1").arg(m_sim.port());
        // Run with a pipe for input, which runProgram gives, and with this directory as its
        // working directory; with no lines to send, the session ends at once.
        const ProgramResult result = runProgram(QStringLiteral(SOCKTERM_BIN), {address}, 10000, dir.path());
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 0); // the status stays that of the session
        QVERIFY2(result.out.contains("exiting\n"), result.out.constData());
        // The failure goes to standard error, with the system's reason after the file name.
        QCOMPARE(result.err, "Failed to save the history to '.sockterm_history': Is a directory\n");
    }

    void linesReadBeforeTheConnectionAreSent_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("one line") << QStringList{echoRequest(1, "{}")};
        QTest::newRow("several lines keep their order")
            << QStringList{echoRequest(1, "{}"), echoRequest(2, "[2]"), echoRequest(3, R"({"k":3})")};
        // With no lines, the program must end while the peer still holds its handshake.
        QTest::newRow("no line: ends without waiting for the connection") << QStringList{};
    }

    /// Piped input is read to its end before the connection is up.
    void linesReadBeforeTheConnectionAreSent()
    {
        QFETCH(QStringList, lines);
        TestPeer peer;
        // Held: the console's handshake waits, so every line is read before the connection is up.
        QVERIFY(peer.listen(true));
        peer.answers = [](const QString& request) { return answersOf(request, "\"result\":\"OK\"", QString()); };
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess sockterm;
        sockterm.setWorkingDirectory(dir.path());
        sockterm.start(QStringLiteral(SOCKTERM_BIN), {peer.address()});
        QVERIFY(sockterm.waitForStarted(5000));
        // An empty list writes nothing, so input ends at once; otherwise the lines are joined and
        // a final newline is added.
        sockterm.write(lines.isEmpty() ? QByteArray() : (lines.join('\n') + '\n').toUtf8());
        sockterm.closeWriteChannel();
        QByteArray out;
        // readAllStandardOutput drains the buffer, so the text is collected across calls for the
        // later checks.
        const auto output = [&] { return out += sockterm.readAllStandardOutput(); };
        QTRY_VERIFY_WITH_TIMEOUT(output().contains("exiting\n"), 10000);
        // "exiting" comes out while still unconnected: the end of input is reported first, and the
        // queued lines wait for the connection.
        QVERIFY(!out.contains("Websocket connected"));
        if (lines.isEmpty()) // nothing to send: no reason to wait for the connection
            QTRY_COMPARE_WITH_TIMEOUT(sockterm.state(), QProcess::NotRunning, 10000);

        // Lets the handshake finish; the queued lines are then sent in the order they were read.
        peer.release();
        QTRY_COMPARE_WITH_TIMEOUT(peer.received, lines, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(sockterm.state(), QProcess::NotRunning, 10000);
        QCOMPARE(sockterm.exitStatus(), QProcess::NormalExit);
        QCOMPARE(sockterm.exitCode(), 0);
        // The history holds exactly the piped lines, in order.
        QCOMPARE(readHistoryFile(dir.filePath(".sockterm_history")), lines);
    }

    void linesTypedBeforeTheConnectionAreSent()
    {
        TestPeer peer;
        QVERIFY(peer.listen(true));
        Console console;
        QVERIFY(console.start(peer.address()));
        // The peer is held, so the lines typed below are echoed by the editor but wait, unsent.
        QVERIFY(console.term.waitFor("Connecting to ws://" + peer.address().toLatin1() + "\n"));
        const QByteArray first = echoRequest(1, "{}");
        const QByteArray second = echoRequest(2, "[2]");
        QVERIFY(console.type(first + Enter));
        QVERIFY(console.term.waitFor(first + "\n"));
        QVERIFY(console.type(second + Enter));
        QVERIFY(console.term.waitFor(second + "\n"));
        QVERIFY(!console.term.output().contains("Websocket connected"));

        peer.release();
        // waitWhileServing lets the peer finish the handshake it was holding.
        QVERIFY(waitWhileServing(console.term, "Websocket connected\n"));
        QTRY_COMPARE_WITH_TIMEOUT(peer.received, (QStringList{first, second}), 10000);
        // The client exists once its texts have arrived, so send() has a socket to use.
        peer.send("[\"answer\"]");
        QVERIFY(waitWhileServing(console.term, "[\"answer\"]\n"));
        QVERIFY(console.type("!exit" + Enter));
        QCOMPARE(console.term.waitForExit(), 0);
        QCOMPARE(console.history(), (QStringList{first, second}));
    }

    // Piped input: a request waits for its answer (and the notifications right after it) before
    // the next text goes, and the console ends once the last answer came or its wait ran out.
    void pipedInputWaitsForTheAnswers_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("lines");
        // Each listed line must appear in this order, each ending with a newline. A non-empty
        // "absent" must not appear anywhere.
        QTest::addColumn<QStringList>("output"); // lines of the output, in this order
        QTest::addColumn<QByteArray>("absent");

        // In the first row, "exiting" comes before the answer lines: end of input is reported
        // first, and the console then still waits for the answer and the two ticks.
        const QString notify = R"({"id":1,"method":"sim.notify","params":{"event":"tick","count":2,"delay":30}})";
        QTest::newRow("answer and notifications of the last request")
            << QStringList{} << QStringList{notify}
            << QStringList{"exiting", R"({"id":1,"result":"OK"})", R"({"event":"tick","params":{"seq":1}})",
                           R"({"event":"tick","params":{"seq":2}})"}
            << QByteArray("No answer");
        // The string id "a" is named in the notice, and sim.silent leaves it unanswered; after the
        // 300 ms the next request goes and gets its answer.
        QTest::newRow("an answer that never comes is named, then the next text goes")
            << QStringList{"--wait", "300"}
            << QStringList{R"({"id":"a","method":"sim.silent","params":{}})", R"({"id":2,"method":"sim.echo","params":{"k":2}})"}
            << QStringList{R"(No answer to id "a" within 300 ms (--wait))", R"({"id":2,"result":{"k":2}})"}
            << QByteArray();
        // An array, an object without an id and one with a null id are not requests, so nothing
        // waits for them. A wait of 60000 ms would make this row last a minute, and "No answer"
        // must not appear.
        QTest::newRow("texts that are no requests wait for nothing")
            << QStringList{"--wait", "60000"}
            << QStringList{"[1]", R"({"method":"sim.echo","params":{}})", R"({"id":null,"method":"sim.echo"})",
                           R"({"id":3,"method":"sim.echo","params":{"k":3}})"}
            << QStringList{R"({"id":3,"result":{"k":3}})"} << QByteArray("No answer");
        // The !reconnect line runs only after the answer to id 1 came, and request 2 then goes on
        // the new connection.
        QTest::newRow("!reconnect after the answers before it")
            << QStringList{}
            << QStringList{R"({"id":1,"method":"sim.echo","params":{"k":1}})", "!reconnect",
                           R"({"id":2,"method":"sim.echo","params":{"k":2}})"}
            << QStringList{R"({"id":1,"result":{"k":1}})", QStringLiteral("Reconnecting to ws://127.0.0.1:%1").arg(m_sim.port()),
                           "Websocket connected", R"({"id":2,"result":{"k":2}})"}
            << QByteArray("No answer");
        // With --wait 0, nothing waits for the notification sent late, so its event name must not
        // appear.
        QTest::newRow("--wait 0 ends without waiting")
            << QStringList{"--wait", "0"}
            << QStringList{R"({"id":1,"method":"sim.notify","params":{"event":"late","delay":500}})"}
            << QStringList{"exiting"} << QByteArray("late");
    }

    void pipedInputWaitsForTheAnswers()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, output);
        QFETCH(QByteArray, absent);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const ProgramResult result = pipeInto(arguments + QStringList{QStringLiteral("127.0.0.1:%1").arg(m_sim.port())},
                                              lines, dir.path());
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 0);
        qsizetype from = 0;
        for (const QString& line : output) {
            // Each search starts where the previous line was found, so the lines must come in this
            // order.
            from = result.out.indexOf(line.toUtf8() + '\n', from);
            QVERIFY2(from >= 0, qPrintable(line + " not in order in:\n" + result.out));
        }
        if (!absent.isEmpty())
            QVERIFY2(!result.out.contains(absent), result.out.constData());
    }

    // Recorded from a pipe, every call holds its answer and the notifications it caused, and the
    // playbook passes against a fresh daemon.
    void pipedRecordingAttachesNotificationsToTheirCall()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString record = dir.filePath("session.yaml");
        // Four piped calls: the session call, a notify with two delayed ticks, an echo, and a
        // notify with one tock.
        const QStringList lines{R"({"id":0,"method":"session.create","params":{}})",
                                R"({"id":1,"method":"sim.notify","params":{"event":"tick","count":2,"delay":20}})",
                                R"({"id":2,"method":"sim.echo","params":{"k":"v"}})",
                                R"({"id":3,"method":"sim.notify","params":{"event":"tock"}})"};
        const ProgramResult result =
            pipeInto({"-r", record, QStringLiteral("127.0.0.1:%1").arg(m_sim.port())}, lines, dir.path());
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 0);

        const QByteArray playbook = readFile(record);
        // This text must not appear in the playbook, which is the case when every call here got
        // its answer.
        QVERIFY2(!playbook.contains("so this call is not run"), playbook.constData());
        const qsizetype echo = playbook.indexOf("  - rpc: \"sim.echo\"");
        // Both ticks must come before the echo's rpc entry and the tock after it, so each event
        // sits under the call that caused it.
        QVERIFY2(echo > 0 && playbook.count("- event: \"tick\"") == 2 && playbook.lastIndexOf("- event: \"tick\"") < echo
                     && playbook.indexOf("- event: \"tock\"") > echo,
                 playbook.constData());
        SimulatorProcess fresh;
        QVERIFY(fresh.start());
        // A fresh simulator, so the replay does not depend on state left by the recording session.
        const ProgramResult replay = runPlaybook(fresh.url(), record);
        QVERIFY(replay.finished);
        QVERIFY2(replay.exitCode == 0, (playbook + replay.out + replay.err).constData());
    }

    // --reconnect: the daemon stops and a new one starts on the same port; the console goes on
    // with its history, and a line typed meanwhile goes on the new connection.
    void reconnectOutlivesADaemonRestart()
    {
        SimulatorProcess sim;
        QVERIFY(sim.start());
        const QString port = QString::number(sim.port());
        Console console;
        // NO_COLOR=1 keeps the prompt free of escape sequences, so "reconnecting> " matches the
        // bytes on the terminal.
        QVERIFY(console.start("127.0.0.1:" + port, {"--reconnect", "--prompt"}, {"NO_COLOR=1"}));
        QVERIFY(console.term.waitFor("Websocket connected\n"));
        QVERIFY(console.type(echoRequest(1, "{}") + Enter));
        QVERIFY(console.term.waitFor(echoAnswer(1, "{}")));

        sim.stop(); // by its PID
        // The attempt count appears in the message, here the first of 10.
        QVERIFY(console.term.waitFor("Reconnecting to ws://127.0.0.1:" + port.toLatin1() + " (attempt 1 of 10)\n"));
        QVERIFY(console.term.waitFor("reconnecting> "));
        QVERIFY(console.type(echoRequest(2, R"({"n":2})") + Enter)); // held until connected again

        SimulatorProcess again;
        // The new simulator takes the old port by -p, so the console's retries reach it at the
        // same address.
        QVERIFY(again.start({"-p", port}));
        // A long wait, since the console retries at intervals until the new daemon listens.
        QVERIFY(console.term.waitFor("Websocket connected\n", 30000));
        QVERIFY2(console.term.waitFor(echoAnswer(2, R"({"n":2})")), console.term.output().constData());
        QVERIFY(console.type(echoRequest(3, "{}") + Enter));
        QVERIFY(console.term.waitFor(echoAnswer(3, "{}")));
        QVERIFY(console.type("!exit" + Enter));
        QCOMPARE(console.term.waitForExit(), 0);
        // All three requests are in the history, including the one typed while reconnecting.
        QCOMPARE(console.history().size(), 3);
    }

    // !reconnect, without --reconnect: a connection the server closed is opened again; one that
    // cannot be is named, and the console stays.
    void reconnectCommand()
    {
        SimulatorProcess sim;
        // --close-after 1 makes the simulator close each connection after one request; the second
        // round shows the answer still comes first.
        QVERIFY(sim.start({"--close-after", "1"}));
        Console console;
        QVERIFY(console.start(QStringLiteral("127.0.0.1:%1").arg(sim.port())));
        QVERIFY(console.term.waitFor("Websocket connected\n"));
        QVERIFY(console.type(echoRequest(1, "{}") + Enter));
        QVERIFY(console.term.waitFor("Websocket disconnected\n"));

        QVERIFY(console.type("!reconnect" + Enter));
        QVERIFY(console.term.waitFor(QStringLiteral("Reconnecting to ws://127.0.0.1:%1\n").arg(sim.port()).toLatin1()));
        QVERIFY(console.term.waitFor("Websocket connected\n"));
        QVERIFY(console.type(echoRequest(2, "{}") + Enter));
        QVERIFY(console.term.waitFor(echoAnswer(2, "{}")));
        QVERIFY(console.term.waitFor("Websocket disconnected\n"));

        // With the daemon gone, the next !reconnect is refused, yet the console keeps running and
        // ends with status 0.
        sim.stop();
        QVERIFY(console.type("!reconnect" + Enter));
        QVERIFY(console.term.waitFor("Websocket error 0 : Connection refused\n"));
        QVERIFY(console.type("!exit" + Enter));
        QCOMPARE(console.term.waitForExit(), 0);
    }

    void controlCharactersFromThePeerAreShownEscapedOnATerminal()
    {
        TestPeer peer;
        QVERIFY(peer.listen(false));
        Console console;
        QVERIFY(console.start(peer.address()));
        QVERIFY(waitWhileServing(console.term, "Websocket connected\n"));
        // The console's "connected" line can come before the peer has its socket, so send() waits
        // for hasClient().
        QTRY_VERIFY_WITH_TIMEOUT(peer.hasClient(), 10000);

        peer.send(QString::fromUtf8(HostileText));
        // On failure, the output is percent-encoded so that its control characters are not played
        // on the log's terminal; spaces, brackets and backslashes stay readable.
        QVERIFY2(waitWhileServing(console.term, HostileTextEscaped + "\n"),
                 console.term.rest().toPercentEncoding(" []\\").constData());
        // Neither the retitle sequence, nor the clear-screen sequence, nor the raw C1 CSI reaches
        // the terminal.
        QVERIFY(!console.term.output().contains("\x1b]0;"));
        QVERIFY(!console.term.output().contains("\x1b[2J"));
        QVERIFY(!console.term.output().contains("\xc2\x9b"));
        QVERIFY(console.type("!exit" + Enter));
        QCOMPARE(console.term.waitForExit(), 0);
    }

    // A message that arrives while a line is half typed goes above it, whole; the half-typed line is
    // drawn again below with the cursor where it was, and is sent as typed. Read from the screen as
    // tmux draws it, also when the line wraps over two rows.
    void messageWhileTypingGoesAboveTheLine_data()
    {
        QTest::addColumn<int>("columns");
        QTest::newRow("on one row") << 120;
        // At 40 columns, the prompt plus the half line fill more than one row, so the redraw must
        // cover a wrapped line.
        QTest::newRow("wrapped over two rows") << 40;
    }

    void messageWhileTypingGoesAboveTheLine()
    {
        QFETCH(int, columns);
        TestPeer peer;
        QVERIFY(peer.listen(false));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        TmuxScreen screen;
        // Without colour there is no marker: the message's line is the message.
        QVERIFY(screen.start(dir.path(), {QStringLiteral(SOCKTERM_BIN), peer.address()},
                             {"HOME=" + dir.path(), "LANG=C.UTF-8", "NO_COLOR=1"}, columns, 20));
        // tmux gives the screen as text lines, without colours, so plain comparisons work.
        QVERIFY2(screen.waitUntil([](const QStringList& lines) { return lines.contains("Websocket connected"); }),
                 qPrintable(screen.text()));
        QTRY_VERIFY_WITH_TIMEOUT(peer.hasClient(), 10000);

        const QString half = R"({"id":7,"method":"sim.echo","params":{"x":)";
        // Rows are joined without separators, so the half line still ends the text when it wraps
        // over two rows.
        const auto editLineShown = [&](const QStringList& lines) { return lines.join(QString()).endsWith(half); };
        QVERIFY(screen.type(half));
        QVERIFY2(screen.waitUntil(editLineShown), qPrintable(screen.text()));

        const QString notice = R"({"event":"tick","params":{"seq":1}})";
        // Arrives while the line is half typed and the editor is reading.
        peer.send(notice);
        QVERIFY2(screen.waitUntil([&](const QStringList& lines) {
            return lines.contains(notice) && editLineShown(lines);
        }),
                 qPrintable(screen.text()));
        const QStringList shown = screen.lines();
        // The message is shown once, as a line of its own, and never glued after the half line,
        // which would show as x":{"event.
        QCOMPARE(shown.count(notice), 1);
        QVERIFY2(!shown.join('\n').contains("x\":{\"event"), qPrintable(screen.text()));

        // The rest is typed after the redraw. The peer must get the whole line once, which shows
        // the cursor stayed at the end of the half line.
        QVERIFY(screen.type("1}}"));
        QVERIFY(screen.press("Enter"));
        QTRY_COMPARE_WITH_TIMEOUT(peer.received, QStringList{half + "1}}"}, 10000);
        QVERIFY(screen.type("!exit"));
        QVERIFY(screen.press("Enter"));
        QVERIFY2(screen.waitUntil([](const QStringList& lines) { return lines.contains("exiting"); }),
                 qPrintable(screen.text()));
    }

    // The prompt tells the state of the connection: waiting for it, up, closed by the peer.
    void promptShowsTheConnectionState()
    {
        TestPeer peer;
        // Held, so the prompt has time to show "connecting" before release().
        QVERIFY(peer.listen(true));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        TmuxScreen screen;
        // NO_COLOR is empty, which keeps colour on; the tmux lines carry no attributes, so the
        // prompt still starts with the plain state name.
        QVERIFY(screen.start(dir.path(), {QStringLiteral(SOCKTERM_BIN), "--prompt", peer.address()},
                             {"HOME=" + dir.path(), "LANG=C.UTF-8", "NO_COLOR="}, 100, 20));
        const auto prompt = [&](const QString& state) {
            return screen.waitUntil([&](const QStringList& lines) {
                return !lines.isEmpty() && lines.last().startsWith(state + ">");
            });
        };
        QVERIFY2(prompt("connecting"), qPrintable(screen.text()));
        peer.release();
        QVERIFY2(prompt("connected"), qPrintable(screen.text()));
        QTRY_VERIFY_WITH_TIMEOUT(peer.hasClient(), 10000);
        // The peer closes, so the console shows the closed state and keeps running.
        peer.closeClient();
        QVERIFY2(prompt("disconnected"), qPrintable(screen.text()));
        QVERIFY(screen.lines().contains("Websocket disconnected"));
        QVERIFY(screen.type("!exit"));
        QVERIFY(screen.press("Enter"));
        QVERIFY2(screen.waitUntil([](const QStringList& lines) { return lines.contains("exiting"); }),
                 qPrintable(screen.text()));
    }

    // With --prompt, received lines carry a coloured marker and the prompt is bold on a terminal,
    // unless NO_COLOR is set; the text of the message stays as it came. Without it, neither.
    void receivedLinesAreMarkedUnlessNoColor_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<bool>("marked");
        QTest::addColumn<bool>("prompt");
        QTest::newRow("colour") << QStringList{"--prompt"} << QStringList() << true << true;
        QTest::newRow("NO_COLOR=1") << QStringList{"--prompt"} << QStringList{"NO_COLOR=1"} << false << true;
        // An empty NO_COLOR counts as unset: marker and bold prompt are both there.
        QTest::newRow("NO_COLOR empty") << QStringList{"--prompt"} << QStringList{"NO_COLOR="} << true << true;
        QTest::newRow("without --prompt") << QStringList() << QStringList() << false << false;
    }

    void receivedLinesAreMarkedUnlessNoColor()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(bool, marked);
        QFETCH(bool, prompt);
        Console console;
        QVERIFY(console.start(QStringLiteral("127.0.0.1:%1").arg(m_sim.port()), arguments, environment));
        QVERIFY(console.term.waitFor("Websocket connected\n"));
        QVERIFY(console.type(echoRequest(1, "{}") + Enter));
        QVERIFY(console.term.waitFor(echoAnswer(1, "{}")));
        QVERIFY(console.type("!exit" + Enter));
        QCOMPARE(console.term.waitForExit(), 0);
        const QByteArray output = console.term.output();
        // The marker is a cyan "<", a reset and a space before the answer's line; the prompt is
        // bold. Both follow "marked".
        QCOMPARE(output.contains("\x1b[36m<\x1b[0m " + echoAnswer(1, "{}")), marked);
        QCOMPARE(output.contains("\x1b[1mconnected>\x1b[0m "), marked);
        // Without the marker, no cyan sequence appears anywhere in the output.
        if (!marked)
            QVERIFY(!output.contains("\x1b[36m"));
        QCOMPARE(output.contains("connected>"), prompt);
    }

    // --pretty indents what arrives, members in their order and numbers as written; into a pipe
    // there is no prompt and no marker.
    void prettyIndentsReceivedJson()
    {
        TestPeer peer;
        QVERIFY(peer.listen(false));
        // The answer tests three things: 2.50 must keep its trailing zero, b must stay before a,
        // and a string with a comma and braces must not be split or indented.
        peer.answer = [](const QString&) { return QStringLiteral(R"({"id":1,"result":{"b":[1,2.50],"a":{},"s":"x, {y}"}})"); };
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess sockterm;
        sockterm.setWorkingDirectory(dir.path());
        sockterm.start(QStringLiteral(SOCKTERM_BIN), {"--pretty", peer.address()});
        QVERIFY(sockterm.waitForStarted(5000));
        sockterm.write(echoRequest(1, "{}") + "\n");
        QByteArray out;
        const auto output = [&] { return out += sockterm.readAllStandardOutput(); };
        // Waits for the closing brace of the indented answer before closing stdin, so the answer
        // is printed before end of input.
        QTRY_VERIFY_WITH_TIMEOUT(output().contains("\n}\n"), 10000);
        sockterm.closeWriteChannel();
        QTRY_COMPARE_WITH_TIMEOUT(sockterm.state(), QProcess::NotRunning, 10000);
        // A last read after the program ended picks up "exiting".
        output();
        // Into a pipe: two-space indentation, the empty object on one line, and neither prompt nor
        // marker.
        QCOMPARE(QString::fromUtf8(out), "Connecting to ws://" + peer.address() + "\nWebsocket connected\n"
                                         R"({
  "id": 1,
  "result": {
    "b": [
      1,
      2.50
    ],
    "a": {},
    "s": "x, {y}"
  }
}
exiting
)");
    }

    void controlCharactersFromThePeerPassUnchangedIntoAPipe()
    {
        TestPeer peer;
        QVERIFY(peer.listen(false));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess sockterm;
        sockterm.setWorkingDirectory(dir.path());
        sockterm.start(QStringLiteral(SOCKTERM_BIN), {peer.address()});
        QVERIFY(sockterm.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(peer.hasClient(), 10000);

        peer.send(QString::fromUtf8(HostileText));
        QByteArray out;
        const auto output = [&] { return out += sockterm.readAllStandardOutput(); };
        // Into a pipe the peer's text arrives byte for byte, control characters included, unlike
        // on a terminal.
        QTRY_VERIFY_WITH_TIMEOUT(output().contains(HostileText + "\n"), 10000);
        sockterm.closeWriteChannel();
        QTRY_COMPARE_WITH_TIMEOUT(sockterm.state(), QProcess::NotRunning, 10000);
        QCOMPARE(sockterm.exitCode(), 0);
    }

    // A peer that sends a message without end or floods pings while it reads nothing: the
    // console's limits end it like any socket error, with its history saved.
    void hostilePeerEndsWithStatus1_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QByteArray>("line"); // typed once connected
        QTest::addColumn<QByteArray>("error"); // the line the console prints
        // The session call with a string id; the ping-flood row sends it instead of an echo.
        const QByteArray create = R"({"id":"session_create","method":"session.create"})";
        QTest::newRow("message without end")
            << "--endless-answer" << echoRequest(1, "{}")
            << QByteArray("Websocket error : Connection closed (close code 1009: Received message is too big.)\n");
        QTest::newRow("ping flood, nothing read")
            << "--ping-flood" << create
            << QByteArray("Websocket error : More than 16 MiB wait to be sent: the peer does not read\n");
    }

    void hostilePeerEndsWithStatus1()
    {
        QFETCH(QString, option);
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, error);
        SimulatorProcess sim;
        QVERIFY(sim.start({option}));
        Console console;
        QVERIFY(console.start(QStringLiteral("127.0.0.1:%1").arg(sim.port())));
        QVERIFY(console.term.waitFor("Websocket connected\n"));
        QVERIFY(console.type(line + Enter));
        // A long timeout, since reaching either limit takes much data; on failure, only the last
        // 2000 bytes are shown.
        QVERIFY2(console.term.waitFor(error, 30000), console.term.rest().right(2000).constData());
        QCOMPARE(console.term.waitForExit(10000), 1);
        QVERIFY(console.terminalRestored());
        // The typed line was stored, so the history is saved on this way out too.
        QCOMPARE(console.history(), QStringList{QString::fromUtf8(line)});
    }

    void handshakeErrorPrintedOnce()
    {
        SimulatorProcess sim;
        QVERIFY(sim.start({"--huge-header"}));
        Console console;
        QVERIFY(console.start(QStringLiteral("127.0.0.1:%1").arg(sim.port())));
        // The handshake fails on the oversized header with error code 0.
        QVERIFY(console.term.waitFor("Websocket error 0 : Header is too large\n"));
        QCOMPARE(console.term.waitForExit(10000), 1);
        // Exactly one report, even though the failure could surface through more than one signal.
        QCOMPARE(console.term.output().count("Header is too large"), 1);
    }

    void closedConnectionKeepsTheConsoleRunning()
    {
        SimulatorProcess sim;
        QVERIFY(sim.start({"--close-after", "1"}));
        Console console;
        QVERIFY(console.start(QStringLiteral("127.0.0.1:%1").arg(sim.port())));
        QVERIFY(console.term.waitFor("Websocket connected\n"));
        QVERIFY(console.type(echoRequest(1, "{}") + Enter));
        QVERIFY(console.term.waitFor(echoAnswer(1, "{}")));
        QVERIFY(console.term.waitFor("Websocket disconnected\n"));

        // Sent after the server closed: nothing comes back, and no socket error follows.
        QVERIFY(console.type(echoRequest(2, "{}") + Enter)); // goes nowhere
        QVERIFY(console.type("!nope" + Enter));
        QVERIFY(console.term.waitFor("invalid command '!nope'\n"));
        QVERIFY(console.type("!exit" + Enter));
        QCOMPARE(console.term.waitForExit(), 0);
        // A close by the server is not a socket error: nothing named an error, and the status
        // stays 0.
        QVERIFY(!console.term.output().contains("Websocket error"));
    }

    void helpAndVersion_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("output"); // a pattern for the whole output

        // (.*\n)* between the named options lets other lines occur, so the pattern checks only
        // that these options appear in this order.
        const QString usage = R"(Usage: sockterm \[options\] <address> \[<command-file-name>\]\n(.*\n)*)"
                              R"(  -h, --help .*\n(.*\n)*  -r, --record <file> .*\n(.*\n)*  -V, --version .*\n(.*\n)*)"
                              R"(  --ca-file <file> .*\n(.*\n)*  --insecure .*\n(.*\n)*  --client-cert <file> .*\n(.*\n)*)"
                              R"(  --client-key <file> .*\n)";
        QTest::newRow("--help") << "--help" << usage;
        QTest::newRow("-h") << "-h" << usage;
        // Three dot-separated numbers, whatever the version.
        QTest::newRow("--version") << "--version" << R"(Orvane WebSocket console version \d+\.\d+\.\d+\n)";
        QTest::newRow("-V") << "-V" << R"(Orvane WebSocket console version \d+\.\d+\.\d+\n)";
    }

    void helpAndVersion()
    {
        QFETCH(QString, option);
        QFETCH(QString, output);
        const ProgramResult result = runProgram(QStringLiteral(SOCKTERM_BIN), {option}, 10000);
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 0);
        const QString out = QString::fromLocal8Bit(result.out);
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(output)).match(out).hasMatch(),
                 qPrintable(out));
    }

    // Three calls (one error, one with notifications) and the session's own call, recorded and run again.
    void recordedSessionRunsWithPlayrun()
    {
        Console console;
        const QString record = console.path("session.yaml");
        QVERIFY(console.start(QStringLiteral("127.0.0.1:%1").arg(m_sim.port()), {"--record", record}));
        QVERIFY(console.term.waitFor("Websocket connected\n"));

        // The session call with id "s"; the next line matches only up to the sid, whose value is
        // the simulator's.
        QVERIFY(console.type(R"({"id":"s","method":"session.create","params":{}})" + Enter));
        QVERIFY(console.term.waitFor(R"({"id":"s","result":{"sid":)"));
        // A text with quotes, an apostrophe, a tab and an escaped letter (moc misreads such raw strings).
        const QByteArray text = "\"it's \\\"quoted\\\"\\t\\u00e9\"";
        // Parameters of every JSON kind: integer, fraction, boolean, string with escapes, array,
        // and nested object with null.
        const QByteArray echo = R"({"id":1,"method":"sim.echo","params":{"n":42,"x":1.5,"on":true,"text":)" + text
                                + R"(,"list":[1,"b"],"obj":{"a":{"b":null}}}})";
        QVERIFY(console.type(echo + Enter));
        QVERIFY(console.term.waitFor(R"({"id":1,"result":)"));
        QVERIFY(console.type(R"({"id":2,"method":"sim.error","params":{"code":-32001,"message":"Access denied"}})" + Enter));
        QVERIFY(console.term.waitFor(R"("message":"Access denied"})"));
        // Asks for two ticks that carry nested params, so the recording must keep nested event
        // data.
        QVERIFY(console.type(R"({"id":3,"method":"sim.notify","params":{"event":"tick","count":2,)"
                             R"("params":{"source":"console","deep":{"a":1}}}})" + Enter));
        QVERIFY(console.term.waitFor(R"("seq":2)"));
        QVERIFY(console.type("!exit" + Enter));
        QCOMPARE(console.term.waitForExit(), 0);

        const QByteArray playbook = readFile(record);
        // Three rpc entries. The session call is not recorded as one, and its method name appears
        // nowhere.
        QCOMPARE(playbook.count("  - rpc: "), 3);
        QVERIFY2(!playbook.contains("session.create"), playbook.constData());
        // The error answer is recorded as a YAML block with its code and message, in this layout.
        QVERIFY2(playbook.contains("    error:\n      code: -32001\n      message: \"Access denied\"\n"),
                 playbook.constData());
        QCOMPARE(playbook.count("- event: \"tick\""), 2);

        SimulatorProcess fresh;
        QVERIFY(fresh.start());
        // The replay against a fresh simulator must pass, which shows the recording holds what the
        // simulator answers.
        const ProgramResult replay = runPlaybook(fresh.url(), record);
        QVERIFY(replay.finished);
        QVERIFY2(replay.exitCode == 0, (playbook + replay.out + replay.err).constData());
    }

    // Recorded against a peer that answers other than the simulator: the playbook fails against it.
    // --secret keeps an environment variable's value off the screen and out of the recording,
    // also in the forms an answer gives it: JSON-escaped, base64.
    void secretIsMaskedOnScreenAndInTheRecording()
    {
        TestPeer peer;
        QVERIFY(peer.listen(false));
        // moc misreads raw strings with escaped quotes: plain strings here.
        peer.answer = [](const QString&) {
            // The secret's value appears in three forms in one answer: with a JSON-escaped quote,
            // with an escaped slash as well, and inside a base64 Basic value. The "other" member
            // stays as it is.
            return QStringLiteral("{\"id\":1,\"result\":{\"plain\":\"pa\\\"ss/word\",\"slashed\":\"pa\\\"ss\\/word\","
                                  "\"basic\":\"Basic dXNlcjpwYSJzcy93b3Jk\",\"other\":\"visible\"}}");
        };
        Console console;
        const QString record = console.path("session.yaml");
        // --secret names the variable, not the value, and the value is given only through the
        // environment.
        QVERIFY(console.start(peer.address(), {"--secret", "SOCKTERM_TEST_PASS", "-r", record},
                              {"SOCKTERM_TEST_PASS=pa\"ss/word"}));
        QVERIFY(waitWhileServing(console.term, "Websocket connected\n"));
        QVERIFY(console.type(R"({"id":1,"method":"sim.echo","params":{"n":1}})" + Enter));
        QVERIFY(waitWhileServing(console.term, R"("other":"visible")"));
        QVERIFY(console.type(CtrlD));
        QCOMPARE(console.term.waitForExit(), 0);

        const QByteArray playbook = readFile(record);
        // The checks search for the value's tail in every form, so even a partly masked value
        // fails, on the screen and in the playbook alike.
        for (const QByteArray& text : {console.term.output(), playbook}) {
            for (const char* form : {"ss/word", "ss\\/word", "dXNlcjpwYSJzcy93b3Jk"})
                QVERIFY2(!text.contains(form), text.constData());
        }
        // Each form is replaced whole by ***. The "Basic " prefix stays, and only the encoded part
        // is masked.
        QVERIFY2(console.term.output().contains("{\"id\":1,\"result\":{\"plain\":\"***\",\"slashed\":\"***\",\"basic\":\"Basic ***\""),
                 console.term.output().constData());
        QVERIFY2(playbook.startsWith("# The values of the --secret variables are shown as ***"), playbook.constData());
    }

    void recordedPlaybookFailsWhenTheAnswerDiffers()
    {
        TestPeer peer;
        QVERIFY(peer.listen(false));
        // Echo gets n 43 where the simulator would give back 42, and notify gets OK with no event.
        peer.answer = [](const QString& request) {
            return request.contains(QLatin1String("sim.notify")) ? QStringLiteral(R"({"id":1,"result":"OK"})")
                                                                : QStringLiteral(R"({"id":2,"result":{"n":43}})");
        };
        Console console;
        const QString record = console.path("session.yaml");
        QVERIFY(console.start(peer.address(), {"-r", record}));
        QVERIFY(waitWhileServing(console.term, "Websocket connected\n"));
        QVERIFY(console.type(R"({"id":1,"method":"sim.notify","params":{"event":"tick"}})" + Enter));
        QVERIFY(waitWhileServing(console.term, R"({"id":1,"result":"OK"})"));
        QVERIFY(console.type(R"({"id":2,"method":"sim.echo","params":{"n":42}})" + Enter));
        QVERIFY(waitWhileServing(console.term, R"({"id":2,"result":{"n":43}})"));
        QVERIFY(console.type(CtrlD));
        QCOMPARE(console.term.waitForExit(), 0);

        const QByteArray playbook = readFile(record);
        // The playbook expects what came, 43, in this YAML layout; replayed against the simulator,
        // which gives back 42, it must end with status 1.
        QVERIFY2(playbook.contains("- name: \"n\"\n        value: 43\n"), playbook.constData());
        SimulatorProcess fresh;
        QVERIFY(fresh.start());
        const ProgramResult replay = runPlaybook(fresh.url(), record);
        QVERIFY(replay.finished);
        QVERIFY2(replay.exitCode == 1, (playbook + replay.out + replay.err).constData());
    }

    void recordingIsWrittenAfterAConnectionError()
    {
        SimulatorProcess sim;
        // The simulator's answer never ends, so the console ends on the size limit while the call
        // is still open.
        QVERIFY(sim.start({"--endless-answer"}));
        Console console;
        const QString record = console.path("session.yaml");
        QVERIFY(console.start(QStringLiteral("127.0.0.1:%1").arg(sim.port()), {"--record", record}));
        QVERIFY(console.term.waitFor("Websocket connected\n"));
        QVERIFY(console.type(R"({"id":1,"method":"sim.echo","params":{"k":"v"}})" + Enter));
        QVERIFY2(console.term.waitFor("Websocket error", 30000), console.term.rest().right(2000).constData());
        QCOMPARE(console.term.waitForExit(), 1);
        // Its answer never ended: the call is in the file, as a comment.
        QCOMPARE(readFile(record).count("  # - rpc: \"sim.echo\"\n"), 1);
    }

    void recordingThatCannotBeWrittenEndsWithStatus1()
    {
        Console console;
        // The recording goes into a subdirectory that exists when the program starts.
        QVERIFY(QDir(console.path("")).mkdir("out"));
        const QString record = console.path("out/session.yaml");
        QVERIFY(console.start(QStringLiteral("127.0.0.1:%1").arg(m_sim.port()), {"--record", record}));
        QVERIFY(console.term.waitFor("Websocket connected\n"));
        QVERIFY(console.type(echoRequest(1, "{}") + Enter));
        QVERIFY(console.term.waitFor(echoAnswer(1, "{}")));
        // Removed during the session, so writing the recording at the end fails.
        QVERIFY(QDir(console.path("out")).removeRecursively());
        QVERIFY(console.type(CtrlD));
        QCOMPARE(console.term.waitForExit(), 1);
        QVERIFY2(console.term.output().contains("Failed to write the record file '" + record.toLocal8Bit() + "': "),
                 console.term.output().constData());
        // A failed write leaves no file behind.
        QVERIFY(!QFileInfo::exists(record));
    }

    // Whatever the peer sends, the recording is a playbook that playrun reads and whose replay expects
    // what came: against the same answers it passes, against answers that differ where the text was
    // hard to write (a character YAML cannot carry, ${...}, a byte order mark) it fails.
    void recordingReplaysWhatCame_data()
    {
        QTest::addColumn<QString>("answer");       // the members after the id
        QTest::addColumn<QString>("notification"); // sent after the answer, if any
        QTest::addColumn<QString>("otherAnswer");  // what a peer that differs answers
        QTest::addColumn<QString>("otherNotification");

        // The differing peer drops the byte order mark, so the replay fails only if the mark was
        // kept in the recording.
        QTest::newRow("byte order mark at the start")
            << "\"result\":\"\\ufeffhello\"" << QString() << "\"result\":\"hello\"" << QString();
        QTest::newRow("U+FFFE, C0 and C1 controls, NUL")
            << "\"result\":{\"v\":\"a\\ufffe\\u0001\\u0085\\u009b\\u0000b\"}" << QString()
            << "\"result\":{\"v\":\"a\\ufffe\\u0001\\u0085\\u009bb\"}" << QString();
        QTest::newRow("lone surrogate") << "\"result\":{\"v\":\"\\ud800\"}" << QString()
                                        << "\"result\":{\"v\":7}" << QString();
        QTest::newRow("${...} in a member name and value")
            << "\"result\":{\"key ${PATH}\":\"${HOME}\"}" << QString()
            << "\"result\":{\"key ${PATH}\":\"/home/replay\"}" << QString();
        // Error codes outside a 32-bit integer: a fraction, 2^32, an exponent, and one below the
        // smallest 32-bit value. The differing peer changes only the message.
        for (const char* code : {"1.5", "4294967296", "1e20", "-2147483649"})
            QTest::newRow(qPrintable(QStringLiteral("error code %1").arg(QLatin1String(code))))
                << QStringLiteral("\"error\":{\"code\":%1,\"message\":\"m\"}").arg(QLatin1String(code)) << QString()
                << QStringLiteral("\"error\":{\"code\":%1,\"message\":\"n\"}").arg(QLatin1String(code)) << QString();
        QTest::newRow("notification")
            << "\"result\":\"OK\"" << "{\"event\":\"tick\",\"params\":{\"v\":\"\\ufffe${HOME}\",\"${PATH}\":1}}"
            << "\"result\":\"OK\"" << "{\"event\":\"tick\",\"params\":{\"v\":\"\\ufffe/home/replay\",\"${PATH}\":1}}";
    }

    void recordingReplaysWhatCame()
    {
        QFETCH(QString, answer);
        QFETCH(QString, notification);
        QFETCH(QString, otherAnswer);
        QFETCH(QString, otherNotification);
        TestPeer peer;
        QVERIFY(peer.listen(false));
        peer.answers = [&](const QString& request) { return answersOf(request, answer, notification); };

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString record = dir.filePath("session.yaml");
        QProcess sockterm;
        sockterm.setWorkingDirectory(dir.path());
        sockterm.start(QStringLiteral(SOCKTERM_BIN), {"--record", record, peer.address()});
        QVERIFY(sockterm.waitForStarted(5000));
        // One probe call, answered through answersOf.
        sockterm.write(R"({"id":1,"method":"probe","params":{}})" "\n");
        QByteArray out;
        // Waits for the last thing the peer sends before ending input: the notification if there
        // is one, or the answer otherwise.
        const QByteArray last = notification.isEmpty() ? QByteArray(R"({"id":1,)") : QByteArray(R"({"event":"tick")");
        QTRY_VERIFY_WITH_TIMEOUT((out += sockterm.readAllStandardOutput()).contains(last), 10000);
        sockterm.closeWriteChannel();
        QTRY_COMPARE_WITH_TIMEOUT(sockterm.state(), QProcess::NotRunning, 10000);
        QCOMPARE(sockterm.exitCode(), 0);
        const QByteArray playbook = readFile(record);
        QCOMPARE(playbook.count("  - rpc: \"probe\"\n"), 1);

        // --dump first shows that playrun can read the playbook at all.
        const ProgramResult dump = runProgram(QStringLiteral(PLAYRUN_BIN), {"--dump", record});
        QVERIFY2(dump.finished && dump.exitCode == 0, (playbook + dump.out + dump.err).constData());
        const QStringList environment{"HOME=/home/replay"};
        const QStringList replay{"-w", "ws://" + peer.address(), record};
        // runWhileServing, because the peer answering playrun lives in this process.
        const ProgramResult same = runWhileServing(QStringLiteral(PLAYRUN_BIN), replay, environment);
        QVERIFY2(same.finished && same.exitCode == 0, (playbook + same.out + same.err).constData());
        peer.answers = [&](const QString& request) { return answersOf(request, otherAnswer, otherNotification); };
        const ProgramResult other = runWhileServing(QStringLiteral(PLAYRUN_BIN), replay, environment);
        // Status 1: the replay found the differing text, so the recording kept what came.
        QVERIFY2(other.finished && other.exitCode == 1, (playbook + other.out + other.err).constData());
    }

    // One message nested far deeper than a person reads, of 100 KB: shown compact after a note,
    // not as megabytes of indentation.
    void prettyOfADeepMessageIsCompact()
    {
        QByteArray elements = "1";
        for (int i = 0; i < 50000; ++i)
            elements += ",1";
        // 200 opening brackets, "1" followed by 50000 ",1" (100001 bytes), and 200 closing
        // brackets: about 100 KB at depth 200, above the limit of 64.
        const QByteArray message = QByteArray(200, '[') + elements + QByteArray(200, ']');
        TestPeer peer;
        QVERIFY(peer.listen(false));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess sockterm;
        sockterm.setWorkingDirectory(dir.path());
        sockterm.start(QStringLiteral(SOCKTERM_BIN), {"--pretty", peer.address()});
        QVERIFY(sockterm.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(peer.hasClient(), 10000);
        peer.send(QString::fromLatin1(message));
        // A small message after the deep one, to show that pretty printing goes on as usual after
        // the note.
        peer.send("[1]");
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += sockterm.readAllStandardOutput()).endsWith("[\n  1\n]\n"), 30000);
        sockterm.closeWriteChannel();
        QTRY_COMPARE_WITH_TIMEOUT(sockterm.state(), QProcess::NotRunning, 10000);
        out += sockterm.readAllStandardOutput();
        // The deep message comes out byte for byte after the note, and [1] is still indented.
        QCOMPARE(out, "Connecting to ws://" + peer.address().toLatin1() + "\nWebsocket connected\n"
                          "(--pretty: nested deeper than 64 levels, shown compact)\n" + message + "\n[\n  1\n]\nexiting\n");
    }

    // An output never replaces an input: the recording and the history are compared with the command
    // file and the TLS files by the file they lead to, before anything connects.
    void outputThatWouldReplaceAnInputIsRefused_data()
    {
        // "replaced" is empty when no such file exists beforehand, as for the history row.
        QTest::addColumn<QStringList>("arguments"); // ADDRESS stands for the address
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("replaced"); // the file that must stay as it was

        QTest::newRow("record onto the command file")
            << QStringList{"--record", "cmds.txt", "ADDRESS", "cmds.txt"}
            << "Cannot record to 'cmds.txt': it is the command file 'cmds.txt'\n" << "cmds.txt";
        // ./cmds.txt and sub/../cmds.txt lead to the same file, so the names are compared after
        // the paths are resolved.
        QTest::newRow("the same file by another name")
            << QStringList{"-r", "./cmds.txt", "ADDRESS", "sub/../cmds.txt"}
            << "Cannot record to './cmds.txt': it is the command file 'sub/../cmds.txt'\n" << "cmds.txt";
        QTest::newRow("through a symbolic link") << QStringList{"-r", "link.txt", "ADDRESS", "cmds.txt"}
                                                 << "Cannot record to 'link.txt': it is the command file 'cmds.txt'\n"
                                                 << "cmds.txt";
        // hard.pem is a hard link to ca.pem: a different name and no symbolic link, but the same
        // file.
        QTest::newRow("a hard link to --ca-file") << QStringList{"--ca-file", "ca.pem", "-r", "hard.pem", "ADDRESS"}
                                                  << "Cannot record to 'hard.pem': it is the --ca-file 'ca.pem'\n"
                                                  << "ca.pem";
        QTest::newRow("onto --client-key")
            << QStringList{"--client-cert", "ca.pem", "--client-key", "key.pem", "-r", "key.pem", "ADDRESS"}
            << "Cannot record to 'key.pem': it is the --client-key 'key.pem'\n" << "key.pem";
        // The history file does not exist yet in this row, and the clash is still found.
        QTest::newRow("onto the history, not there yet")
            << QStringList{"-r", ".sockterm_history", "ADDRESS"}
            << "Cannot record to '.sockterm_history': it is the history file '.sockterm_history'\n" << QString();
        QTest::newRow("the history is the command file")
            << QStringList{"ADDRESS", "./.sockterm_history"}
            << "Cannot keep the history in '.sockterm_history': it is the command file './.sockterm_history'\n"
            << ".sockterm_history";
    }

    void outputThatWouldReplaceAnInputIsRefused()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, output);
        QFETCH(QString, replaced);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        const QByteArray content = "!x=[1]\n";
        // Every input file gets the same content. The history file is created only for the row
        // that reads it as a command file, so the other rows run without one.
        for (const char* name : {"cmds.txt", "ca.pem", "key.pem", ".sockterm_history"}) {
            if (QByteArray(name) == ".sockterm_history" && replaced != ".sockterm_history")
                continue;
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        }
        // A relative symbolic link, resolved inside the directory. link() creates the hard link
        // and returns 0 on success.
        QVERIFY(QFile::link("cmds.txt", dir.filePath("link.txt")));
        QCOMPARE(::link(QFile::encodeName(dir.filePath("ca.pem")).constData(),
                        QFile::encodeName(dir.filePath("hard.pem")).constData()), 0);
        // The test never takes a connection from this server, so a waiting connection after the
        // run would mean the program tried to connect.
        QTcpServer daemon; // takes no connection: none may be tried
        QVERIFY(daemon.listen(QHostAddress::LocalHost));
        arguments.replaceInStrings("ADDRESS", QStringLiteral("127.0.0.1:%1").arg(daemon.serverPort()));

        const ProgramResult result = runProgram(QStringLiteral(SOCKTERM_BIN), arguments, 10000, dir.path());
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 1);
        // The whole of standard output is exactly the refusal line.
        QCOMPARE(QString::fromLocal8Bit(result.out), output);
        QVERIFY(!daemon.waitForNewConnection(0));
        // The file that was at stake keeps its content byte for byte.
        if (!replaced.isEmpty())
            QCOMPARE(readFile(dir.filePath(replaced)), content);
        // The refused run creates no history file, except where one was placed there beforehand.
        QVERIFY(!QFileInfo::exists(dir.filePath(".sockterm_history")) || replaced == ".sockterm_history");
    }

private:
    // Started once in initTestCase and shared. Tests that need options, or that stop a daemon,
    // start their own SimulatorProcess.
    SimulatorProcess m_sim;
};

// A QCoreApplication without a GUI runs the tests. The .moc include is needed because TestSockTerm
// declares Q_OBJECT inside this .cpp file.
QTEST_GUILESS_MAIN(TestSockTerm)
#include "tst_sockterm.moc"
