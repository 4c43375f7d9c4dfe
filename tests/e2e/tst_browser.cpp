#include "vt_browser.h"
#include "vt_main.h"
#include "vt_reporter.h"

#include "LogCapture.h"
#include "Peers.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {

Tester::HttpRequest getOf(const QString& target, const QString& token)
{
    Tester::HttpRequest request;
    request.target = target;
    request.token = token;
    return request;
}

} // namespace

using namespace Tester;

namespace {

/// Every signal of a browser, in the order they came, as one line each.
class Recorder
{
public:
    explicit Recorder(Browser& browser)
    {
        QObject::connect(&browser, &Browser::error, [this] { events << "error"; });
        QObject::connect(&browser, &Browser::request,
                         [this](const QString&, const QString& target) { events << "request " + target; });
        QObject::connect(&browser, &Browser::http_response,
                         [this](int code) { events << "http_response " + QString::number(code); });
        QObject::connect(&browser, &Browser::json_result, [this](const QJsonObject& json, const QString& message) {
            events << "json_result " + QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)) + " | "
                          + message;
        });
        QObject::connect(&browser, &Browser::http_body, [this](const QString& body) { events << "http_body " + body; });
        QObject::connect(&browser, &Browser::request_finished, [this](bool ok) {
            events << QStringLiteral("request_finished %1").arg(ok ? "true" : "false");
            ++finished;
        });
    }

    bool waitFinished(int count = 1, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return finished >= count; }, timeoutMs);
    }

    QStringList events;
    int finished = 0;
};

} // namespace

class TestBrowser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_php.start(PHP_FIXTURES)); }

    void initRecordsAndIsReady()
    {
        Options options;
        TestSuite suite("Setup");
        Browser browser(&options, nullptr);
        QSignalSpy ready(&browser, &Browser::ready);
        QVERIFY(browser.init(&suite));
        QCOMPARE(ready.count(), 1);
        QVERIFY(browser.isReady());
        QCOMPARE(suite.tests().size(), 1);
        QCOMPARE(suite.tests().first()->name(), "Browser initialization");
        QCOMPARE(suite.tests().first()->status(), TestPassed);
        browser.close();
        QVERIFY(!browser.isReady());
    }

    void responses_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QStringList>("expected"); // after "request <url>"
        const QString jsonBody = R"({"result":{"a":1}})";
        QTest::newRow("JSON object") << "json.php?result={\"a\":1}" << ""
                                     << QStringList{"http_response 200", "json_result " + jsonBody + " | " + jsonBody,
                                                    "http_body " + jsonBody, "request_finished true"};
        const QString errorBody = R"({"error":{"code":5,"message":"bad"}})";
        QTest::newRow("JSON error") << "json.php?error=bad&code=5" << ""
                                    << QStringList{"http_response 200", "json_result " + errorBody + " | " + errorBody,
                                                   "http_body " + errorBody, "request_finished true"};
        QTest::newRow("JSON array") << "array.php" << ""
                                    << QStringList{"http_response 200", "http_body [1,2,3]", "request_finished true"};
        QTest::newRow("404") << "status.php?code=404" << ""
                             << QStringList{"http_response 404", "http_body status 404", "request_finished true"};
        QTest::newRow("503") << "status.php?code=503" << ""
                             << QStringList{"http_response 503", "http_body status 503", "request_finished true"};
        QTest::newRow("CR LF and LF") << "lines.php" << ""
                                      << QStringList{"http_response 200", R"(http_body <p>one</p>\n<p>two</p>\n<p>three</p>)",
                                                     "request_finished true"};
        const QString noToken = R"({"skeintok":null,"user_agent":"Orvane Test"})";
        QTest::newRow("no token header") << "headers.php" << ""
                                         << QStringList{"http_response 200", "json_result " + noToken + " | " + noToken,
                                                        "http_body " + noToken, "request_finished true"};
        const QString token = R"({"skeintok":"tok-1","user_agent":"Orvane Test"})";
        QTest::newRow("token header") << "headers.php" << "tok-1"
                                      << QStringList{"http_response 200", "json_result " + token + " | " + token,
                                                     "http_body " + token, "request_finished true"};
        const QString utf8Token = R"({"skeintok":"t\u00f6k","user_agent":"Orvane Test"})";
        QTest::newRow("token as UTF-8") << "headers.php" << QString::fromUtf8("t\u00f6k")
                                        << QStringList{"http_response 200",
                                                       "json_result " + QString::fromUtf8("{\"skeintok\":\"t\u00f6k\","
                                                                                          "\"user_agent\":\"Orvane Test\"}")
                                                           + " | " + utf8Token,
                                                       "http_body " + utf8Token, "request_finished true"};
    }

    void responses()
    {
        QFETCH(QString, target);
        QFETCH(QString, token);
        QFETCH(QStringList, expected);
        Options options;
        options.serverAddress = m_php.baseUrl();
        Browser browser(&options, nullptr);
        browser.init(nullptr);
        Recorder recorder(browser);
        QVERIFY(browser.fetch(nullptr, getOf(target, token)));
        QVERIFY(recorder.waitFinished());
        const QString url = QUrl(m_php.baseUrl() + "/" + target, QUrl::TolerantMode).toString();
        QCOMPARE(recorder.events, QStringList{"request " + url} + expected);
    }

    void logsTheExchange()
    {
        LogCapture log;
        Options options;
        options.serverAddress = m_php.baseUrl();
        Browser browser(&options, nullptr);
        browser.init(nullptr);
        Recorder recorder(browser);
        QVERIFY(browser.fetch(nullptr, getOf("status.php?code=404", QString())));
        QVERIFY(recorder.waitFinished());
        QVERIFY(log.has(4, "HTTP GET " + m_php.baseUrl() + "/status.php?code=404"));
        QVERIFY(log.has(3, "HTTP REQUEST FINISHED"));
        QVERIFY(log.has(5, "HTTP RESPONSE: 404"));
        QVERIFY(log.has(5, "HTTP HEADER RECV: Content-type: text/plain;charset=UTF-8"));
        QVERIFY(log.has(5, "HTTP BODY RECV: status 404"));
        // An error status is logged as a network error too.
        QVERIFY(log.has(3, "Network error " + browser.lastError()));
        QVERIFY(browser.lastError().contains("Not Found"));
    }

    void requestUrls_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("url");
        QTest::newRow("default address gets port 80") << "http://127.0.0.1" << "index.php"
                                                      << "http://127.0.0.1:80/index.php";
        QTest::newRow("own port kept") << "http://127.0.0.1:8080" << "a/b.php?x=1" << "http://127.0.0.1:8080/a/b.php?x=1";
        QTest::newRow("one slash before the target") << "http://127.0.0.1:8080" << "/x" << "http://127.0.0.1:8080/x";
        QTest::newRow("one slash after the address") << "http://127.0.0.1:8080/" << "x" << "http://127.0.0.1:8080/x";
        QTest::newRow("no host from the target") << "http://127.0.0.1:8080/" << "//elsewhere/x"
                                                 << "http://127.0.0.1:8080/elsewhere/x";
        QTest::newRow("tolerant parsing") << "http://127.0.0.1:8080" << "a b.php" << "http://127.0.0.1:8080/a b.php";
        QTest::newRow("https keeps its default port") << "https://127.0.0.1" << "x" << "https://127.0.0.1/x";
        QTest::newRow("http URL stands as it is") << "http://127.0.0.1:8080" << "http://127.0.0.1:9/status.php"
                                                  << "http://127.0.0.1:9/status.php";
        QTest::newRow("https URL stands as it is") << "http://127.0.0.1:8080/app" << "HTTPS://127.0.0.1:9/x?a=1"
                                                   << "https://127.0.0.1:9/x?a=1";
    }

    void requestUrls()
    {
        QFETCH(QString, server);
        QFETCH(QString, target);
        QFETCH(QString, url);
        Options options;
        options.serverAddress = server;
        Browser browser(&options, nullptr);
        browser.init(nullptr);
        QSignalSpy request(&browser, &Browser::request);
        QSignalSpy finished(&browser, &Browser::request_finished);
        QVERIFY(browser.fetch(nullptr, getOf(target, QString())));
        QCOMPARE(request.count(), 1);
        QCOMPARE(request.first().at(1).toString(), url);
        QVERIFY(finished.wait(10000)); // nothing listens there; let the reply end before the browser goes
    }

    void unreachableServer()
    {
        LogCapture log;
        Options options;
        options.serverAddress = QStringLiteral("http://127.0.0.1:%1").arg(Peers::freePort());
        Browser browser(&options, nullptr);
        browser.init(nullptr);
        TestSuite suite("tests");
        TestCase* record = suite.addTest("t");
        Recorder recorder(browser);
        QVERIFY(browser.fetch(record, getOf("index.php", QString())));
        QVERIFY(recorder.waitFinished());
        QCOMPARE(recorder.events, (QStringList{"request " + options.serverAddress + "/index.php", "error",
                                               "request_finished false"}));
        // No response came: the error names the URL and says nothing of a response code.
        const QString error = "Connection refused, requesting " + options.serverAddress + "/index.php";
        QCOMPARE(browser.lastError(), error);
        QVERIFY(log.has(3, "Network error Connection refused"));
        QVERIFY(!log.messages().join('\n').contains("Invalid HTTP response code"));
        QCOMPARE(record->status(), TestError);
        QCOMPARE(record->failures().first().message, "Invalid HTTP response code");
        QCOMPARE(record->failures().first().text, error);
    }

    void answerWithoutStatus()
    {
        // A server that answers with no HTTP status line at all.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
            QTcpSocket* peer = server.nextPendingConnection();
            QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer] {
                peer->readAll();
                peer->write("garbage without a status\r\n\r\n");
                peer->disconnectFromHost();
            });
            QObject::connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
        });
        Options options;
        options.serverAddress = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
        Browser browser(&options, nullptr);
        browser.init(nullptr);
        TestSuite suite("tests");
        TestCase* record = suite.addTest("t");
        Recorder recorder(browser);
        QVERIFY(browser.fetch(record, getOf("x", QString())));
        QVERIFY(recorder.waitFinished());
        QCOMPARE(recorder.events.mid(1), (QStringList{"error", "request_finished false"}));
        QVERIFY(!browser.lastError().isEmpty());
        QCOMPARE(record->status(), TestError);
        QCOMPARE(record->failures().first().message, "Invalid HTTP response code");
    }

    void invalidTarget_data()
    {
        QTest::addColumn<bool>("withRecord");
        QTest::newRow("with a record") << true;
        QTest::newRow("without a record") << false;
    }

    void invalidTarget()
    {
        QFETCH(bool, withRecord);
        LogCapture log;
        Options options;
        options.serverAddress = "http://127.0.0.1:99999";
        Browser browser(&options, nullptr);
        browser.init(nullptr);
        TestSuite suite("tests");
        TestCase* record = withRecord ? suite.addTest("t") : nullptr;
        Recorder recorder(browser);
        QVERIFY(!browser.fetch(record, getOf("x", QString())));
        QCOMPARE(recorder.events, QStringList{"error"});
        const QString sentence = "Invalid target 'http://127.0.0.1:99999/x': "
                                 + QUrl("http://127.0.0.1:99999/x", QUrl::TolerantMode).errorString();
        QVERIFY(sentence.contains("Invalid port or port number out of range"));
        QVERIFY(log.has(0, sentence));
        if (withRecord) {
            QCOMPARE(record->status(), TestError);
            QCOMPARE(record->failures().first().message, "Invalid target URL");
            QCOMPARE(record->failures().first().text, sentence);
        }
        QTest::qWait(50);
        QCOMPARE(recorder.finished, 0);
    }

    void tokenThatWouldSplitTheRequest()
    {
        // Tasks refuse such tokens first; the browser never sends one either.
        LogCapture log;
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        Options options;
        options.serverAddress = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
        Browser browser(&options, nullptr);
        browser.init(nullptr);
        TestSuite suite("tests");
        TestCase* record = suite.addTest("t");
        Recorder recorder(browser);
        QVERIFY(!browser.fetch(record, getOf("x", "a\r\nX-Injected: 1")));
        QCOMPARE(recorder.events, QStringList{"error"});
        QVERIFY(log.has(0, "token contains a line break or NUL; not sent"));
        QCOMPARE(record->status(), TestError);
        QCOMPARE(record->failures().first().message, "Token not sent");
        QVERIFY(!server.waitForNewConnection(100));
    }

    void sameOrigin_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("other path and query") << "http://h:8080/a" << "http://h:8080/b?c" << true;
        QTest::newRow("default port written out") << "http://h/a" << "http://h:80/b" << true;
        QTest::newRow("https default port") << "https://h/a" << "https://h:443/b" << true;
        QTest::newRow("host name case") << "http://Host:1/a" << "http://host:1/b" << true;
        QTest::newRow("other port") << "http://h:8080/a" << "http://h:8081/a" << false;
        QTest::newRow("other scheme") << "http://h/a" << "https://h/a" << false;
        QTest::newRow("other host") << "http://127.0.0.1/a" << "http://localhost/a" << false;
    }

    void sameOrigin()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(Browser::sameOrigin(QUrl(a), QUrl(b)), same);
        QCOMPARE(Browser::sameOrigin(QUrl(b), QUrl(a)), same);
    }

    void nextRequestFromASignal()
    {
        // The runner starts the next task from the signals of a reply; each reply still
        // reports its own outcome.
        Options options;
        options.serverAddress = m_php.baseUrl();
        Browser browser(&options, nullptr);
        browser.init(nullptr);
        Recorder recorder(browser);
        bool started = false;
        QObject::connect(&browser, &Browser::http_body, &browser, [&] {
            if (!std::exchange(started, true))
                QVERIFY(browser.fetch(nullptr, getOf("slow.php?ms=200", QString())));
        });
        QVERIFY(browser.fetch(nullptr, getOf("status.php?code=201", QString())));
        QVERIFY(recorder.waitFinished(2));
        QCOMPARE(recorder.events.filter("request_finished"),
                 (QStringList{"request_finished true", "request_finished true"}));
        QVERIFY(recorder.events.contains("http_body slept 200 ms"));
    }

private:
    PhpServer m_php;
};

QTEST_GUILESS_MAIN(TestBrowser)
#include "tst_browser.moc"
