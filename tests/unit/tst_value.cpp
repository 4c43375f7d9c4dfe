/*
 * Tests the tester's Value type and the free functions around it: reading typed values from text
 * and JSON, display text, clamped conversions, JSON output, ordering across numeric kinds with a
 * tolerance, type-name checks and JSON path lookup. Each data slot feeds its rows to the test slot
 * of the same name through QFETCH, which is why Value is declared as a metatype below. Expected
 * values are built with the short helpers. They are matched by same(), which demands equal types
 * as well as equal contents.
 */
#include "vt_value.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cmath>
#include <limits>

using Tester::Value;

// Registers Value with Qt's meta-type system so it can be a QTest data column and be read back
// with QFETCH.
Q_DECLARE_METATYPE(Tester::Value)

namespace {

// Tolerance handed to compare and isOfType. The rows show it works upward from a whole number
// only: 2.0005 equals 2 and counts as an int, while 1.9995 is below 2 and 2.9995 is no int.
constexpr double eps = 0.001;

// Builders that pick the Value constructor by C++ argument type, so each row states its expected
// type: i for signed, u for unsigned, d for double, s for UTF-8 text and b for bool.
Value i(int64_t v) { return Value(v); }
Value u(uint64_t v) { return Value(v); }
Value d(double v) { return Value(v); }
Value s(const char* v) { return Value(QString::fromUtf8(v)); }
Value b(bool v) { return Value(v); }

// A QJsonDocument holds only an array or an object, so the scalar is wrapped in brackets and taken
// back as element 0. Text that fails to parse yields an empty array, whose at(0) is an undefined
// value.
QJsonValue parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

// Equal only when the types match, so a signed 1 and an unsigned 1 differ. Doubles compare by
// value, with NaN matching NaN although NaN == NaN is false; other types compare their variants.
bool same(const Value& a, const Value& b)
{
    if (a.type() != b.type())
        return false;
    if (a.type() == Value::Double)
        return a.toDouble() == b.toDouble() || (std::isnan(a.toDouble()) && std::isnan(b.toDouble()));
    return a.variant() == b.variant();
}

} // namespace

/// Type code and text of a value, for failure messages.
QByteArray show(const Value& value)
{
    // The type is printed as its number beside the display text, so a wrong type with the right
    // text still shows in the message.
    return QStringLiteral("%1(%2)").arg(int(value.type())).arg(Tester::displayText(value)).toUtf8();
}

class TestValue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Rows trace the type chosen for a text. Whole numbers within int64 become signed, those from
    // 2^63 to 2^64 - 1 unsigned, and those beyond either end doubles; a point or an exponent gives
    // a double. Text that overflows a double, or has blanks, hex, a capital True, inf, nan or
    // non-ASCII digits, stays a string; only lowercase true and false become bools.
    void fromText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Value>("expected");
        QTest::newRow("42") << "42" << i(42);
        QTest::newRow("-42") << "-42" << i(-42);
        QTest::newRow("+7") << "+7" << i(7);
        QTest::newRow("leading zeros") << "007" << i(7);
        QTest::newRow("int64 max") << "9223372036854775807" << i(std::numeric_limits<int64_t>::max());
        QTest::newRow("int64 min") << "-9223372036854775808" << i(std::numeric_limits<int64_t>::min());
        QTest::newRow("2^63") << "9223372036854775808" << u(9223372036854775808ull);
        QTest::newRow("uint64 max") << "18446744073709551615" << u(std::numeric_limits<uint64_t>::max());
        QTest::newRow("2^64") << "18446744073709551616" << d(18446744073709551616.0);
        QTest::newRow("below int64") << "-9223372036854775809" << d(-9223372036854775809.0);
        QTest::newRow("1e3") << "1e3" << d(1000);
        QTest::newRow(".5") << ".5" << d(0.5);
        QTest::newRow("1.") << "1." << d(1);
        QTest::newRow("-2.5E-1") << "-2.5E-1" << d(-0.25);
        QTest::newRow("overflow") << "1e400" << s("1e400");
        QTest::newRow("1-2") << "1-2" << s("1-2");
        QTest::newRow("+") << "+" << s("+");
        QTest::newRow("e") << "e" << s("e");
        QTest::newRow("leading blank") << " 5" << s(" 5");
        QTest::newRow("trailing blank") << "5 " << s("5 ");
        QTest::newRow("hex") << "0x10" << s("0x10");
        QTest::newRow("True") << "True" << s("True");
        QTest::newRow("true") << "true" << b(true);
        QTest::newRow("false") << "false" << b(false);
        QTest::newRow("inf") << "inf" << s("inf");
        QTest::newRow("nan") << "nan" << s("nan");
        QTest::newRow("empty") << "" << s("");
        QTest::newRow("arabic digits") << QString::fromUtf16(u"\u0661\u0662") << Value(QString::fromUtf16(u"\u0661\u0662"));
        QTest::newRow("text") << "hello" << s("hello");
    }
    void fromText()
    {
        QFETCH(QString, text);
        QFETCH(Value, expected);
        const Value value = Tester::fromText(text);
        QVERIFY2(same(value, expected), show(value).constData());
        Value assigned;
        // Assigning text to a Value must yield the same type as fromText and leave the same value.
        QCOMPARE(assigned = text, expected.type());
        QVERIFY(same(assigned, expected));
    }

    // Doubles show their shortest form: 2.0 as 2, 1500.0 as 1500, 1e20 as 1e+20. An undefined
    // value shows __undef__.
    void displayText_data()
    {
        QTest::addColumn<Value>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("undefined") << Value() << "__undef__";
        QTest::newRow("null") << Value::null() << "null";
        QTest::newRow("true") << b(true) << "true";
        QTest::newRow("false") << b(false) << "false";
        QTest::newRow("negative int") << i(-17) << "-17";
        QTest::newRow("uint max") << u(std::numeric_limits<uint64_t>::max()) << "18446744073709551615";
        QTest::newRow("0.1") << d(0.1) << "0.1";
        QTest::newRow("2.0") << d(2.0) << "2";
        QTest::newRow("1500.0") << d(1500.0) << "1500";
        QTest::newRow("many digits") << d(1.23456789012) << "1.23456789012";
        QTest::newRow("1e20") << d(1e20) << "1e+20";
        QTest::newRow("string") << s("a b") << "a b";
    }
    void displayText()
    {
        QFETCH(Value, value);
        QFETCH(QString, text);
        QCOMPARE(Tester::displayText(value), text);
    }

    // The display text must parse back to the identical double, even for the smallest denormal
    // 5e-324 and the largest finite double.
    void doubleTextReadsBack_data()
    {
        QTest::addColumn<double>("number");
        QTest::newRow("1/3") << 1.0 / 3.0;
        QTest::newRow("pi") << 3.141592653589793;
        QTest::newRow("tiny") << 5e-324;
        QTest::newRow("huge") << 1.7976931348623157e308;
        QTest::newRow("negative") << -123456.789012345;
    }
    void doubleTextReadsBack()
    {
        QFETCH(double, number);
        QCOMPARE(Tester::displayText(d(number)).toDouble(), number);
    }

    // toInt and toUInt clamp to their range: uint64 max, 1e30 and 2^63 give int64 max, -1e30 gives
    // int64 min, and -5 and -0.5 give unsigned 0. NaN gives 0, and -2.5 gives -3. Nothing is
    // parsed across kinds: the string 5 gives 0, true gives 1 as an int but 0.0 as a double, and
    // an int's toString is empty.
    void conversions()
    {
        QCOMPARE(u(std::numeric_limits<uint64_t>::max()).toInt(), std::numeric_limits<int64_t>::max());
        QCOMPARE(d(-2.5).toInt(), int64_t(-3));
        QCOMPARE(d(1e30).toInt(), std::numeric_limits<int64_t>::max());
        QCOMPARE(d(-1e30).toInt(), std::numeric_limits<int64_t>::min());
        QCOMPARE(d(9223372036854775808.0).toInt(), std::numeric_limits<int64_t>::max());
        QCOMPARE(d(std::nan("")).toInt(), int64_t(0));
        QCOMPARE(b(true).toInt(), int64_t(1));
        QCOMPARE(s("5").toInt(), int64_t(0));
        QCOMPARE(i(-5).toUInt(), uint64_t(0));
        QCOMPARE(d(2.9).toUInt(), uint64_t(2));
        QCOMPARE(d(-0.5).toUInt(), uint64_t(0));
        QCOMPARE(d(1e30).toUInt(), std::numeric_limits<uint64_t>::max());
        QCOMPARE(b(true).toDouble(), 0.0);
        QCOMPARE(u(3).toDouble(), 3.0);
        QCOMPARE(i(3).toString(), QString());
        QCOMPARE(s("x").toString(), QString("x"));
    }

    // An int keeps every digit in JSON, as 9007199254740993 = 2^53 + 1 shows, which a double could
    // not hold. An unsigned above int64 max becomes a double, written 9223372036854776000.
    // Undefined and null both give null.
    void toJson_data()
    {
        QTest::addColumn<Value>("value");
        QTest::addColumn<QString>("json");
        QTest::newRow("undefined") << Value() << "null";
        QTest::newRow("null") << Value::null() << "null";
        QTest::newRow("bool") << b(true) << "true";
        QTest::newRow("int") << i(-3) << "-3";
        QTest::newRow("big int") << i(9007199254740993) << "9007199254740993";
        QTest::newRow("uint") << u(9223372036854775807ull) << "9223372036854775807";
        QTest::newRow("uint above int64") << u(9223372036854775808ull) << "9223372036854776000"; // a double
        QTest::newRow("double") << d(1.5) << "1.5";
        QTest::newRow("string") << s("a\"b") << "\"a\\\"b\"";
    }
    void toJson()
    {
        QFETCH(Value, value);
        QFETCH(QString, json);
        const QJsonValue converted = Tester::toJson(value);
        QCOMPARE(QString::fromUtf8(QJsonDocument(QJsonArray{converted}).toJson(QJsonDocument::Compact)),
                 "[" + json + "]");
        // Checks that the unsigned above int64 max turns into the double 2^63 itself; the one row
        // of that kind holds 2^63.
        if (value.type() == Value::UInt && value.toUInt() > 9223372036854775807ull)
            QCOMPARE(converted.toDouble(), 9223372036854775808.0);
    }

    // Integral JSON numbers become ints, 3.0 and -0.0 included, and others become doubles; 1e20
    // stays a double, being beyond int64. Strings keep their text, even 42, and arrays and objects
    // give an undefined value. With base64 set, a string is decoded to the row's text, skipping
    // characters outside the alphabet, while a number is read as usual.
    void fromJson_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("base64");
        QTest::addColumn<Value>("expected");
        QTest::newRow("null") << "null" << false << Value::null();
        QTest::newRow("bool") << "false" << false << b(false);
        QTest::newRow("3.0") << "3.0" << false << i(3);
        QTest::newRow("0.0") << "0.0" << false << i(0);
        QTest::newRow("-0.0") << "-0.0" << false << i(0);
        QTest::newRow("2.5") << "2.5" << false << d(2.5);
        QTest::newRow("1e20") << "1e20" << false << d(1e20);
        QTest::newRow("-7") << "-7" << false << i(-7);
        QTest::newRow("string 42 stays") << "\"42\"" << false << s("42");
        QTest::newRow("array") << "[1]" << false << Value();
        QTest::newRow("object") << "{}" << false << Value();
        QTest::newRow("base64") << "\"aGVsbG8=\"" << true << s("hello");
        QTest::newRow("base64 junk skipped") << "\"aGV*sbG8=\"" << true << s("hello");
        QTest::newRow("base64 empty") << "\"\"" << true << s("");
        QTest::newRow("base64 of a number") << "5" << true << i(5);
        QTest::newRow("base64 utf8") << "\"w6TDtg==\"" << true << Value(QString::fromUtf16(u"\u00e4\u00f6"));
    }
    void fromJson()
    {
        QFETCH(QString, json);
        QFETCH(bool, base64);
        QFETCH(Value, expected);
        // The out type starts as String, so each row proves fromJson writes it, for undefined
        // results too.
        Value::Type type = Value::String;
        const Value value = Tester::fromJson(parse(json.toUtf8().constData()), base64, &type);
        QVERIFY2(same(value, expected), show(value).constData());
        QCOMPARE(type, expected.type());
    }
    // An undefined JSON value gives an undefined Value; here the type pointer is left out.
    void fromJsonUndefined()
    {
        QCOMPARE(Tester::fromJson(QJsonValue(QJsonValue::Undefined), false).type(), Value::Undefined);
    }

    // Only the sign of compare counts. Numbers of the three kinds compare exactly across sign and
    // range: int64 max is below 2^63 as a double, although converting it to double would give
    // 2^63, and int64 min equals -2^63. The pairs of different non-numeric kinds shown, and the
    // rows with NaN, give -1 in both orders, as undef null and null undef, bool int and int bool,
    // and nan nan show. Strings compare case-sensitively, with ABC before abc.
    void compare_data()
    {
        QTest::addColumn<Value>("a");
        QTest::addColumn<Value>("b");
        QTest::addColumn<int>("expected");
        const int64_t iMax = std::numeric_limits<int64_t>::max();
        const int64_t iMin = std::numeric_limits<int64_t>::min();
        const uint64_t uMax = std::numeric_limits<uint64_t>::max();

        QTest::newRow("undef undef") << Value() << Value() << 0;
        QTest::newRow("undef null") << Value() << Value::null() << -1;
        QTest::newRow("null null") << Value::null() << Value::null() << 0;
        QTest::newRow("null undef") << Value::null() << Value() << -1;
        QTest::newRow("true true") << b(true) << b(true) << 0;
        QTest::newRow("false true") << b(false) << b(true) << -1;
        QTest::newRow("true false") << b(true) << b(false) << 1;
        QTest::newRow("bool int") << b(true) << i(1) << -1;
        QTest::newRow("int bool") << i(1) << b(true) << -1;

        QTest::newRow("int int <") << i(1) << i(2) << -1;
        QTest::newRow("int int =") << i(iMin) << i(iMin) << 0;
        QTest::newRow("int int >") << i(iMax) << i(iMin) << 1;
        QTest::newRow("int uint negative") << i(-1) << u(0) << -1;
        QTest::newRow("int uint big") << i(iMax) << u(uint64_t(iMax) + 1) << -1;
        QTest::newRow("int uint =") << i(5) << u(5) << 0;
        QTest::newRow("int uint >") << i(6) << u(5) << 1;
        QTest::newRow("int 2.0005") << i(2) << d(2.0005) << 0;
        QTest::newRow("int 1.9995") << i(2) << d(1.9995) << 1;
        QTest::newRow("int 2.5") << i(2) << d(2.5) << -1;
        QTest::newRow("int 1.5") << i(2) << d(1.5) << 1;
        QTest::newRow("int -2.5") << i(-3) << d(-2.5) << -1;
        QTest::newRow("int 1e19") << i(iMax) << d(1e19) << -1;
        QTest::newRow("int 2^63") << i(iMax) << d(9223372036854775808.0) << -1;
        QTest::newRow("int -1e19") << i(iMin) << d(-1e19) << 1;
        QTest::newRow("int -2^63") << i(iMin) << d(-9223372036854775808.0) << 0;
        QTest::newRow("int inf") << i(0) << d(INFINITY) << -1;
        QTest::newRow("int nan") << i(0) << d(NAN) << -1;
        QTest::newRow("int string") << i(1) << s("1") << -1;

        QTest::newRow("uint uint") << u(uMax) << u(uMax - 1) << 1;
        QTest::newRow("uint -1") << u(0) << i(-1) << 1;
        QTest::newRow("uint huge int") << u(uMax) << i(iMax) << 1;
        QTest::newRow("uint int =") << u(7) << i(7) << 0;
        QTest::newRow("uint int <") << u(6) << i(7) << -1;
        QTest::newRow("uint -0.5") << u(0) << d(-0.5) << 1;
        QTest::newRow("uint 2^64") << u(uMax) << d(18446744073709551616.0) << -1;
        QTest::newRow("uint 1e30") << u(uMax) << d(1e30) << -1;
        QTest::newRow("uint 3.0005") << u(3) << d(3.0005) << 0;
        QTest::newRow("uint 2.5") << u(3) << d(2.5) << 1;
        QTest::newRow("uint 3.5") << u(3) << d(3.5) << -1;
        QTest::newRow("uint nan") << u(3) << d(NAN) << -1;
        QTest::newRow("uint null") << u(3) << Value::null() << -1;

        QTest::newRow("1.0 1.0009") << d(1.0) << d(1.0009) << 0;
        QTest::newRow("1.0 1.002") << d(1.0) << d(1.002) << -1;
        QTest::newRow("1.002 1.0") << d(1.002) << d(1.0) << 1;
        QTest::newRow("nan nan") << d(NAN) << d(NAN) << -1;
        QTest::newRow("2.0005 int") << d(2.0005) << i(2) << 0;
        QTest::newRow("1.9995 int") << d(1.9995) << i(2) << -1;
        QTest::newRow("2.5 int 2") << d(2.5) << i(2) << 1;
        QTest::newRow("-1e19 int") << d(-1e19) << i(iMin) << -1;
        QTest::newRow("2^63 int") << d(9223372036854775808.0) << i(iMax) << 1;
        QTest::newRow("-inf int") << d(-INFINITY) << i(0) << -1;
        QTest::newRow("-0.5 uint") << d(-0.5) << u(0) << -1;
        QTest::newRow("2^64 uint") << d(18446744073709551616.0) << u(uMax) << 1;
        QTest::newRow("3.0 uint") << d(3.0) << u(3) << 0;
        QTest::newRow("3.5 uint") << d(3.5) << u(3) << 1;
        QTest::newRow("2.5 uint") << d(2.5) << u(3) << -1;
        QTest::newRow("double bool") << d(1.0) << b(true) << -1;

        QTest::newRow("string =") << s("abc") << s("abc") << 0;
        QTest::newRow("string case") << s("ABC") << s("abc") << -1;
        QTest::newRow("string 1 int 1") << s("1") << i(1) << -1;
        QTest::newRow("string undef") << s("") << Value() << -1;
    }
    void compare()
    {
        QFETCH(Value, a);
        QFETCH(Value, b);
        QFETCH(int, expected);
        const int result = Tester::compare(a, b, eps);
        // compare may return any magnitude, so only its sign is checked.
        QCOMPARE((result > 0) - (result < 0), expected);
    }

    // double accepts ints and unsigneds but not bools. int accepts a double at most eps above a
    // whole number within [-2^63, 2^63), and a small unsigned but not uint64 max. uint accepts
    // whole values in [0, 2^64). Type names match case-sensitively, and an unknown name matches
    // nothing.
    void isOfType_data()
    {
        QTest::addColumn<Value>("value");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("expected");
        QTest::newRow("null null") << Value::null() << "null" << true;
        QTest::newRow("undef null") << Value() << "null" << false;
        QTest::newRow("bool") << b(false) << "bool" << true;
        QTest::newRow("string") << s("1") << "string" << true;
        QTest::newRow("string int") << s("1") << "int" << false;
        QTest::newRow("int double") << i(3) << "double" << true;
        QTest::newRow("uint double") << u(3) << "double" << true;
        QTest::newRow("bool double") << b(true) << "double" << false;
        QTest::newRow("3.0 int") << d(3.0) << "int" << true;
        QTest::newRow("3.0005 int") << d(3.0005) << "int" << true;
        QTest::newRow("2.9995 int") << d(2.9995) << "int" << false;
        QTest::newRow("3.5 int") << d(3.5) << "int" << false;
        QTest::newRow("-2^63 int") << d(-9223372036854775808.0) << "int" << true;
        QTest::newRow("2^63 int") << d(9223372036854775808.0) << "int" << false;
        QTest::newRow("inf int") << d(INFINITY) << "int" << false;
        QTest::newRow("nan int") << d(NAN) << "int" << false;
        QTest::newRow("uint max int") << u(std::numeric_limits<uint64_t>::max()) << "int" << false;
        QTest::newRow("uint small int") << u(5) << "int" << true;
        QTest::newRow("-1 uint") << i(-1) << "uint" << false;
        QTest::newRow("0 uint") << i(0) << "uint" << true;
        QTest::newRow("-0.5 uint") << d(-0.5) << "uint" << false;
        QTest::newRow("1e19 uint") << d(1e19) << "uint" << true;
        QTest::newRow("2^64 uint") << d(18446744073709551616.0) << "uint" << false;
        QTest::newRow("unknown name") << i(1) << "integer" << false;
        QTest::newRow("case") << i(1) << "Int" << false;
    }
    void isOfType()
    {
        QFETCH(Value, value);
        QFETCH(QString, type);
        QFETCH(bool, expected);
        QCOMPARE(Tester::isOfType(value, type, eps), expected);
    }

    // A JSON number is named double whatever its value. isFieldTypeName takes seven names and
    // refuses uint, although isOfType knows it.
    void typeNames()
    {
        QCOMPARE(Tester::jsonTypeName(parse("null")), QString("null"));
        QCOMPARE(Tester::jsonTypeName(parse("true")), QString("bool"));
        QCOMPARE(Tester::jsonTypeName(parse("1")), QString("double"));
        QCOMPARE(Tester::jsonTypeName(parse("\"\"")), QString("string"));
        QCOMPARE(Tester::jsonTypeName(parse("[]")), QString("array"));
        QCOMPARE(Tester::jsonTypeName(parse("{}")), QString("object"));
        QCOMPARE(Tester::jsonTypeName(QJsonValue(QJsonValue::Undefined)), QString("undefined"));

        for (const char* name : {"null", "bool", "int", "double", "string", "array", "object"})
            QVERIFY2(Tester::isFieldTypeName(QString::fromLatin1(name)), name);
        for (const char* name : {"uint", "Int", "", "undefined", "number"})
            QVERIFY2(!Tester::isFieldTypeName(QString::fromLatin1(name)), name);
    }

    // Paths are dotted keys with bracketed indexes; an empty path or one of blanks gives the whole
    // document. Blanks count inside keys, so two words is one key, but they are allowed inside
    // brackets. An index must be a number within the array, and a key or an index on the wrong
    // kind of value gives undefined. e. looks up the empty key and finds 7, while n. asks 5 for a
    // member and fails.
    void jsonPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected"); // compact JSON of the result, or "undefined"
        QTest::newRow("empty") << "" << "whole";
        QTest::newRow("blanks") << "  " << "whole";
        QTest::newRow("member") << "n" << "5";
        QTest::newRow("nested") << "result.items[0].id" << "\"x\"";
        QTest::newRow("leading dot") << ".result.items[1].id" << "\"y\"";
        QTest::newRow("blanks around") << " result . items [ 1 ] . id " << "undefined"; // "result " is no key
        QTest::newRow("blanks in index") << "a[ 1 ]" << "[3,4]";
        QTest::newRow("double index") << "a[1][0]" << "3";
        QTest::newRow("index out of range") << "a[5]" << "undefined";
        QTest::newRow("negative index") << "a[-1]" << "undefined";
        QTest::newRow("huge index") << "a[99999999999]" << "undefined";
        QTest::newRow("int32 max index") << "a[2147483647]" << "undefined";
        QTest::newRow("index not a number") << "a[x]" << "undefined";
        QTest::newRow("empty index") << "a[]" << "undefined";
        QTest::newRow("unclosed bracket") << "a[1" << "undefined";
        QTest::newRow("closing bracket only") << "a]" << "undefined";
        QTest::newRow("index on object") << "[0]" << "undefined";
        QTest::newRow("member of string") << "s.b" << "undefined";
        QTest::newRow("member of array") << "a.b" << "undefined";
        QTest::newRow("missing") << "nothing" << "undefined";
        QTest::newRow("apostrophe") << "it's" << "undefined";
        QTest::newRow("leading apostrophe") << "'n'" << "undefined";
        QTest::newRow("blank inside key") << "two words" << "1";
        QTest::newRow("trailing dot") << "n." << "undefined";
        QTest::newRow("empty key after dot") << "e." << "7";
        QTest::newRow("double dot") << "result..items" << "undefined";
    }
    void jsonPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        // One document serves every row: it has a key with a blank, an empty key under e and a
        // nested array under a.
        const QJsonValue json = parse(R"({"n": 5, "s": "text", "two words": 1, "e": {"": 7},
            "a": [1, [3, 4]], "result": {"items": [{"id": "x"}, {"id": "y"}]}})");
        const QJsonValue found = Tester::jsonPath(path, json);
        // whole marks the rows whose result must be the input itself.
        if (expected == "whole")
            QCOMPARE(found, json);
        else if (expected == "undefined")
            QVERIFY2(found.isUndefined(), qPrintable(Tester::jsonTypeName(found)));
        else
            QCOMPARE(QString::fromUtf8(QJsonDocument(QJsonArray{found}).toJson(QJsonDocument::Compact)),
                     "[" + expected + "]");
    }

    void jsonPathLongPath()
    {
        // Deeply nested data reached by a very long path: no recursion to run out of stack.
        const int depth = 100000;
        QJsonValue json(1);
        for (int n = 0; n < 10; ++n)
            json = QJsonArray{json};
        QString path;
        for (int n = 0; n < 10; ++n)
            path += "[0]";
        QCOMPARE(Tester::jsonPath(path, json), QJsonValue(1));
        // Ten thousand repetitions of the ten-step path give 100000 steps. Past the tenth step the
        // integer 1 has no element, so the lookup ends undefined; the .a path does the same with
        // keys once its first step reaches 1.
        QString longPath = path.repeated(depth / 10);
        QVERIFY(Tester::jsonPath(longPath, json).isUndefined());
        QVERIFY(Tester::jsonPath(QString(".a").repeated(depth), parse("{\"a\":1}")).isUndefined());
    }

    // Arrays and objects print as JSON indented by four spaces, numbers in shortest form, and
    // strings trimmed, the escaped line feed included.
    void jsonDisplayText_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("text");
        QTest::newRow("object") << "{\"a\":1}" << "{\n    \"a\": 1\n}";
        QTest::newRow("array") << "[1,2]" << "[\n    1,\n    2\n]";
        QTest::newRow("number") << "2.50" << "2.5";
        QTest::newRow("integral") << "3.0" << "3";
        QTest::newRow("string trimmed") << "\"  hi \\n\"" << "hi";
        QTest::newRow("null") << "null" << "null";
        QTest::newRow("bool") << "true" << "true";
    }
    void jsonDisplayText()
    {
        QFETCH(QString, json);
        QFETCH(QString, text);
        QCOMPARE(Tester::jsonDisplayText(parse(json.toUtf8().constData())), text);
    }

    // A string of exactly 2048 characters is kept whole. One of 3000 keeps its first 2048,
    // followed by a note giving the total.
    void jsonDisplayTextLimits()
    {
        QCOMPARE(Tester::jsonDisplayText(QJsonValue(QJsonValue::Undefined)), QString("__undef__"));
        const QString exact(2048, QLatin1Char('x'));
        QCOMPARE(Tester::jsonDisplayText(QJsonValue(exact)), exact);
        const QString longer = QString(2500, QLatin1Char('y')) + QString(500, QLatin1Char('z'));
        QCOMPARE(Tester::jsonDisplayText(QJsonValue(longer)),
                 QString(2048, QLatin1Char('y')) + "\n... (truncated, 3000 characters in total)");
        // The length counted is that after trimming.
        QCOMPARE(Tester::jsonDisplayText(QJsonValue("   " + exact + "   ")), exact);
    }
};

// Runs the slots under a QCoreApplication, since no widget is used.
QTEST_GUILESS_MAIN(TestValue)
#include "tst_value.moc"
