#pragma once

class QTcpSocket;

namespace DaemonSim {

/// Answers the client's handshake with a status line and 2 MiB of header lines without the
/// empty line that would end them, more than a client may take for a header, and closes the
/// connection.
void answerWithEndlessHeader(QTcpSocket* wire, bool verbose);

} // namespace DaemonSim
