#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QPair>
#include <QUrl>

namespace Tester {

/// The cookies of one test: what its responses set, kept per origin (scheme, host, port) and
/// sent with its later requests to that origin. A test starts with an empty jar, so no test
/// depends on the session another one left behind.
///
/// Path and Domain attributes are not applied: a test talks to few origins, and a cookie meant
/// for a narrower path would at worst go along with requests that ignore it.
class CookieJar
{
public:
    using Cookie = QPair<QByteArray, QByteArray>;

    /// Takes the Set-Cookie values of a response from the URL.
    void receive(const QUrl& from, const QList<QByteArray>& setCookies, const QDateTime& now = QDateTime::currentDateTimeUtc());
    /// The cookies for a request to the URL, in the order they were first set.
    QList<Cookie> cookiesFor(const QUrl& url) const;

private:
    static QByteArray originOf(const QUrl& url);
    void receiveOne(const QByteArray& origin, const QByteArray& setCookie, const QDateTime& now);

    QMap<QByteArray, QList<Cookie>> m_cookies; // by origin
};

/// The value of one Cookie header: the jar's cookies, replaced or joined by the task's own.
QByteArray cookieHeader(const QList<CookieJar::Cookie>& jar, const QList<CookieJar::Cookie>& own);

} // namespace Tester
