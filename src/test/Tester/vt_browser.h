#pragma once

#include "vt_http_request.h"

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

/// Issues the HTTP requests of the HTTP tasks against the web server, following redirects.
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
    bool fetch(TestCase* record, const HttpRequest& request);
    /// Ends the requests still under way; their outcome never arrives.
    void cancel();
    /// Ends the requests still under way and clears the ready flag.
    void close();

    const QString& lastError() const { return m_lastError; }
    /// Why the body of the last response is no JSON object, empty when it is one.
    const QString& notJsonReason() const { return m_notJsonReason; }
    /// The final URL and the headers of the last response, as a trace shows them.
    const QString& responseSummary() const { return m_responseSummary; }
    /// The headers of the last response, as they came.
    const QList<HttpRequest::Header>& responseHeaders() const { return m_responseHeaders; }
    bool isReady() const { return m_ready; }

    /// The server address and the target joined by exactly one slash; a target that is an
    /// http:// or https:// URL of its own stands as it is.
    static QString joinTarget(const QString& serverAddress, const QString& target);
    /// The method of the hop after a redirect with the status: a POST (and with 303 any
    /// method but HEAD) becomes a GET without its body; 307 and 308 keep method and body.
    static QByteArray methodAfterRedirect(const QByteArray& method, int status);
    /// Why the token cannot go into a request header, empty when it can. `source` is the token
    /// as the playbook writes it, named in the reason when variables made the token.
    static QString tokenRefusal(const QString& token, const QString& source);
    /// Whether both URLs have the same scheme, host and port (a scheme's default port counts).
    static bool sameOrigin(const QUrl& a, const QUrl& b);

Q_SIGNALS:
    void ready();
    void error();
    void request(QString method, QString target);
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
    /// Keeps the cookies that a response sets in the test's jar, redirects' too.
    void keepCookies(const Exchange& exchange);
    bool processReply(Exchange& exchange);
    /// Why a connection failed, with what TLS said about it.
    QString connectionErrorText(const HttpTransfer& transfer) const;

    const Options* m_options;
    bool m_ready = false;
    std::vector<std::unique_ptr<Exchange>> m_exchanges;
    QString m_lastError;
    QString m_responseSummary;
    QList<HttpRequest::Header> m_responseHeaders;
    QString m_notJsonReason;
};

} // namespace Tester
