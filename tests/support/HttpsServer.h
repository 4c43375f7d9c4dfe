#pragma once

// A real HTTPS server for the TLS tests: `openssl s_server -HTTP` on a free loopback port,
// serving the files of a directory. Each file holds a whole HTTP response (status line, headers
// with a Content-Length, body), which the server sends as it is. With `-WWW` instead, the server
// sends a file as the body of an HTTP/1.0 response of its own, without a Content-Length, and
// ends it by closing the connection.

#include "Peers.h"

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

class HttpsServer
{
public:
    HttpsServer() = default;
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;
    ~HttpsServer() { stop(); }

    /// Starts the server in docRoot with the certificate and key; with clientCa set it requires
    /// a client certificate issued by that CA. Retries when another program took the port first.
    enum class Mode { WholeResponses, Files };

    bool start(const QString& docRoot, const QString& cert, const QString& key, const QString& clientCa = {},
               Mode mode = Mode::WholeResponses, int timeoutMs = 10000)
    {
        m_process.setWorkingDirectory(docRoot);
        return Peers::startOnFreePort(m_process, m_port, QStringLiteral("openssl"), timeoutMs, [&](quint16 port) {
            QStringList arguments{QStringLiteral("s_server"),
                                  mode == Mode::Files ? QStringLiteral("-WWW") : QStringLiteral("-HTTP"),
                                  QStringLiteral("-accept"),
                                  QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-cert"), cert,
                                  QStringLiteral("-key"), key};
            if (!clientCa.isEmpty())
                arguments << QStringLiteral("-Verify") << QStringLiteral("1") << QStringLiteral("-verify_return_error")
                          << QStringLiteral("-CAfile") << clientCa;
            return arguments;
        });
    }

    void stop() { Peers::stopProcess(m_process); }

    QString baseUrl(const QString& host = QStringLiteral("127.0.0.1")) const
    {
        return QStringLiteral("https://%1:%2").arg(host).arg(m_port);
    }

    /// A response file for the server: 200 with a JSON body.
    static QByteArray jsonResponse(const QByteArray& body)
    {
        return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
               + "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    QProcess m_process;
    quint16 m_port = 0;
};
