#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>

namespace Tester {

class CookieJar;

/// What a request sends after its head: bytes and files, in order. A file is read only while
/// the request goes out, a chunk at a time, so an upload of any size costs a chunk of memory.
class RequestBody
{
public:
    struct Piece
    {
        QByteArray bytes;
        QString file; // when not empty, the piece is this file's content and `bytes` is unused
    };

    void appendBytes(const QByteArray& bytes);
    void appendFile(const QString& path);

    bool isEmpty() const { return m_pieces.isEmpty(); }
    const QList<Piece>& pieces() const { return m_pieces; }
    /// The bytes the body has now, files at their current sizes: the request's Content-Length.
    qint64 size() const;
    /// Why a file of the body cannot be read ("name: reason"), empty when all can.
    QString unreadableFile() const;

    QByteArray contentType;

    /// A body of `application/x-www-form-urlencoded` fields, in their order.
    static RequestBody form(const QList<QPair<QString, QString>>& fields);

private:
    QList<Piece> m_pieces;
};

/// Builds a `multipart/form-data` body: text fields and file parts, the files streamed.
class MultipartBody
{
public:
    /// `boundary` separates the parts; it must occur in no part.
    explicit MultipartBody(QByteArray boundary);

    void addField(const QString& name, const QString& value);
    void addFile(const QString& name, const QString& path, const QByteArray& type);
    RequestBody finish();

private:
    QByteArray partHead(const QString& name, const QString* fileName, const QByteArray& type) const;

    QByteArray m_boundary;
    RequestBody m_body;
};

/// One request as a task asks for it; the browser adds the headers that are its own
/// (Host, User-Agent, the token, the jar's cookies, Content-Type and Content-Length).
struct HttpRequest
{
    using Header = QPair<QByteArray, QByteArray>;

    QByteArray method = "GET";
    QString target;         // joined to the server address unless it is an http:// or https:// URL
    QString token;          // sent to the server address's origin only
    QList<Header> headers;  // the task's own, checked by headerRefusal
    QList<Header> cookies;  // the task's own; they win over the jar's of the same name
    RequestBody body;
    bool follow = true;     // false: a redirect is the response
    /// The test's cookies; none are kept or sent without it.
    std::shared_ptr<CookieJar> jar;
};

/// Whether the name is an HTTP token (RFC 7230), the only form a header name may take.
bool isHeaderName(QByteArrayView name);
/// Why a header cannot be sent, empty when it can: a value with a line break or a NUL would
/// end the header and start whatever follows as headers or a request of its own.
QString headerRefusal(const QString& name, const QString& value);
/// Whether a header's value is a credential that no log or trace shows.
bool isSecretHeader(QByteArrayView name);
/// The header's value as logs and traces show it: credentials masked.
QByteArray shownHeaderValue(QByteArrayView name, const QByteArray& value);

} // namespace Tester
