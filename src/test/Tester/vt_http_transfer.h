#pragma once

#include "vt_http_request.h"
#include "vt_http_response.h"

#include <kocommon/KoTlsHandshake.h>

#include <QAbstractSocket>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <optional>

class QFile;
class QTcpSocket;

namespace Tester {

/// One HTTP/1.1 request on a connection of its own, and its response.
///
/// Every request gets a new connection that ends with the response ("Connection: close"), and
/// a request is never sent twice: a web server sees exactly the requests a playbook makes, also
/// when it closes connections early or a response is framed by the end of the connection.
class HttpTransfer : public QObject
{
    Q_OBJECT

public:
    using Header = HttpResponseReader::Header;

    /// `tls` configures an https:// request; the system's defaults apply without it. A server
    /// that leaves the TLS handshake unanswered `tlsSilenceMs` is taken for a plain one. The
    /// body's files are read while it goes out, a chunk at a time.
    HttpTransfer(const QByteArray& method, const QUrl& url, const QList<Header>& headers, RequestBody body,
                 const std::optional<QSslConfiguration>& tls, qint64 bodyLimit, int tlsSilenceMs, QObject* parent);
    ~HttpTransfer() override;

    /// Connects and sends the request; finished() follows in every case, never from here.
    void start();
    /// Ends the transfer at once; finished() does not follow.
    void abort();

    const QUrl& url() const { return m_url; }
    const QByteArray& method() const { return m_method; }
    const HttpResponseReader& response() const { return m_response; }
    HttpResponseReader& response() { return m_response; }
    /// Why the connection failed before a whole response came; empty when it did not.
    const QString& connectionError() const { return m_connectionError; }
    /// Whether the connection failed before any byte of a response came: nothing was answered.
    bool neverAnswered() const { return !m_connectionError.isEmpty() && !m_response.started(); }
    /// Why the server's certificate was refused, empty when it was not.
    const QString& tlsReasons() const { return m_tlsReasons; }
    /// Whether the connection was up and the server never answered in TLS: an https:// address
    /// of a plain web server.
    bool tlsUnanswered() const { return m_tlsWatch.unanswered(); }

    /// The bytes of the request head for a method, a URL and extra headers.
    static QByteArray requestHead(const QByteArray& method, const QUrl& url, const QList<Header>& headers);
    /// The request head as the traffic log shows it: credentials masked.
    static QByteArray shownHead(const QByteArray& head);

Q_SIGNALS:
    void finished();

private:
    void sendRequest();
    /// Writes the next chunks of the body while the socket holds little: an upload is never
    /// read whole.
    void sendBody();
    bool nextBodyChunk(QByteArray& chunk);
    void readResponse();
    void connectionEnded();
    void socketError(QAbstractSocket::SocketError error);
    void tlsSilence();
    void finish();

    QByteArray m_method;
    QUrl m_url;
    QList<Header> m_headers;
    RequestBody m_body;
    qint64 m_bodyLeft = 0;   // of the Content-Length sent
    qsizetype m_piece = 0;   // the body's piece being sent
    QFile* m_file = nullptr; // of that piece, when it is a file
    bool m_sending = false;
    std::optional<QSslConfiguration> m_tls;
    QTcpSocket* m_socket = nullptr;
    HttpResponseReader m_response;
    QString m_connectionError;
    QString m_tlsReasons;
    KoTls::HandshakeWatch m_tlsWatch;
    bool m_finished = false;
};

} // namespace Tester
