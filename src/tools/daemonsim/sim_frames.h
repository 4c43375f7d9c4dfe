#pragma once

#include <QByteArray>
#include <QtGlobal>

/// Raw WebSocket frames as a server sends them (unmasked), for the faults that Qt's own API
/// cannot produce: it only sends whole, valid messages.
namespace DaemonSim::Frames {

/// The header of a frame: the first byte (FIN bit and opcode) and the payload length in its
/// shortest form.
QByteArray header(quint8 finAndOpcode, quint64 length);

/// The first frame of a text message that is not finished: no FIN, bytes of 'x'.
QByteArray unfinishedText(qsizetype bytes);
/// A continuation frame without FIN: the message goes on.
QByteArray continuation(qsizetype bytes);
/// A whole text frame whose payload is not UTF-8.
QByteArray invalidUtf8Text();
/// The header of a text frame that announces 2^63-1 bytes.
QByteArray hugeTextHeader();
/// count ping frames, each with the largest payload a control frame may carry (125 bytes).
QByteArray pings(int count);

} // namespace DaemonSim::Frames
