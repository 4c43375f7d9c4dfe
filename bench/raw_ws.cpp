// The physical limit for sequential JSON-RPC: one WebSocket connection, one request at a
// time, each answer parsed and one field checked before the next request goes out.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebSocket>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <ws-url> <requests>\n", argv[0]);
        return 2;
    }
    const QUrl url(QString::fromUtf8(argv[1]));
    const int total = QByteArray(argv[2]).toInt();
    QWebSocket socket;
    QElapsedTimer clock;
    // The count of requests sent so far is also each request's id and the value the echo must
    // return.
    int sent = 0;
    int checked = 0;

    auto sendNext = [&] {
        ++sent;
        // The third request, for example, is {"id":3,"method":"sim.echo","params":{"value":3}}.
        const QJsonObject request{{"id", sent}, {"method", "sim.echo"}, {"params", QJsonObject{{"value", sent}}}};
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
    };
    // The clock starts only once connected, so the WebSocket handshake is left out of the timing.
    QObject::connect(&socket, &QWebSocket::connected, [&] {
        clock.start();
        sendNext();
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) {
        const QJsonObject answer = QJsonDocument::fromJson(text.toUtf8()).object();
        // A missing result or value reads as 0, which never equals sent, because sent is at least
        // 1 here.
        if (answer.value("result").toObject().value("value").toInt() == sent)
            ++checked;
        // The next request is sent only after this answer is checked; with a total of 0 or less,
        // the single request sent on connect ends the run.
        if (sent < total)
            sendNext();
        else
            app.quit();
    });
    // This also ends a run whose connection never opens, because nothing else would quit the loop.
    QTimer::singleShot(600000, &app, [&] { app.exit(1); });
    socket.open(url);
    const int status = app.exec();
    std::printf("%lld %d\n", static_cast<long long>(clock.elapsed()), checked);
    return status == 0 && checked == total ? 0 : 1;
}
