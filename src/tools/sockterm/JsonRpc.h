#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <optional>

/// What the console needs to know of a JSON-RPC text: which answer belongs to which request.
namespace JsonRpc {

/// An id as it is compared: by its JSON text, so that 1 and "1" stay apart.
QByteArray idKey(const QJsonValue& id);

/// The id of a request the daemon answers (a JSON object with a method name and an id that is
/// not null); nothing for any other text.
std::optional<QByteArray> requestId(const QString& text);

/// The id of a message that answers a request (a JSON object with an id and no method); nothing
/// for notifications and any other text.
std::optional<QByteArray> answerId(const QString& text);

} // namespace JsonRpc
