/*
 * Pulls request and answer ids out of JSON-RPC texts so the console can pair them; both compare
 * ids through idKey.
 */
#include "JsonRpc.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::StringLiterals;

namespace JsonRpc {

QByteArray idKey(const QJsonValue& id)
{
    // Wrapped in an array, 1 gives [1] and "1" gives ["1"], so the two keys differ.
    return QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact);
}

std::optional<QByteArray> requestId(const QString& text)
{
    const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
    const QJsonValue id = object.value("id"_L1);
    if (!object.value("method"_L1).isString() || id.isUndefined() || id.isNull())
        return std::nullopt;
    return idKey(id);
}

std::optional<QByteArray> answerId(const QString& text)
{
    const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
    if (!object.contains("id"_L1) || object.contains("method"_L1))
        return std::nullopt;
    return idKey(object.value("id"_L1));
}

} // namespace JsonRpc
