#pragma once

class QTcpSocket;

namespace DaemonSim {

/// Answers the client's handshake with a status line and 2 MiB of header lines that never
/// end, more than a client may take for a header; the connection then stays open, silent,
/// until the client goes.
void answerWithEndlessHeader(QTcpSocket* wire, bool verbose);

} // namespace DaemonSim
