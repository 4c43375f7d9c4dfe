#include "vt_value.h"

#include "vt_secrets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>

namespace Tester {

namespace {

constexpr int64_t intMin = std::numeric_limits<int64_t>::min();
constexpr int64_t intMax = std::numeric_limits<int64_t>::max();
constexpr uint64_t uintMax = std::numeric_limits<uint64_t>::max();
// 2^63 and 2^64 are exact as doubles, unlike intMax and uintMax, which round up to them when
// converted, so range checks compare against these.
constexpr double twoPow63 = 9223372036854775808.0;
constexpr double twoPow64 = 18446744073709551616.0;

template <typename T>
int order(T a, T b)
{
    // Uses only operator<, so it orders any type that has one, and returns exactly -1, 0 or 1.
    return a < b ? -1 : (b < a ? 1 : 0);
}

/// Whether every character is one of the given ASCII characters.
bool onlyOf(const QString& text, QLatin1String allowed)
{
    for (const QChar c : text) {
        // A character above 0x7f is rejected before the narrowing cast, so no non-ASCII character
        // can pass as an allowed one.
        if (c.unicode() > 0x7f || !allowed.contains(QLatin1Char(char(c.unicode()))))
            return false;
    }
    return true;
}

/// The floor of a double as a signed integer; the caller keeps d inside [-2^63, 2^63).
int64_t floorInt(double d)
{
    return int64_t(std::floor(d));
}

/// The floor of a double as an unsigned integer; the caller keeps d inside [0, 2^64).
uint64_t floorUInt(double d)
{
    return uint64_t(std::floor(d));
}

// The boundary cases of the comparisons below follow one rule: a floor that would not fit
// the integer type decides the order by itself, so no out-of-range cast ever happens.

int compareIntDouble(int64_t a, double b, double epsilon)
{
    // A NaN ranks above every integer, and a double outside the int64 range decides at once. With
    // epsilon 0.001, a = 3 against b = 3.0005 has fraction 0.0005, so the floors compare and the
    // result is 0. Against 3.5 the fraction 0.5 sends it to a direct compare, giving -1. Against
    // 2.9995 the fraction is 0.9995, and 3 > 2.9995 gives 1, because the tolerance only reaches
    // upward from an integer.
    if (std::isnan(b))
        return -1;
    if (b < -twoPow63)
        return 1;
    if (b >= twoPow63)
        return -1;
    if (b - std::floor(b) > epsilon)
        return double(a) < b ? -1 : 1;
    return order(a, floorInt(b));
}

int compareUIntDouble(uint64_t a, double b, double epsilon)
{
    if (std::isnan(b))
        return -1;
    if (b < 0)
        return 1;
    if (b >= twoPow64)
        return -1;
    // Here the integral case is tested first, the reverse of the other three. A fractional b above
    // a gives -1, and one at or below a gives 1.
    if (b - std::floor(b) <= epsilon)
        return order(a, floorUInt(b));
    return b <= double(a) ? 1 : -1;
}

int compareDoubleInt(double a, int64_t b, double epsilon)
{
    // A NaN on the left also ranks lower, so NaN compares as less on either side.
    if (std::isnan(a))
        return -1;
    if (a < -twoPow63)
        return -1;
    if (a >= twoPow63)
        return 1;
    if (a - std::floor(a) > epsilon)
        return a < double(b) ? -1 : 1;
    return order(floorInt(a), b);
}

int compareDoubleUInt(double a, uint64_t b, double epsilon)
{
    if (std::isnan(a))
        return -1;
    if (a < 0)
        return -1;
    if (a >= twoPow64)
        return 1;
    if (a - std::floor(a) > epsilon)
        return a < double(b) ? -1 : 1;
    return order(floorUInt(a), b);
}

/// A double that is an integer within epsilon (from above), with its floor in [low, high).
bool integralWithin(double d, double epsilon, double low, double high)
{
    if (!std::isfinite(d))
        return false;
    const double f = std::floor(d);
    return d - f <= epsilon && f >= low && f < high;
}

} // namespace

Value::Type Value::operator=(const QString& text)
{
    *this = fromText(text);
    return type();
}

int64_t Value::toInt() const
{
    switch (type()) {
    case Int:
        return std::get<int64_t>(m_value);
    case UInt:
        // A UInt above intMax clamps to intMax rather than wrapping negative.
        return std::get<uint64_t>(m_value) > uint64_t(intMax) ? intMax : int64_t(std::get<uint64_t>(m_value));
    case Bool:
        return std::get<bool>(m_value) ? 1 : 0;
    case Double: {
        const double d = std::get<double>(m_value);
        // NaN gives 0, and out-of-range doubles clamp to the nearer end. The rest floor, so -1.5
        // gives -2 and 2.9 gives 2.
        if (std::isnan(d))
            return 0;
        if (d < -twoPow63)
            return intMin;
        if (d >= twoPow63)
            return intMax;
        return floorInt(d);
    }
    default:
        return 0;
    }
}

uint64_t Value::toUInt() const
{
    switch (type()) {
    case UInt:
        return std::get<uint64_t>(m_value);
    case Int:
        // Negative values clamp to 0 instead of wrapping; the Double case does the same and clamps
        // values at or above 2^64 to uintMax.
        return std::get<int64_t>(m_value) < 0 ? 0 : uint64_t(std::get<int64_t>(m_value));
    case Bool:
        return std::get<bool>(m_value) ? 1 : 0;
    case Double: {
        const double d = std::get<double>(m_value);
        if (std::isnan(d) || d < 0)
            return 0;
        if (d >= twoPow64)
            return uintMax;
        return floorUInt(d);
    }
    default:
        return 0;
    }
}

double Value::toDouble() const
{
    switch (type()) {
    case Double:
        return std::get<double>(m_value);
    case Int:
        return double(std::get<int64_t>(m_value));
    case UInt:
        return double(std::get<uint64_t>(m_value));
    // Bool, String, Null and Undefined all read as 0.0; unlike toInt and toUInt, a true Bool does
    // not become 1 here.
    default:
        return 0.0;
    }
}

QString Value::toString() const
{
    return type() == String ? std::get<QString>(m_value) : QString();
}

Value fromText(const QString& text)
{
    bool ok = false;
    // Integers are tried first: int64, then uint64 for what only fits unsigned, so
    // "18446744073709551615" becomes a UInt. A text that fails both, or that holds '.', 'e' or
    // 'E', falls to the double parse, so "1e3" becomes the Double 1000.
    if (onlyOf(text, QLatin1String("0123456789+-"))) {
        const qlonglong i = text.toLongLong(&ok, 10);
        if (ok)
            return Value(int64_t(i));
        const qulonglong u = text.toULongLong(&ok, 10);
        if (ok)
            return Value(uint64_t(u));
    }
    if (onlyOf(text, QLatin1String("0123456789+-.eE"))) {
        const double d = text.toDouble(&ok);
        if (ok)
            return Value(d);
    }
    // Only the exact lowercase words become a Bool; "True" stays a String.
    if (text == QLatin1String("true"))
        return Value(true);
    if (text == QLatin1String("false"))
        return Value(false);
    return Value(text);
}

QString displayText(const Value& value)
{
    const Value::Variant& v = value.variant();
    switch (value.type()) {
    case Value::Undefined:
        return QStringLiteral("__undef__");
    case Value::Null:
        return QStringLiteral("null");
    case Value::Bool:
        return std::get<bool>(v) ? QStringLiteral("true") : QStringLiteral("false");
    case Value::Int:
        return QString::number(std::get<int64_t>(v));
    case Value::UInt:
        return QString::number(std::get<uint64_t>(v));
    case Value::Double:
        // The shortest text that reads back as the same number, in 'g' style.
        return QString::number(std::get<double>(v), 'g', QLocale::FloatingPointShortest);
    case Value::String:
        return std::get<QString>(v);
    }
    return QStringLiteral("__undef__");
}

QJsonValue toJson(const Value& value)
{
    const Value::Variant& v = value.variant();
    switch (value.type()) {
    case Value::Bool:
        return QJsonValue(std::get<bool>(v));
    case Value::Int:
        return QJsonValue(qint64(std::get<int64_t>(v)));
    case Value::UInt: {
        const uint64_t u = std::get<uint64_t>(v);
        // A UInt above intMax becomes a JSON double, because the qint64 cast would turn it
        // negative.
        return u > uint64_t(intMax) ? QJsonValue(double(u)) : QJsonValue(qint64(u));
    }
    case Value::Double:
        return QJsonValue(std::get<double>(v));
    case Value::String:
        return QJsonValue(std::get<QString>(v));
    default:
        return QJsonValue(QJsonValue::Null);
    }
}

Value fromJson(const QJsonValue& json, bool base64, Value::Type* type)
{
    Value value;
    switch (json.type()) {
    case QJsonValue::Null:
        value = Value::null();
        break;
    case QJsonValue::Bool:
        value = Value(json.toBool());
        break;
    case QJsonValue::Double: {
        // Qt holds every JSON number as a double, and toInteger gives 0 when the number is not
        // integral or does not fit qint64. So 3.0 becomes Int 3 and 0.5 stays a Double, while 0
        // becomes Int 0 through d == 0.
        const qint64 i = json.toInteger(0);
        const double d = json.toDouble();
        value = (i != 0 || d == 0) ? Value(int64_t(i)) : Value(d);
        break;
    }
    case QJsonValue::String:
        value = base64 ? Value(QString::fromUtf8(QByteArray::fromBase64(json.toString().toLocal8Bit())))
                       : Value(json.toString());
        break;
    default:
        break;
    }
    // The type is reported even when it is Undefined, which covers arrays, objects and undefined
    // JSON.
    if (type)
        *type = value.type();
    return value;
}

int compare(const Value& a, const Value& b, double epsilon)
{
    const Value::Variant& x = a.variant();
    const Value::Variant& y = b.variant();
    const Value::Type tb = b.type();
    // Each case returns before the next. A Bool ranks false below true, and Int against UInt
    // settles negatives and values above intMax before the cast, so an Int of -1 against any UInt
    // gives -1.
    switch (a.type()) {
    case Value::Undefined:
        return tb == Value::Undefined ? 0 : -1;
    case Value::Null:
        return tb == Value::Null ? 0 : -1;
    case Value::Bool:
        if (tb != Value::Bool)
            return -1;
        return std::get<bool>(x) == std::get<bool>(y) ? 0 : (std::get<bool>(x) ? 1 : -1);
    case Value::Int: {
        const int64_t i = std::get<int64_t>(x);
        switch (tb) {
        case Value::Int:
            return order(i, std::get<int64_t>(y));
        case Value::UInt: {
            const uint64_t u = std::get<uint64_t>(y);
            if (i < 0 || u > uint64_t(intMax))
                return -1;
            return order(i, int64_t(u));
        }
        case Value::Double:
            return compareIntDouble(i, std::get<double>(y), epsilon);
        default:
            return -1;
        }
    }
    case Value::UInt: {
        const uint64_t u = std::get<uint64_t>(x);
        switch (tb) {
        case Value::UInt:
            return order(u, std::get<uint64_t>(y));
        case Value::Int: {
            const int64_t i = std::get<int64_t>(y);
            if (i < 0 || u > uint64_t(intMax))
                return 1;
            return order(int64_t(u), i);
        }
        case Value::Double:
            return compareUIntDouble(u, std::get<double>(y), epsilon);
        default:
            return -1;
        }
    }
    case Value::Double: {
        const double d = std::get<double>(x);
        switch (tb) {
        case Value::Double: {
            const double e = std::get<double>(y);
            // Two doubles within epsilon are equal, so 1.0 and 1.0008 give 0 with epsilon 0.001.
            if (std::fabs(d - e) <= epsilon)
                return 0;
            return d > e ? 1 : -1;
        }
        case Value::Int:
            return compareDoubleInt(d, std::get<int64_t>(y), epsilon);
        case Value::UInt:
            return compareDoubleUInt(d, std::get<uint64_t>(y), epsilon);
        default:
            return -1;
        }
    }
    case Value::String:
        // QString::compare may return any negative or positive number, not only -1 or 1.
        return tb == Value::String ? QString::compare(std::get<QString>(x), std::get<QString>(y), Qt::CaseSensitive)
                                   : -1;
    }
    return -1;
}

bool isOfType(const Value& value, const QString& typeName, double epsilon)
{
    const Value::Type t = value.type();
    const Value::Variant& v = value.variant();
    if (typeName == QLatin1String("null"))
        return t == Value::Null;
    if (typeName == QLatin1String("bool"))
        return t == Value::Bool;
    if (typeName == QLatin1String("string"))
        return t == Value::String;
    // Any number counts as a double, integers included.
    if (typeName == QLatin1String("double"))
        return value.isNumber();
    if (typeName == QLatin1String("int")) {
        switch (t) {
        case Value::Int:
            return true;
        case Value::UInt:
            return std::get<uint64_t>(v) <= uint64_t(intMax);
        case Value::Double:
            // 4.0005 counts as an int with epsilon 0.001: its floor 4 lies in range and its
            // fraction is within epsilon. NaN and infinities never count.
            return integralWithin(std::get<double>(v), epsilon, -twoPow63, twoPow63);
        default:
            return false;
        }
    }
    if (typeName == QLatin1String("uint")) {
        switch (t) {
        case Value::UInt:
            return true;
        case Value::Int:
            return std::get<int64_t>(v) >= 0;
        case Value::Double:
            return integralWithin(std::get<double>(v), epsilon, 0.0, twoPow64);
        default:
            return false;
        }
    }
    // An unknown type name matches no value.
    return false;
}

QString valueTypeName(const Value& value)
{
    switch (value.type()) {
    case Value::Null:
        return QStringLiteral("null");
    case Value::Bool:
        return QStringLiteral("bool");
    case Value::Int:
    // A UInt reads as int too, so alikeTypesNote never notes an Int against a UInt.
    case Value::UInt:
        return QStringLiteral("int");
    case Value::Double:
        return QStringLiteral("double");
    case Value::String:
        return QStringLiteral("string");
    default:
        return QStringLiteral("undefined");
    }
}

QString alikeTypesNote(const Value& expected, const Value& actual)
{
    const QString expectedType = valueTypeName(expected);
    const QString actualType = valueTypeName(actual);
    // The note is only for values that are shown alike: a String "2" against an Int 2 gets one,
    // but a String "3" against an Int 2 does not.
    if (expectedType == actualType || displayText(expected) != displayText(actual))
        return {};
    return QStringLiteral(" (types: expected %1, actual %2)").arg(expectedType, actualType);
}

QString jsonTypeName(const QJsonValue& json)
{
    switch (json.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("bool");
    case QJsonValue::Double:
        return QStringLiteral("double");
    case QJsonValue::String:
        return QStringLiteral("string");
    case QJsonValue::Array:
        return QStringLiteral("array");
    case QJsonValue::Object:
        return QStringLiteral("object");
    default:
        return QStringLiteral("undefined");
    }
}

const QStringList& fieldTypeNames()
{
    // Built once on the first call. array and object are names that only jsonTypeName can give,
    // never valueTypeName.
    static const QStringList names = {QStringLiteral("null"),   QStringLiteral("bool"),  QStringLiteral("int"),
                                      QStringLiteral("double"), QStringLiteral("string"), QStringLiteral("array"),
                                      QStringLiteral("object")};
    return names;
}

bool isFieldTypeName(const QString& text)
{
    return fieldTypeNames().contains(text);
}

QJsonValue jsonPath(const QString& path, const QJsonValue& json)
{
    // Walked in a loop rather than by recursion, so that a long path cannot exhaust the stack.
    QStringView rest = QStringView(path).trimmed();
    QJsonValue current = json;
    // For result.items[0].id the loop reads the key result, drops the dot before items, reads [0]
    // as an array index and then reads id. Any step on the wrong JSON kind, a missing key, a bad
    // or out-of-range index or an unclosed bracket gives Undefined.
    while (!rest.isEmpty()) {
        if (rest.startsWith(QLatin1Char('['))) {
            const qsizetype close = rest.indexOf(QLatin1Char(']'));
            if (close < 0 || !current.isArray())
                return QJsonValue(QJsonValue::Undefined);
            bool ok = false;
            // The text between the brackets must parse as a non-negative base-10 int.
            const int index = rest.mid(1, close - 1).trimmed().toInt(&ok, 10);
            if (!ok || index < 0)
                return QJsonValue(QJsonValue::Undefined);
            const QJsonArray array = current.toArray();
            if (index >= array.size())
                return QJsonValue(QJsonValue::Undefined);
            current = array.at(index);
            rest = rest.mid(close + 1).trimmed();
            continue;
        }
        if (rest.startsWith(QLatin1Char('.')))
            rest = rest.mid(1).trimmed();
        if (!current.isObject())
            return QJsonValue(QJsonValue::Undefined);
        qsizetype end = 0;
        // A key runs up to the next '[', '.' or apostrophe, and what follows is left for the next
        // turn of the loop.
        while (end < rest.size() && rest[end] != QLatin1Char('[') && rest[end] != QLatin1Char('.')
               && rest[end] != QLatin1Char('\''))
            ++end;
        // An apostrophe can never lead a key: such a path only ends in failure.
        if (end < rest.size() && rest[end] == QLatin1Char('\'') && end == 0)
            return QJsonValue(QJsonValue::Undefined);
        const QJsonObject object = current.toObject();
        const auto member = object.constFind(rest.left(end));
        if (member == object.constEnd())
            return QJsonValue(QJsonValue::Undefined);
        current = member.value();
        rest = rest.mid(end).trimmed();
    }
    return current;
}

QString jsonDisplayText(const QJsonValue& json)
{
    QString text;
    // Objects and arrays show as indented JSON, while scalars go through fromJson and displayText,
    // so 3.0 shows as 3.
    if (json.isObject())
        text = QString::fromUtf8(QJsonDocument(json.toObject()).toJson(QJsonDocument::Indented));
    else if (json.isArray())
        text = QString::fromUtf8(QJsonDocument(json.toArray()).toJson(QJsonDocument::Indented));
    else
        text = displayText(fromJson(json, false));
    text = text.trimmed();
    constexpr qsizetype limit = 2048;
    if (text.size() > limit) {
        // Masked before it is cut: a secret at the cut would show its start.
        const qsizetype total = text.size();
        text = Secrets::instance().excerpt(text, limit).text;
        // total counts the text before the cut, so the note gives its full length.
        text += QStringLiteral("\n... (truncated, %1 characters in total)").arg(total);
    }
    return text;
}

} // namespace Tester
