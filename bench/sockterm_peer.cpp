// A WebSocket peer for sockterm's peak-memory figures: it answers the first request with what
// a hostile or careless server sends, then closes the connection, so that the console prints
// "Websocket disconnected" once it has taken in everything.
//   bench_sockterm_peer nested <bytes> <depth>   the result: arrays <depth> deep around <bytes> of 1s
//   bench_sockterm_peer flood <count> <bytes>    the result "OK", then <count> notifications whose
//                                                params hold a text of <bytes>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdio>
#include <memory>

namespace {

QByteArray nested(qsizetype bytes, int depth)
{
    QByteArray out(depth, '[');
    out.reserve(bytes + 2 * depth);
    for (qsizetype i = 0; i < bytes / 2; ++i)
        out += i == 0 ? "1" : ",1";
    return out + QByteArray(depth, ']');
}

QByteArray idOf(const QString& request)
{
    const QJsonValue id = QJsonDocument::fromJson(request.toUtf8()).object().value(QStringLiteral("id"));
    return id.isDouble() ? QByteArray::number(id.toInteger()) : QByteArray("null");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (argc < 4 || (mode != "nested" && mode != "flood")) {
        std::fprintf(stderr, "usage: %s nested <bytes> <depth> | flood <count> <bytes>\n", argv[0]);
        return 2;
    }
    const qsizetype first = QByteArray(argv[2]).toLongLong();
    const qsizetype second = QByteArray(argv[3]).toLongLong();

    QWebSocketServer server(QStringLiteral("bench peer"), QWebSocketServer::NonSecureMode);
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1;
    std::printf("listening on %d\n", int(server.serverPort()));
    std::fflush(stdout);

    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
        QWebSocket* client = server.nextPendingConnection();
        QObject::connect(client, &QWebSocket::disconnected, &app, &QCoreApplication::quit);
        QObject::connect(client, &QWebSocket::textMessageReceived, client, [&, client](const QString& request) {
            const QByteArray id = idOf(request);
            if (mode == "nested") {
                client->sendTextMessage(QString::fromLatin1("{\"id\":" + id + ",\"result\":" + nested(first, int(second)) + "}"));
                client->close();
                return;
            }
            client->sendTextMessage(QString::fromLatin1("{\"id\":" + id + ",\"result\":\"OK\"}"));
            // A few notifications at a time, so that the peer's own memory stays small.
            const QString notification = QString::fromLatin1("{\"event\":\"bench.big\",\"params\":{\"data\":\""
                                                             + QByteArray(second, 'x') + "\"}}");
            auto sent = std::make_shared<qsizetype>(0);
            auto sendMore = [client, notification, sent, first] {
                while (*sent < first && client->bytesToWrite() < 4 * notification.size()) {
                    client->sendTextMessage(notification);
                    ++*sent;
                }
                if (*sent == first && client->state() == QAbstractSocket::ConnectedState)
                    client->close();
            };
            QObject::connect(client, &QWebSocket::bytesWritten, client, sendMore);
            sendMore();
        });
    });
    QTimer::singleShot(600000, &app, [&] { app.exit(1); });
    return app.exec();
}
