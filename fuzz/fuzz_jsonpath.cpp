// jsonPath and jsonDisplayText: the first line is the path, the rest a JSON document.
#include "vt_value.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    // Without a line break the whole input is the path, and the document is parsed from empty
    // bytes.
    const QString path = QString::fromUtf8(input.left(newline < 0 ? input.size() : newline));
    const QJsonDocument document = QJsonDocument::fromJson(newline < 0 ? QByteArray() : input.mid(newline + 1));
    // A document that is not an array, invalid ones included, becomes an object root; for the
    // input "a.b" alone the path runs over {}.
    const QJsonValue root = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    const QJsonValue found = Tester::jsonPath(path, root);
    (void)Tester::jsonDisplayText(found);
    (void)Tester::jsonTypeName(found);
    return 0;
}
