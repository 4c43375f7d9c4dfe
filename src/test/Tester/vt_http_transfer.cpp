#include "vt_http_transfer.h"

#include "vt_format.h"

#include <kocommon/KoLog.h>
#include <kocommon/KoTls.h>

#include <QMetaObject>
#include <QSslSocket>
#include <QTcpSocket>

namespace Tester {

namespace {

/// How much of a response the socket holds before the reader takes it: without a limit a
/// fast server would fill the memory faster than the reader gives up on an oversized body.
constexpr qint64 ReadChunk = 1024 * 1024;

bool isHttps(const QUrl& url)
{
    return url.scheme() == QLatin1String("https");
}

quint16 portOf(const QUrl& url)
{
    return quint16(url.port(isHttps(url) ? 443 : 80));
}

} // namespace

HttpTransfer::HttpTransfer(const QUrl& url, const QList<Header>& headers, const std::optional<QSslConfiguration>& tls,
                           qint64 bodyLimit, QObject* parent)
    : QObject(parent), m_url(url), m_headers(headers), m_tls(tls), m_response(bodyLimit)
{
}

HttpTransfer::~HttpTransfer()
{
    abort();
}

QByteArray HttpTransfer::requestHead(const QUrl& url, const QList<Header>& headers)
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

    QByteArray head = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const Header& header : headers)
        head += header.first + ": " + header.second + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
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
    const QByteArray head = requestHead(m_url, m_headers);
    KO_LOG(5, "HTTP REQUEST: {}", head.trimmed());
    m_socket->write(head);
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
