/*
 * Builds raw, unmasked WebSocket frames byte by byte for the faults the socket API cannot send:
 * frame() joins a header() to a payload, and each public function picks the first byte (FIN bit
 * plus opcode) and the payload.
 */
#include "sim_frames.h"

#include <QtEndian>

namespace DaemonSim::Frames {

namespace {

constexpr quint8 Fin = 0x80;
constexpr quint8 OpContinuation = 0x0;
constexpr quint8 OpText = 0x1;
constexpr quint8 OpPing = 0x9;
constexpr int MaxControlPayload = 125;

QByteArray frame(quint8 finAndOpcode, const QByteArray& payload)
{
    return header(finAndOpcode, quint64(payload.size())) + payload;
}

} // namespace

QByteArray header(quint8 finAndOpcode, quint64 length)
{
    QByteArray bytes(1, char(finAndOpcode));
    // Lengths up to 125 fit in the second byte; 126 marks a 16-bit length and 127 a 64-bit one,
    // both big-endian, so 300 gives 7e 01 2c.
    if (length < 126) {
        bytes += char(length);
    } else if (length <= 0xffff) {
        bytes += char(126);
        bytes += char(length >> 8);
        bytes += char(length & 0xff);
    } else {
        bytes += char(127);
        uchar big[8];
        qToBigEndian<quint64>(length, big);
        bytes.append(reinterpret_cast<const char*>(big), 8);
    }
    return bytes;
}

QByteArray unfinishedText(qsizetype bytes)
{
    return frame(OpText, QByteArray(bytes, 'x'));
}

QByteArray continuation(qsizetype bytes)
{
    return frame(OpContinuation, QByteArray(bytes, 'x'));
}

QByteArray invalidUtf8Text()
{
    // 0xc3 starts a two-byte sequence that 0x28 cannot continue; 0xff is never UTF-8.
    return frame(Fin | OpText, QByteArray("{\"id\":1,\"result\":\"\xc3\x28\xff\"}"));
}

QByteArray hugeTextHeader()
{
    // 2^63-1 is the largest length the 64-bit form allows, since its top bit must stay zero.
    return header(Fin | OpText, quint64(0x7fffffffffffffff));
}

QByteArray pings(int count)
{
    const QByteArray one = frame(Fin | OpPing, QByteArray(MaxControlPayload, 'p'));
    return one.repeated(count);
}

} // namespace DaemonSim::Frames
