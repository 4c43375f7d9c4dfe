/*
 * Serves one WebSocket client as a JSON-RPC peer. Each received message is parsed as a request,
 * checked, and dispatched by method name. Answers go through deliver(), which can delay them and
 * then run a follow-up: notifications, a frame that is not JSON, or a ping flood. The Options
 * choose the misbehaviours. Those that break the protocol write raw bytes to the TCP socket
 * m_wire, passing over the QWebSocket, and hand long streams to Stream objects parented to this
 * connection. The connection deletes itself when its socket disconnects.
 */
#include "sim_connection.h"

#include "sim_frames.h"
#include "sim_stream.h"

#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>

#include <cstdio>

namespace DaemonSim {

namespace {

// The standard JSON-RPC 2.0 error codes; -32000 lies in the range that JSON-RPC leaves to servers
// for their own errors.
constexpr int ParseError = -32700;
constexpr int InvalidRequest = -32600;
constexpr int MethodNotFound = -32601;
constexpr int InvalidParams = -32602;
constexpr int ServerError = -32000;

// The endless message goes out in frames of 1 MiB, at most 4 MiB every tick and 8 MiB waiting.
constexpr qsizetype EndlessFrameBytes = 1024 * 1024;
constexpr int EndlessFramesPerTick = 4;
constexpr qint64 EndlessMaxPending = 8 * 1024 * 1024;
// 4096 pings of 127 bytes every 10 ms: about 50 MB/s, with at most 1 MiB waiting.
constexpr int PingsPerTick = 4096;
// Traced: 4096 pings × 127 bytes = 520,192 bytes a tick, and 100 ticks a second give about 52
// MB/s.
constexpr qint64 PingsMaxPending = 1024 * 1024;

// One request or answer per text frame, written on a single line.
QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

// The QWebSocket is reparented so that it is destroyed with this connection; m_wire is only kept,
// and every use of it first checks that it is non-null and connected.
Connection::Connection(QWebSocket* socket, QTcpSocket* wire, const Options& options, QObject* parent)
    : QObject(parent), m_socket(socket), m_wire(wire), m_options(options)
{
    m_socket->setParent(this);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &Connection::received);
    // The daemon speaks text only; a binary frame is read as if it were text.
    connect(m_socket, &QWebSocket::binaryMessageReceived, this,
            [this](const QByteArray& message) { received(QString::fromUtf8(message)); });
    // deleteLater, because this runs inside a signal of the socket that this object owns.
    connect(m_socket, &QWebSocket::disconnected, this, [this] {
        if (m_options.verbose)
            std::fprintf(stderr, "daemonsim: connection closed\n");
        deleteLater();
    });
    // With a close-after count of 0 or less, the connection closes before it reads any message.
    if (m_options.closeAfter && *m_options.closeAfter <= 0)
        m_socket->close();
}

// The count goes up before parsing, so malformed messages count toward close-after as well.
// Example: with --close-after 2, the second message is answered and then the socket closes. With
// --delay, that answer's timer fires after the close, and write() drops it.
void Connection::received(const QString& message)
{
    ++m_received;
    if (m_options.verbose)
        std::fprintf(stderr, "daemonsim: recv %s\n", qPrintable(message));

    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8());
    // An array (a batch), a scalar or text that is not JSON all get ParseError with a null id,
    // since no id can be read.
    if (!document.isObject()) {
        answerError(QJsonValue::Null, ParseError, QStringLiteral("Parse error"));
    } else {
        const QJsonObject request = document.object();
        // A request without an id, a notification in JSON-RPC terms, is still answered, with a
        // null id.
        const QJsonValue id = request.contains(QLatin1String("id")) ? request.value(QLatin1String("id"))
                                                                    : QJsonValue(QJsonValue::Null);
        const QJsonValue method = request.value(QLatin1String("method"));
        const QJsonValue params = request.value(QLatin1String("params"));
        // Null or missing params become an empty object through toObject(), so the handlers need
        // no extra case.
        if (!method.isString() || !(params.isObject() || params.isUndefined() || params.isNull()))
            answerError(id, InvalidRequest, QStringLiteral("Invalid Request"));
        else
            dispatch(id, method.toString(), params.toObject());
    }

    if (m_options.closeAfter && m_received >= *m_options.closeAfter) {
        if (m_options.verbose)
            std::fprintf(stderr, "daemonsim: closing after %d messages\n", m_received);
        m_socket->close();
    }
}

void Connection::dispatch(const QJsonValue& id, const QString& method, const QJsonObject& params)
{
    // session.create comes before the bad-answer check, so a session can still be set up when a
    // broken answer is configured. --refuse-session takes precedence over --no-sid.
    if (method == QLatin1String("session.create")) {
        if (m_options.refuseSession)
            return answerError(id, ServerError, QStringLiteral("Session refused"));
        if (m_options.noSid)
            return answer(id, QJsonObject{});
        const QJsonObject result{{QStringLiteral("sid"), QUuid::createUuid().toString(QUuid::WithoutBraces)}};
        // The garbage frame and the ping flood run as the answer's follow-up, so they always come
        // after the answer, delayed or not.
        return answer(id, result, [this] {
            if (m_options.garbage)
                write(QStringLiteral("this is not JSON {"));
            if (m_options.pingFlood)
                floodPings();
        });
    }
    // Every other method, including unknown ones, gets the configured broken answer instead of its
    // own.
    if (m_options.badAnswer != BadAnswer::None)
        return answerBadly();
    if (method == QLatin1String("session.destroy"))
        return answer(id, QStringLiteral("OK"));

    if (method == QLatin1String("sim.echo"))
        return answer(id, params);
    if (method == QLatin1String("sim.error"))
        return answerError(id, params.value(QLatin1String("code")).toInt(ServerError),
                           params.value(QLatin1String("message")).toString(QStringLiteral("error")));
    if (method == QLatin1String("sim.notify")) {
        const QJsonValue event = params.value(QLatin1String("event"));
        if (!event.isString() || event.toString().isEmpty())
            return answerError(id, InvalidParams, QStringLiteral("Invalid params: 'event' must be a name"));
        // A negative count becomes 0. notify() then stops at once, and only the "OK" is sent.
        const int count = qMax(0, params.value(QLatin1String("count")).toInt(1));
        const int delay = qMax(0, params.value(QLatin1String("delay")).toInt(0));
        const QJsonObject eventParams = params.value(QLatin1String("params")).toObject();
        // The notifications start only after the "OK" has been written, numbered from seq 1.
        return answer(id, QStringLiteral("OK"), [=, this] { notify(event.toString(), eventParams, 1, count, delay); });
    }
    if (method == QLatin1String("sim.silent"))
        return;
    if (method == QLatin1String("sim.counter"))
        return answerCounter(id, params);
    if (method == QLatin1String("sim.set") || method == QLatin1String("sim.get")) {
        const QJsonValue key = params.value(QLatin1String("key"));
        if (!key.isString())
            return answerError(id, InvalidParams, QStringLiteral("Invalid params: 'key' must be a text"));
        if (method == QLatin1String("sim.get"))
            return answer(id, m_values.value(key.toString(), QJsonValue::Null));
        const QJsonValue value = params.value(QLatin1String("value"));
        // A missing value is stored as null, which is also what sim.get gives for a key never set.
        m_values.insert(key.toString(), value.isUndefined() ? QJsonValue(QJsonValue::Null) : value);
        return answer(id, QStringLiteral("OK"));
    }
    answerError(id, MethodNotFound, QStringLiteral("Method not found"));
}

// Counters live per connection and per key; a missing key reads as the empty text, one shared
// counter. Example with done_after 2: calls give {1, running}, {2, done}, {3, done}. A done_after
// below 1 becomes 1.
void Connection::answerCounter(const QJsonValue& id, const QJsonObject& params)
{
    const QString key = params.value(QLatin1String("key")).toString();
    const int doneAfter = qMax(1, params.value(QLatin1String("done_after")).toInt(3));
    const int count = ++m_counters[key];
    const QJsonObject state{{QStringLiteral("count"), count},
                            {QStringLiteral("state"), count >= doneAfter ? QStringLiteral("done") : QStringLiteral("running")}};
    // A job that also announces its state, as the daemon does for the jobs it runs.
    const QString event = params.value(QLatin1String("notify")).toString();
    if (event.isEmpty())
        return answer(id, state);
    // The notification follows the answer and carries the same count and state.
    answer(id, state, [=, this] { write(compact(QJsonObject{{QStringLiteral("event"), event}, {QStringLiteral("params"), state}})); });
}

void Connection::notify(const QString& event, const QJsonObject& params, int seq, int count, int delayMs)
{
    // seq runs from 1 to count inclusive; a count of 0 sends nothing.
    if (seq > count)
        return;
    // Each notification is scheduled from the previous one, so a large count costs one timer at a time.
    // Precise: tests send a notification just before a period of the runner ends, and a coarse
    // timer may fire 5 % late.
    QTimer::singleShot(delayMs, Qt::PreciseTimer, this, [=, this] {
        QJsonObject numbered = params;
        numbered.insert(QStringLiteral("seq"), seq);
        write(compact(QJsonObject{{QStringLiteral("event"), event}, {QStringLiteral("params"), numbered}}));
        notify(event, params, seq + 1, count, delayMs);
    });
}

// The id is echoed unchanged, whatever JSON type it had.
void Connection::answer(const QJsonValue& id, const QJsonValue& result, std::function<void()> then)
{
    deliver(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("result"), result}}, std::move(then));
}

void Connection::answerError(const QJsonValue& id, int code, const QString& message)
{
    const QJsonObject error{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}};
    deliver(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("error"), error}}, {});
}

// The text is built now, and `then` runs right after the write in the same call. A delayed send
// uses this connection as the timer's context, so it is dropped if the connection is gone by then.
void Connection::deliver(const QJsonObject& message, std::function<void()> then)
{
    auto send = [this, text = compact(message), then = std::move(then)] {
        write(text);
        if (then)
            then();
    };
    if (m_options.delayMs > 0)
        QTimer::singleShot(m_options.delayMs, this, send);
    else
        send();
}

// The bad bytes go straight onto the TCP stream, after whatever the QWebSocket has already framed.
// m_answeredBadly is set before writing, so only the first request that reaches here gets an
// answer.
void Connection::answerBadly()
{
    // One bad answer spoils the connection; later requests are left unanswered.
    if (m_answeredBadly || !m_wire || m_wire->state() != QAbstractSocket::ConnectedState)
        return;
    m_answeredBadly = true;
    switch (m_options.badAnswer) {
    case BadAnswer::None:
        return;
    case BadAnswer::EndlessMessage:
        if (m_options.verbose)
            std::fprintf(stderr, "daemonsim: send a message without end\n");
        // EndlessMessage: a text frame without its final bit, then an endless run of continuation
        // frames, so the message never completes.
        m_wire->write(Frames::unfinishedText(EndlessFrameBytes));
        new Stream(m_wire, Frames::continuation(EndlessFrameBytes), EndlessFramesPerTick, EndlessMaxPending, this);
        return;
    case BadAnswer::InvalidUtf8:
        if (m_options.verbose)
            std::fprintf(stderr, "daemonsim: send a text frame that is not UTF-8\n");
        m_wire->write(Frames::invalidUtf8Text());
        return;
    case BadAnswer::HugeFrame:
        if (m_options.verbose)
            std::fprintf(stderr, "daemonsim: send the header of a frame of 2^63-1 bytes\n");
        m_wire->write(Frames::hugeTextHeader());
        return;
    }
}

void Connection::floodPings()
{
    if (!m_wire || m_wire->state() != QAbstractSocket::ConnectedState)
        return;
    if (m_options.verbose)
        std::fprintf(stderr, "daemonsim: flood pings and read nothing more\n");
    // Nothing reads the connection any more, and a read buffer of one byte stops the socket
    // from taking more from the system: the client's pongs pile up on its side.
    QObject::disconnect(m_wire, &QIODevice::readyRead, nullptr, nullptr);
    m_wire->setReadBufferSize(1);
    // The Stream is a child of this connection and stops with it.
    new Stream(m_wire, Frames::pings(PingsPerTick), 1, PingsMaxPending, this);
}

// Dropping text when the socket is not connected covers delayed answers, follow-ups and
// notifications that fire after a close.
void Connection::write(const QString& text)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (m_options.verbose)
        std::fprintf(stderr, "daemonsim: send %s\n", qPrintable(text));
    m_socket->sendTextMessage(text);
}

} // namespace DaemonSim
