// The physical limit for sequential GETs through Qt: one QNetworkAccessManager (keep-alive),
// one request at a time, each JSON body parsed and one field checked.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <cstdio>
#include <functional>

// Takes the URL and request count, and prints the elapsed milliseconds and the number of checked
// replies; a missing argument exits with 2 before any request.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <url> <requests>\n", argv[0]);
        return 2;
    }
    const QUrl url(QString::fromUtf8(argv[1]));
    // toInt gives 0 for text that is not a number; even then one request goes out, because the
    // count is tested only after a reply.
    const int total = QByteArray(argv[2]).toInt();
    QNetworkAccessManager manager;
    QElapsedTimer clock;
    int done = 0;
    int checked = 0;

    // Held in a std::function so that the reply handler can call it again by name; each call sends
    // one GET, so only one request is ever in flight.
    std::function<void()> next = [&] {
        QNetworkReply* reply = manager.get(QNetworkRequest(url));
        QObject::connect(reply, &QNetworkReply::finished, [&, reply] {
            const QJsonObject body = QJsonDocument::fromJson(reply->readAll()).object();
            // A body that is not a JSON object parses to an empty object and is not counted, but
            // the loop still moves on.
            if (body.contains("result"))
                ++checked;
            // deleteLater rather than delete, because the reply is still emitting finished.
            reply->deleteLater();
            if (++done < total)
                next();
            else
                app.quit();
        });
    };
    // After ten minutes the loop ends with status 1, so a stalled server fails the run.
    QTimer::singleShot(600000, &app, [&] { app.exit(1); });
    clock.start();
    next();
    const int status = app.exec();
    std::printf("%lld %d\n", static_cast<long long>(clock.elapsed()), checked);
    // Success needs a normal quit and a "result" member in every reply.
    return status == 0 && checked == total ? 0 : 1;
}
