#include "vt_browser.h"

#include "vt_cookie_jar.h"
#include "vt_format.h"
#include "vt_http_transfer.h"
#include "vt_main.h"
#include "vt_playbook.h"
#include "vt_secrets.h"
#include "vt_transport.h"

#include <kocommon/KoLog.h>
#include <kocommon/KoTls.h>

#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>

namespace Tester {

namespace {

bool breaksHeader(QChar c)
{
    return c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar(0);
}

/// A token as the playbook writes it, with its line breaks and NULs made visible.
QString visibleText(QString text)
{
    return text.replace(QLatin1Char('\r'), QLatin1String("\\r"))
        .replace(QLatin1Char('\n'), QLatin1String("\\n"))
        .replace(QChar(0), QLatin1String("\\0"));
}

int defaultPort(const QUrl& url)
{
    if (url.scheme() == QLatin1String("http"))
        return 80;
    if (url.scheme() == QLatin1String("https"))
        return 443;
    return -1;
}

/// Where a whole response redirects to, empty when it is to be delivered as it is. A redirect
/// without a Location, or with a status that names no target to follow (304, 305), is the
/// response itself.
QUrl redirectTarget(const HttpTransfer& transfer)
{
    switch (transfer.response().status()) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
        break;
    default:
        return {};
    }
    const QByteArray location = transfer.response().header("Location").trimmed();
    if (location.isEmpty())
        return {};
    return transfer.url().resolved(QUrl::fromEncoded(location, QUrl::TolerantMode));
}

bool isWebUrl(const QString& text)
{
    return text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
           || text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

bool sameName(const QByteArray& a, const QByteArray& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

/// The headers with `header` in place of any of the same name, or added after them.
void setHeader(QList<HttpTransfer::Header>& headers, const HttpTransfer::Header& header)
{
    const auto same = std::find_if(headers.begin(), headers.end(),
                                   [&header](const HttpTransfer::Header& h) { return sameName(h.first, header.first); });
    if (same != headers.end())
        *same = header;
    else
        headers.append(header);
}

/// Why a parsed body is no JSON object, in words that point at the problem.
QString whyNotJson(const QByteArray& body, const QJsonDocument& document, const QJsonParseError& error)
{
    if (body.trimmed().isEmpty())
        return QStringLiteral("the body is empty");
    if (error.error != QJsonParseError::NoError)
        return QStringLiteral("not JSON: %1 at byte %2").arg(error.errorString()).arg(error.offset);
    if (document.isArray())
        return QStringLiteral("a JSON array, not an object");
    if (!document.isObject())
        return QStringLiteral("a JSON value, not an object");
    return {};
}

} // namespace

/// One task's request, followed through its redirects.
struct Browser::Exchange
{
    TestCase* record = nullptr;
    HttpRequest request; // of the hop under way: a redirect may change its method and body
    QUrl home;           // the server address: only its origin gets the token
    QUrl first;          // the URL the task named: only its origin gets the task's credentials
    int redirectsLeft = MaxRedirects;
    HttpTransfer* transfer = nullptr; // of the hop under way
    QString redirectError;            // why a redirect was not followed
};

Browser::Browser(const Options* options, QObject* parent) : QObject(parent), m_options(options) {}

Browser::~Browser()
{
    close();
}

bool Browser::init(TestSuite* suite)
{
    if (suite)
        finishRecord(suite->addTest(QStringLiteral("Browser initialization")), TestPassed);
    m_ready = true;
    emit ready();
    return true;
}

QString Browser::joinTarget(const QString& serverAddress, const QString& target)
{
    if (isWebUrl(target))
        return target;
    QStringView address(serverAddress);
    QStringView path(target);
    while (address.endsWith(QLatin1Char('/')))
        address.chop(1);
    while (path.startsWith(QLatin1Char('/')))
        path = path.mid(1);
    return address.toString() + QLatin1Char('/') + path.toString();
}

QString Browser::tokenRefusal(const QString& token, const QString& source)
{
    if (std::none_of(token.begin(), token.end(), breaksHeader))
        return {};
    if (source == token)
        return QStringLiteral("token contains a line break or NUL; not sent");
    return QStringLiteral("token from '%1' contains a line break or NUL; not sent").arg(visibleText(source));
}

bool Browser::sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
           && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

QByteArray Browser::methodAfterRedirect(const QByteArray& method, int status)
{
    if (status == 303 && method != "HEAD")
        return "GET";
    if ((status == 301 || status == 302) && method == "POST")
        return "GET";
    return method;
}

bool Browser::fetch(TestCase* record, const HttpRequest& request)
{
    const QString& token = request.token;
    const QString text = joinTarget(m_options->serverAddress, request.target);
    QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        || url.host().isEmpty()) {
        const QString reason = url.isValid() ? QStringLiteral("not an http:// or https:// address") : url.errorString();
        const QString sentence = QStringLiteral("Invalid target '%1': %2").arg(text, reason);
        KO_LOG(0, "{}", sentence);
        finishRecord(record, TestError, QStringLiteral("Invalid target URL"), sentence);
        emit error();
        return false;
    }
    // The web server's port is written out; an https address keeps its own default,
    // since TLS on the plain HTTP port could never answer.
    if (url.port() == -1 && url.scheme() == QLatin1String("http"))
        url.setPort(80);
    // A line break would end the header and start whatever follows as headers or a request
    // of its own. Tasks refuse such tokens before they get here.
    if (const QString refusal = tokenRefusal(token, token); !refusal.isEmpty()) {
        KO_LOG(0, "{}", refusal);
        finishRecord(record, TestError, QStringLiteral("Token not sent"), refusal);
        emit error();
        return false;
    }

    KO_LOG(4, "HTTP {} {}", request.method, url.toString());
    emit this->request(QString::fromLatin1(request.method), url.toString());

    auto exchange = std::make_unique<Exchange>();
    exchange->record = record;
    exchange->request = request;
    exchange->first = url;
    exchange->home = isWebUrl(request.target) ? QUrl(m_options->serverAddress, QUrl::TolerantMode) : url;
    send(*exchange, url);
    m_exchanges.push_back(std::move(exchange));
    return true;
}

void Browser::send(Exchange& exchange, const QUrl& url)
{
    const HttpRequest& request = exchange.request;
    // The token goes to the server address's origin only, the task's own credentials to the
    // origin it named; a redirect elsewhere gets the jar's cookies for that origin.
    const bool named = sameOrigin(url, exchange.first);
    QList<HttpTransfer::Header> headers{{"User-Agent", "Orvane Test"}};
    if (!request.token.isEmpty() && sameOrigin(url, exchange.home))
        headers.append(HttpTransfer::Header("skeintok", request.token.toUtf8()));
    // Only what the reader can decode is asked for.
    headers.append(HttpTransfer::Header("Accept-Encoding", "gzip, deflate"));
    headers.append(HttpTransfer::Header("Accept-Language", "en,*"));
    for (const HttpTransfer::Header& header : request.headers) {
        if (named || !isSecretHeader(header.first))
            setHeader(headers, header);
    }
    const QByteArray cookies = cookieHeader(request.jar ? request.jar->cookiesFor(url) : QList<CookieJar::Cookie>{},
                                            named ? request.cookies : QList<CookieJar::Cookie>{});
    if (!cookies.isEmpty())
        setHeader(headers, HttpTransfer::Header("Cookie", cookies));
    if (!request.body.isEmpty() && !request.body.contentType.isEmpty()) {
        const auto given = std::find_if(headers.cbegin(), headers.cend(), [](const HttpTransfer::Header& h) {
            return sameName(h.first, "Content-Type");
        });
        if (given == headers.cend())
            headers.append(HttpTransfer::Header("Content-Type", request.body.contentType));
    }
    exchange.transfer = new HttpTransfer(request.method, url, headers, request.body, m_options->tls, BodyLimit,
                                         scaledTimeout(KoTls::HandshakeSilenceMs, m_options->timeoutMultiplier), this);
    Exchange* x = &exchange;
    connect(exchange.transfer, &HttpTransfer::finished, this, [this, x] { finishExchange(*x); });
    exchange.transfer->start();
}

void Browser::close()
{
    m_ready = false;
    cancel();
}

void Browser::cancel()
{
    for (const std::unique_ptr<Exchange>& exchange : m_exchanges) {
        exchange->transfer->abort();
        exchange->transfer->deleteLater();
    }
    m_exchanges.clear();
}

bool Browser::followRedirect(Exchange& exchange, const QUrl& target)
{
    KO_LOG(4, "HTTP redirect to {}", target.toString());
    const QUrl& from = exchange.transfer->url();
    if (target.scheme() != QLatin1String("http") && target.scheme() != QLatin1String("https")) {
        exchange.redirectError = QStringLiteral("Unsupported redirect to '%1'").arg(target.toString());
        return false;
    }
    if (from.scheme() == QLatin1String("https") && target.scheme() == QLatin1String("http")) {
        exchange.redirectError =
            QStringLiteral("Insecure redirect from %1 to %2 refused").arg(from.toString(), target.toString());
        return false;
    }
    if (exchange.redirectsLeft-- == 0) {
        exchange.redirectError = QStringLiteral("Too many redirects");
        return false;
    }
    HttpRequest& request = exchange.request;
    const QByteArray method = methodAfterRedirect(request.method, exchange.transfer->response().status());
    if (method != request.method) {
        request.method = method;
        request.body = RequestBody();
        // What described the body goes with it.
        request.headers.removeIf([](const HttpTransfer::Header& h) { return sameName(h.first, "Content-Type"); });
    }
    exchange.transfer->deleteLater();
    send(exchange, target);
    return true;
}

void Browser::finishExchange(Exchange& exchange)
{
    const auto found = std::find_if(m_exchanges.begin(), m_exchanges.end(),
                                    [&exchange](const std::unique_ptr<Exchange>& x) { return x.get() == &exchange; });
    if (found == m_exchanges.end())
        return;
    if (exchange.transfer->response().state() == HttpResponseReader::State::Done) {
        keepCookies(exchange);
        const QUrl target = exchange.request.follow ? redirectTarget(*exchange.transfer) : QUrl();
        if (!target.isEmpty() && followRedirect(exchange, target))
            return;
    }
    // Owned here while the signals go out: a receiver may start the next request meanwhile.
    const std::unique_ptr<Exchange> finished = std::move(*found);
    m_exchanges.erase(found);
    KO_LOG(3, "HTTP REQUEST FINISHED");
    const bool ok = processReply(*finished);
    emit request_finished(ok);
    finished->transfer->deleteLater();
}

void Browser::keepCookies(const Exchange& exchange)
{
    if (!exchange.request.jar)
        return;
    QList<QByteArray> setCookies;
    for (const HttpTransfer::Header& header : exchange.transfer->response().headers()) {
        if (sameName(header.first, "Set-Cookie"))
            setCookies.append(header.second);
    }
    exchange.request.jar->receive(exchange.transfer->url(), setCookies);
}

QString Browser::connectionErrorText(const HttpTransfer& transfer) const
{
    QString text = transfer.connectionError();
    if (transfer.tlsUnanswered())
        text += QStringLiteral(" (%1)").arg(KoTls::notTlsHint(transfer.url()));
    else if (!transfer.tlsReasons().isEmpty())
        text += QStringLiteral(" (TLS: %1)").arg(transfer.tlsReasons());
    else if (transfer.url().scheme() == QLatin1String("https") && text.contains(QLatin1String("TLS handshake"))
             && m_options->tlsOptions.clientCert.isEmpty())
        text += QStringLiteral(" (the server may require a client certificate: --client-cert)");
    return text;
}

bool Browser::processReply(Exchange& exchange)
{
    HttpTransfer& transfer = *exchange.transfer;
    HttpResponseReader& response = transfer.response();
    const QString url = transfer.url().toDisplayString();
    if (transfer.neverAnswered()) {
        m_lastError = connectionErrorText(transfer);
        KO_LOG(3, "{} {}", "Network error", m_lastError);
        m_lastError = QStringLiteral("%1, requesting %2").arg(m_lastError, url);
        // The report keeps its message for consumers that look for it; the log line, which
        // would speak of a response that never came, goes.
        finishRecord(exchange.record, TestError, QStringLiteral("Invalid HTTP response code"), m_lastError);
        emit error();
        return false;
    }
    if (response.failure() == HttpResponseReader::Failure::TooLarge) {
        // Only this task fails: the server answered, the page is too large to check.
        m_lastError = response.error();
        KO_LOG(3, "HTTP {} {} stopped: {}", transfer.method(), url, m_lastError);
        return false;
    }
    if (response.status() == 0) {
        m_lastError = transfer.connectionError().isEmpty() ? response.error() : connectionErrorText(transfer);
        // Something listens there but does not speak HTTP: most often the daemon's port.
        m_lastError += QStringLiteral(", requesting %1: the reply was not HTTP; is -s the web server's address?").arg(url);
        KO_LOG(0, "{} '{}'", "Invalid HTTP response code", m_lastError);
        finishRecord(exchange.record, TestError, QStringLiteral("Invalid HTTP response code"), m_lastError);
        emit error();
        return false;
    }
    // What arrived of a body cut short is never checked: the reply counts as none.
    if (!exchange.redirectError.isEmpty() || response.state() != HttpResponseReader::State::Done) {
        m_lastError = !exchange.redirectError.isEmpty()      ? exchange.redirectError
                      : !transfer.connectionError().isEmpty() ? connectionErrorText(transfer)
                                                              : response.error();
        KO_LOG(0, "{}: {}", "Incomplete HTTP response", m_lastError);
        finishRecord(exchange.record, TestError, QStringLiteral("Incomplete HTTP response"), m_lastError);
        emit error();
        return false;
    }

    const int code = response.status();
    if (code >= 400) {
        // An error status is worth a line at the level of network errors, though the
        // response is whole and its checks decide.
        m_lastError = QStringLiteral("Error transferring %1 - server replied: %2").arg(url, QString::fromLatin1(response.reason()));
        KO_LOG(3, "{} {}", "Network error", m_lastError);
    }
    KO_LOG(5, "HTTP RESPONSE: {}", code);
    m_responseSummary = QStringLiteral(" from %1").arg(transfer.url().toString());
    for (const HttpTransfer::Header& header : response.headers())
        m_responseSummary += QStringLiteral("; %1: %2")
                                 .arg(QString::fromLatin1(header.first),
                                      QString::fromLatin1(shownHeaderValue(header.first, header.second)));
    m_responseHeaders = response.headers();
    emit http_response(code);
    for (const HttpTransfer::Header& header : response.headers())
        KO_LOG(5, "HTTP HEADER RECV: {}: {}", header.first, shownHeaderValue(header.first, header.second));

    QByteArray body = response.takeBody();
    // A `secret: true` store learns its value from the body: logged before, it shows whole.
    const bool logAfter = Secrets::instance().hasStoredNames();
    if (!logAfter)
        KO_LOG(5, "HTTP BODY RECV: {}", body);
    const QByteArray received = logAfter ? body : QByteArray();
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    m_notJsonReason = whyNotJson(body, document, parseError);
    if (document.isObject())
        emit json_result(document.object(), QString::fromUtf8(body));
    body.replace("\r\n", "\\n");
    body.replace('\n', "\\n");
    emit http_body(QString::fromUtf8(body));
    if (logAfter)
        KO_LOG(5, "HTTP BODY RECV: {}", received);
    return true;
}

} // namespace Tester
