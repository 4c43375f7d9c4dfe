#pragma once

#include <QJsonObject>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <vector>

class QNetworkAccessManager;

namespace Tester {

struct Options;
class TestCase;
class TestSuite;

/// Issues the HTTP GET requests of GET tasks against the web server.
class Browser : public QObject
{
    Q_OBJECT

public:
    /// The most of a body that a GET keeps: far above real pages, far below what ends a run.
    static constexpr qint64 BodyLimit = 64 * 1024 * 1024;

    Browser(const Options* options, QObject* parent);
    ~Browser() override;

    bool init(TestSuite* suite);
    /// Issues one request; false when none could be issued. The outcome arrives as signals.
    bool get(TestCase* record, const QString& target, const QString& token);
    /// Ends the requests still under way; their outcome never arrives.
    void close();

    const QString& lastError() const { return m_lastError; }
    /// The final URL and the headers of the last response, as a trace shows them.
    const QString& responseSummary() const { return m_responseSummary; }
    bool isReady() const { return m_ready; }

    /// The server address and the target joined by exactly one slash.
    static QString joinTarget(const QString& serverAddress, const QString& target);
    /// Why the token cannot go into a request header, empty when it can. `source` is the token
    /// as the playbook writes it, named in the reason when variables made the token.
    static QString tokenRefusal(const QString& token, const QString& source);
    /// Whether both URLs have the same scheme, host and port (a scheme's default port counts).
    static bool sameOrigin(const QUrl& a, const QUrl& b);
    /// Whether an error of a reply with this HTTP status broke the transfer itself, rather
    /// than report an HTTP error status (which the networking library reports as errors too).
    static bool failedInTransfer(QNetworkReply::NetworkError error, int status);
    /// Whether a reply without a status failed before any response came (the server could not
    /// be reached), rather than send a broken one. A closed connection is not counted: Qt
    /// reports it alike whether or not something that was no response came first.
    static bool neverAnswered(QNetworkReply::NetworkError error);

Q_SIGNALS:
    void ready();
    void error();
    void request(QString target);
    void http_response(int result_);
    void json_result(QJsonObject json_, QString message_);
    void http_body(QString body_);
    void request_finished(bool ok_);

private:
    struct Exchange;

    QNetworkAccessManager* manager();
    bool send(Exchange& exchange, const QUrl& url);
    void replyError(Exchange& exchange, QNetworkReply::NetworkError code);
    void replyMetaData(Exchange& exchange);
    void replyReadyRead(Exchange& exchange);
    bool keepBody(Exchange& exchange);
    void replyRedirected(Exchange& exchange, const QUrl& target);
    /// Ends the transfer at once; its outcome is what the exchange already holds.
    void stop(Exchange& exchange);
    void finishExchange(Exchange& exchange);
    bool processReply(Exchange& exchange);
    void abandonManager();

    const Options* m_options;
    bool m_ready = false;
    QNetworkAccessManager* m_manager = nullptr;
    std::vector<std::unique_ptr<Exchange>> m_exchanges;
    QString m_lastError;
    QString m_responseSummary;
};

} // namespace Tester
