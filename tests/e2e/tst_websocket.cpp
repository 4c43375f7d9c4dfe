/*
 * End-to-end tests of the Websocket client against two kinds of peer: a SimulatorProcess started
 * as its own program, and FakeDaemon, an in-process server that answers each request's method with
 * frames the test chose. Each test builds a Client. The Client points the socket at the peer,
 * gives it a one-entry report suite and spies on its four signals. After init the socket connects
 * and sends session.create with no further call. The tests then check the exact frames sent, which
 * signal each incoming frame reaches, the "Websocket initialization" record, the captured log
 * lines by level (0 errors, 3 progress, 5 frame traces), and how close() ends the session.
 */
#include "vt_main.h"
#include "vt_reporter.h"
#include "vt_websocket.h"

#include "LogCapture.h"
#include "Peers.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace Tester;

namespace {

// The exact text, indentation and trailing newline included, that the client must send as its
// first frame. Received frames are compared with it character for character, so any change to how
// the client formats session.create must be made here too.
const QString CreateRequest = QStringLiteral(R"({
    "id": "session_create",
    "method": "session.create",
    "params": {
        "token": "quillet",
        "user": "admin"
    }
}
)");

// Sent by close() only when a session exists, with no params; closeChecksTheDestroyAnswer compares
// the last frame the daemon got with it.
const QString DestroyRequest = QStringLiteral(R"({
    "id": "session_destroy",
    "method": "session.destroy"
}
)");

/// A daemon that says exactly what a test tells it to, for frames the simulator never sends.
class FakeDaemon
{
public:
    // Only the latest accepted connection is kept in m_peer. Each text frame is stored in
    // received, then its "method" is looked up in answers and every listed frame is sent back in
    // order. A frame that is not a JSON object, or that has no method, yields an empty method. A
    // method with no entry goes unanswered, which is how tests keep session.create pending.
    FakeDaemon()
    {
        QObject::connect(&m_server, &QWebSocketServer::newConnection, &m_server, [this] {
            m_peer = m_server.nextPendingConnection();
            // Parenting to the server ties the peer's lifetime to the daemon, so nothing outlives
            // a test.
            m_peer->setParent(&m_server);
            QObject::connect(m_peer, &QWebSocket::textMessageReceived, &m_server, [this](const QString& text) {
                received << text;
                const QString method = QJsonDocument::fromJson(text.toUtf8()).object().value("method").toString();
                for (const QString& answer : answers.value(method))
                    m_peer->sendTextMessage(answer);
            });
        });
    }

    // Port 0 lets the system pick a free port; url() reads it back through serverPort(), so it is
    // only meaningful after listen() returned true.
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1").arg(m_server.serverPort()); }

    /// Waits until the client has sent count frames.
    bool waitReceived(qsizetype count, int timeoutMs = 5000)
    {
        // qWaitFor spins the event loop, which is what lets the server accept the connection and
        // deliver frames while the test waits; false on timeout.
        return QTest::qWaitFor([&] { return received.size() >= count; }, timeoutMs);
    }
    // Needs an accepted connection, since m_peer is null before one; tests call it only after
    // waitReceived.
    void say(const QString& text) { m_peer->sendTextMessage(text); }

    QStringList received;
    // Several frames for one method go out back to back, which lets a test put unrelated frames
    // ahead of the real answer.
    QHash<QString, QStringList> answers; ///< method → the frames that answer it

private:
    QWebSocketServer m_server{QStringLiteral("fake"), QWebSocketServer::NonSecureMode};
    QWebSocket* m_peer = nullptr;
};

/// A client with its report record, connected to a peer at url.
struct Client
{
    // Members are built before this body runs, so the spies already exist when init() starts the
    // connection and no early signal is missed.
    explicit Client(const QString& url)
    {
        options.websocketAddress = url;
        socket.init(&suite);
    }

    // Relies on init() having added the "Websocket initialization" case as the suite's first and
    // only entry, as the simulator test checks by name.
    TestCase* record() const { return suite.tests().first(); }

    Options options;
    TestSuite suite{QStringLiteral("Setup")};
    // The socket keeps a pointer to options, so options must stay declared above it. Signal
    // arguments spied below are (id, object, raw text) for results and (event, params, raw text)
    // for notifications.
    Websocket socket{&options, nullptr};
    QSignalSpy ready{&socket, &Websocket::ready};
    QSignalSpy error{&socket, &Websocket::error};
    QSignalSpy results{&socket, &Websocket::result_received};
    QSignalSpy notifications{&socket, &Websocket::notification_received};
};

// The smallest successful session answer; its sid "S-1" becomes the socket's sessionId.
const QString SessionOk = QStringLiteral(R"({"id":"session_create","result":{"sid":"S-1"}})");

} // namespace

class TestWebsocket : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Checks that send() returns an invalid QVariant before the session exists, that request ids
    // are integers counting from 1 once it does, and that results come back in order as (id,
    // parsed object, raw text), with every frame traced at level 5.
    void sessionAndRequestIdsAgainstTheSimulator()
    {
        LogCapture log;
        SimulatorProcess sim;
        QVERIFY(sim.start());
        Client c(sim.url());
        QCOMPARE(c.socket.send("sim.echo", QJsonObject{}), QVariant()); // no session yet
        QVERIFY(c.ready.wait(5000));
        QVERIFY(c.socket.isReady());
        QVERIFY(!c.socket.sessionId().isEmpty());
        QCOMPARE(c.record()->name(), "Websocket initialization");
        QCOMPARE(c.record()->status(), TestPassed);
        QVERIFY(log.has(3, "Websocket is connecting to " + sim.url()));
        QVERIFY(log.has(3, "Session created with ID '" + c.socket.sessionId() + "'"));

        // session.create uses the text id "session_create", so the first numbered request is 1;
        // for id 3 the simulator echoes {"id":3,"result":{"n":3}}.
        for (int id = 1; id <= 3; ++id) {
            const QVariant sent = c.socket.send("sim.echo", QJsonObject{{"n", id}});
            QCOMPARE(sent.typeId(), QMetaType::Int);
            QCOMPARE(sent.toInt(), id);
        }
        QVERIFY(QTest::qWaitFor([&] { return c.results.size() == 3; }, 5000));
        for (int i = 0; i < 3; ++i) {
            const QList<QVariant> args = c.results.at(i);
            // The expected raw frame: the test expects the simulator to return the params as the
            // result under the same id.
            const QString text = QStringLiteral(R"({"id":%1,"result":{"n":%1}})").arg(i + 1);
            QCOMPARE(args.at(0).toInt(), i + 1);
            QCOMPARE(args.at(1).toJsonObject(), QJsonDocument::fromJson(text.toUtf8()).object());
            QCOMPARE(args.at(2).toString(), text);
        }
        QVERIFY(log.has(5, R"(WS SEND: {"id":1,"method":"sim.echo","params":{"n":1}})"));
        QVERIFY(log.has(5, R"(WS RECV: {"id":3,"result":{"n":3}})"));
        QCOMPARE(c.error.count(), 0);
    }

    void requestFormat()
    {
        FakeDaemon daemon;
        QVERIFY(daemon.listen());
        daemon.answers.insert("session.create", {SessionOk});
        Client c(daemon.url());
        QVERIFY(c.ready.wait(5000));
        QCOMPARE(c.socket.sessionId(), "S-1");
        // Null and Undefined params both leave out the "params" key, while an empty object is kept
        // as {}. Keys come out sorted because QJsonObject orders them, hence "a" before "k" in
        // request 4.
        QCOMPARE(c.socket.send("a", QJsonValue()), QVariant(1));
        QCOMPARE(c.socket.send("b", QJsonValue(QJsonValue::Undefined)), QVariant(2));
        QCOMPARE(c.socket.send("c", QJsonObject{}), QVariant(3));
        QCOMPARE(c.socket.send("d.e", QJsonObject{{"k", "v"}, {"a", QJsonArray{1}}}), QVariant(4));
        QVERIFY(daemon.waitReceived(5));
        // Later requests are compact single-line JSON, unlike the indented session.create text.
        QCOMPARE(daemon.received, (QStringList{CreateRequest, R"({"id":1,"method":"a"})", R"({"id":2,"method":"b"})",
                                               R"({"id":3,"method":"c","params":{}})",
                                               R"({"id":4,"method":"d.e","params":{"a":[1],"k":"v"}})"}));
    }

    // A frame with an "id" counts as a result even if it carries "error" or "event". An "event"
    // with object params is a notification. An event with array or missing params, or an object
    // with neither key, fails the record with the frame as text. A non-object document and a parse
    // error get their own messages.
    void incomingFrames_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QString>("delivered"); // "result", "notification" or "error"
        QTest::addColumn<QString>("failure");   // the record's failure message for "error"
        QTest::addColumn<QString>("text");      // the record's failure text
        QTest::addColumn<QString>("logLine");   // the level 0 line for "error"
        const QString invalid = "Received an invalid message";
        QTest::newRow("task error answer") << R"({"id":7,"error":{"code":1,"message":"m"}})" << "result" << "" << ""
                                           << "";
        QTest::newRow("text id") << R"({"id":"x7","result":1})" << "result" << "" << "" << "";
        QTest::newRow("id with event") << R"({"id":8,"event":"e","params":{}})" << "result" << "" << "" << "";
        QTest::newRow("notification") << R"({"event":"e.v","params":{"a":1}})" << "notification" << "" << "" << "";
        QTest::newRow("array params") << R"({"event":"e","params":[]})" << "error" << invalid
                                      << R"({"event":"e","params":[]})"
                                      << R"(Received an invalid message '{"event":"e","params":[]}')";
        QTest::newRow("no params") << R"({"event":"e"})" << "error" << invalid << R"({"event":"e"})"
                                   << R"(Received an invalid message '{"event":"e"}')";
        QTest::newRow("empty object") << "{}" << "error" << invalid << "{}" << "Received an invalid message '{}'";
        QTest::newRow("array") << "[1]" << "error" << "Received json document is not an object" << ""
                               << "Received json document is not an object";
        // 8 is the length of {"id":1, which is where the parser ran out of input.
        QTest::newRow("unfinished") << R"({"id":1,)" << "error" << "Invalid json document"
                                    << "unterminated object at 8" << "Invalid json document: unterminated object at 8";
    }

    void incomingFrames()
    {
        QFETCH(QString, frame);
        QFETCH(QString, delivered);
        QFETCH(QString, failure);
        QFETCH(QString, text);
        QFETCH(QString, logLine);
        LogCapture log;
        FakeDaemon daemon; // leaves session.create unanswered, so the record is still open
        QVERIFY(daemon.listen());
        Client c(daemon.url());
        QVERIFY(daemon.waitReceived(1));
        daemon.say(frame);
        // Waits on the spy for the expected signal; the sum check that follows proves the frame
        // reached no other signal as well.
        QSignalSpy* spy = delivered == "result" ? &c.results : delivered == "notification" ? &c.notifications : &c.error;
        QVERIFY(spy->wait(5000));
        QCOMPARE(c.results.count() + c.notifications.count() + c.error.count(), 1);
        const QJsonObject object = QJsonDocument::fromJson(frame.toUtf8()).object();
        if (delivered == "result") {
            // Compared with the id as QJsonValue::toVariant gives it, so the text id "x7" stays
            // text.
            QCOMPARE(c.results.first().at(0), object.value("id").toVariant());
            QCOMPARE(c.results.first().at(1).toJsonObject(), object);
            QCOMPARE(c.results.first().at(2).toString(), frame);
        } else if (delivered == "notification") {
            QCOMPARE(c.notifications.first().at(0).toString(), object.value("event").toString());
            QCOMPARE(c.notifications.first().at(1).toJsonObject(), object.value("params").toObject());
            QCOMPARE(c.notifications.first().at(2).toString(), frame);
        }
        // session.create was never answered, so any frame that is not an error must leave the
        // initialization record unfinished; an error finishes it as a failure.
        if (delivered != "error") {
            QVERIFY(!c.record()->isFinished());
            return;
        }
        QVERIFY(log.has(0, logLine));
        QCOMPARE(c.record()->status(), TestFailure);
        QCOMPARE(c.record()->failures().size(), 1);
        QCOMPARE(c.record()->failures().first().message, failure);
        QCOMPARE(c.record()->failures().first().text, text);
    }

    // Cases for a bad session.create answer. An error element wins over a result. A missing code
    // is reported as -1. The error message becomes the failure message, the code goes into the
    // failure text, and the level 0 log line joins both.
    void sessionCreateFailures_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("error element") << R"({"id":"session_create","error":{"code":5,"message":"denied"}})"
                                       << "denied" << "code: 5" << "code: 5, message: 'denied'";
        QTest::newRow("error without code") << R"({"id":"session_create","error":{"message":"m"}})" << "m"
                                            << "code: -1" << "code: -1, message: 'm'";
        QTest::newRow("error before result")
            << R"({"id":"session_create","error":{"code":2,"message":"x"},"result":{"sid":"s"}})" << "x" << "code: 2"
            << "code: 2, message: 'x'";
        QTest::newRow("error not an object") << R"({"id":"session_create","error":"no"})"
                                             << "Invalid 'error' element; expected an object" << ""
                                             << "Invalid 'error' element; expected an object";
        QTest::newRow("no result") << R"({"id":"session_create"})" << "No 'result' in the response" << ""
                                   << "No 'result' in the response";
        QTest::newRow("result not an object") << R"({"id":"session_create","result":"sid"})"
                                              << "Invalid 'result' element; expected an object" << ""
                                              << "Invalid 'result' element; expected an object";
        QTest::newRow("no sid") << R"({"id":"session_create","result":{}})" << "No 'sid' in the response" << ""
                                << "No 'sid' in the response";
    }

    // After any of these failures the socket never emits ready, stays not ready and refuses to
    // send.
    void sessionCreateFailures()
    {
        QFETCH(QString, answer);
        QFETCH(QString, message);
        QFETCH(QString, text);
        QFETCH(QString, logLine);
        LogCapture log;
        FakeDaemon daemon;
        QVERIFY(daemon.listen());
        daemon.answers.insert("session.create", {answer});
        Client c(daemon.url());
        QVERIFY(c.error.wait(5000));
        QCOMPARE(c.ready.count(), 0);
        QVERIFY(!c.socket.isReady());
        QVERIFY(log.has(0, logLine));
        QCOMPARE(c.record()->status(), TestFailure);
        QCOMPARE(c.record()->failures().first().message, message);
        QCOMPARE(c.record()->failures().first().text, text);
        QCOMPARE(c.socket.send("x", QJsonObject{}), QVariant());
    }

    // Simulator options that spoil the session answer; the code -32000 is the one the simulator
    // sends for a refused session.
    void simulatorFaults_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("text");
        QTest::newRow("refused session") << QStringList{"--refuse-session"} << "Session refused" << "code: -32000";
        QTest::newRow("no sid") << QStringList{"--no-sid"} << "No 'sid' in the response" << "";
    }

    void simulatorFaults()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, message);
        QFETCH(QString, text);
        SimulatorProcess sim;
        QVERIFY(sim.start(options));
        Client c(sim.url());
        QVERIFY(c.error.wait(5000));
        QCOMPARE(c.ready.count(), 0);
        QCOMPARE(c.record()->status(), TestFailure);
        QCOMPARE(c.record()->failures().first().message, message);
        QCOMPARE(c.record()->failures().first().text, text);
    }

    // The simulator sends a non-JSON frame after a good session. ready fires once, the parse error
    // is still emitted and logged, but the record keeps its pass because creating the session had
    // already finished it.
    void garbageAfterTheSession()
    {
        LogCapture log;
        SimulatorProcess sim;
        QVERIFY(sim.start({"--garbage"}));
        Client c(sim.url());
        QTRY_COMPARE_WITH_TIMEOUT(c.error.count(), 1, 5000); // may come in the same read as the answer
        QCOMPARE(c.ready.count(), 1);
        QVERIFY(log.has(0, "Invalid json document: illegal value at 1"));
        QCOMPARE(c.record()->status(), TestPassed); // the record was finished by the session
        QVERIFY(c.record()->failures().isEmpty());
    }

    // %1 in text is replaced by the URL actually used, so the expected message names the address.
    void connectionFails_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("text"); // %1: the URL
        QTest::newRow("nothing listens") << "none" << "Connection refused, connecting to %1";
        QTest::newRow("a web server, no WebSocket")
            << "php" << "the server at %1 answered HTTP 200 instead of a WebSocket handshake: is -w the daemon's address?";
    }

    void connectionFails()
    {
        QFETCH(QString, peer);
        QFETCH(QString, text);
        LogCapture log;
        PhpServer php;
        // A port from Peers::freePort, on which the test expects nothing to listen; it becomes a
        // refused connection.
        QString url = QStringLiteral("ws://127.0.0.1:%1").arg(Peers::freePort());
        if (peer == "php") {
            QVERIFY(php.start(PHP_FIXTURES));
            // The PHP server answers plain HTTP 200 to the upgrade request, which should produce
            // the handshake hint text.
            url = QStringLiteral("ws://127.0.0.1:%1/index.php").arg(php.port());
        }
        Client c(url);
        // Qt reports a failed handshake twice; the run ends on the first error anyway.
        QTRY_VERIFY_WITH_TIMEOUT(c.error.count() >= 1, 5000);
        QCOMPARE(c.ready.count(), 0);
        // Connection problems end as TestError with the message "Websocket error", unlike protocol
        // problems, which are TestFailure.
        QCOMPARE(c.record()->status(), TestError);
        QCOMPARE(c.record()->failures().first().message, "Websocket error");
        const QString errorText = c.record()->failures().first().text;
        // A connection that fails names the address it was made to, and what answered there.
        QCOMPARE(errorText, text.arg(url));
        QVERIFY(log.has(0, "Websocket error : " + errorText));
        QElapsedTimer clock;
        clock.start();
        c.socket.close(); // nothing to destroy: no wait
        // The 900 ms bound sits below the wait that close() spends on an unanswered destroy, so
        // this proves no destroy was attempted.
        QVERIFY(clock.elapsed() < 900);
    }

    void handshakeErrorReportedOnce()
    {
        // Qt reports a header without end again with every read after it, and once more when
        // the peer closes: the run fails once, with one line.
        LogCapture log;
        SimulatorProcess sim;
        QVERIFY(sim.start({"--huge-header"}));
        Client c(sim.url());
        QVERIFY(c.error.wait(10000));
        // The extra half second gives the repeated handshake reports time to arrive, so the count
        // of 1 shows they were dropped.
        QTest::qWait(500);
        QCOMPARE(c.error.count(), 1);
        // The handshake is part of connecting: the error names the address.
        const QString reason = "Header is too large, connecting to " + sim.url();
        QCOMPARE(log.messages().count("Websocket error : " + reason), 1);
        QCOMPARE(c.record()->status(), TestError);
        QCOMPARE(c.record()->failures().first().text, reason);
    }

    // After the simulator drops the connection, the socket must leave the ready state by itself,
    // and send() must return an invalid QVariant.
    void connectionClosedMidRun()
    {
        SimulatorProcess sim;
        QVERIFY(sim.start({"--close-after", "1"}));
        Client c(sim.url());
        QVERIFY(c.ready.wait(5000));
        QVERIFY(QTest::qWaitFor([&] { return !c.socket.isReady(); }, 5000));
        // The session ended with the connection: a request would go nowhere.
        QCOMPARE(c.socket.send("sim.echo", QJsonObject{}), QVariant());
        c.socket.close();
        QCOMPARE(c.results.count(), 0);
    }

    // A 10 MiB string must survive the round trip whole; the 30 s limit allows for its size. The
    // test expects the simulator to add "seq" 1 to the params.
    void largeNotification()
    {
        SimulatorProcess sim;
        QVERIFY(sim.start());
        Client c(sim.url());
        QVERIFY(c.ready.wait(5000));
        const QString blob(10 * 1024 * 1024, QChar('n'));
        c.socket.send("sim.notify", QJsonObject{{"event", "big"}, {"params", QJsonObject{{"blob", blob}}}});
        QVERIFY(QTest::qWaitFor([&] { return c.notifications.count() == 1; }, 30000));
        QCOMPARE(c.notifications.first().at(0).toString(), "big");
        QCOMPARE(c.notifications.first().at(1).toJsonObject().value("blob").toString().size(), blob.size());
        QCOMPARE(c.notifications.first().at(1).toJsonObject().value("seq"), QJsonValue(1));
        QCOMPARE(c.error.count(), 0);
    }

    void closeDestroysTheSessionOnTheSimulator()
    {
        SimulatorProcess sim;
        // The simulator's stderr is read for the frame it sent. stop() comes first, so all its
        // output has been written before readAllStandardError.
        QVERIFY(sim.start({"-v"}));
        Client c(sim.url());
        QVERIFY(c.ready.wait(5000));
        c.socket.close();
        QVERIFY(!c.socket.isReady());
        QCOMPARE(c.error.count(), 0);
        c.socket.close(); // a second call does nothing
        sim.stop();
        const QByteArray log = sim.process().readAllStandardError();
        QVERIFY2(log.contains(R"(send {"id":"session_destroy","result":"OK"})"), log.constData());
    }

    // An empty answer registers no session.destroy reply at all; an empty logLine means close()
    // must emit no error.
    void closeChecksTheDestroyAnswer_data()
    {
        QTest::addColumn<QString>("answer"); // empty: never answered
        QTest::addColumn<QString>("logLine"); // empty: the check passes
        QTest::newRow("OK") << R"({"id":"session_destroy","result":"OK"})" << "";
        QTest::newRow("not OK") << R"({"id":"session_destroy","result":"NOPE"})"
                                << "Invalid 'result'; expected 'OK', but received 'NOPE'";
        QTest::newRow("no result") << R"({"id":"session_destroy"})" << "No 'result' in the response";
        QTest::newRow("error") << R"({"id":"session_destroy","error":{"code":3,"message":"busy"}})"
                               << "code: 3, message: 'busy'";
        QTest::newRow("never answered") << "" << "";
    }

    void closeChecksTheDestroyAnswer()
    {
        QFETCH(QString, answer);
        QFETCH(QString, logLine);
        LogCapture log;
        FakeDaemon daemon;
        QVERIFY(daemon.listen());
        daemon.answers.insert("session.create", {SessionOk});
        if (!answer.isEmpty())
            daemon.answers.insert("session.destroy", {answer});
        Client c(daemon.url());
        QVERIFY(c.ready.wait(5000));
        QElapsedTimer clock;
        clock.start();
        c.socket.close();
        const qint64 took = clock.elapsed();
        // close() blocks until the answer or its time limit. When it returns, the daemon has
        // therefore already received the destroy request.
        QCOMPARE(daemon.received.last(), DestroyRequest);
        QCOMPARE(c.error.count(), logLine.isEmpty() ? 0 : 1);
        if (!logLine.isEmpty())
            QVERIFY(log.has(0, logLine));
        // An unanswered destroy makes close() wait a bounded time, at least 900 ms but well under
        // 5 s, instead of hanging.
        if (answer.isEmpty())
            QVERIFY2(took >= 900 && took < 5000, qPrintable(QString::number(took)));
    }

    // Frames sent ahead of the destroy answer are an event, a numeric-id result, non-JSON text and
    // an array. All must be dropped without signals or errors, and close() must return on the real
    // answer.
    void closeIgnoresOtherFramesWhileWaiting()
    {
        FakeDaemon daemon;
        QVERIFY(daemon.listen());
        daemon.answers.insert("session.create", {SessionOk});
        // The run is over: what comes before the answer is not handed on, nor judged.
        daemon.answers.insert("session.destroy", {R"({"event":"late","params":{}})", R"({"id":1,"result":"late"})",
                                                  "not json at all", "[]", R"({"id":"session_destroy","result":"OK"})"});
        Client c(daemon.url());
        QVERIFY(c.ready.wait(5000));
        QElapsedTimer clock;
        clock.start();
        c.socket.close();
        QVERIFY(clock.elapsed() < 900); // ended by the answer, not by the time limit
        QCOMPARE(c.error.count(), 0);
        QCOMPARE(c.results.count() + c.notifications.count(), 0);
    }

    // With session.create unanswered there is no session. close() must then return at once without
    // sending session.destroy, and send() must stay refused.
    void closeWithoutSessionSendsNothing()
    {
        FakeDaemon daemon;
        QVERIFY(daemon.listen());
        Client c(daemon.url());
        QVERIFY(daemon.waitReceived(1)); // session.create, left unanswered
        QElapsedTimer clock;
        clock.start();
        c.socket.close();
        QVERIFY(clock.elapsed() < 900);
        // Gives a frame that close() might have sent time to reach the daemon before its list is
        // compared.
        QTest::qWait(100);
        QCOMPARE(daemon.received, QStringList{CreateRequest});
        QCOMPARE(c.socket.send("x", QJsonObject{}), QVariant());
    }
};

// Runs the tests with a QCoreApplication and no GUI; the .moc include is needed because the
// Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestWebsocket)
#include "tst_websocket.moc"
