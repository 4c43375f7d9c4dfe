#include "JsonIndent.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace {

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/// The next character after position that is not white space, or '\0'.
char nextSignificant(const QByteArray& json, qsizetype position)
{
    while (position < json.size() && isJsonSpace(json.at(position)))
        ++position;
    return position < json.size() ? json.at(position) : '\0';
}

void newLine(QByteArray& out, int depth)
{
    out += '\n';
    out += QByteArray(qsizetype(depth) * 2, ' ');
}

} // namespace

QByteArray indentedJson(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || document.isNull())
        return json;

    QByteArray out;
    out.reserve(json.size() * 2);
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json.at(i);
        if (inString) {
            out += c;
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (isJsonSpace(c))
            continue;
        switch (c) {
        case '"':
            inString = true;
            out += c;
            break;
        case '{':
        case '[': {
            out += c;
            const char next = nextSignificant(json, i + 1);
            if (next == '}' || next == ']') // an empty one stays on its line
                break;
            newLine(out, ++depth);
            break;
        }
        case '}':
        case ']':
            if (!out.endsWith('{') && !out.endsWith('['))
                newLine(out, --depth);
            out += c;
            break;
        case ',':
            out += c;
            newLine(out, depth);
            break;
        case ':':
            out += ": ";
            break;
        default:
            out += c;
        }
    }
    return out;
}
