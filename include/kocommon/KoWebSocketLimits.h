#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

class QWebSocket;

/// What playrun and sockterm take from a WebSocket peer, and how much they let wait for it.
namespace KoWebSocketLimits {

/// The largest incoming message, and frame: far above any real answer, and far below what a
/// message without end would take before memory runs out. Qt counts a text message in
/// characters, about its bytes for the ASCII of JSON.
constexpr quint64 MaxIncomingMessageBytes = 64 * 1024 * 1024;
constexpr quint64 MaxIncomingFrameBytes = MaxIncomingMessageBytes;

/// The most that may wait to be sent. Qt answers every ping with a pong by itself, so a peer
/// that pings and no longer reads would make the send buffer grow until memory runs out.
constexpr qint64 MaxUnsentBytes = 16 * 1024 * 1024;
/// How often the unsent bytes are looked at: at 50 MB/s of pongs, 5 MB past the bound at most.
constexpr int UnsentCheckMs = 100;

/// Sets the incoming limits on a socket that is not open yet and watches what waits to be sent
/// while it is connected: once more than MaxUnsentBytes wait, overflow is called with the
/// reason (once a connection). A message or frame over its limit makes Qt close the
/// connection with close code 1009.
void apply(QWebSocket* socket, std::function<void(const QString& reason)> overflow);

} // namespace KoWebSocketLimits
