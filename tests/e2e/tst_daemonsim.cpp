#include "Peers.h"
#include "ProgramRun.h"
#include "WsClient.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <csignal>

namespace {

QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

QJsonObject errorAnswer(const QJsonValue& id, int code, const QString& message)
{
    return QJsonObject{{"id", id}, {"error", QJsonObject{{"code", code}, {"message", message}}}};
}

/// Whether the simulator's verbose log shows the text within timeoutMs.
bool waitForLog(SimulatorProcess& sim, const QByteArray& text, int timeoutMs = 10000)
{
    QByteArray log;
    return QTest::qWaitFor([&] { return (log += sim.process().readAllStandardError()).contains(text); }, timeoutMs);
}

} // namespace

class TestDaemonSim : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_sim.start()); }

    void answers_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QJsonObject>("expected");
        QTest::newRow("echo") << R"({"id":1,"method":"sim.echo","params":{"a":[1,"x"],"b":{"c":null}}})"
                              << parse(R"({"id":1,"result":{"a":[1,"x"],"b":{"c":null}}})");
        QTest::newRow("echo without params") << R"({"id":"text id","method":"sim.echo"})"
                                             << parse(R"({"id":"text id","result":{}})");
        QTest::newRow("error defaults") << R"({"id":2,"method":"sim.error"})" << errorAnswer(2, -32000, "error");
        QTest::newRow("error chosen") << R"({"id":3,"method":"sim.error","params":{"code":42,"message":"bad"}})"
                                      << errorAnswer(3, 42, "bad");
        QTest::newRow("unknown method") << R"({"id":4,"method":"no.such"})"
                                        << errorAnswer(4, -32601, "Method not found");
        QTest::newRow("destroy") << R"({"id":"session_destroy","method":"session.destroy"})"
                                 << parse(R"({"id":"session_destroy","result":"OK"})");
        QTest::newRow("get unset") << R"({"id":5,"method":"sim.get","params":{"key":"nothing"}})"
                                   << parse(R"({"id":5,"result":null})");
        QTest::newRow("notify without event") << R"({"id":6,"method":"sim.notify"})"
                                              << errorAnswer(6, -32602, "Invalid params: 'event' must be a name");
        QTest::newRow("method not a text") << R"({"id":7,"method":1})" << errorAnswer(7, -32600, "Invalid Request");
        QTest::newRow("no id") << R"({"method":"sim.echo","params":{"x":1}})" << parse(R"({"id":null,"result":{"x":1}})");
        QTest::newRow("not JSON") << "{\"id\":8," << errorAnswer(QJsonValue::Null, -32700, "Parse error");
        QTest::newRow("array") << "[1,2]" << errorAnswer(QJsonValue::Null, -32700, "Parse error");
        QTest::newRow("number") << "42" << errorAnswer(QJsonValue::Null, -32700, "Parse error");
    }

    void answers()
    {
        QFETCH(QString, request);
        QFETCH(QJsonObject, expected);
        WsClient client;
        QVERIFY(client.open(m_sim.url()));
        client.sendText(request);
        QCOMPARE(client.next(), expected);
    }

    void sessionIdsAreUnique()
    {
        WsClient a, b;
        QVERIFY(a.open(m_sim.url()));
        QVERIFY(b.open(m_sim.url()));
        const QJsonObject first = a.call("session_create", "session.create", {{"user", "admin"}, {"token", "quillet"}});
        const QJsonObject second = b.call("session_create", "session.create");
        const QJsonObject third = a.call("session_create", "session.create");
        QCOMPARE(first.value("id"), QJsonValue("session_create"));
        QStringList sids;
        for (const QJsonObject& answer : {first, second, third}) {
            const QJsonValue sid = answer.value("result").toObject().value("sid");
            QVERIFY2(sid.isString() && !sid.toString().isEmpty(), qPrintable(QJsonDocument(answer).toJson()));
            QVERIFY(!sids.contains(sid.toString()));
            sids << sid.toString();
        }
    }

    void valuesBelongToTheirConnection()
    {
        WsClient a, b;
        QVERIFY(a.open(m_sim.url()));
        QVERIFY(b.open(m_sim.url()));
        const QJsonObject value{{"list", QJsonArray{1, 2}}, {"on", true}};
        QCOMPARE(a.call(1, "sim.set", {{"key", "k"}, {"value", value}}), parse(R"({"id":1,"result":"OK"})"));
        QCOMPARE(b.call(1, "sim.set", {{"key", "k"}, {"value", 7}}), parse(R"({"id":1,"result":"OK"})"));
        QCOMPARE(a.call(2, "sim.get", {{"key", "k"}}).value("result"), QJsonValue(value));
        QCOMPARE(b.call(2, "sim.get", {{"key", "k"}}).value("result"), QJsonValue(7));
        WsClient c;
        QVERIFY(c.open(m_sim.url()));
        QCOMPARE(c.call(1, "sim.get", {{"key", "k"}}).value("result"), QJsonValue(QJsonValue::Null));
    }

    void notifyAnswersThenNotifies_data()
    {
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<int>("count");
        QTest::addColumn<QJsonObject>("eventParams");
        QTest::newRow("defaults") << QJsonObject{{"event", "e.one"}} << 1 << QJsonObject{};
        QTest::newRow("three, spaced") << QJsonObject{{"event", "e.three"}, {"count", 3}, {"delay", 20},
                                                      {"params", QJsonObject{{"a", 1}}}}
                                       << 3 << QJsonObject{{"a", 1}};
        QTest::newRow("none") << QJsonObject{{"event", "e.none"}, {"count", 0}} << 0 << QJsonObject{};
    }

    void notifyAnswersThenNotifies()
    {
        QFETCH(QJsonObject, params);
        QFETCH(int, count);
        QFETCH(QJsonObject, eventParams);
        WsClient client;
        QVERIFY(client.open(m_sim.url()));
        QCOMPARE(client.call(9, "sim.notify", params), parse(R"({"id":9,"result":"OK"})"));
        for (int seq = 1; seq <= count; ++seq) {
            QJsonObject expected = eventParams;
            expected.insert("seq", seq);
            QCOMPARE(client.next(), (QJsonObject{{"event", params.value("event")}, {"params", expected}}));
        }
        // Nothing more: the echo's answer is the next frame.
        QCOMPARE(client.call(10, "sim.echo"), parse(R"({"id":10,"result":{}})"));
    }

    /// Counts per key and connection, says done from the chosen call on, and announces its
    /// state after the answer when asked to.
    void counterCountsPerKeyAndAnnounces()
    {
        WsClient client;
        QVERIFY(client.open(m_sim.url()));
        const auto state = [](int count, const char* state) { return QJsonObject{{"count", count}, {"state", state}}; };
        const QJsonObject job{{"key", "job"}, {"done_after", 2}};
        QCOMPARE(client.call(1, "sim.counter", job).value("result"), QJsonValue(state(1, "running")));
        QCOMPARE(client.call(2, "sim.counter").value("result"), QJsonValue(state(1, "running")));
        QCOMPARE(client.call(3, "sim.counter", job).value("result"), QJsonValue(state(2, "done")));
        QCOMPARE(client.call(4, "sim.counter", {{"key", "job"}, {"done_after", 2}, {"notify", "job.state"}}),
                 (QJsonObject{{"id", 4}, {"result", state(3, "done")}}));
        QCOMPARE(client.next(), (QJsonObject{{"event", "job.state"}, {"params", state(3, "done")}}));
        WsClient other;
        QVERIFY(other.open(m_sim.url()));
        QCOMPARE(other.call(1, "sim.counter", job).value("result"), QJsonValue(state(1, "running")));
    }

    void silentIsNeverAnswered()
    {
        WsClient client;
        QVERIFY(client.open(m_sim.url()));
        client.send({{"id", 1}, {"method", "sim.silent"}});
        QCOMPARE(client.call(2, "sim.echo"), parse(R"({"id":2,"result":{}})"));
        QCOMPARE(client.nextText(300), QString());
    }

    void largeMessages()
    {
        WsClient client;
        QVERIFY(client.open(m_sim.url()));
        const QString big(10 * 1024 * 1024, QChar('x'));
        QCOMPARE(client.call(1, "sim.echo", {{"big", big}}).value("result").toObject().value("big").toString().size(),
                 big.size());
    }

    void faults_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<QString>("then"); // the frame after the answer; "closed" when the peer closes instead
        QTest::newRow("refuse session") << QStringList{"--refuse-session"}
                                        << errorAnswer("session_create", -32000, "Session refused") << QString();
        QTest::newRow("no sid") << QStringList{"--no-sid"} << parse(R"({"id":"session_create","result":{}})")
                                << QString();
        QTest::newRow("garbage") << QStringList{"--garbage"} << QJsonObject() << QString("this is not JSON {");
        QTest::newRow("close after one") << QStringList{"--close-after", "1"} << QJsonObject() << QString("closed");
    }

    void faults()
    {
        QFETCH(QStringList, options);
        QFETCH(QJsonObject, answer);
        QFETCH(QString, then);
        SimulatorProcess sim;
        QVERIFY(sim.start(options));
        WsClient client;
        QVERIFY(client.open(sim.url()));
        const QJsonObject got = client.call("session_create", "session.create");
        if (answer.isEmpty())
            QVERIFY(got.value("result").toObject().value("sid").isString());
        else
            QCOMPARE(got, answer);
        if (then == "closed")
            QVERIFY(client.waitClosed());
        else
            QCOMPARE(client.nextText(then.isEmpty() ? 300 : 5000), then);
    }

    // ---------------------------------------------------------------------------------------
    // Hostile peers: frames that break the protocol, sent in answer to the first request after
    // session.create; the connection stays open until the client closes it.

    void badAnswers_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<int>("closeCode");      // how Qt's client closes in reaction
        QTest::addColumn<bool>("unfinishedText"); // text frames without FIN came first
        QTest::newRow("endless answer") << "--endless-answer" << int(QWebSocketProtocol::CloseCodeTooMuchData) << true;
        QTest::newRow("invalid UTF-8") << "--invalid-utf8" << int(QWebSocketProtocol::CloseCodeWrongDatatype) << false;
        QTest::newRow("huge frame") << "--huge-frame" << int(QWebSocketProtocol::CloseCodeTooMuchData) << false;
    }

    void badAnswers()
    {
        QFETCH(QString, option);
        QFETCH(int, closeCode);
        QFETCH(bool, unfinishedText);
        SimulatorProcess sim;
        QVERIFY(sim.start({option, "-v"}));
        WsClient client;
        // Small enough that the endless message is refused within a second.
        client.socket().setMaxAllowedIncomingMessageSize(8 * 1024 * 1024);
        QSignalSpy frames(&client.socket(), &QWebSocket::textFrameReceived);
        QVERIFY(client.open(sim.url()));
        QVERIFY(client.call("session_create", "session.create").value("result").toObject().contains("sid"));
        frames.clear();
        client.send({{"id", 1}, {"method", "sim.echo"}});
        QVERIFY(client.waitClosed(10000));
        QCOMPARE(int(client.socket().closeCode()), closeCode);
        QCOMPARE(client.pending(), 0); // no message came whole
        if (unfinishedText) {
            QVERIFY(frames.count() >= 2);
            for (const QList<QVariant>& frame : std::as_const(frames))
                QCOMPARE(frame.at(1).toBool(), false);
        } else {
            QCOMPARE(frames.count(), 0);
        }
        // The simulator lets the connection go once the client went.
        QVERIFY(waitForLog(sim, "daemonsim: connection closed"));
    }

    void pingFloodStopsReading()
    {
        SimulatorProcess sim;
        QVERIFY(sim.start({"--ping-flood", "-v"}));
        WsClient client;
        QVERIFY(client.open(sim.url()));
        QVERIFY(client.call("session_create", "session.create").value("result").toObject().contains("sid"));
        // Nothing is answered any more and the pongs to the pings pile up on the client's side.
        client.send({{"id", 1}, {"method", "sim.echo"}});
        QVERIFY(QTest::qWaitFor([&] { return client.socket().bytesToWrite() > 8 * 1024 * 1024; }, 20000));
        QCOMPARE(client.pending(), 0);
        client.socket().abort();
        QVERIFY(waitForLog(sim, "daemonsim: connection closed"));
    }

    void hugeHeaderFailsTheHandshake()
    {
        SimulatorProcess sim;
        QVERIFY(sim.start({"--huge-header"}));
        QWebSocket socket;
        QSignalSpy connected(&socket, &QWebSocket::connected);
        QSignalSpy errors(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error));
        socket.open(QUrl(sim.url()));
        QVERIFY(errors.wait(10000));
        QCOMPARE(socket.errorString(), "Header is too large");
        QCOMPARE(connected.count(), 0);
    }

    void closeAfterCountsEveryMessage()
    {
        SimulatorProcess sim;
        QVERIFY(sim.start({"--close-after", "3"}));
        WsClient client;
        QVERIFY(client.open(sim.url()));
        QCOMPARE(client.call(1, "sim.echo").value("id"), QJsonValue(1));
        client.sendText("not json");
        QCOMPARE(client.next().value("error").toObject().value("code"), QJsonValue(-32700));
        QCOMPARE(client.call(3, "sim.echo").value("id"), QJsonValue(3));
        QVERIFY(client.waitClosed());
    }

    void closeAfterZeroClosesAtOnce()
    {
        SimulatorProcess sim;
        QVERIFY(sim.start({"--close-after", "0"}));
        QWebSocket socket;
        QSignalSpy connected(&socket, &QWebSocket::connected);
        QSignalSpy disconnected(&socket, &QWebSocket::disconnected);
        socket.open(QUrl(sim.url()));
        QVERIFY(disconnected.wait(5000));
        QCOMPARE(connected.count(), 1);
        QCOMPARE(socket.closeCode(), QWebSocketProtocol::CloseCodeNormal);
    }

    void delayHoldsEveryAnswer()
    {
        SimulatorProcess sim;
        QVERIFY(sim.start({"--delay", "300"}));
        WsClient client;
        QVERIFY(client.open(sim.url()));
        QElapsedTimer clock;
        clock.start();
        client.send({{"id", 1}, {"method", "sim.echo"}});
        client.send({{"id", 2}, {"method", "sim.error"}});
        QCOMPARE(client.nextText(200), QString());
        QCOMPARE(client.next().value("id"), QJsonValue(1));
        QCOMPARE(client.next().value("id"), QJsonValue(2));
        QVERIFY(clock.elapsed() >= 300);
    }

    void verboseLogsTraffic()
    {
        SimulatorProcess sim;
        QVERIFY(sim.start({"-v"}));
        WsClient client;
        QVERIFY(client.open(sim.url()));
        QCOMPARE(client.call(77, "sim.echo", {{"marker", "m1"}}).value("id"), QJsonValue(77));
        sim.stop();
        const QByteArray err = sim.process().readAllStandardError();
        QVERIFY2(err.contains(R"(recv {"id":77,"method":"sim.echo","params":{"marker":"m1"}})"), err.constData());
        QVERIFY2(err.contains(R"(send {"id":77,"result":{"marker":"m1"}})"), err.constData());
    }

    void endsCleanlyOnSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void endsCleanlyOnSignal()
    {
        QFETCH(int, signal);
        SimulatorProcess sim;
        QVERIFY(sim.start());
        WsClient client;
        QVERIFY(client.open(sim.url()));
        QCOMPARE(::kill(pid_t(sim.process().processId()), signal), 0);
        QVERIFY(sim.process().waitForFinished(5000));
        QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.process().exitCode(), 0);
        QVERIFY(client.waitClosed());
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        QTest::newRow("help") << QStringList{"-h"} << 0 << QByteArray("Usage:") << QByteArray();
        QTest::newRow("long help") << QStringList{"--help"} << 0 << QByteArray("--close-after <N>") << QByteArray();
        QTest::newRow("bad port") << QStringList{"-p", "70000"} << 2 << QByteArray()
                                  << QByteArray("daemonsim: invalid port '70000'\n");
        QTest::newRow("bad delay") << QStringList{"--delay", "-1"} << 2 << QByteArray()
                                   << QByteArray("daemonsim: invalid delay '-1'\n");
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 2 << QByteArray()
                                        << QByteArray("daemonsim: Unknown option 'frobnicate'.\n");
        QTest::newRow("host not an address") << QStringList{"--host", "localhost"} << 2 << QByteArray()
                                             << QByteArray("daemonsim: invalid address 'localhost'\n");
        QTest::newRow("two bad answers") << QStringList{"--huge-frame", "--invalid-utf8"} << 2 << QByteArray()
                                         << QByteArray("daemonsim: choose one of --endless-answer, --invalid-utf8 "
                                                       "and --huge-frame\n");
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        const ProgramResult r = runProgram(DAEMONSIM_BIN, arguments, 10000);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, exitCode);
        QVERIFY2(out.isEmpty() ? r.out.isEmpty() : r.out.contains(out), r.out.constData());
        QVERIFY2(err.isEmpty() ? r.err.isEmpty() : r.err.startsWith(err), r.err.constData());
    }

private:
    SimulatorProcess m_sim;
};

QTEST_GUILESS_MAIN(TestDaemonSim)
#include "tst_daemonsim.moc"
