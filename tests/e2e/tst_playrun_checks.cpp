// What playbooks check, run end to end against the daemon simulator and php -S: field
// matchers, expectations, wait_for, typed parameters, replies and pages, and daemons that
// misbehave.

#include "PlayrunBench.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

namespace {

/// A daemon that speaks only as much JSON-RPC as a row needs: it opens sessions and answers
/// every other request according to its method.
class ScriptedDaemon : public QObject
{
public:
    // Every pending connection is drained at once; each socket is parented to the daemon, so it is
    // freed with it, and is the context of its handler, so the handler goes away with the socket.
    ScriptedDaemon()
    {
        connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QWebSocket::textMessageReceived, socket,
                        [socket](const QString& text) { answer(socket, text); });
            }
        });
    }

    // Port 0 lets the system pick a free port; url reads that port back, so it is meaningful only
    // after listen succeeded.
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1").arg(m_server.serverPort()); }

private:
    static void send(QWebSocket* socket, const QJsonObject& message)
    {
        // One compact JSON document per text frame.
        socket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }

    // Text that is not a JSON object yields an empty method, and any method not listed gets no
    // reply at all. The request id is echoed as it came except for "foreign", which adds 1000 so
    // the reply matches no pending call.
    static void answer(QWebSocket* socket, const QString& text)
    {
        const QJsonObject request = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString method = request.value("method").toString();
        const QJsonValue id = request.value("id");
        if (method == "session.create")
            send(socket, {{"id", id}, {"result", QJsonObject{{"sid", "scripted-session"}}}});
        else if (method == "session.destroy")
            send(socket, {{"id", id}, {"result", "OK"}});
        else if (method == "foreign")
            send(socket, {{"id", id.toInteger() + 1000}, {"result", "not yours"}});
        else if (method == "garbage")
            socket->sendTextMessage(QStringLiteral("this is not JSON {"));
        else if (method == "empty")
            send(socket, {{"id", id}});
        else if (method == "raw-error") // the error member exactly as the playbook wrote it
            send(socket, {{"id", id}, {"error", request.value("params").toObject().value("wrap").toObject().value("error")}});
        else if (method == "chatty") {
            // Five notifications reach the client before the reply it is waiting for.
            for (int i = 0; i < 5; ++i)
                send(socket, {{"event", "noise"}, {"params", QJsonObject{{"n", i}}}});
            send(socket, {{"id", id}, {"result", "OK"}});
        }
    }

    QWebSocketServer m_server{QStringLiteral("scripted"), QWebSocketServer::NonSecureMode};
};

/// Runs playrun while this process keeps serving its own peers from the event loop.
ProgramResult runServed(const QStringList& arguments, int timeoutMs = 30000)
{
    // The ScriptedDaemon lives in this process, so a blocking wait would leave its sockets
    // unserved; a local event loop runs until playrun finishes or the timeout fires.
    QProcess process;
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    process.start(QStringLiteral(PLAYRUN_BIN), arguments);
    loop.exec();
    // The run counts as finished only if the process stopped before the loop returned.
    return collectResult(process, process.state() == QProcess::NotRunning);
}

} // namespace

// Rows run against the simulator for rpc tasks and the web server for get tasks, both started
// once; misbehavingDaemon points playrun at a ScriptedDaemon of its own instead.
class TestPlayrunChecks : public QObject
{
    Q_OBJECT

private:
    /// Runs one playbook and checks its exit status and the failure texts it logged.
    void check(const QByteArray& playbook, int status, const QStringList& texts)
    {
        // Rows begin at "tasks:" or at a key of their own, so every position in their expected
        // texts counts the two header lines. With lines and columns counted from zero, "result
        // instead of an error" reports 6:11, the opening brace of its error mapping.
        const ProgramResult r = m_bench.runPlaybook("test: row\ntimeout: 5000\n" + playbook);
        VERIFY_RUN(r.finished, r);
        VERIFY_RUN(r.exitCode == status, r);
        // Each text only has to occur somewhere in the output; the failure message shows the text
        // and the whole output.
        for (const QString& text : texts)
            QVERIFY2(logged(r, text), (text.toUtf8() + "\nnot in\n" + outputOf(r)).constData());
    }

    // Columns shared by every data function whose rows go through check.
    static void addColumns()
    {
        QTest::addColumn<QByteArray>("playbook");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("texts");
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The web server answers reply.php for the get tasks of pages and expectations.
        QVERIFY(m_bench.startSimulator());
        QVERIFY(m_bench.startWeb());
    }

    void fieldMatchers_data()
    {
        addColumns();
        // Every row echoes this object and checks the echo.
        const QByteArray echo = R"(tasks:
  - rpc: sim.echo
    name: echo
    params:
      word: hello
      count: 3
      ratio: 2.5
      secret: aGVsbG8=
      tags: '["red", "green"]'
      owner: '{"name": "ada", "id": 7, "roles": ["admin"]}'
)";
        // Dots step into members and brackets index arrays from zero; tags and owner were sent as
        // JSON text and come back as an array and an object.
        QTest::newRow("path into objects and arrays") << echo + R"(    fields:
      - name: owner.roles[0]
        value: admin
      - name: tags[1]
        value: green
)" << 0 << QStringList();
        QTest::newRow("missing member") << echo + R"(    fields:
      - name: owner.email
)" << 1 << QStringList{"echo has failed: No field 'owner.email' at 14:0"};
        // An int also passes as double, while the next row shows a double does not pass as int.
        QTest::newRow("types that hold") << echo + R"(    fields:
      - {name: word, type: string}
      - {name: count, type: int}
      - {name: count, type: double}
      - {name: ratio, type: double}
      - {name: tags, type: array}
      - {name: owner, type: object}
)" << 0 << QStringList();
        QTest::newRow("wrong type") << echo + R"(    fields:
      - name: ratio
        type: int
)" << 1 << QStringList{"'ratio' type: EXPECTED 'int', ACTUAL 'double'"};
        QTest::newRow("wrong value") << echo + R"(    fields:
      - name: word
        value: goodbye
)" << 1 << QStringList{"'word' value: EXPECTED 'goodbye', ACTUAL 'hello'", "RESPONSE:\n{"};
        // 3.0004 is taken as equal to the echoed 3.
        QTest::newRow("numbers compare with a tolerance") << echo + R"(    fields:
      - {name: count, value: 3.0004}
      - {name: ratio, value: 2.5}
)" << 0 << QStringList();
        // Both sides print as 3, so the message adds the two types to show why they differ.
        QTest::newRow("a quoted number is a text") << echo + R"(    fields:
      - name: count
        value: "3"
)" << 1 << QStringList{"'count' value: EXPECTED '3', ACTUAL '3' (types: expected string, actual int)"};
        // The first pattern holds; the failure quotes the pattern that did not match as the
        // expected value.
        QTest::newRow("regexp") << echo + R"(    fields:
      - name: word
        regexp: ^h.l+o$
      - name: owner.name
        regexp: ^x
)" << 1 << QStringList{"'owner.name' value: EXPECTED '^x', ACTUAL 'ada'"};
        // A missing member satisfies absent; a present one fails and shows its value.
        QTest::newRow("absent") << echo + R"(    fields:
      - name: owner.email
        flags: absent
      - name: word
        flags: absent
)" << 1 << QStringList{"'word': EXPECTED absent, ACTUAL 'hello'"};
        // With the base64 flag the echoed secret compares equal to the plain word, so the row
        // passes.
        QTest::newRow("base64") << echo + R"(    fields:
      - name: secret
        flags: base64
        value: hello
)" << 0 << QStringList();
        // Names under owner are relative to it; both failures come in one message, in the order
        // the fields are listed.
        QTest::newRow("nested fields") << echo + R"(    fields:
      - name: owner
        fields:
          - {name: name, value: ada}
          - {name: id, value: 8}
          - {name: roles, type: object}
)" << 1 << QStringList{"'id' value: EXPECTED '8', ACTUAL '7'\n'roles' type: EXPECTED 'object', ACTUAL 'array'"};
        // Nested fields need an object, so an array fails on its type before any inner field is
        // looked at.
        QTest::newRow("nested fields under an array") << echo + R"(    fields:
      - name: tags
        fields:
          - name: x
)" << 1 << QStringList{"'tags' type: EXPECTED 'object', ACTUAL 'array'"};
        // A stored int stays an int when it is the whole parameter, and becomes text inside a
        // longer string, as in "ada has 3".
        QTest::newRow("stored values are typed") << echo + R"(    fields:
      - name: count
        store: n
      - name: owner.name
        store_global: who
  - rpc: sim.echo
    name: reuse
    params:
      n: ${n}
      who: ${who}
      text: "${who} has ${n}"
    fields:
      - {name: n, type: int, value: 3}
      - {name: who, value: ada}
      - {name: text, value: ada has 3}
)" << 0 << QStringList();
        // "store: k.key" puts the key member of the result, "owner", into k, so the path ${k}.name
        // expands to owner.name.
        QTest::newRow("a variable in the path") << echo + R"(    store: whole
  - rpc: sim.echo
    params:
      key: owner
    store: k.key
  - rpc: sim.echo
    params:
      owner: '{"name": "ada"}'
    fields:
      - name: ${k}.name
        value: ada
)" << 0 << QStringList();
        // The short form compares the whole result, which the failure names as the empty field ''.
        QTest::newRow("result in the short form") << QByteArray(R"(tasks:
  - rpc: sim.set
    params: {key: k, value: v}
    result: OK
  - rpc: sim.get
    name: get
    params: {key: k}
    result: w
)") << 1 << QStringList{"get has failed: '' value: EXPECTED 'w', ACTUAL 'v'"};
    }

    void fieldMatchers()
    {
        QFETCH(QByteArray, playbook);
        QFETCH(int, status);
        QFETCH(QStringList, texts);
        check(playbook, status, texts);
    }

    void parameters_data()
    {
        addColumns();
        // Unquoted scalars get their JSON types and quoted scalars stay strings, but quoted text
        // that parses as a JSON array or object, even "{}", becomes that structure.
        QTest::newRow("typed from their text") << QByteArray(R"(tasks:
  - rpc: sim.echo
    params:
      int: 42
      negative: -7
      double: 0.5
      yes: true
      quoted: "42"
      single: 'false'
      word: hello
      object: '{"a": [1, 2]}'
      array: "[1, 2, 3]"
      flow: "{}"
    fields:
      - {name: int, type: int, value: 42}
      - {name: negative, value: -7}
      - {name: double, type: double, value: 0.5}
      - {name: yes, type: bool, value: true}
      - {name: quoted, type: string, value: "42"}
      - {name: single, type: string, value: "false"}
      - {name: word, type: string}
      - {name: "object.a[1]", value: 2}
      - {name: array, type: array}
      - {name: "array[2]", value: 3}
      - {name: flow, type: object}
)") << 0 << QStringList();
        // Only an unquoted, sole reference keeps the stored type; quoted it is the text "5", and
        // an undefined reference inside longer text expands to __undef__.
        QTest::newRow("a sole reference keeps the type") << QByteArray(R"(tasks:
  - rpc: sim.echo
    params: {n: 5, b: false}
    fields:
      - {name: n, store: n}
      - {name: b, store: b}
  - rpc: sim.echo
    params:
      number: ${n}
      flag: ${b}
      quoted: "${n}"
      longer: n=${n}
      missing: x${nowhere}
      json: '{"n": ${n}}'
    fields:
      - {name: number, type: int, value: 5}
      - {name: flag, type: bool, value: false}
      - {name: quoted, type: string, value: "5"}
      - {name: longer, value: n=5}
      - {name: missing, value: x__undef__}
      - {name: json.n, type: int, value: 5}
)") << 0 << QStringList();
        // An undefined reference that is the whole value fails the task instead of expanding to
        // __undef__.
        QTest::newRow("undefined sole reference") << QByteArray(R"(tasks:
  - rpc: sim.echo
    name: undefined
    params:
      p: ${nowhere}
)") << 1 << QStringList{"[4:4] undefined has failed: param 'p': 'nowhere' is not defined at 4:4"};
        // The trailing comma makes the expanded text invalid JSON; the texts leave out the
        // parameter name and the parser's own message between them.
        QTest::newRow("text that looks like JSON but is not") << QByteArray(R"(tasks:
  - rpc: sim.echo
    name: broken
    params:
      p: '[1, 2,]'
)") << 1 << QStringList{"broken has failed: param '", "' is not valid JSON after expansion: ", ": [1, 2,] at 4:4"};
    }

    void parameters()
    {
        QFETCH(QByteArray, playbook);
        QFETCH(int, status);
        QFETCH(QStringList, texts);
        check(playbook, status, texts);
    }

    void replies_data()
    {
        addColumns();
        // An error reply with no error check fails the task and quotes the message.
        QTest::newRow("unexpected error") << QByteArray(R"(tasks:
  - rpc: sim.error
    name: call
    params: {code: 7, message: boom}
)") << 1 << QStringList{"call has failed: ERROR 'boom'"};
        // An empty error mapping accepts any error, even the one for an unknown method, and regexp
        // is matched against the message.
        QTest::newRow("expected error") << QByteArray(R"(tasks:
  - rpc: sim.error
    params: {code: 7, message: disk full}
    error: {code: 7, message: disk full}
  - rpc: sim.error
    params: {code: 7, message: disk /var full}
    error: {regexp: "^disk .* full$"}
  - rpc: nonexistent.method
    error: {}
)") << 0 << QStringList();
        // Code and message are both checked and both mismatches reported in one failure, code
        // first.
        QTest::newRow("wrong code and message") << QByteArray(R"(tasks:
  - rpc: sim.error
    name: call
    params: {code: 7, message: boom}
    error:
      code: 5
      message: bang
)") << 1 << QStringList{"error code: EXPECTED '5', ACTUAL '7'\nerror message: EXPECTED 'bang', ACTUAL 'boom' at 7:6"};
        // The stored a.c is escaped when expanded into the pattern, so ^a\.c$ needs a literal dot
        // and "abc" fails.
        QTest::newRow("error pattern with a variable") << QByteArray(R"(tasks:
  - rpc: sim.echo
    params: {p: a.c}
    store: pattern.p
  - rpc: sim.error
    name: call
    params: {message: abc}
    error:
      regexp: ^${pattern}$
)") << 1 << QStringList{"error message: EXPECTED '^a\\.c$', ACTUAL 'abc'"};
        // A result object is quoted only as [object].
        QTest::newRow("result instead of an error") << QByteArray(R"(tasks:
  - rpc: sim.echo
    name: call
    params: {a: 1}
    error: {code: 1}
)") << 1 << QStringList{"call has failed: EXPECTED an error, ACTUAL result '[object]' at 6:11"};
        // A task with no result, error or fields check passes on any reply.
        QTest::newRow("reply checks without a result") << QByteArray(R"(tasks:
  - rpc: sim.echo
    name: no checks
)") << 0 << QStringList();
    }

    void replies()
    {
        QFETCH(QByteArray, playbook);
        QFETCH(int, status);
        QFETCH(QStringList, texts);
        check(playbook, status, texts);
    }

    void pages_data()
    {
        addColumns();
        // reply.php answers with the status, result, error, code or raw body given in its query.
        QTest::newRow("any status without checks") << QByteArray(R"(tasks:
  - get: reply.php?status=500
)") << 0 << QStringList();
        // Only an explicit response check makes a status other than 200 fail.
        QTest::newRow("status code") << QByteArray(R"(tasks:
  - get: reply.php?status=404
    response: 200
)") << 1 << QStringList{"GET reply.php?status=404 has failed: EXPECTED 200, ACTUAL 404"};
        // The first page's name, ada, is stored in user and sent back as the result of the second
        // page.
        QTest::newRow("result fields and store") << QByteArray(R"(tasks:
  - get: 'reply.php?result={"id":12,"name":"ada"}'
    response: 200
    fields:
      - {name: id, type: int, value: 12}
    store: user.name
  - get: reply.php?result=${user}
    result: ada
)") << 0 << QStringList();
        // The parser's own reason after "not JSON:" is left open.
        QTest::newRow("page that is not JSON") << QByteArray(R"(tasks:
  - get: reply.php?raw=plain%20words
    name: page
    result: OK
)") << 1 << QStringList{"page has failed: EXPECTED a JSON result, ACTUAL: 'plain words' (not JSON: "};
        // The %E9 byte is not valid UTF-8; it shows as a replacement character, and the parser
        // reports it at byte 6 of {"a":"…, counting from zero.
        QTest::newRow("page that is not UTF-8") << QByteArray(R"(tasks:
  - get: reply.php?raw=%7B%22a%22%3A%22%E9%22%7D
    name: page
    result: OK
)") << 1 << QStringList{"page has failed: EXPECTED a JSON result, ACTUAL: '{\"a\":\"\ufffd\"}' (not JSON: invalid UTF8 string at byte 6)"};
        // A JSON body that is not an object cannot be a result.
        QTest::newRow("page that is a JSON array") << QByteArray(R"(tasks:
  - get: reply.php?raw=%5B1%5D
    name: page
    result: OK
)") << 1 << QStringList{"page has failed: EXPECTED a JSON result, ACTUAL: '[1]' (a JSON array, not an object)"};
        QTest::newRow("error body without checks") << QByteArray(R"(tasks:
  - get: reply.php?error=nope
)") << 0 << QStringList();
        // reply.php without error parameters returns the result OK, which fails an error check.
        QTest::newRow("expected error") << QByteArray(R"(tasks:
  - get: reply.php?error=nope&code=3
    error: {code: 3, message: nope}
  - get: reply.php
    name: got a result
    error: {code: 3}
)") << 1 << QStringList{"got a result has failed: EXPECTED an error, ACTUAL result 'OK'"};
        // The test ends with the storing GET: the next test must still see the variable.
        QTest::newRow("store of a test's last page") << QByteArray(R"(tasks:
  - get: 'reply.php?result={"id":12}'
    store_global: last_id.id
---
test: next
tasks:
  - rpc: sim.echo
    params: {id: "${last_id}"}
    fields:
      - {name: id, value: "12"}
)") << 0 << QStringList();
        // After a get, HTTP_BODY holds the page body and HTTP_TARGET a target that ends in the
        // query, with %20 read as a space.
        QTest::newRow("body and target variables") << QByteArray(R"(tasks:
  - get: reply.php?raw=some%20text
  - rpc: sim.echo
    params:
      body: ${HTTP_BODY}
      target: ${HTTP_TARGET}
    fields:
      - {name: body, value: some text}
      - {name: target, regexp: /reply\.php\?raw=some text$}
)") << 0 << QStringList();
    }

    void pages()
    {
        QFETCH(QByteArray, playbook);
        QFETCH(int, status);
        QFETCH(QStringList, texts);
        check(playbook, status, texts);
    }

    void expectations_data()
    {
        addColumns();
        // Three ticks ten milliseconds apart; each must carry an integer seq.
        QTest::newRow("count") << QByteArray(R"(tasks:
  - rpc: sim.notify
    params: {event: tick, count: 3, delay: 10}
expect:
  events:
    - event: tick
      count: 3
      fields:
        - {name: seq, type: int}
)") << 0 << QStringList();
        // Only two of the three ticks ever come, so the expectation is still open when the test
        // times out.
        QTest::newRow("count not reached") << QByteArray(R"(timeout: 600
tasks:
  - rpc: sim.notify
    params: {event: tick, count: 2}
expect:
  events:
    - event: tick
      count: 3
)") << 1 << QStringList{"Event tick was not completed: test timed out"};
        // The third tick has seq 3, outside the pattern, and the failure includes that
        // notification's JSON.
        QTest::newRow("a selected notification must pass its fields") << QByteArray(R"(tasks:
  - rpc: sim.notify
    params: {event: tick, count: 3, delay: 10}
expect:
  events:
    - event: tick
      count: 3
      fields:
        - {name: seq, regexp: "^[12]$"}
)") << 1 << QStringList{"Event tick has failed: 'seq' value: EXPECTED '^[12]$', ACTUAL '3'", "\"seq\": 3"};
        // cfields choose which notification an expectation takes, whatever the order of arrival;
        // fields are then checked only on the chosen one, and the second expectation takes the job
        // without a kind.
        QTest::newRow("cfields select") << QByteArray(R"(tasks:
  - rpc: sim.notify
    params: {event: job, params: '{"kind": "a", "state": "bad"}'}
  - rpc: sim.notify
    params: {event: job, params: '{"kind": "b", "state": "good"}'}
  - rpc: sim.notify
    params: {event: job, params: '{"state": "unnamed"}'}
expect:
  events:
    - event: job
      cfields:
        - {name: kind, value: b}
      fields:
        - {name: state, value: good}
    - event: job
      cfields:
        - {name: kind, flags: absent}
      fields:
        - {name: state, value: unnamed}
    - event: job
      cfields:
        - {name: kind, value: a}
)") << 0 << QStringList();
        // The pattern is matched against the notification's JSON text, which the failure quotes.
        QTest::newRow("regexp on the message") << QByteArray(R"(tasks:
  - rpc: sim.notify
    params: {event: log, params: '{"text": "worker 3 started"}'}
expect:
  events:
    - event: log
      regexp: worker [0-9]+ stopped
)") << 1 << QStringList{"Event log has failed: EXPECTED: 'worker [0-9]+ stopped', ACTUAL: '{"};
        // A 200 from any page meets the expectation even though another page returned 404.
        QTest::newRow("http") << QByteArray(R"(tasks:
  - get: reply.php
  - get: reply.php?status=404
expect:
  http: 200
)") << 0 << QStringList();
        QTest::newRow("http mismatch") << QByteArray(R"(tasks:
  - get: reply.php?status=404
expect:
  http: 200
)") << 1 << QStringList{"HTTP result has failed: EXPECTED 200, ACTUAL 404"};
        // The task waits until done arrives and stores its state, which the next task sends back.
        QTest::newRow("wait_for") << QByteArray(R"(tasks:
  - rpc: sim.notify
    name: notify
    params: {event: done, delay: 100, params: '{"state": "ok"}'}
    wait_for:
      events:
        - event: done
          fields:
            - {name: state, value: ok, store: state}
  - rpc: sim.echo
    params: {s: "${state}"}
    result: {fields: [{name: s, value: ok}]}
)") << 0 << QStringList();
        // A wait_for failure is reported as the task's own failure.
        QTest::newRow("wait_for fails with the notification") << QByteArray(R"(tasks:
  - rpc: sim.notify
    name: notify
    params: {event: done, params: '{"state": "broken"}'}
    wait_for:
      events:
        - event: done
          fields:
            - {name: state, value: ok}
        - event: other
)") << 1 << QStringList{"notify has failed: 'state' value: EXPECTED 'ok', ACTUAL 'broken'"};
        // Waiting for a message and expecting it during the test are two questions about it.
        QTest::newRow("one notification serves a wait_for and an expectation") << QByteArray(R"(tasks:
  - rpc: sim.notify
    params: {event: done, delay: 50}
    wait_for:
      events:
        - event: done
expect:
  events:
    - event: done
)") << 0 << QStringList();
        // Forty notifications that no expectation or wait_for names do not fail the test.
        QTest::newRow("notifications nobody waits for") << QByteArray(R"(tasks:
  - rpc: sim.notify
    params: {event: noise, count: 20}
  - rpc: sim.echo
  - rpc: sim.notify
    params: {event: noise, count: 20}
  - rpc: sim.echo
)") << 0 << QStringList();
    }

    void expectations()
    {
        QFETCH(QByteArray, playbook);
        QFETCH(int, status);
        QFETCH(QStringList, texts);
        check(playbook, status, texts);
    }

    // An expectation that must not be met watches the whole test and, with a quiet period,
    // a while after its tasks.
    void forbiddenNotifications_data()
    {
        // The simulator adds seq, counted from 1, to each notification's params, and the failure
        // prints the JSON compactly.
        addColumns();
        const QByteArray failed = "Event job.failed has failed: UNEXPECTED NOTIFICATION job.failed ";
        QTest::newRow("arrives during the tasks") << QByteArray(R"(tasks:
  - rpc: sim.notify
    params: {event: job.failed, params: '{"job": 3}'}
  - rpc: sim.echo
expect:
  events:
    - event: job.failed
      absent: true
)") << 1 << QStringList{failed + R"({"job":3,"seq":1})"};
        // The notification comes 300 ms after it was asked for, inside the 2000 ms quiet period.
        QTest::newRow("arrives after the tasks within the quiet period") << QByteArray(R"(tasks:
  - rpc: sim.notify
    params: {event: job.failed, delay: 300}
expect:
  events:
    - event: job.failed
      absent: true
      quiet: 2000
)") << 1 << QStringList{failed + R"({"seq":1})"};
        // A forbidden event that never comes within its quiet period lets the test complete.
        QTest::newRow("never arrives") << QByteArray(R"(tasks:
  - rpc: sim.notify
    params: {event: job.done, delay: 50}
    wait_for:
      events:
        - event: job.done
expect:
  events:
    - event: job.failed
      absent: true
      quiet: 200
    - event: job.done
)") << 0 << QStringList{"Test 'row' completed"};
        // Job 1 arrives, but only job 2 is forbidden.
        QTest::newRow("cfields pick what is forbidden") << QByteArray(R"(tasks:
  - rpc: sim.notify
    params: {event: job.failed, params: '{"job": 1}'}
  - rpc: sim.echo
expect:
  events:
    - event: job.failed
      cfields:
        - {name: job, value: 2}
      absent: true
)") << 0 << QStringList();
        // Another expectation taking the message does not hide it from the forbidding one.
        QTest::newRow("seen though another expectation took it") << QByteArray(R"(tasks:
  - rpc: sim.notify
    params: {event: job.done, params: '{"state": "error"}'}
  - rpc: sim.echo
expect:
  events:
    - event: job.done
    - event: job.done
      cfields:
        - {name: state, value: error}
      absent: true
)") << 1 << QStringList{R"(Event job.done has failed: UNEXPECTED NOTIFICATION job.done {"seq":1,"state":"error"})"};
        // 6000 characters go past the cut, so the message ends with a count of what was left out.
        QTest::newRow("a long notification is cut")
            << "tasks:\n  - rpc: sim.notify\n    params: {event: job.failed, params: '{\"log\": \"" + QByteArray(6000, 'x')
                   + "\"}'}\n  - rpc: sim.echo\nexpect:\n  events:\n    - event: job.failed\n      absent: true\n"
            << 1 << QStringList{failed + "{\"log\":\"xxx", "more characters]"};
        // The quiet period is cut to the test timeout, with a warning first and then a failure.
        QTest::newRow("the test timeout cuts a longer quiet period") << QByteArray(R"(timeout: 400
tasks:
  - rpc: sim.echo
expect:
  events:
    - event: job.failed
      absent: true
      quiet: 3000
)") << 1 << QStringList{"The quiet period of 3000 ms is longer than the test timeout of 400 ms",
                        "Event job.failed was not completed: test timed out during the quiet period of 3000 ms"};
    }

    void forbiddenNotifications()
    {
        QFETCH(QByteArray, playbook);
        QFETCH(int, status);
        QFETCH(QStringList, texts);
        check(playbook, status, texts);
    }

    // A notification awaited under a name one or two edits from one that came: the failure of
    // an expected one says so after its own text, an absent one that held warns.
    void nearMissEventNames_data()
    {
        QTest::addColumn<QByteArray>("playbook");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("texts");
        // Texts that must not appear anywhere in the output.
        QTest::addColumn<QStringList>("absent"); // never logged

        // Three job.done notifications arrive under every row's expectation.
        const QByteArray done = R"(tasks:
  - rpc: sim.notify
    params: {event: job.done, count: 3}
  - rpc: sim.echo
expect:
  events:
)";
        // job.Done is one edit from job.done, so the timeout failure adds which name came and how
        // often.
        QTest::newRow("expected, near name came") << done + R"(    - event: job.Done
)" << 1 << QStringList{"Event job.Done was not completed: test timed out; job.Done never came; job.done came 3 times\n"}
                                                  << QStringList{"warning"};
        // An absent event near a name that came holds, but as a warning rather than a failure.
        QTest::newRow("absent, near name came")
            << done + R"(    - event: job.Done
      absent: true
)" << 0
            << QStringList{"(row) absent event 'job.Done' held, but job.Done never came; job.done came 3 times\n",
                           "0 not run, 1 warning\n"}
            << QStringList{"has failed"};
        // No name that came is near order.queued, so no note follows the timeout.
        QTest::newRow("expected, no near name") << done + R"(    - event: order.queued
)" << 1 << QStringList{"Event order.queued was not completed: test timed out\n"}
                                                << QStringList{"never came"};
        // The same name came, only too few times, so it is not a near miss.
        QTest::newRow("expected, came too few times") << done + R"(    - event: job.done
      count: 4
)" << 1 << QStringList{"Event job.done was not completed: test timed out\n"}
                                                      << QStringList{"never came"};
        QTest::newRow("absent, nothing near") << done + R"(    - event: job.failed
      absent: true
)" << 0 << QStringList{"0 not run\n"} << QStringList{"never came", "warning"};
    }

    void nearMissEventNames()
    {
        QFETCH(QByteArray, playbook);
        QFETCH(int, status);
        QFETCH(QStringList, texts);
        QFETCH(QStringList, absent);
        // The short timeout bounds the rows that wait for a timeout; each expected text must occur
        // exactly once.
        const ProgramResult r = m_bench.runPlaybook("test: row\ntimeout: 800\n" + playbook);
        VERIFY_RUN(r.finished && r.exitCode == status, r);
        for (const QString& text : texts)
            VERIFY_RUN(loggedCount(r, text) == 1, r);
        for (const QString& text : absent)
            VERIFY_RUN(!logged(r, text), r);
    }

    void misbehavingDaemon_data()
    {
        addColumns();
        // Replies carry an id 1000 above the request, so the call never gets its answer and times
        // out.
        QTest::newRow("foreign ids") << QByteArray(R"(timeout: 500
tasks:
  - rpc: foreign
    name: call
)") << 1 << QStringList{"call was not completed: test timed out"};
        QTest::newRow("neither result nor error") << QByteArray(R"(tasks:
  - rpc: empty
    name: call
)") << 1 << QStringList{"call has failed: NO RESPONSE"};
        // A frame that is not JSON ends the run with status 2 instead of failing one task.
        QTest::newRow("frame that is not JSON") << QByteArray(R"(tasks:
  - rpc: garbage
)") << 2 << QStringList{"Invalid json document"};
        // Only a JSON number that is exactly the expected integer is that code, and only an
        // object is an error that can satisfy an error check.
        const auto rawError = [](const char* error, const char* check) {
            // The error JSON rides as text in params.wrap, and the daemon returns its error member
            // as the reply's error unchanged.
            return QByteArray("tasks:\n  - rpc: raw-error\n    name: call\n    params: {wrap: '{\"error\": ") + error
                   + "}'}\n    error: " + check + "\n";
        };
        QTest::newRow("error code 0") << rawError(R"({"code": 0})", "{code: 0}") << 0 << QStringList();
        QTest::newRow("error code as text") << rawError(R"({"code": "boom"})", "{code: 0}") << 1
                                            << QStringList{"error code: EXPECTED '0', ACTUAL 'boom'"};
        QTest::newRow("error without code") << rawError(R"({"message": "m"})", "{code: 0}") << 1
                                            << QStringList{"error code: EXPECTED '0', ACTUAL '__undef__'"};
        // 4294967296 would become 0 if cut to 32 bits, but it is reported as it came.
        QTest::newRow("error code out of range") << rawError(R"({"code": 4294967296})", "{code: 0}") << 1
                                                 << QStringList{"error code: EXPECTED '0', ACTUAL '4294967296'"};
        QTest::newRow("error code with a fraction") << rawError(R"({"code": 0.5})", "{code: 0}") << 1
                                                    << QStringList{"error code: EXPECTED '0', ACTUAL '0.5'"};
        // How null is printed is left open.
        QTest::newRow("error code null") << rawError(R"({"code": null})", "{code: 0}") << 1
                                         << QStringList{"error code: EXPECTED '0', ACTUAL '"};
        QTest::newRow("error that is a text") << rawError(R"("str")", "{code: 0}") << 1
                                              << QStringList{"error: EXPECTED an object, ACTUAL 'str'"};
        QTest::newRow("error that is null") << rawError("null", "{}") << 1
                                            << QStringList{"error: EXPECTED an object, ACTUAL '"};
        // A non-object error is printed as indented JSON.
        QTest::newRow("error that is an array") << rawError("[1]", "{code: 0}") << 1
                                                << QStringList{"error: EXPECTED an object, ACTUAL '[\n    1\n]'"};
        // Notifications sent before the reply do not disturb matching the reply to its call.
        QTest::newRow("unsolicited notifications") << QByteArray(R"(tasks:
  - rpc: chatty
    result: OK
)") << 0 << QStringList();
    }

    void misbehavingDaemon()
    {
        QFETCH(QByteArray, playbook);
        QFETCH(int, status);
        QFETCH(QStringList, texts);
        // A fresh daemon per row, alive until the slot returns and so for the whole run.
        ScriptedDaemon daemon;
        QVERIFY(daemon.listen());
        const QString path = m_bench.write("scripted.yaml", "test: row\ntimeout: 5000\n" + playbook);
        // runServed keeps this process's event loop turning so the daemon can answer playrun,
        // reached through the URL given after -w.
        const ProgramResult r = runServed({"-w", daemon.url(), path});
        VERIFY_RUN(r.exitCode == status, r);
        for (const QString& text : texts)
            VERIFY_RUN(logged(r, text), r);
    }

    void hugeActualValuesAreCut()
    {
        // A failure quotes a few KiB of a huge value and says how much it left out; the
        // expected side and short values are quoted whole.
        const QByteArray big(100000, 'x');
        // The value is the sole unquoted parameter, 100000 characters long.
        const ProgramResult r = m_bench.runPlaybook("test: big\ntasks:\n  - rpc: sim.echo\n    name: call\n"
                                                    "    params: {big: " + big + "}\n"
                                                    "    fields:\n      - {name: big, value: small}\n");
        VERIFY_RUN(r.exitCode == 1, r);
        // 4096 characters are quoted and 100000 − 4096 = 95904 are counted as left out; the
        // expected side is quoted whole.
        const QString cut = "call has failed: 'big' value: EXPECTED 'small', ACTUAL '" + QString(4096, 'x')
                            + "\n[... 95904 more characters]'";
        VERIFY_RUN(logged(r, cut), r);
        // The output stays far below the size of the value, so the value is never printed whole.
        VERIFY_RUN(r.out.size() < 20000, r);
    }

    void manyPlaybooks()
    {
        QByteArray documents;
        // Ten thousand documents with a test name but no tasks, each counted as a completed test.
        for (int i = 0; i < 10000; ++i)
            documents += "---\ntest: t" + QByteArray::number(i) + "\n";
        documents += "---\ntest: last\ntasks:\n  - rpc: sim.echo\n";
        // A longer timeout of 120 s allows for the many documents.
        const ProgramResult r = m_bench.run({m_bench.write("many.yaml", documents)}, 120000);
        VERIFY_RUN(r.exitCode == 0, r);
        // 10000 empty tests plus "last" make 10001 completions.
        VERIFY_RUN(loggedCount(r, "' completed in ") == 10001, r);
        VERIFY_RUN(logged(r, "Test 'last' completed in"), r);
    }

private:
    PlayrunBench m_bench;
};

QTEST_GUILESS_MAIN(TestPlayrunChecks)
#include "tst_playrun_checks.moc"
