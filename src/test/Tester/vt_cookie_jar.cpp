#include "vt_cookie_jar.h"

#include <QLocale>

#include <algorithm>

namespace Tester {

namespace {

int defaultPort(const QUrl& url)
{
    // Every scheme but https counts as port 80, so an http URL with no port and one written with
    // :80 give the same origin.
    return url.scheme() == QLatin1String("https") ? 443 : 80;
}

/// An Expires date in the form servers send (RFC 1123, "Thu, 01 Jan 1970 00:00:00 GMT").
QDateTime expiresDate(const QByteArray& text)
{
    QByteArray trimmed = text.trimmed();
    if (trimmed.endsWith(" GMT"))
        trimmed.chop(4);
    QDateTime date = QLocale::c().toDateTime(QString::fromLatin1(trimmed), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"));
    if (!date.isValid()) // the older form with dashes, "Thursday, 01-Jan-70 ..."
        date = QLocale::c().toDateTime(QString::fromLatin1(trimmed), QStringLiteral("dddd, dd-MMM-yy HH:mm:ss"));
    // The parsed time carries no zone, so it is marked UTC to compare with the UTC `now`.
    date.setTimeSpec(Qt::UTC);
    return date;
}

/// Whether the attributes of a Set-Cookie ask the client to forget the cookie now.
bool expired(const QList<QByteArray>& attributes, const QDateTime& now)
{
    for (const QByteArray& attribute : attributes) {
        const qsizetype equals = attribute.indexOf('=');
        const QByteArray name = attribute.left(equals).trimmed().toLower();
        const QByteArray value = equals < 0 ? QByteArray() : attribute.mid(equals + 1).trimmed();
        // Max-Age wins over Expires when both are given.
        if (name == "max-age") {
            bool ok = false;
            const qlonglong seconds = value.toLongLong(&ok);
            return ok && seconds <= 0;
        }
    }
    for (const QByteArray& attribute : attributes) {
        const qsizetype equals = attribute.indexOf('=');
        if (equals > 0 && attribute.left(equals).trimmed().toLower() == "expires") {
            const QDateTime date = expiresDate(attribute.mid(equals + 1));
            // An Expires date that parses in neither form keeps the cookie.
            return date.isValid() && date <= now;
        }
    }
    return false;
}

} // namespace

QByteArray CookieJar::originOf(const QUrl& url)
{
    return url.scheme().toLatin1() + "://" + url.host().toLower().toLatin1() + ':'
           + QByteArray::number(url.port(defaultPort(url)));
}

void CookieJar::receive(const QUrl& from, const QList<QByteArray>& setCookies, const QDateTime& now)
{
    const QByteArray origin = originOf(from);
    for (const QByteArray& setCookie : setCookies)
        receiveOne(origin, setCookie, now);
}

void CookieJar::receiveOne(const QByteArray& origin, const QByteArray& setCookie, const QDateTime& now)
{
    QList<QByteArray> parts = setCookie.split(';');
    const QByteArray pair = parts.takeFirst();
    const qsizetype equals = pair.indexOf('=');
    // Covers both a pair with no '=' (-1) and one starting with '=' (0).
    if (equals <= 0)
        return; // a cookie without a name is ignored, as browsers ignore it
    const QByteArray name = pair.left(equals).trimmed();
    const QByteArray value = pair.mid(equals + 1).trimmed();
    // operator[] adds an empty list for the origin even when the cookie is then dropped.
    QList<Cookie>& cookies = m_cookies[origin];
    const auto same = std::find_if(cookies.begin(), cookies.end(), [&name](const Cookie& c) { return c.first == name; });
    if (expired(parts, now)) {
        if (same != cookies.end())
            cookies.erase(same);
        return;
    }
    // Replacing in place keeps the order in which names were first set.
    if (same != cookies.end())
        same->second = value;
    else
        cookies.append(Cookie(name, value));
}

QList<CookieJar::Cookie> CookieJar::cookiesFor(const QUrl& url) const
{
    return m_cookies.value(originOf(url));
}

QByteArray cookieHeader(const QList<CookieJar::Cookie>& jar, const QList<CookieJar::Cookie>& own)
{
    QList<CookieJar::Cookie> cookies = jar;
    // The task's cookies win on the same name: jar a=1, b=2 with own b=9, c=3 gives "a=1; b=9;
    // c=3".
    for (const CookieJar::Cookie& cookie : own) {
        const auto same = std::find_if(cookies.begin(), cookies.end(),
                                       [&cookie](const CookieJar::Cookie& c) { return c.first == cookie.first; });
        if (same != cookies.end())
            same->second = cookie.second;
        else
            cookies.append(cookie);
    }
    QByteArrayList pairs;
    for (const CookieJar::Cookie& cookie : cookies)
        pairs.append(cookie.first + '=' + cookie.second);
    // Empty when both lists are empty, and then send adds no Cookie header.
    return pairs.join("; ");
}

} // namespace Tester
