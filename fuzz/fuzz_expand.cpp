// expand, evaluate and escapeRegExp over any text, with a few variables of each kind.
#include "vt_playbook_storage.h"

#include <QRegularExpression>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Static because the storage keeps a pointer to this name across every run.
    static const QString testName = QStringLiteral("fuzz");
    // Built once: an integer x, a string s holding ${x} and regular-expression characters, and a
    // null n.
    static Tester::Storage storage = [] {
        Tester::Storage s(&testName);
        s.variables().insert(QStringLiteral("x"), Tester::Value(int64_t(1)));
        s.variables().insert(QStringLiteral("s"), Tester::Value(QStringLiteral("a.b${x}(")));
        s.variables().insert(QStringLiteral("n"), Tester::Value::null());
        return s;
    }();

    // Bytes that are not valid UTF-8 become replacement characters, so every input yields some
    // text.
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    (void)Tester::expand(&storage, text, false);
    (void)Tester::evaluate(&storage, text, false);
    (void)Tester::evaluate(&storage, text, true);
    (void)Tester::variableName(text, false);

    // An escaped text always matches itself literally.
    const QRegularExpression literal(QLatin1Char('^') + Tester::escapeRegExp(text) + QLatin1Char('$'));
    // Only for a valid pattern and text without a line break must the escaped pattern match the
    // text.
    if (literal.isValid() && !text.contains(QLatin1Char('\n')) && !literal.match(text).hasMatch())
        std::abort();
    // Text without '$' has nothing to expand, so expanding it must return it unchanged.
    if (!text.contains(QLatin1Char('$')) && Tester::expand(&storage, text, true) != text)
        std::abort();
    return 0;
}
