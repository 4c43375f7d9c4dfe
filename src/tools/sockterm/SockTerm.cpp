#include "SockTerm.h"

#include "WSCmdLine.h"

#include <kocommon/KoWebSocketLimits.h>

#include <QUrl>
#include <QWebSocket>

#include <cstdio>

using namespace Qt::StringLiterals;

SockTerm::SockTerm(int& argc, char** argv)
    : QCoreApplication(argc, argv)
    , m_socket(new QWebSocket(u"localhost"_s, QWebSocketProtocol::Version13, this))
    , m_reader(new WSCmdLine(this))
{
    connect(m_reader, &WSCmdLine::textEntered, this, &SockTerm::stdinRead);
    connect(m_reader, &WSCmdLine::requestToQuit, this, &SockTerm::quit);
    connect(m_socket, &QWebSocket::connected, this, &SockTerm::connected);
    connect(m_socket, &QWebSocket::disconnected, this, &SockTerm::disconnected);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &SockTerm::textMessageReceived);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    connect(m_socket, &QWebSocket::errorOccurred, this, &SockTerm::socketError);
#else
    connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, &SockTerm::socketError);
#endif
    KoWebSocketLimits::apply(m_socket, [this](const QString& reason) {
        fail(reason);
        m_socket->abort(); // what waits to be sent goes at once
    });
}

bool SockTerm::start(const QString& address, const QString& commandFileName)
{
    const QUrl url(u"ws://%1"_s.arg(address), QUrl::TolerantMode);
    if (!url.isValid()) {
        std::printf("Invalid URL: %s\n", qPrintable(url.errorString()));
        return false;
    }
    std::printf("Connecting to %s\n", qPrintable(url.toString()));
    m_socket->open(url);
    return m_reader->startReading(commandFileName);
}

void SockTerm::stopReader()
{
    m_reader->stop();
}

void SockTerm::stdinRead(const QString& text)
{
    m_socket->sendTextMessage(text);
}

void SockTerm::connected()
{
    std::printf("Websocket connected\n");
}

void SockTerm::disconnected()
{
    // Qt closes the connection by itself when a message or a frame is over its limit.
    if (m_socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
        return fail(u"Connection closed (close code 1009: %1)"_s.arg(m_socket->closeReason()));
    std::printf("Websocket disconnected\n");
}

void SockTerm::textMessageReceived(const QString& msg)
{
    std::printf("%s\n", msg.toLocal8Bit().constData());
}

void SockTerm::socketError(QAbstractSocket::SocketError error)
{
    // Qt reports a failed handshake again with every read after it.
    if (m_failed)
        return;
    m_failed = true;
    std::printf("Websocket error %d : %s\n", static_cast<int>(error), qPrintable(m_socket->errorString()));
    exit(1);
}

void SockTerm::fail(const QString& text)
{
    if (m_failed)
        return;
    m_failed = true;
    std::printf("Websocket error : %s\n", qPrintable(text));
    exit(1);
}
