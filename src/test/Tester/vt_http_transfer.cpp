#include "vt_http_transfer.h"

#include "vt_format.h"

#include <kocommon/KoLog.h>
#include <kocommon/KoTls.h>

#include <QFile>
#include <QMetaObject>
#include <QSslSocket>
#include <QTcpSocket>

namespace Tester {

namespace {

/// How much of a response the socket holds before the reader takes it: without a limit a
/// fast server would fill the memory faster than the reader gives up on an oversized body.
constexpr qint64 ReadChunk = 1024 * 1024;
/// How much of a request body waits in the socket at most: an upload costs this, not its size.
constexpr qint64 SendChunk = 64 * 1024;

/// Whether a request of the method says how long its body is also when it has none: servers
/// wait for a body of a POST, PUT or PATCH that does not say.
bool announcesBody(const QByteArray& method)
{
    return method == "POST" || method == "PUT" || method == "PATCH";
}

bool isHttps(const QUrl& url)
{
    return url.scheme() == QLatin1String("https");
}

quint16 portOf(const QUrl& url)
{
    return quint16(url.port(isHttps(url) ? 443 : 80));
}

} // namespace

HttpTransfer::HttpTransfer(const QByteArray& method, const QUrl& url, const QList<Header>& headers, RequestBody body,
                           const std::optional<QSslConfiguration>& tls, qint64 bodyLimit, int tlsSilenceMs,
                           QObject* parent)
    : QObject(parent), m_method(method), m_url(url), m_headers(headers), m_body(std::move(body)), m_tls(tls),
      m_response(bodyLimit, method == "HEAD"), m_tlsWatch(tlsSilenceMs, [this] { tlsSilence(); })
{
    m_bodyLeft = m_body.size();
    if (!m_body.isEmpty() || announcesBody(m_method))
        m_headers.append(Header("Content-Length", QByteArray::number(m_bodyLeft)));
}

HttpTransfer::~HttpTransfer()
{
    abort();
}

QByteArray HttpTransfer::requestHead(const QByteArray& method, const QUrl& url, const QList<Header>& headers)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1 && url.port() != (isHttps(url) ? 443 : 80))
        host += ':' + QByteArray::number(url.port());

    QByteArray head = method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const Header& header : headers)
        head += header.first + ": " + header.second + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

QByteArray HttpTransfer::shownHead(const QByteArray& head)
{
    QByteArrayList lines = head.trimmed().split('\n');
    for (QByteArray& line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && isSecretHeader(line.left(colon)))
            line = line.left(colon) + ": ***" + (line.endsWith('\r') ? "\r" : "");
    }
    return lines.join('\n');
}

void HttpTransfer::start()
{
    if (isHttps(m_url)) {
        auto* socket = new QSslSocket(this);
        if (m_tls)
            socket->setSslConfiguration(*m_tls);
        socket->setPeerVerifyName(m_url.host());
        connect(socket, &QSslSocket::encrypted, this, &HttpTransfer::sendRequest);
        connect(socket, &QSslSocket::sslErrors, this,
                [this](const QList<QSslError>& errors) { m_tlsReasons = KoTls::reasonsOf(errors); });
        connect(socket, &QSslSocket::alertReceived, this,
                [this](QSsl::AlertLevel level, QSsl::AlertType type, const QString& description) {
                    if (const QString reason = KoTls::alertReasonOf(level, type, description); !reason.isEmpty())
                        m_tlsReasons = reason;
                });
        // Every sign that the server speaks TLS comes with its first answer to the ClientHello.
        connect(socket, &QSslSocket::connected, this, [this] { m_tlsWatch.connectionUp(); });
        connect(socket, &QSslSocket::encrypted, this, [this] { m_tlsWatch.peerAnswered(); });
        connect(socket, &QSslSocket::sslErrors, this, [this] { m_tlsWatch.peerAnswered(); });
        connect(socket, &QSslSocket::peerVerifyError, this, [this] { m_tlsWatch.peerAnswered(); });
        connect(socket, &QSslSocket::alertReceived, this, [this] { m_tlsWatch.peerAnswered(); });
        m_socket = socket;
    } else {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QTcpSocket::connected, this, &HttpTransfer::sendRequest);
    }
    m_socket->setReadBufferSize(ReadChunk);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpTransfer::readResponse);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpTransfer::connectionEnded);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &HttpTransfer::socketError);
    if (auto* socket = qobject_cast<QSslSocket*>(m_socket))
        socket->connectToHostEncrypted(m_url.host(), portOf(m_url));
    else
        m_socket->connectToHost(m_url.host(), portOf(m_url));
}

void HttpTransfer::abort()
{
    m_finished = true;
    if (!m_socket)
        return;
    disconnect(m_socket, nullptr, this, nullptr);
    m_socket->abort();
}

void HttpTransfer::sendRequest()
{
    const QByteArray head = requestHead(m_method, m_url, m_headers);
    KO_LOG(5, "HTTP REQUEST: {}", shownHead(head));
    m_socket->write(head);
    if (m_body.isEmpty())
        return;
    m_sending = true;
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpTransfer::sendBody);
    sendBody();
}

void HttpTransfer::sendBody()
{
    QByteArray chunk;
    while (m_sending && m_socket->bytesToWrite() < SendChunk) {
        if (!nextBodyChunk(chunk)) {
            if (m_sending) // a file failed: the request cannot be whole
                finish();
            return;
        }
        if (chunk.isEmpty()) {
            m_sending = false;
            return;
        }
        m_socket->write(chunk);
    }
}

bool HttpTransfer::nextBodyChunk(QByteArray& chunk)
{
    chunk.clear();
    const QList<RequestBody::Piece>& pieces = m_body.pieces();
    while (chunk.isEmpty() && m_piece < pieces.size()) {
        const RequestBody::Piece& piece = pieces.at(m_piece);
        if (piece.file.isEmpty()) {
            chunk = piece.bytes;
            ++m_piece;
            break;
        }
        if (!m_file) {
            m_file = new QFile(piece.file, this);
            if (!m_file->open(QIODevice::ReadOnly)) {
                m_connectionError = QStringLiteral("cannot read %1: %2").arg(piece.file, m_file->errorString());
                return false;
            }
        }
        chunk = m_file->read(std::min(SendChunk, m_bodyLeft));
        if (chunk.isEmpty()) {
            delete m_file;
            m_file = nullptr;
            ++m_piece;
        }
    }
    // The length went out with the head: a file that grew or shrank since would make the
    // server read a body that is not the one sent.
    if (chunk.size() > m_bodyLeft || (chunk.isEmpty() && m_bodyLeft > 0)) {
        m_connectionError = QStringLiteral("a file of the request body changed while it was sent");
        return false;
    }
    m_bodyLeft -= chunk.size();
    return true;
}

void HttpTransfer::readResponse()
{
    // Bytes after the end of the response are never read: the connection ends with it.
    while (m_socket->bytesAvailable() > 0 && m_response.state() != HttpResponseReader::State::Done
           && m_response.state() != HttpResponseReader::State::Failed)
        m_response.feed(m_socket->read(ReadChunk));
    if (m_response.state() == HttpResponseReader::State::Done || m_response.state() == HttpResponseReader::State::Failed)
        finish();
}

void HttpTransfer::connectionEnded()
{
    if (m_finished)
        return;
    // A server that wants a client certificate may hang up in the middle of the handshake.
    if (auto* socket = qobject_cast<QSslSocket*>(m_socket); socket && !socket->isEncrypted()) {
        m_connectionError = QStringLiteral("The remote host closed the connection during the TLS handshake");
        finish();
        return;
    }
    readResponse();
    m_response.endOfInput();
    finish();
}

void HttpTransfer::socketError(QAbstractSocket::SocketError error)
{
    // A server may mark the end of a body by closing the connection.
    if (error == QAbstractSocket::RemoteHostClosedError) {
        connectionEnded();
        return;
    }
    readResponse();
    if (m_finished)
        return;
    m_connectionError = m_socket->errorString();
    finish();
}

void HttpTransfer::tlsSilence()
{
    // A plain web server reads the ClientHello as the start of a request and waits for its end.
    if (m_finished)
        return;
    m_connectionError = KoTls::silenceError(m_tlsWatch.limitMs());
    finish();
}

void HttpTransfer::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    disconnect(m_socket, nullptr, this, nullptr);
    m_socket->abort();
    // Never from inside start() or a caller's own call: the owner may not know the transfer yet.
    QMetaObject::invokeMethod(this, &HttpTransfer::finished, Qt::QueuedConnection);
}

} // namespace Tester
