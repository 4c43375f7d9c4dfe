#include "vt_playbook_storage.h"

#include "vt_format.h"
#include "vt_main.h"
#include "vt_output_file.h"
#include "vt_reporter.h"

#include <kocommon/KoLog.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace Tester {

QHash<QString, Value>& globalVariables()
{
    static QHash<QString, Value> globals;
    return globals;
}

void storeLocal(Storage* storage, const QString& name, const Value& value)
{
    if (!storage)
        return;
    KO_LOG(3, "Store LOCAL ('{}') variable: {}='{}'", storage->testName(), name, displayText(value));
    storage->variables().insert(name, value);
}

void storeGlobal(const QString& name, const Value& value)
{
    KO_LOG(3, "Store GLOBAL variable: {}='{}'", name, displayText(value));
    globalVariables().insert(name, value);
}

Value lookup(const Storage* storage, const QString& name)
{
    if (storage) {
        const auto local = storage->variables().constFind(name);
        if (local != storage->variables().constEnd())
            return local.value();
    }
    const QHash<QString, Value>& globals = globalVariables();
    const auto global = globals.constFind(name);
    if (global != globals.constEnd())
        return global.value();
    // A name that the C environment cannot hold must not reach a shorter name's variable.
    if (name.isEmpty() || name.contains(QChar(0)) || name.contains(QLatin1Char('=')))
        return Value();
    const QString environment = qEnvironmentVariable(name.toUtf8().constData());
    if (!environment.isEmpty())
        return fromText(environment);
    return Value();
}

QString expand(const Storage* storage, const QString& text, bool regexpEscape)
{
    static const QRegularExpression reference(QStringLiteral("(\\$?)\\$\\{(\\w+)\\}"),
                                              QRegularExpression::UseUnicodePropertiesOption);
    if (!text.contains(QLatin1Char('$')))
        return text;
    QString out;
    qsizetype done = 0;
    QRegularExpressionMatchIterator it = reference.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        out += QStringView(text).mid(done, match.capturedStart() - done);
        const QString name = match.captured(2);
        if (match.capturedLength(1) > 0) {
            out += QStringLiteral("${%1}").arg(name);
        } else {
            const QString value = displayText(lookup(storage, name));
            out += regexpEscape ? escapeRegExp(value) : value;
        }
        done = match.capturedEnd();
    }
    if (done == 0)
        return text;
    out += QStringView(text).mid(done);
    return out;
}

QString variableName(const QString& text, bool quoted)
{
    static const QRegularExpression sole(QRegularExpression::anchoredPattern(QStringLiteral("\\$\\{(\\w+)\\}")),
                                         QRegularExpression::UseUnicodePropertiesOption);
    if (quoted)
        return QString();
    const QRegularExpressionMatch match = sole.match(text);
    return match.hasMatch() ? match.captured(1) : QString();
}

Value evaluate(const Storage* storage, const QString& text, bool quoted)
{
    const QString name = variableName(text, quoted);
    if (!name.isEmpty())
        return lookup(storage, name);
    const QString expanded = expand(storage, text, false);
    return quoted ? Value(expanded) : fromText(expanded);
}

QString escapeRegExp(const QString& text)
{
    // One pass is the same as escaping the backslash first and then the others, one by one.
    static const QLatin1String special("\\.^$*+?()[]{}|");
    qsizetype i = 0;
    while (i < text.size() && !special.contains(text.at(i)))
        ++i;
    if (i == text.size())
        return text;
    QString out;
    out.reserve(text.size() + 8);
    out += QStringView(text).left(i);
    for (; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (special.contains(c))
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

bool initGlobals(const Options* options, TestSuite* suite)
{
    TestCase* test = suite ? suite->addTest(QStringLiteral("Global storage initialization")) : nullptr;
    auto fail = [test](const QString& message, const QString& text) {
        if (!test)
            return false;
        test->setResult(TestError, recordFailure(message, text));
        return false;
    };

    if (options && options->loadVarsFile) {
        const QString& path = *options->loadVarsFile;
        KO_LOG(3, "Loading global variables from '{}'", path);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            KO_LOG(0, "Failed to load global variables from '{}': {}", path, file.errorString());
            return fail(QStringLiteral("Failed to open file"), file.errorString());
        }
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
        if (!document.isObject()) {
            KO_LOG(0, "Invalid JSON format; expected an object");
            return fail(QStringLiteral("Invalid JSON file format"), QString());
        }
        const QJsonObject object = document.object();
        QHash<QString, Value>& globals = globalVariables();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            globals.insert(it.key(), fromJson(it.value(), false));
    }

    const QString tmpDir = options ? options->tmpDir : QString();
    KO_LOG(3, "Setting TMPDIR global variable to '{}'", tmpDir);
    globalVariables().insert(QStringLiteral("TMPDIR"), fromText(tmpDir));
    if (test)
        test->setResult(TestPassed, Failure{});
    return true;
}

void saveGlobals(const Options* options)
{
    if (!options || !options->saveVarsFile)
        return;
    const QString& path = *options->saveVarsFile;
    KO_LOG(3, "Saving global variables to '{}'", path);
    // A failed write leaves the previous file whole.
    OutputFile file(path);
    if (!file.open()) {
        KO_LOG(1, "Failed to save global variables to '{}': {}", path, file.errorString());
        return;
    }
    QJsonObject object;
    const QHash<QString, Value>& globals = globalVariables();
    for (auto it = globals.constBegin(); it != globals.constEnd(); ++it)
        object.insert(it.key(), toJson(it.value()));
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Indented);
    if (file.device()->write(json) != json.size() || !file.commit())
        KO_LOG(1, "Failed to save global variables to '{}': {}", path, file.errorString());
}

} // namespace Tester
