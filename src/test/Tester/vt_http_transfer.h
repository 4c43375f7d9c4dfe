#pragma once

#include "vt_http_response.h"

#include <QAbstractSocket>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <optional>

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

    /// `tls` configures an https:// request; the system's defaults apply without it.
    HttpTransfer(const QUrl& url, const QList<Header>& headers, const std::optional<QSslConfiguration>& tls,
                 qint64 bodyLimit, QObject* parent);
    ~HttpTransfer() override;

    /// Connects and sends the request; finished() follows in every case, never from here.
    void start();
    /// Ends the transfer at once; finished() does not follow.
    void abort();

    const QUrl& url() const { return m_url; }
    const HttpResponseReader& response() const { return m_response; }
    HttpResponseReader& response() { return m_response; }
    /// Why the connection failed before a whole response came; empty when it did not.
    const QString& connectionError() const { return m_connectionError; }
    /// Whether the connection failed before any byte of a response came: nothing was answered.
    bool neverAnswered() const { return !m_connectionError.isEmpty() && !m_response.started(); }
    /// Why the server's certificate was refused, empty when it was not.
    const QString& tlsReasons() const { return m_tlsReasons; }

    /// The bytes of the request head for a URL and extra headers.
    static QByteArray requestHead(const QUrl& url, const QList<Header>& headers);

Q_SIGNALS:
    void finished();

private:
    void sendRequest();
    void readResponse();
    void connectionEnded();
    void socketError(QAbstractSocket::SocketError error);
    void finish();

    QUrl m_url;
    QList<Header> m_headers;
    std::optional<QSslConfiguration> m_tls;
    QTcpSocket* m_socket = nullptr;
    HttpResponseReader m_response;
    QString m_connectionError;
    QString m_tlsReasons;
    bool m_finished = false;
};

} // namespace Tester
