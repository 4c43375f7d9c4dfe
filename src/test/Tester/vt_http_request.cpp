/*
 * Builds request bodies and vets headers before a request is sent. A RequestBody is an ordered
 * list of byte runs and file paths, with files only named here and measured or opened on demand.
 * MultipartBody writes each part head, the content and a closing CRLF into its RequestBody. finish
 * then adds the closing delimiter and moves the body out, so all parts must be added before it.
 * The header helpers refuse names that are not tokens and values that could break the header, and
 * mask credential values for display.
 */
#include "vt_http_request.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>

namespace Tester {

namespace {

// "a b&c" becomes "a+b%26c"; a literal '+' is encoded as %2B, so it is never confused with a
// space.
QByteArray formEncoded(const QString& text)
{
    // Spaces as '+' and everything but the unreserved characters percent-encoded, as browsers
    // send a form.
    return QUrl::toPercentEncoding(text, " ").replace(' ', '+');
}

/// A name or a file name inside a quoted header parameter: the quote and line breaks escaped
/// as browsers escape them.
QByteArray quotedParameter(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    // A name like a"b becomes "a%22b", so the value cannot close the quotes or start a new header
    // line.
    bytes.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return '"' + bytes + '"';
}

} // namespace

void RequestBody::appendBytes(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    // Consecutive byte runs are merged into one piece, so pieces are bytes and files in turn;
    // empty input adds nothing.
    if (!m_pieces.isEmpty() && m_pieces.last().file.isEmpty())
        m_pieces.last().bytes += bytes;
    else
        m_pieces.append(Piece{bytes, {}});
}

void RequestBody::appendFile(const QString& path)
{
    m_pieces.append(Piece{{}, path});
}

qint64 RequestBody::size() const
{
    qint64 total = 0;
    for (const Piece& piece : m_pieces)
        total += piece.file.isEmpty() ? piece.bytes.size() : QFileInfo(piece.file).size();
    return total;
}

QString RequestBody::unreadableFile() const
{
    for (const Piece& piece : m_pieces) {
        if (piece.file.isEmpty())
            continue;
        QFile file(piece.file);
        // A directory is reported with its own message before any attempt to open it.
        if (QFileInfo(piece.file).isDir())
            return QStringLiteral("%1: is a directory").arg(piece.file);
        // Each file is opened only to test it and is closed again as the QFile goes out of scope;
        // the first failure is returned.
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("%1: %2").arg(piece.file, file.errorString());
    }
    return {};
}

RequestBody RequestBody::form(const QList<QPair<QString, QString>>& fields)
{
    QByteArrayList pairs;
    for (const auto& [name, value] : fields)
        pairs.append(formEncoded(name) + '=' + formEncoded(value));
    RequestBody body;
    // With no fields, join gives empty bytes, so the body has no pieces but still carries the form
    // content type.
    body.appendBytes(pairs.join('&'));
    body.contentType = "application/x-www-form-urlencoded";
    return body;
}

MultipartBody::MultipartBody(QByteArray boundary) : m_boundary(std::move(boundary))
{
    m_body.contentType = "multipart/form-data; boundary=" + m_boundary;
}

// For name f, file a.txt and type text/plain the head is "--B\r\nContent-Disposition: form-data;
// name="f"; filename="a.txt"\r\nContent-Type: text/plain\r\n\r\n". The blank line ends the part's
// headers.
QByteArray MultipartBody::partHead(const QString& name, const QString* fileName, const QByteArray& type) const
{
    QByteArray head = "--" + m_boundary + "\r\nContent-Disposition: form-data; name=" + quotedParameter(name);
    if (fileName)
        head += "; filename=" + quotedParameter(*fileName);
    head += "\r\n";
    if (!type.isEmpty())
        head += "Content-Type: " + type + "\r\n";
    return head + "\r\n";
}

void MultipartBody::addField(const QString& name, const QString& value)
{
    m_body.appendBytes(partHead(name, nullptr, {}) + value.toUtf8() + "\r\n");
}

void MultipartBody::addFile(const QString& name, const QString& path, const QByteArray& type)
{
    // Only the last path component is sent as the file name.
    const QString fileName = QFileInfo(path).fileName();
    m_body.appendBytes(partHead(name, &fileName, type.isEmpty() ? QByteArray("application/octet-stream") : type));
    m_body.appendFile(path);
    m_body.appendBytes("\r\n");
}

RequestBody MultipartBody::finish()
{
    m_body.appendBytes("--" + m_boundary + "--\r\n");
    return std::move(m_body);
}

bool isHeaderName(QByteArrayView name)
{
    static constexpr QByteArrayView Punctuation = "!#$%&'*+-.^_`|~";
    // The allowed characters are letters, digits and the listed punctuation; the empty name is
    // refused.
    return !name.isEmpty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || Punctuation.contains(c);
    });
}

QString headerRefusal(const QString& name, const QString& value)
{
    if (!isHeaderName(name.toUtf8()))
        return QStringLiteral("header name '%1' is not a valid token; not sent").arg(name);
    const bool breaks = std::any_of(value.begin(), value.end(), [](QChar c) {
        return c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar(0);
    });
    if (breaks)
        return QStringLiteral("header '%1' contains a line break or NUL; not sent").arg(name);
    return {};
}

bool isSecretHeader(QByteArrayView name)
{
    static const QByteArrayList Secret{"authorization", "proxy-authorization", "cookie", "set-cookie", "skeintok"};
    // Names are lowercased before the lookup, so "Cookie" and "COOKIE" are both masked.
    return Secret.contains(name.toByteArray().toLower());
}

QByteArray shownHeaderValue(QByteArrayView name, const QByteArray& value)
{
    return isSecretHeader(name) ? QByteArray("***") : value;
}

} // namespace Tester
