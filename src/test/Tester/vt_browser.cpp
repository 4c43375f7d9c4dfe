#include "vt_browser.h"

#include "vt_format.h"
#include "vt_main.h"
#include "vt_transport.h"

#include <kocommon/KoLog.h>
#include <kocommon/KoTls.h>

#include <QJsonDocument>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

#include <algorithm>

namespace Tester {

namespace {

/// How much of a body the networking library holds before the browser takes it: without a
/// limit its HTTP thread reads as fast as the server sends, whatever the browser keeps.
constexpr qint64 ReadChunk = 1024 * 1024;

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

QString bodyLimitText()
{
    return QStringLiteral("body exceeds the %1 MiB limit").arg(Browser::BodyLimit / (1024 * 1024));
}

/// Why a finished reply's body is shorter than its Content-Length, empty when it is not. The
/// networking library may take a connection closed in the middle of a body for its end.
QString shortBodyText(const QNetworkReply& reply, qint64 received)
{
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant declared = reply.header(QNetworkRequest::ContentLengthHeader);
    if (status < 200 || status == 204 || status == 304 || !declared.isValid() || received >= declared.toLongLong())
        return {};
    return QStringLiteral("Connection closed after %1 of %2 body bytes").arg(received).arg(declared.toLongLong());
}

int defaultPort(const QUrl& url)
{
    if (url.scheme() == QLatin1String("http"))
        return 80;
    if (url.scheme() == QLatin1String("https"))
        return 443;
    return -1;
}

/// Managers given up by Browser::abandonManager(). They stay reachable until the process
/// ends: the list is never destroyed.
QList<QNetworkAccessManager*>& abandonedManagers()
{
    static auto* managers = new QList<QNetworkAccessManager*>;
    return *managers;
}

} // namespace

/// One GET task's request, followed through its redirects.
struct Browser::Exchange
{
    TestCase* record = nullptr;
    QUrl home;         // the first URL: only its origin gets the token
    QByteArray token;
    int redirectsLeft = QNetworkRequest().maximumRedirectsAllowed();
    QUrl url;          // of the request under way
    bool tokenSent = false;
    QNetworkReply* reply = nullptr;
    QByteArray body;
    QString transportError; // the first error that broke the transfer
    QString stopReason;     // why the browser itself ended the transfer
    QString tlsReasons;     // why the server's certificate was refused
};

Browser::Browser(const Options* options, QObject* parent) : QObject(parent), m_options(options) {}

Browser::~Browser()
{
    close();
}

QNetworkAccessManager* Browser::manager()
{
    if (!m_manager)
        m_manager = new QNetworkAccessManager(this);
    return m_manager;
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

bool Browser::failedInTransfer(QNetworkReply::NetworkError error, int status)
{
    if (error == QNetworkReply::NoError)
        return false;
    const bool statusClass = (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
                             || error == QNetworkReply::ProtocolInvalidOperationError
                             || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
    return !(statusClass && status >= 400);
}

bool Browser::neverAnswered(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

bool Browser::get(TestCase* record, const QString& target, const QString& token)
{
    const QString text = joinTarget(m_options->serverAddress, target);
    QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid()) {
        const QString sentence = QStringLiteral("Invalid target '%1': %2").arg(text, url.errorString());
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

    KO_LOG(4, "HTTP GET {}", url.toString());
    emit request(url.toString());

    auto exchange = std::make_unique<Exchange>();
    exchange->record = record;
    exchange->home = url;
    exchange->token = token.toUtf8();
    if (!send(*exchange, url)) {
        KO_LOG(0, "HTTP GET request failed");
        finishRecord(record, TestError, QStringLiteral("HTTP GET request failed"));
        emit error();
        return false;
    }
    m_exchanges.push_back(std::move(exchange));
    return true;
}

bool Browser::send(Exchange& exchange, const QUrl& url)
{
    QNetworkRequest httpRequest(url);
    if (m_options->tls)
        httpRequest.setSslConfiguration(*m_options->tls);
    httpRequest.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Orvane Test"));
    // Every redirect comes by replyRedirected(), which decides where the token may go.
    httpRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    httpRequest.setMaximumRedirectsAllowed(exchange.redirectsLeft);
    exchange.url = url;
    exchange.tlsReasons.clear();
    exchange.tokenSent = !exchange.token.isEmpty() && sameOrigin(url, exchange.home);
    if (exchange.tokenSent)
        httpRequest.setRawHeader("skeintok", exchange.token);

    QNetworkReply* reply = manager()->get(httpRequest);
    if (!reply)
        return false;
    reply->setReadBufferSize(ReadChunk);
    exchange.reply = reply;
    Exchange* x = &exchange;
    connect(reply, &QNetworkReply::errorOccurred, this,
            [this, x](QNetworkReply::NetworkError code) { replyError(*x, code); });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, x] { replyMetaData(*x); });
    connect(reply, &QNetworkReply::readyRead, this, [this, x] { replyReadyRead(*x); });
    connect(reply, &QNetworkReply::sslErrors, this,
            [x](const QList<QSslError>& errors) { x->tlsReasons = KoTls::reasonsOf(errors); });
    connect(reply, &QNetworkReply::redirected, this, [this, x](const QUrl& target) { replyRedirected(*x, target); });
    connect(reply, &QNetworkReply::finished, this, [this, x] { finishExchange(*x); });
    return true;
}

void Browser::close()
{
    m_ready = false;
    if (m_exchanges.empty())
        return;
    for (const std::unique_ptr<Exchange>& exchange : m_exchanges) {
        disconnect(exchange->reply, nullptr, this, nullptr);
        exchange->reply->abort();
    }
    m_exchanges.clear();
    abandonManager();
}

void Browser::abandonManager()
{
    // Qt 6.4's HTTP thread reads a response head one byte at a time for as long as bytes keep
    // coming, without returning to its event loop: a server that sends header lines forever
    // keeps it there, out of reach of abort() and of the manager's destructor, which then
    // waits 5 s for the thread before it gives up. A manager that may be in that state is
    // left to the end of the process instead.
    if (!m_manager)
        return;
    m_manager->setParent(nullptr);
    abandonedManagers().append(m_manager);
    m_manager = nullptr;
}

void Browser::replyError(Exchange& exchange, QNetworkReply::NetworkError code)
{
    m_lastError = exchange.reply->errorString();
    if (!exchange.tlsReasons.isEmpty())
        m_lastError += QStringLiteral(" (TLS: %1)").arg(exchange.tlsReasons);
    KO_LOG(3, "{} {}", "Network error", m_lastError);
    const int status = exchange.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (exchange.transportError.isEmpty() && failedInTransfer(code, status))
        exchange.transportError = m_lastError;
}

void Browser::replyMetaData(Exchange& exchange)
{
    const QVariant length = exchange.reply->header(QNetworkRequest::ContentLengthHeader);
    if (!length.isValid())
        return;
    if (length.toLongLong() > BodyLimit) {
        exchange.stopReason = bodyLimitText();
        stop(exchange);
        return;
    }
    exchange.body.reserve(length.toLongLong());
}

void Browser::replyReadyRead(Exchange& exchange)
{
    if (!keepBody(exchange)) {
        exchange.stopReason = bodyLimitText();
        stop(exchange);
    }
}

bool Browser::keepBody(Exchange& exchange)
{
    // Never more than is there: read() makes room for as much as it is asked for.
    const qint64 room = BodyLimit + 1 - exchange.body.size();
    exchange.body += exchange.reply->read(std::min(exchange.reply->bytesAvailable(), room));
    return exchange.body.size() <= BodyLimit;
}

void Browser::replyRedirected(Exchange& exchange, const QUrl& target)
{
    --exchange.redirectsLeft;
    KO_LOG(4, "HTTP redirect to {}", target.toString());
    if (exchange.url.scheme() == QLatin1String("https") && target.scheme() == QLatin1String("http")) {
        exchange.transportError = QStringLiteral("Insecure redirect");
        stop(exchange);
        return;
    }
    const bool tokenThere = !exchange.token.isEmpty() && sameOrigin(target, exchange.home);
    if (tokenThere == exchange.tokenSent) {
        exchange.url = target;
        emit exchange.reply->redirectAllowed();
        return;
    }
    // The networking library would repeat the first request's headers, token included; the
    // redirect is followed with a request of our own instead.
    QNetworkReply* previous = exchange.reply;
    disconnect(previous, nullptr, this, nullptr);
    previous->abort();
    previous->deleteLater();
    if (!send(exchange, target)) {
        exchange.transportError = QStringLiteral("HTTP GET request failed");
        finishExchange(exchange);
    }
}

void Browser::stop(Exchange& exchange)
{
    disconnect(exchange.reply, nullptr, this, nullptr);
    exchange.reply->abort();
    finishExchange(exchange);
}

void Browser::finishExchange(Exchange& exchange)
{
    const auto found = std::find_if(m_exchanges.begin(), m_exchanges.end(),
                                    [&exchange](const std::unique_ptr<Exchange>& x) { return x.get() == &exchange; });
    if (found == m_exchanges.end())
        return;
    // Owned here while the signals go out: a receiver may start the next request meanwhile.
    const std::unique_ptr<Exchange> finished = std::move(*found);
    m_exchanges.erase(found);
    disconnect(finished->reply, nullptr, this, nullptr);

    KO_LOG(3, "HTTP REQUEST FINISHED");
    if (finished->stopReason.isEmpty() && finished->transportError.isEmpty()) {
        if (!keepBody(*finished))
            finished->stopReason = bodyLimitText();
        else
            finished->transportError = shortBodyText(*finished->reply, finished->body.size());
    }
    bool ok = false;
    if (!finished->stopReason.isEmpty()) {
        m_lastError = finished->stopReason;
        KO_LOG(3, "HTTP GET {} stopped: {}", finished->url.toString(), m_lastError);
    } else {
        ok = processReply(*finished);
    }
    emit request_finished(ok);
    finished->reply->deleteLater();
}

bool Browser::processReply(Exchange& exchange)
{
    QNetworkReply* reply = exchange.reply;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    bool isNumber = false;
    const int code = status.toInt(&isNumber);
    if (!isNumber && neverAnswered(reply->error())) {
        m_lastError = QStringLiteral("%1, requesting %2").arg(m_lastError, exchange.url.toDisplayString());
        // The report keeps its message for consumers that look for it; the log line, which
        // would speak of a response that never came, goes.
        finishRecord(exchange.record, TestError, QStringLiteral("Invalid HTTP response code"), m_lastError);
        emit error();
        return false;
    }
    if (!isNumber) {
        const QString text = status.toString();
        KO_LOG(0, "{} '{}'", "Invalid HTTP response code", text);
        finishRecord(exchange.record, TestError, QStringLiteral("Invalid HTTP response code"), text);
        emit error();
        return false;
    }
    // What arrived of a body cut short is never checked: the reply counts as none.
    if (!exchange.transportError.isEmpty()) {
        m_lastError = exchange.transportError;
        KO_LOG(0, "{}: {}", "Incomplete HTTP response", m_lastError);
        finishRecord(exchange.record, TestError, QStringLiteral("Incomplete HTTP response"), m_lastError);
        emit error();
        return false;
    }

    KO_LOG(5, "HTTP RESPONSE: {}", code);
    m_responseSummary = QStringLiteral(" from %1").arg(reply->url().toString());
    for (const QNetworkReply::RawHeaderPair& header : reply->rawHeaderPairs())
        m_responseSummary += QStringLiteral("; %1: %2").arg(QString::fromLatin1(header.first), QString::fromLatin1(header.second));
    emit http_response(code);
    for (const QNetworkReply::RawHeaderPair& header : reply->rawHeaderPairs())
        KO_LOG(5, "HTTP HEADER RECV: {}: {}", header.first, header.second);

    QByteArray body = std::move(exchange.body);
    KO_LOG(5, "HTTP BODY RECV: {}", body);
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isObject())
        emit json_result(document.object(), QString::fromUtf8(body));
    body.replace("\r\n", "\\n");
    body.replace('\n', "\\n");
    emit http_body(QString::fromUtf8(body));
    return true;
}

} // namespace Tester
