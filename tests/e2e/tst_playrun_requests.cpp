// Requests beyond GET against php -S: methods, headers, query strings, bodies, cookies and
// redirects. What the server received is read from the log that echo.php writes, not from
// what playrun says about it.

#include "PlayrunBench.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

/// The member at a dotted path ("headers.content-type", "files.doc.size").
QJsonValue at(QJsonValue value, const QString& path)
{
    // Walks the path one member at a time, e.g. "files.doc.size" reads files, then doc, then size;
    // a missing member or a non-object on the way ends as undefined, which equals no value that
    // jsonOf parses from a check.
    for (const QString& step : path.split(QLatin1Char('.')))
        value = value.toObject().value(step);
    return value;
}

/// A JSON value written as JSON ("5", "\"5\"", "null", "[1, \"2\"]").
QJsonValue jsonOf(const QString& text)
{
    // QJsonDocument only parses an object or array at the top, so the text is wrapped in brackets
    // and the single element taken back out; this lets bare scalars such as 5, "5" or null be
    // written in the checks.
    return QJsonDocument::fromJson(("[" + text + "]").toUtf8()).array().first();
}

} // namespace

// Each test function runs playrun against the simulator and php -S serving PHP_FIXTURES, then
// compares what echo.php logged, one JSON line per request, with what the playbook asked for.
class TestPlayrunRequests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_bench.startSimulator());
        // The PHP fixtures (echo.php, login.php, home.php, cookies.php, redirect.php) are served
        // from this folder; every request below names one of them.
        QVERIFY(m_bench.startWeb(QStringLiteral(PHP_FIXTURES)));
        // The file has a CRLF and quotes so that bodies and uploads show byte-exact handling: 12
        // bytes for "first line\r\n" plus 14 for "second \"line\"\n" make the 26 that the rows
        // expect.
        m_bench.write("upload.txt", "first line\r\nsecond \"line\"\n");
    }

    // Runs before each test function and each data row, so receivedRequests counts only the
    // requests of the current row.
    void init() { QFile::remove(echoLog()); }

    // ---------------------------------------------------------------------------------------
    // Each request key, and what the page received of it. The playbook stores n = 5 (a number)
    // first, for the keys that expand variables.

    void requestKeysReachTheServer_data()
    {
        QTest::addColumn<QString>("task");
        // Each entry is "path=JSON": the dotted path into the echo, then the expected value as
        // JSON text, split at the first '='.
        QTest::addColumn<QStringList>("received"); // "path=JSON" of the page's echo
        // The password carries &, space, = and + so that form encoding must escape them; ${n}
        // expands to 5 inside the string.
        QTest::newRow("post form") << "post: echo.php\n    form: {user: alice, password: \"p&s s=\u00e9+${n}\"}"
                                   << QStringList{"method=\"POST\"", "form.user=\"alice\"", "form.password=\"p&s s=\u00e9+5\"",
                                                  "headers.content-type=\"application/x-www-form-urlencoded\""};
        // ${n} alone becomes the number 5, while "${n}" and x${n} stay strings; true stays a
        // boolean and nested list items keep their own types.
        QTest::newRow("put json keeps the types")
            << "put: echo.php\n    json:\n      count: ${n}\n      label: \"${n}\"\n      text: x${n}\n      on: true\n"
               "      list: [1, \"2\", {a: b}]"
            << QStringList{"method=\"PUT\"", "json.count=5", "json.label=\"5\"", "json.text=\"x5\"", "json.on=true",
                           "json.list=[1, \"2\", {\"a\": \"b\"}]", "headers.content-type=\"application/json\""};
        QTest::newRow("json sequence") << "post: echo.php\n    json:\n      - ${n}\n      - \"${n}\""
                                       << QStringList{"json=[5, \"5\"]"};
        QTest::newRow("patch text body with its type")
            << "patch: echo.php\n    body: \"a,b\\n${n},2\\n\"\n    content_type: text/csv"
            << QStringList{"method=\"PATCH\"", "body=\"a,b\\n5,2\\n\"", "headers.content-type=\"text/csv\""};
        QTest::newRow("text body is plain text") << "post: echo.php\n    body: hello"
                                                 << QStringList{"body=\"hello\"", "headers.content-type=\"text/plain; charset=utf-8\""};
        // The file is sent unchanged: CR, quotes and all 26 bytes.
        QTest::newRow("body from a file") << "put: echo.php\n    body: {file: upload.txt}"
                                          << QStringList{"body=\"first line\\r\\nsecond \\\"line\\\"\\n\"", "body_length=26"};
        QTest::newRow("multipart text and file")
            << "post: echo.php\n    multipart:\n      title: \"Report ${n}\"\n      doc: {file: upload.txt, type: text/plain}"
            << QStringList{"form.title=\"Report 5\"", "files.doc.name=\"upload.txt\"", "files.doc.type=\"text/plain\"",
                           "files.doc.size=26", "files.doc.error=0",
                           "files.doc.content=\"first line\\r\\nsecond \\\"line\\\"\\n\""};
        // A list value repeats its key (tag=a&tag=b); space goes out as %20, & = + are escaped and
        // é as its UTF-8 bytes %C3%A9, while the server decodes q back to the original text.
        QTest::newRow("delete with a query")
            << "delete: echo.php\n    query: {page: \"${n}\", tag: [a, b], q: \"a b&c=d+\u00e9\"}"
            << QStringList{"method=\"DELETE\"", "uri=\"/echo.php?page=5&tag=a&tag=b&q=a%20b%26c%3Dd%2B%C3%A9\"",
                           "query.q=\"a b&c=d+\u00e9\"", "body_length=0"};
        // The added query is joined to the target's own with &, not put in place of it.
        QTest::newRow("query after a target's own") << "get: echo.php?x=1\n    query: {y: 2}"
                                                    << QStringList{"uri=\"/echo.php?x=1&y=2\""};
        QTest::newRow("headers expanded, a default replaced")
            << "get: echo.php\n    headers: {X-Trace: \"run ${n}\", User-Agent: custom/1}"
            << QStringList{"headers.x-trace=\"run 5\"", "headers.user-agent=\"custom/1\""};
        QTest::newRow("cookies in one header") << "get: echo.php\n    cookies: {lang: en, theme: \"${n}\"}"
                                               << QStringList{"cookies.lang=\"en\"", "cookies.theme=\"5\"",
                                                              "headers.cookie=\"lang=en; theme=5\""};
        QTest::newRow("head") << "head: echo.php\n    response: 200" << QStringList{"method=\"HEAD\""};
        // %ECHO% is turned into the absolute URL in the test function, since the port is known
        // only once the server runs.
        QTest::newRow("full URL stands as it is") << "get: %ECHO%?abs=1" << QStringList{"uri=\"/echo.php?abs=1\""};
    }

    void requestKeysReachTheServer()
    {
        QFETCH(QString, task);
        QFETCH(QStringList, received);
        // The placeholder needs the live base URL, so it is filled here and not in the data.
        task.replace("%ECHO%", m_bench.web().baseUrl() + "/echo.php");
        // The first task makes echo.php return {n: 5} and stores json.n as n, so n holds a number
        // and the keys that expand variables show whether its type survives.
        const QString playbook = QStringLiteral(R"(test: request keys
tasks:
  - post: echo.php
    json: {n: 5}
    fields:
      - {name: json.n, store: n}
  - %1
)").arg(task);
        const ProgramResult r = m_bench.run({m_bench.write("keys.yaml", playbook.toUtf8())});
        VERIFY_RUN(r.finished && r.exitCode == 0, r);
        const QList<QJsonObject> echoes = receivedRequests();
        // Exactly two requests: the one that stores n and the task under test; the checks look
        // only at the last.
        QCOMPARE(echoes.size(), 2);
        const QJsonObject last = echoes.last();
        for (const QString& check : received) {
            // section keeps everything after the first '=' in the value, so
            // "uri=\"/echo.php?page=5&tag=a\"" gives the path uri and the whole quoted URI.
            const QString path = check.section('=', 0, 0);
            const QJsonValue expected = jsonOf(check.section('=', 1));
            // A check whose JSON does not parse would come out undefined, and undefined would also
            // match a missing member in at(); this guard rules that out.
            QVERIFY2(!expected.isUndefined(), qPrintable(check));
            QVERIFY2(at(last, path) == expected, qPrintable(path + " is " + QJsonDocument(last).toJson()));
        }
    }

    // ---------------------------------------------------------------------------------------
    // A login form, then the page behind it with the session cookie; the next test starts
    // without the session.

    void loginFlowKeepsTheSessionForTheTest()
    {
        // Both tests run in one playrun call; the second test must get 401 from home.php, which
        // shows the jar from the first test was dropped at the test boundary.
        const ProgramResult r = m_bench.runPlaybook(R"(test: log in
tasks:
  - post: login.php
    form: {user: alice, password: open sesame}
    response: 200
    fields:
      - {name: user, value: alice}
      - {name: method, value: GET}
  - get: home.php
    response: 200
    fields:
      - {name: user, value: alice}
  - get: echo.php
---
test: a new test has no session
tasks:
  - get: home.php
    response: 401
  - get: echo.php
)", {"-s", m_bench.web().baseUrl()});
        VERIFY_RUN(r.finished && r.exitCode == 0, r);
        const QList<QJsonObject> echoes = receivedRequests();
        // Only echo.php writes the log, so each test leaves one record, the last request of that
        // test.
        QCOMPARE(echoes.size(), 2);
        // The PHP session id must have come back from the login test; its length shows a real id,
        // not an empty cookie.
        QVERIFY2(at(echoes[0], "cookies.PHPSESSID").toString().size() > 10, QJsonDocument(echoes[0]).toJson().constData());
        // home.php started a session of its own for the new test, not the first test's.
        QVERIFY(at(echoes[1], "cookies.PHPSESSID") != at(echoes[0], "cookies.PHPSESSID"));
    }

    // Max-Age=0 and an Expires in the past remove a cookie; the task's own cookies win over
    // the jar's.
    void cookieJarFollowsTheServer_data()
    {
        QTest::addColumn<QString>("tasks");
        // The cookies object in the last echo must equal this JSON exactly, so an expired cookie
        // that is still sent fails the row.
        QTest::addColumn<QString>("cookies"); // as the page received them, JSON
        QTest::newRow("kept") << "- get: cookies.php?set=a:1,b:2\n  - get: echo.php" << R"({"a": "1", "b": "2"})";
        QTest::newRow("Max-Age=0") << "- get: cookies.php?set=a:1,b:2\n  - get: cookies.php?expire=a\n  - get: echo.php"
                                   << R"({"b": "2"})";
        QTest::newRow("Expires in the past")
            << "- get: cookies.php?set=a:1,b:2\n  - get: cookies.php?expire=b&expire_by=date\n  - get: echo.php" << R"({"a": "1"})";
        // A second Set-Cookie with the same name replaces the value in the jar and does not add a
        // second cookie.
        QTest::newRow("replaced") << "- get: cookies.php?set=a:1\n  - get: cookies.php?set=a:9\n  - get: echo.php" << R"({"a": "9"})";
        QTest::newRow("the task's own win") << "- get: cookies.php?set=a:1,b:2\n  - get: echo.php\n    cookies: {b: mine}"
                                            << R"({"a": "1", "b": "mine"})";
    }

    void cookieJarFollowsTheServer()
    {
        QFETCH(QString, tasks);
        QFETCH(QString, cookies);
        // Each data row puts "\n  - " between its tasks, so after %1 every task is indented under
        // tasks: like the first.
        const QString playbook = QStringLiteral("test: jar\ntasks:\n  %1\n").arg(tasks);
        const ProgramResult r = m_bench.runPlaybook(playbook.toUtf8(), {"-s", m_bench.web().baseUrl()});
        VERIFY_RUN(r.finished && r.exitCode == 0, r);
        const QList<QJsonObject> echoes = receivedRequests();
        QVERIFY(!echoes.isEmpty());
        // Order in the object does not matter: QJsonObject compares members by name.
        QCOMPARE(at(echoes.last(), "cookies").toObject(), QJsonDocument::fromJson(cookies.toUtf8()).object());
    }

    // ---------------------------------------------------------------------------------------
    // Redirects: 301/302/303 after a POST become a GET without the body, 303 does so for any
    // method but HEAD, 307/308 keep method and body, 301/302 keep PUT and DELETE.

    void redirectsByMethod_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("code");
        // The method that echo.php logged after playrun followed the redirect.
        QTest::addColumn<QString>("method"); // that reached echo.php
        QTest::addColumn<bool>("withBody");
        QTest::newRow("POST 301") << "post" << 301 << "GET" << false;
        QTest::newRow("POST 302") << "post" << 302 << "GET" << false;
        QTest::newRow("POST 303") << "post" << 303 << "GET" << false;
        QTest::newRow("POST 307") << "post" << 307 << "POST" << true;
        QTest::newRow("POST 308") << "post" << 308 << "POST" << true;
        QTest::newRow("PUT 302") << "put" << 302 << "PUT" << true;
        // 303 turns PUT into GET too, while 302 keeps PUT; the rows cover both sides of the rule.
        QTest::newRow("PUT 303") << "put" << 303 << "GET" << false;
        QTest::newRow("DELETE 301") << "delete" << 301 << "DELETE" << true;
        QTest::newRow("PATCH 308") << "patch" << 308 << "PATCH" << true;
    }

    void redirectsByMethod()
    {
        QFETCH(QString, kind);
        QFETCH(int, code);
        QFETCH(QString, method);
        QFETCH(bool, withBody);
        // The form {a: 1} is the body; after the redirect it must arrive as a=1 or not at all, as
        // withBody says.
        const ProgramResult r = m_bench.runPlaybook(QStringLiteral(R"(test: redirect
tasks:
  - %1: redirect.php?code=%2&to=echo.php
    form: {a: 1}
    response: 200
)").arg(kind).arg(code).toUtf8(), {"-s", m_bench.web().baseUrl()});
        VERIFY_RUN(r.finished && r.exitCode == 0, r);
        const QList<QJsonObject> echoes = receivedRequests();
        // redirect.php does not write the log, so the one record is the followed request to
        // echo.php.
        QCOMPARE(echoes.size(), 1);
        QCOMPARE(at(echoes[0], "method").toString(), method);
        QCOMPARE(at(echoes[0], "body").toString(), withBody ? QStringLiteral("a=1") : QString());
        // When the body is dropped its Content-Type must go with it; a kept body keeps its header.
        QCOMPARE(at(echoes[0], "headers.content-type").isUndefined(), !withBody);
    }

    // follow: false makes the redirect the response: its status, Location and headers are
    // checked and kept, and its target is never asked for.
    void redirectNotFollowed()
    {
        // The Location and X-Redirect-Method values are stored, then checked by the asserts, which
        // shows that headers of an unfollowed redirect can be stored; X-Echo-Method must be absent
        // because echo.php never answered.
        const ProgramResult r = m_bench.runPlaybook(R"(test: not followed
tasks:
  - post: redirect.php?code=303&to=echo.php
    form: {a: 1}
    follow: false
    response: 303
    response_headers:
      - name: location
        value: echo.php
        store: where
      - name: X-Redirect-Method
        regexp: ^PO
        store_global: method
      - name: X-Echo-Method
        flags: absent
  - assert: where
    eq: echo.php
  - assert: method
    eq: POST
)", {"-s", m_bench.web().baseUrl()});
        VERIFY_RUN(r.finished && r.exitCode == 0, r);
        // No record at all: the redirect target was never requested.
        QCOMPARE(receivedRequests().size(), 0);
    }

    void responseHeaderChecksFail_data()
    {
        QTest::addColumn<QString>("check");
        QTest::addColumn<QString>("failure");
        QTest::newRow("value") << "{name: x-echo-method, value: PUT}"
                               << "GET echo.php has failed: header 'x-echo-method': EXPECTED 'PUT', ACTUAL 'GET'";
        QTest::newRow("regexp") << "{name: Content-Type, regexp: ^text/}"
                                << "GET echo.php has failed: header 'Content-Type': EXPECTED '^text/', ACTUAL 'application/json'";
        // A check with only a name demands the header exists; ETag is not sent by echo.php here.
        QTest::newRow("missing") << "{name: ETag}" << "GET echo.php has failed: No header 'ETag'";
        QTest::newRow("absent") << "{name: X-Echo-Method, flags: absent}"
                                << "GET echo.php has failed: header 'X-Echo-Method': EXPECTED absent, ACTUAL 'GET'";
    }

    void responseHeaderChecksFail()
    {
        QFETCH(QString, check);
        QFETCH(QString, failure);
        const ProgramResult r = m_bench.runPlaybook(
            QStringLiteral("test: header\ntasks:\n  - get: echo.php\n    response_headers: [%1]\n").arg(check).toUtf8(),
            {"-s", m_bench.web().baseUrl()});
        // A failed header check fails the test, which gives exit status 1.
        VERIFY_RUN(r.finished && r.exitCode == 1, r);
        VERIFY_RUN(logged(r, failure), r);
    }

    // ---------------------------------------------------------------------------------------
    // Refusals: nothing reaches the server.

    void refusedBeforeSending_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<int>("status");
        // Exit status 1 is a failed test; the row with 2 is a header name that playrun refuses
        // before any test runs.
        QTest::addColumn<QString>("text");
        QTest::newRow("line break in a header value")
            << "post: echo.php\n    headers: {X-A: \"a\\r\\nX-Injected: 1\"}" << 1
            << "POST echo.php has failed: header 'X-A' contains a line break or NUL; not sent";
        // bad contains a NUL loaded from bad.json, so the check happens after expansion, not only
        // on the text written in the playbook.
        QTest::newRow("NUL from a variable in a header value")
            << "get: echo.php\n    headers: {X-A: \"${bad}\"}" << 1
            << "GET echo.php has failed: header 'X-A' contains a line break or NUL; not sent";
        QTest::newRow("line break in a cookie") << "get: echo.php\n    cookies: {a: \"1\\nX: y\"}" << 1
                                                << "GET echo.php has failed: header 'Cookie' contains a line break or NUL";
        // %DIR% is replaced by the bench folder in the test function, since error texts show the
        // absolute path.
        QTest::newRow("body file missing") << "put: echo.php\n    body: {file: missing.txt}" << 1
                                           << "PUT echo.php has failed: cannot read the body file %DIR%/missing.txt: No such file";
        QTest::newRow("multipart file is a folder") << "post: echo.php\n    multipart: {f: {file: .}}" << 1
                                                    << "POST echo.php has failed: cannot read the body file %DIR%/.: is a directory";
        QTest::newRow("header name not a token") << "get: echo.php\n    headers: {\"X A\": b}" << 2
                                                 << "header name 'X A' is not a valid token";
    }

    void refusedBeforeSending()
    {
        QFETCH(QString, task);
        QFETCH(int, status);
        QFETCH(QString, text);
        m_bench.write("bad.json", R"({"bad": "a\u0000b"})");
        const QString playbook = QStringLiteral("test: refused\ntasks:\n  - %1\n").arg(task);
        const ProgramResult r = m_bench.run({"-s", m_bench.web().baseUrl(), "-L", m_bench.path("bad.json"),
                                             m_bench.write("refused.yaml", playbook.toUtf8())});
        VERIFY_RUN(r.finished && r.exitCode == status, r);
        // path("x") is a file inside the bench folder, so its absolutePath is that folder, the
        // base against which playrun resolves relative body files.
        VERIFY_RUN(logged(r, QString(text).replace("%DIR%", QFileInfo(m_bench.path("x")).absolutePath())), r);
        // An empty log proves the refused request never reached the server.
        QCOMPARE(receivedRequests().size(), 0);
    }

    // ---------------------------------------------------------------------------------------
    // Credentials never show: Authorization, Cookie, Set-Cookie, the token and --secret
    // values, in the traffic log and in the trace of a failed test.

    void credentialsAreMasked()
    {
        m_bench.write("vars.json", R"({"PW": "Pw-0f-the-secret"})");
        // -vvvvv and --trace make playrun print the most of the traffic; --secret PW marks the
        // loaded PW value to be hidden as well.
        const ProgramResult r = m_bench.run({"-vvvvv", "--trace", "--secret", "PW", "-L", m_bench.path("vars.json"),
                                             "-s", m_bench.web().baseUrl(), "-j", m_bench.path("masked.xml"),
                                             m_bench.write("masked.yaml", R"(test: masked
tasks:
  - post: login.php
    form: {user: alice, password: open sesame}
  - post: echo.php?quiet=1
    token: Tok-3n-value
    headers: {Authorization: "Bearer Auth-h3ader-value"}
    cookies: {own: Own-c00kie-value}
    form: {password: "${PW}"}
    response_headers:
      - {name: Content-Type, regexp: json}
  - assert: HTTP_BODY
    eq: nope
)")});
        // The last assert fails on purpose, so the trace of a failed test is printed and written
        // to the JUnit file.
        VERIFY_RUN(r.finished && r.exitCode == 1, r);
        // It all went out: the page received every value.
        const QList<QJsonObject> echoes = receivedRequests();
        // login.php does not log; the one record is the request to echo.php carrying every
        // credential.
        QCOMPARE(echoes.size(), 1);
        QCOMPARE(at(echoes[0], "headers.authorization").toString(), QStringLiteral("Bearer Auth-h3ader-value"));
        // The session's cookie came from the server in a Set-Cookie and went back in the Cookie.
        const QByteArray session = at(echoes[0], "cookies.PHPSESSID").toString().toUtf8();
        QVERIFY(session.size() > 10);
        QCOMPARE(at(echoes[0], "form.password").toString(), QStringLiteral("Pw-0f-the-secret"));
        // The token: key arrives at the server in the header the echo shows as skeintok.
        QCOMPARE(at(echoes[0], "headers.skeintok").toString(), QStringLiteral("Tok-3n-value"));
        // The masked header lines show that the request was logged at all, so the absence checks
        // below are not met merely by an empty log.
        VERIFY_RUN(logged(r, "Authorization: ***") && logged(r, "Cookie: ***") && logged(r, "HTTP POST "), r);
        // Every place a value could surface is searched at once: stdout, stderr and the JUnit
        // file.
        const QByteArray shown = r.out + r.err + m_bench.read("masked.xml");
        // Only fragments are searched for, so a value cut short or partly masked still counts as
        // shown; the session id is the one learnt from Set-Cookie.
        for (const QByteArray& value : {QByteArray("Auth-h3ader"), QByteArray("c00kie-value"), QByteArray("Pw-0f"),
                                        QByteArray("Tok-3n"), session})
            QVERIFY2(!shown.contains(value), value.constData());
    }

private:
    QString echoLog() const
    {
        // The name carries the server's port, matching where echo.php writes its log, so two
        // benches on different ports do not share a log.
        return QDir::temp().filePath(QStringLiteral("playrun-echo-%1").arg(m_bench.web().port()));
    }

    /// What echo.php received, one object for each request, in order.
    QList<QJsonObject> receivedRequests() const
    {
        QFile file(echoLog());
        QList<QJsonObject> echoes;
        // No log file means echo.php was never requested since init removed it, which reads as
        // zero requests.
        if (!file.open(QIODevice::ReadOnly))
            return echoes;
        // The file ends with a newline, so the last piece of the split is empty and skipped; a
        // line that is not a JSON object gives an empty object.
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                echoes.append(QJsonDocument::fromJson(line).object());
        }
        return echoes;
    }

    PlayrunBench m_bench;
};

QTEST_GUILESS_MAIN(TestPlayrunRequests)
#include "tst_playrun_requests.moc"
