#include "RecordingYaml.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>

#include <climits>
#include <cmath>

using namespace Qt::StringLiterals;

namespace RecordingYaml {

namespace {

// A key longer than this is written as an explicit key ("? key"): libyaml refuses an implicit key
// of more than 1024 characters.
constexpr qsizetype MaxImplicitKeyBytes = 1000;
// Member names that a comment lists.
constexpr qsizetype ListedNames = 10;

// libyaml refuses the C0 and C1 controls and U+FFFE/U+FFFF as raw characters, reads NEL, LS and
// PS as line breaks, and playrun would lose a byte order mark at the start of a text.
bool escapedInYaml(char32_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0xfeff || c == 0xfffe
           || c == 0xffff;
}

void appendHex4(QByteArray& out, char32_t c)
{
    static constexpr char Hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += Hex[(c >> shift) & 0xf];
}

void appendUtf8(QByteArray& out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xc0 | (c >> 6));
        out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += char(0xe0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    } else {
        out += char(0xf0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3f));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    }
}

void appendEscaped(QByteArray& out, char32_t c)
{
    switch (c) {
    case U'"': out += "\\\""; break;
    case U'\\': out += "\\\\"; break;
    case U'\n': out += "\\n"; break;
    case U'\r': out += "\\r"; break;
    case U'\t': out += "\\t"; break;
    default:
        if (escapedInYaml(c))
            appendHex4(out, c);
        else
            appendUtf8(out, c);
    }
}

/// Appends the text escaped for a double-quoted scalar. A lone surrogate, which no YAML escape
/// can stand for, makes it return false, or with loneAsEscape is written as \uXXXX (for comments).
bool appendQuotedText(QByteArray& out, QStringView text, bool loneAsEscape)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            appendUtf8(out, QChar::surrogateToUcs4(unit, text[i + 1].unicode()));
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            if (!loneAsEscape)
                return false;
            appendHex4(out, unit);
        } else {
            appendEscaped(out, unit);
        }
    }
    return true;
}

QByteArray typeName(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null: return "\"null\"";
    case QJsonValue::Bool: return "bool";
    case QJsonValue::String: return "string";
    case QJsonValue::Array: return "array";
    case QJsonValue::Object: return "object";
    default: return "double";
    }
}

/// How one received value is checked: by value or by type, with a note when not by value.
struct Check
{
    QByteArray key; // "value" or "type"
    QByteArray text;
    QByteArray note;
};

Check checkOf(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool: return {"value", value.toBool() ? "true" : "false", {}};
    case QJsonValue::Double: return {"value", number(value.toDouble()), {}};
    case QJsonValue::String: {
        const QString text = value.toString();
        if (text.size() > MaxCheckedText)
            return {"type", "string", "not checked by value, " + QByteArray::number(text.size()) + " characters long: " + shown(text)};
        // playrun expands ${name} in an expected value: literal() keeps it as it came.
        if (const auto written = quoted(literal(text)))
            return {"value", *written, {}};
        return {"type", "string", "not checked by value, YAML cannot hold it: " + shown(text)};
    }
    default: return {"type", typeName(value), {}};
    }
}

/// A member name that playrun finds again as a field name (a path of one element), written.
std::optional<QByteArray> fieldName(const QString& name)
{
    if (name.isEmpty() || name.size() > MaxCheckedText)
        return std::nullopt;
    // A path splits at these characters and is trimmed of white space.
    if (name.contains(u'.') || name.contains(u'[') || name.contains(u']') || name.contains(u'\''))
        return std::nullopt;
    if (name.front().isSpace() || name.back().isSpace())
        return std::nullopt;
    return quoted(literal(name));
}

QByteArray nameList(const QStringList& names)
{
    QByteArray out;
    for (qsizetype i = 0; i < names.size() && i < ListedNames; ++i)
        out += (out.isEmpty() ? "" : ", ") + shown(names[i]);
    if (names.size() > ListedNames)
        out += " and " + QByteArray::number(names.size() - ListedNames) + " more";
    return out;
}

QByteArray compactJson(const QJsonValue& value)
{
    const QJsonDocument document = value.isObject() ? QJsonDocument(value.toObject()) : QJsonDocument(value.toArray());
    return document.toJson(QJsonDocument::Compact);
}

bool isCheckableErrorCode(const QJsonValue& code)
{
    // playrun reads an expected code as an int.
    const double value = code.toDouble();
    return code.isDouble() && std::trunc(value) == value && value >= double(INT_MIN) && value <= double(INT_MAX);
}

QByteArray errorCodeText(const QJsonValue& code)
{
    if (code.isDouble())
        return number(code.toDouble());
    if (code.isString())
        return shown(code.toString());
    return code.isBool() ? QByteArray(code.toBool() ? "true" : "false") : typeName(code);
}

const QByteArray PastTheBudget = "past the size a recording keeps";

} // namespace

std::optional<QByteArray> quoted(QStringView text)
{
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    if (!appendQuotedText(out, text, false))
        return std::nullopt;
    return out + '"';
}

QByteArray shown(QStringView text, qsizetype max)
{
    qsizetype length = std::min(text.size(), max);
    // A pair stays whole.
    if (length > 0 && length < text.size() && QChar::isHighSurrogate(text[length - 1].unicode()))
        --length;
    QByteArray out = "\"";
    appendQuotedText(out, text.left(length), true);
    out += '"';
    return length < text.size() ? out + "..." : out;
}

QString literal(const QString& text)
{
    // The reference pattern of playrun's expansion, whose "$${name}" stands for "${name}".
    static const QRegularExpression reference(u"(\\$\\{\\w+\\})"_s, QRegularExpression::UseUnicodePropertiesOption);
    if (!text.contains("${"_L1))
        return text;
    return QString(text).replace(reference, u"$\\1"_s);
}

QByteArray number(double value)
{
    if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0)
        return QByteArray::number(qint64(value));
    return QString::number(value, 'g', QLocale::FloatingPointShortest).toLatin1();
}

QByteArray CheckWriter::take(const QByteArray& text)
{
    m_used += text.size();
    return text;
}

QByteArray CheckWriter::fieldMatchers(const QJsonObject& object, const QByteArray& indent, bool scalarsOnly)
{
    QByteArray out;
    QStringList unusable;
    int pastBudget = 0;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QJsonValue value = it.value();
        if (scalarsOnly && (value.isObject() || value.isArray()))
            continue;
        const std::optional<QByteArray> name = fieldName(it.key());
        if (!name) {
            unusable << it.key();
            continue;
        }
        const Check check = checkOf(value);
        QByteArray lines = indent + "- name: " + *name + '\n' + indent + "  " + check.key + ": " + check.text + '\n';
        if (!check.note.isEmpty())
            lines += indent + "  # " + check.note + '\n';
        if (!fits(out.size() + lines.size())) {
            ++pastBudget;
            continue;
        }
        out += lines;
    }
    if (!unusable.isEmpty())
        out += indent + "# not checked, a field name cannot hold them: " + nameList(unusable) + '\n';
    if (pastBudget > 0)
        out += indent + "# " + QByteArray::number(pastBudget) + " more members not checked, " + PastTheBudget + '\n';
    return out;
}

std::optional<QByteArray> CheckWriter::answer(const QJsonObject& answer)
{
    if (answer.contains("error"_L1))
        return errorChecks(answer.value("error"_L1));
    if (!answer.contains("result"_L1))
        return take("    # the answer had neither result nor error\n");
    return take(resultChecks(answer.value("result"_L1)));
}

QByteArray CheckWriter::resultChecks(const QJsonValue& result)
{
    if (result.isObject() && !result.toObject().isEmpty()) {
        const QByteArray fields = fieldMatchers(result.toObject(), "      ", false);
        // A list of comments alone would leave "fields" empty.
        if (fields.contains("- name: "))
            return "    fields:\n" + fields;
        return "    result:\n      type: object\n" + fields;
    }
    Check check = checkOf(result);
    if (check.key == "value") {
        const QByteArray line = "    result: " + check.text + '\n';
        if (!result.isString() || fits(line.size()))
            return line;
        check = {"type", "string", "not checked by value, " + PastTheBudget};
    }
    QByteArray out = "    result:\n      type: " + check.text + '\n';
    if (!check.note.isEmpty())
        out += "      # " + check.note + '\n';
    return out;
}

std::optional<QByteArray> CheckWriter::errorChecks(const QJsonValue& errorMember)
{
    // playrun refuses an error that is not an object, whatever the playbook says.
    if (!errorMember.isObject())
        return std::nullopt;
    const QJsonObject error = errorMember.toObject();
    QByteArray keys;
    QList<QByteArray> notes;
    const QJsonValue code = error.value("code"_L1);
    if (isCheckableErrorCode(code))
        keys += "      code: " + number(code.toDouble()) + '\n';
    else if (!code.isUndefined())
        notes << "error code " + errorCodeText(code)
                     + " not checked: a playbook checks whole numbers from -2147483648 to 2147483647";
    const QJsonValue message = error.value("message"_L1);
    if (message.isString()) {
        const QString text = message.toString();
        // An expected error message is compared as written, without expansion.
        const std::optional<QByteArray> written = text.size() <= MaxCheckedText ? quoted(text) : std::nullopt;
        const QByteArray line = written ? "      message: " + *written + '\n' : QByteArray();
        if (text.size() > MaxCheckedText)
            notes << "message not checked, " + QByteArray::number(text.size()) + " characters long: " + shown(text);
        else if (!written)
            notes << "message not checked, YAML cannot hold it: " + shown(text);
        else if (!fits(keys.size() + line.size()))
            notes << "message not checked, " + PastTheBudget;
        else
            keys += line;
    }
    const QByteArray noteIndent = keys.isEmpty() ? "    # " : "      # ";
    QByteArray out = keys.isEmpty() ? "    error: {}\n" : "    error:\n" + keys;
    for (const QByteArray& note : std::as_const(notes))
        out += noteIndent + note + '\n';
    return take(out);
}

std::optional<QByteArray> CheckWriter::notification(const QJsonObject& notification)
{
    // The event name is compared as written, without expansion.
    const QString event = notification.value("event"_L1).toString();
    const std::optional<QByteArray> name = event.size() <= MaxCheckedText ? quoted(event) : std::nullopt;
    if (!name)
        return std::nullopt;
    QByteArray entry = "        - event: " + *name + '\n';
    if (!fits(entry.size()))
        return std::nullopt;
    m_used += entry.size(); // the fields count what is left beside it
    const QByteArray fields = fieldMatchers(notification.value("params"_L1).toObject(), "            ", true);
    m_used -= entry.size();
    if (fields.contains("- name: "))
        entry += "          fields:\n";
    return take(entry + fields);
}

std::optional<QByteArray> rpcTask(const QString& method, const QJsonObject& params)
{
    const std::optional<QByteArray> methodText = quoted(method);
    if (!methodText)
        return std::nullopt;
    QByteArray lines;
    QStringList nulls;
    QStringList unwritable;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it) {
        const QJsonValue value = it.value();
        if (value.isNull()) {
            nulls << it.key();
            continue;
        }
        // Param names are sent as written; values are expanded, and objects and arrays go as their
        // JSON text, which playrun sends as JSON again.
        const std::optional<QByteArray> key = quoted(it.key());
        std::optional<QByteArray> text;
        if (value.isString())
            text = quoted(literal(value.toString()));
        else if (value.isObject() || value.isArray())
            text = quoted(literal(QString::fromUtf8(compactJson(value))));
        else
            text = checkOf(value).text;
        if (!key || !text) {
            unwritable << it.key();
            continue;
        }
        if (key->size() > MaxImplicitKeyBytes)
            lines += "      ? " + *key + "\n      : " + *text + '\n';
        else
            lines += "      " + *key + ": " + *text + '\n';
    }
    QByteArray out = "  - rpc: " + *methodText + '\n';
    if (!lines.isEmpty())
        out += "    params:\n" + lines;
    if (!nulls.isEmpty())
        out += "    # left out, a playbook parameter cannot be null: " + nameList(nulls) + '\n';
    if (!unwritable.isEmpty())
        out += "    # left out, YAML cannot hold their name or text: " + nameList(unwritable) + '\n';
    return out;
}

} // namespace RecordingYaml
