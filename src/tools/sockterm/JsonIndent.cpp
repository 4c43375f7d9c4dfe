/*
 * Re-indents JSON by walking its bytes instead of a parsed document, so member order and number
 * spelling survive. indentedJson first checks that the text parses, then runs writeJson indented
 * within a size bound and, when that stops early, starts over compact and adds a note saying why.
 */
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

enum class Written { Whole, TooDeep, TooLarge };

/// Writes a valid JSON text indented, or compact when indent is false; an indented text stops as
/// soon as it would go deeper than MaxIndentedDepth or past maxSize.
Written writeJson(const QByteArray& json, QByteArray& out, bool indent, qsizetype maxSize)
{
    Written stop = Written::Whole;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    // Checks depth and room before writing: at level 3 it adds a newline and six spaces, seven
    // bytes, and refuses with stop set if that would pass maxSize.
    const auto newLine = [&](int level) {
        if (!indent)
            return true;
        if (level > MaxIndentedDepth)
            stop = Written::TooDeep;
        else if (out.size() + 1 + 2 * qsizetype(level) > maxSize)
            stop = Written::TooLarge;
        if (stop != Written::Whole)
            return false;
        out += '\n';
        out.append(qsizetype(level) * 2, ' ');
        return true;
    };
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json.at(i);
        // Inside a string each byte is copied as is, white space included; escaped keeps \" from
        // ending the string.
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
        // White space outside strings is dropped, which is what makes the compact pass come out
        // without any.
        if (isJsonSpace(c))
            continue;
        if (indent && out.size() >= maxSize)
            return Written::TooLarge;
        switch (c) {
        case '"':
            inString = true;
            out += c;
            break;
        case '{':
        case '[': {
            out += c;
            const char next = nextSignificant(json, i + 1);
            // An empty {} or [] gets no line break and no depth change, so {"a":[]} keeps [] right
            // after the colon.
            if (next == '}' || next == ']') // an empty one stays on its line
                break;
            if (!newLine(++depth))
                return stop;
            break;
        }
        case '}':
        case ']':
            // A closer right after its opener ends an empty one that never raised depth, so depth
            // drops only when a line was opened.
            if (!out.endsWith('{') && !out.endsWith('[') && !newLine(--depth))
                return stop;
            out += c;
            break;
        case ',':
            out += c;
            if (!newLine(depth))
                return stop;
            break;
        case ':':
            out += indent ? ": " : ":";
            break;
        default:
            out += c;
        }
    }
    return Written::Whole;
}

} // namespace

IndentedJson indentedJson(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || document.isNull())
        return {json, {}};

    // A 1000-byte message may grow to 8000 + 65536 = 73536 bytes indented.
    const qsizetype maxSize = json.size() * MaxIndentedGrowth + MaxIndentedSlack;
    QByteArray out;
    out.reserve(std::min(json.size() * 2, maxSize));
    const Written written = writeJson(json, out, true, maxSize);
    if (written == Written::Whole)
        return {out, {}};
    out.clear();
    out.squeeze();
    // maxSize is not consulted when indent is false, so the compact pass runs to the end.
    writeJson(json, out, false, 0);
    const QByteArray reason = written == Written::TooDeep
                                  ? "nested deeper than " + QByteArray::number(MaxIndentedDepth) + " levels"
                                  : "over " + QByteArray::number(MaxIndentedGrowth) + " times its size indented";
    return {out, "(--pretty: " + reason + ", shown compact)"};
}
