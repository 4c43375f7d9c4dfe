// fromText, compare, displayText and the JSON conversions on two texts split at the first line break.
#include "vt_value.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype newline = input.indexOf(QLatin1Char('\n'));
    const Tester::Value a = Tester::fromText(input.left(newline < 0 ? input.size() : newline));
    const Tester::Value b = Tester::fromText(newline < 0 ? QString() : input.mid(newline + 1));

    (void)Tester::compare(a, b, 0.001);
    (void)Tester::compare(b, a, 0.001);
    check(Tester::compare(a, a, 0.001) == 0 || a.type() == Tester::Value::Double);
    for (const char* type : {"null", "bool", "int", "uint", "double", "string", "array", "object", "x"})
        (void)Tester::isOfType(a, QString::fromLatin1(type), 0.001);

    // What is shown reads back as the same value.
    const Tester::Value shown = Tester::fromText(Tester::displayText(a));
    check(shown.type() == a.type() || a.type() == Tester::Value::Double);
    check(Tester::compare(shown, a, 0.0) == 0 || a.type() == Tester::Value::Double);

    (void)Tester::fromJson(Tester::toJson(a), false);
    (void)Tester::fromJson(Tester::toJson(b), true);
    return 0;
}
