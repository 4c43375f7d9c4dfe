#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <vector>

namespace Tester {

struct Options;
class HttpTransfer;
class TestCase;
class TestSuite;

/// Issues the HTTP GET requests of GET tasks against the web server.
class Browser : public QObject
{
    Q_OBJECT

public:
    /// The most of a body that a GET keeps: far above real pages, far below what ends a run.
    static constexpr qint64 BodyLimit = 64 * 1024 * 1024;
    /// Redirects followed before a request fails, as many as common HTTP clients follow.
    static constexpr int MaxRedirects = 50;

    Browser(const Options* options, QObject* parent);
    ~Browser() override;

    bool init(TestSuite* suite);
    /// Issues one request; false when none could be issued. The outcome arrives as signals.
    bool get(TestCase* record, const QString& target, const QString& token);
    /// Ends the requests still under way; their outcome never arrives.
    void cancel();
    /// Ends the requests still under way and clears the ready flag.
    void close();

    const QString& lastError() const { return m_lastError; }
    /// Why the body of the last response is no JSON object, empty when it is one.
    const QString& notJsonReason() const { return m_notJsonReason; }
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

    void send(Exchange& exchange, const QUrl& url);
    /// Sends the request of the next hop; false, with the reason kept, when the redirect is
    /// not followed and its response ends the exchange.
    bool followRedirect(Exchange& exchange, const QUrl& target);
    void finishExchange(Exchange& exchange);
    bool processReply(Exchange& exchange);
    /// Why a connection failed, with what TLS said about it.
    QString connectionErrorText(const HttpTransfer& transfer) const;

    const Options* m_options;
    bool m_ready = false;
    std::vector<std::unique_ptr<Exchange>> m_exchanges;
    QString m_lastError;
    QString m_responseSummary;
    QString m_notJsonReason;
};

} // namespace Tester
