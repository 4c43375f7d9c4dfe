#include "vt_browser.h"

#include "vt_format.h"
#include "vt_main.h"
#include "vt_transport.h"

#include <kocommon/KoLog.h>

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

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

} // namespace

Browser::Browser(const Options* options, QObject* parent)
    : QObject(parent), m_options(options), m_manager(new QNetworkAccessManager(this))
{
}

bool Browser::init(TestSuite* suite)
{
    if (suite)
        finishRecord(suite->addTest(QStringLiteral("Browser initialization")), TestPassed);
    m_report = nullptr;
    m_ready = true;
    emit ready();
    return true;
}

bool Browser::get(TestCase* record, const QString& target, const QString& token)
{
    m_report = record;
    m_ok = false;

    const QString text = joinTarget(m_options->serverAddress, target);
    QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid()) {
        const QString sentence = QStringLiteral("Invalid target '%1': %2").arg(text, url.errorString());
        KO_LOG(0, "{}", sentence);
        finishRecord(m_report, TestError, QStringLiteral("Invalid target URL"), sentence);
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
        finishRecord(m_report, TestError, QStringLiteral("Token not sent"), refusal);
        emit error();
        return false;
    }

    QNetworkRequest httpRequest(url);
    httpRequest.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Orvane Test"));
    if (!token.isEmpty())
        httpRequest.setRawHeader("skeintok", token.toUtf8());

    KO_LOG(4, "HTTP GET {}", url.toString());
    emit request(url.toString());

    QNetworkReply* reply = m_manager->get(httpRequest);
    if (!reply) {
        KO_LOG(0, "HTTP GET request failed");
        finishRecord(m_report, TestError, QStringLiteral("HTTP GET request failed"));
        emit error();
        return false;
    }
    connect(reply, &QNetworkReply::errorOccurred, this, [this, reply] { replyError(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { replyFinished(reply); });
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

void Browser::close()
{
    m_ready = false;
}

void Browser::replyError(QNetworkReply* reply)
{
    m_lastError = reply->errorString();
    KO_LOG(3, "{} {}", "Network error", m_lastError);
}

void Browser::replyFinished(QNetworkReply* reply)
{
    KO_LOG(3, "HTTP REQUEST FINISHED");
    // Not m_ok: a receiver of the reply's signals may already have started the next request.
    const bool ok = processReply(reply);
    emit request_finished(ok);
    reply->deleteLater();
}

bool Browser::processReply(QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    bool isNumber = false;
    const int code = status.toInt(&isNumber);
    if (!isNumber) {
        const QString text = status.toString();
        KO_LOG(0, "{} '{}'", "Invalid HTTP response code", text);
        finishRecord(m_report, TestError, QStringLiteral("Invalid HTTP response code"), text);
        emit error();
        return false;
    }

    m_ok = true;
    KO_LOG(5, "HTTP RESPONSE: {}", code);
    emit http_response(code);
    for (const QNetworkReply::RawHeaderPair& header : reply->rawHeaderPairs())
        KO_LOG(5, "HTTP HEADER RECV: {}: {}", header.first, header.second);

    QByteArray body = reply->readAll();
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
