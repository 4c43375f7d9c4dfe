#include "sim_handshake.h"

#include <QTcpSocket>

#include <cstdio>
#include <memory>

namespace DaemonSim {

namespace {

constexpr qsizetype HeaderBytes = 2 * 1024 * 1024;

QByteArray endlessHeader()
{
    QByteArray header("HTTP/1.1 101 Switching Protocols\r\n");
    const QByteArray padding(100, 'x');
    for (int line = 0; header.size() < HeaderBytes; ++line)
        header += "X-Padding-" + QByteArray::number(line) + ": " + padding + "\r\n";
    return header; // without the empty line that would end it
}

} // namespace

void answerWithEndlessHeader(QTcpSocket* wire, bool verbose)
{
    QObject::connect(wire, &QAbstractSocket::disconnected, wire, &QObject::deleteLater);
    // Whatever the client sends is read and dropped; the answer goes out once, when the
    // request has come.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(wire, &QIODevice::readyRead, wire, [wire, verbose, answered] {
        wire->readAll();
        if (*answered)
            return;
        *answered = true;
        if (verbose)
            std::fprintf(stderr, "daemonsim: answer the handshake with a header without end\n");
        wire->write(endlessHeader());
        wire->disconnectFromHost(); // once it is sent
    });
}

} // namespace DaemonSim
