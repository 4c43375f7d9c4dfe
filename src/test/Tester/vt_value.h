#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <variant>

namespace Tester {

/// A typed scalar: what variables hold and checks compare.
class Value
{
public:
    /// Type codes, in the order of the alternatives.
    enum Type { Undefined = 0, Null = 1, Bool = 2, Int = 3, UInt = 4, Double = 5, String = 6 };

    struct NullValue
    {
        bool operator==(const NullValue&) const = default;
    };
    using Variant = std::variant<std::monostate, NullValue, bool, int64_t, uint64_t, double, QString>;

    Value() = default;
    Value(NullValue) : m_value(NullValue{}) {}
    explicit Value(bool v) : m_value(v) {}
    explicit Value(int64_t v) : m_value(v) {}
    explicit Value(uint64_t v) : m_value(v) {}
    explicit Value(double v) : m_value(v) {}
    explicit Value(const QString& v) : m_value(v) {}

    static Value null() { return Value(NullValue{}); }

    Type type() const { return m_value.valueless_by_exception() ? Undefined : Type(m_value.index()); }
    bool isUndefined() const { return type() == Undefined; }
    bool isNumber() const { return type() == Int || type() == UInt || type() == Double; }

    /// Types the text (see fromText) and returns the type chosen.
    Type operator=(const QString& text);

    int64_t toInt() const;
    uint64_t toUInt() const;
    double toDouble() const;
    QString toString() const;
    bool toBool() const { return type() == Bool && std::get<bool>(m_value); }

    const Variant& variant() const { return m_value; }

private:
    Variant m_value;
};

/// A number when the text is one (Int, UInt, Double), a Bool for true/false, else a String.
Value fromText(const QString& text);
/// The text shown in logs and failure texts ("__undef__" for Undefined).
QString displayText(const Value& value);
QJsonValue toJson(const Value& value);
/// A value from JSON; strings are base64-decoded on request. Arrays and objects are Undefined.
Value fromJson(const QJsonValue& json, bool base64, Value::Type* type = nullptr);
/// Negative, zero or positive; values of different kinds compare as less.
/// How far apart two numbers of a playbook may be and still count as equal, and how far a
/// number may be from an integer and still count as one.
inline constexpr double NumericTolerance = 0.001;

int compare(const Value& a, const Value& b, double epsilon);
bool isOfType(const Value& value, const QString& typeName, double epsilon);
QString jsonTypeName(const QJsonValue& json);
/// The type of a value in the words of field checks: null, bool, int, double, string (or undefined).
QString valueTypeName(const Value& value);
/// " (types: expected T1, actual T2)" when the two values look the same in a failure text but
/// differ in type, so that a text "2" against a number 2 is told apart; empty otherwise.
QString alikeTypesNote(const Value& expected, const Value& actual);
bool isFieldTypeName(const QString& text);
/// The type names a field check accepts, in the order the manual lists them.
const QStringList& fieldTypeNames();
/// The value at a path such as result.items[0].id, or an undefined value.
QJsonValue jsonPath(const QString& path, const QJsonValue& json);
/// A JSON value as shown in failure texts: indented, trimmed, cut after 2048 characters.
QString jsonDisplayText(const QJsonValue& json);

} // namespace Tester
