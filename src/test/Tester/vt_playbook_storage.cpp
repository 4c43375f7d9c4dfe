/*
 * Keeps the variables of a run in three places: a process-wide hash of globals, each playbook's
 * Storage of locals, and a hold area where the global stores of a retriable attempt wait. lookup
 * reads locals, then held globals, then globals, then the environment. expand and evaluate use
 * lookup to substitute ${name} references in playbook texts, and note undefined names on the
 * storage for warnings and strict failures. AttemptGlobals::hold must come before an attempt's
 * stores, and commit or drop ends the hold. initGlobals loads globals from a JSON file and sets
 * TMPDIR; saveGlobals writes them back in sorted order and stops if a termination signal arrives.
 */
#include "vt_playbook_storage.h"

#include "vt_file_name.h"
#include "vt_format.h"
#include "vt_input_file.h"
#include "vt_main.h"
#include "vt_output_file.h"
#include "vt_reporter.h"
#include "vt_secrets.h"
#include "vt_signals.h"

#include <kocommon/KoLog.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace Tester {

QHash<QString, Value>& globalVariables()
{
    // A function-local static, so the one hash is made on first use and shared by every test in
    // the process.
    static QHash<QString, Value> globals;
    return globals;
}

void noteIfSecret(const QString& name, const Value& value)
{
    Secrets& secrets = Secrets::instance();
    // The name check is skipped outright when no secrets are configured.
    if (!secrets.isEmpty() && secrets.isSecret(name))
        secrets.noteValue(name, displayText(value));
}

void storeLocal(Storage* storage, const QString& name, const Value& value)
{
    // Without a storage the value is dropped, with no log entry.
    if (!storage)
        return;
    noteIfSecret(name, value);
    KO_LOG(3, "Store LOCAL ('{}') variable: {}='{}'", storage->testName(), name, displayText(value));
    storage->variables().insert(name, value);
}

namespace {

std::optional<QHash<QString, Value>>& heldGlobals()
{
    static std::optional<QHash<QString, Value>> held;
    return held;
}

} // namespace

void storeGlobal(const QString& name, const Value& value)
{
    noteIfSecret(name, value);
    KO_LOG(3, "Store GLOBAL variable: {}='{}'", name, displayText(value));
    // While an attempt holds, the store goes only to the hold area, and globals stay unchanged
    // until commit.
    if (heldGlobals())
        heldGlobals()->insert(name, value);
    else
        globalVariables().insert(name, value);
}

namespace AttemptGlobals {

void hold()
{
    // emplace starts a fresh, empty hold and discards anything held earlier but never committed.
    heldGlobals().emplace();
}

void commit()
{
    // The hold is ended before the insert, so later stores go straight to globals; held values
    // replace globals of the same name.
    std::optional<QHash<QString, Value>> held = std::exchange(heldGlobals(), std::nullopt);
    if (held)
        globalVariables().insert(*held);
}

void drop()
{
    heldGlobals().reset();
}

} // namespace AttemptGlobals

Value lookup(const Storage* storage, const QString& name)
{
    if (storage) {
        const auto local = storage->variables().constFind(name);
        if (local != storage->variables().constEnd())
            return local.value();
    }
    // Held values shadow the committed globals, so an attempt's later tasks read its own stores.
    if (const auto& held = heldGlobals()) {
        const auto attempt = held->constFind(name);
        if (attempt != held->constEnd())
            return attempt.value();
    }
    const QHash<QString, Value>& globals = globalVariables();
    const auto global = globals.constFind(name);
    if (global != globals.constEnd())
        return global.value();
    // A name that the C environment cannot hold must not reach a shorter name's variable.
    if (name.isEmpty() || name.contains(QChar(0)) || name.contains(QLatin1Char('=')))
        return Value();
    const QString environment = qEnvironmentVariable(name.toUtf8().constData());
    // An environment variable that is set but empty counts as unset and gives Undefined.
    if (!environment.isEmpty())
        return fromText(environment);
    return Value();
}

void Storage::noteUndefined(const QString& variable, const YAML::Mark& where) const
{
    // Only the first reference since the last take is kept; later ones are only warned about.
    if (!m_undefined)
        m_undefined = UndefinedReference{variable, where};
    const QString position = YAML::positionText(where);
    // Keyed by position and variable: one text expanded again warns once, while the same variable
    // in two texts warns twice.
    if (m_warned.contains(position + QLatin1Char(' ') + variable))
        return;
    m_warned.insert(position + QLatin1Char(' ') + variable);
    // A run that passes must still show, in its reports, that a text was not what it meant.
    m_warnings.append(QStringLiteral("Variable '%1' is not defined, used in the text at %2: __undef__ is used in its place")
                          .arg(variable, position));
    KO_LOG(1, "({}) {}", testName(), m_warnings.constLast());
}

std::optional<UndefinedReference> Storage::takeUndefined() const
{
    return std::exchange(m_undefined, std::nullopt);
}

QString expand(const Storage* storage, const QString& text, bool regexpEscape, const YAML::Mark* where)
{
    // Group 1 catches an extra leading $, and group 2 the name made of Unicode word characters;
    // "$${a}" gives "$" and "a".
    static const QRegularExpression reference(QStringLiteral("(\\$?)\\$\\{(\\w+)\\}"),
                                              QRegularExpression::UseUnicodePropertiesOption);
    // A text with no $ cannot hold a reference and is handed back without matching.
    if (!text.contains(QLatin1Char('$')))
        return text;
    QString out;
    qsizetype done = 0;
    QRegularExpressionMatchIterator it = reference.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        out += QStringView(text).mid(done, match.capturedStart() - done);
        const QString name = match.captured(2);
        // An escaped "$${x}" becomes the literal "${x}", and x is not looked up.
        if (match.capturedLength(1) > 0) {
            out += QStringLiteral("${%1}").arg(name);
        } else {
            const Value found = lookup(storage, name);
            // Undefined values are still substituted by their display text; they are noted only
            // when both a position and a storage are given.
            if (found.isUndefined() && where && storage)
                storage->noteUndefined(name, *where);
            const QString value = displayText(found);
            out += regexpEscape ? escapeRegExp(value) : value;
        }
        done = match.capturedEnd();
    }
    // Any match ends after position 0, so done is 0 only when nothing matched, as in "$5 each",
    // which comes back unchanged.
    if (done == 0)
        return text;
    out += QStringView(text).mid(done);
    return out;
}

QString variableName(const QString& text, bool quoted)
{
    static const QRegularExpression sole(QRegularExpression::anchoredPattern(QStringLiteral("\\$\\{(\\w+)\\}")),
                                         QRegularExpression::UseUnicodePropertiesOption);
    // A quoted scalar is never a sole reference, so '${x}' is expanded into a String.
    if (quoted)
        return QString();
    const QRegularExpressionMatch match = sole.match(text);
    // The pattern is anchored, so "${a}${b}" or "x${a}" give no name and are expanded instead.
    return match.hasMatch() ? match.captured(1) : QString();
}

Value evaluate(const Storage* storage, const QString& text, bool quoted, const YAML::Mark* where)
{
    const QString name = variableName(text, quoted);
    if (!name.isEmpty())
        return lookup(storage, name);
    const QString expanded = expand(storage, text, false, where);
    // For example, unquoted "${n}1" with n set to 4 expands to "41" and is then typed by fromText,
    // while the quoted form stays a String.
    return quoted ? Value(expanded) : fromText(expanded);
}

QString escapeRegExp(const QString& text)
{
    // One pass is the same as escaping the backslash first and then the others, one by one.
    static const QLatin1String special("\\.^$*+?()[]{}|");
    qsizetype i = 0;
    // Looks for the first special character; a text with none is handed back without a copy.
    while (i < text.size() && !special.contains(text.at(i)))
        ++i;
    if (i == text.size())
        return text;
    QString out;
    // The extra room covers a few backslashes, and the string grows beyond that when needed.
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

namespace {

/// The global variables as an indented JSON object; a null array when stop() said so.
QByteArray globalsJson(const std::function<bool()>& stop)
{
    // QJsonObject keeps its keys sorted and makes room for a new key by moving every key after
    // it: in the hash's order that is quadratic, in sorted order each key goes at the end.
    // The keys are copied out of the hash (a shared copy each) so that sorting compares them
    // without going through the hash's nodes.
    const QHash<QString, Value>& globals = globalVariables();
    // The hash does not change while this runs, so the value pointers stay valid through the sort
    // and insert.
    std::vector<std::pair<QString, const Value*>> entries;
    entries.reserve(size_t(globals.size()));
    for (auto it = globals.constBegin(); it != globals.constEnd(); ++it)
        entries.emplace_back(it.key(), &it.value());
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QJsonObject object;
    for (size_t i = 0; i < entries.size(); ++i) {
        // stop is polled every 4096 keys and once more before serialising, which keeps the check
        // cheap on large sets.
        if (i % 4096 == 0 && stop())
            return {};
        object.insert(entries[i].first, toJson(*entries[i].second));
    }
    if (stop())
        return {};
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

/// Why a variables file is no JSON object: the parser's reason and where it stopped, or what
/// the file holds instead.
QString notAnObjectReason(const QJsonDocument& document, const QJsonParseError& error)
{
    if (error.error != QJsonParseError::NoError)
        return QStringLiteral("%1 at offset %2").arg(error.errorString()).arg(error.offset);
    return document.isArray() ? QStringLiteral("the file holds an array") : QStringLiteral("the file holds no object");
}

} // namespace

bool initGlobals(const Options* options, TestSuite* suite)
{
    // With no suite there is no record, and fail only returns false.
    TestCase* test = suite ? suite->addTest(QStringLiteral("Global storage initialization")) : nullptr;
    auto fail = [test](const QString& message, const QString& text) {
        if (!test)
            return false;
        test->setResult(TestError, recordFailure(message, text));
        return false;
    };

    if (options && options->loadVarsFile) {
        const QByteArray path = fileNameBytes(*options->loadVarsFile);
        KO_LOG(3, "Loading global variables from '{}'", path);
        InputFile file(*options->loadVarsFile);
        if (!file.open()) {
            KO_LOG(0, "Failed to load global variables from '{}': {}", path, file.errorString());
            return fail(QStringLiteral("Failed to open file"), file.errorString());
        }
        QByteArray text;
        // Reading stops at MaxVariablesFileBytes (256 MiB), so an endless device or a huge file
        // does not fill memory.
        switch (file.readAll(MaxVariablesFileBytes, &text)) {
        case InputFile::Reading::Done:
            break;
        case InputFile::Reading::TooLarge:
            KO_LOG(0, "Invalid JSON format; expected an object: {}", file.errorString());
            return fail(QStringLiteral("Invalid JSON file format"), file.errorString());
        case InputFile::Reading::Failed:
            KO_LOG(0, "Failed to load global variables from '{}': {}", path, file.errorString());
            return fail(QStringLiteral("Failed to read file"), file.errorString());
        }
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
        // The raw bytes are freed before the hash is filled, so the file is not held twice over.
        text.clear();
        if (!document.isObject()) {
            const QString reason = notAnObjectReason(document, parseError);
            KO_LOG(0, "Invalid JSON format; expected an object: '{}': {}", path, reason);
            return fail(QStringLiteral("Invalid JSON file format"), reason);
        }
        const QJsonObject object = document.object();
        QHash<QString, Value>& globals = globalVariables();
        globals.reserve(globals.size() + object.size());
        qsizetype count = 0;
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            // A cancel is checked every 4096 keys; keys already inserted stay in globals.
            if (++count % 4096 == 0 && TerminationSignals::received()) {
                const QString cancelled = QStringLiteral("cancelled by a termination signal");
                KO_LOG(0, "Failed to load global variables from '{}': {}", path, cancelled);
                return fail(QStringLiteral("Failed to read file"), cancelled);
            }
            // Values from the file replace globals of the same name that are already set.
            globals.insert(it.key(), fromJson(it.value(), false));
        }
    }

    // The variable holds a text; a name that is not UTF-8 shows the replacement character.
    const QByteArray tmpDir = options ? fileNameBytes(options->tmpDir) : QByteArray();
    KO_LOG(3, "Setting TMPDIR global variable to '{}'", tmpDir);
    // Set after the file is loaded, so this value replaces any TMPDIR the file holds.
    globalVariables().insert(QStringLiteral("TMPDIR"), fromText(QFile::decodeName(tmpDir)));
    noteSecretValues();
    if (test)
        test->setResult(TestPassed, Failure{});
    return true;
}

bool saveGlobals(const Options* options)
{
    // With no save file there is nothing to write, and that counts as success.
    if (!options || !options->saveVarsFile)
        return true;
    const QByteArray path = fileNameBytes(*options->saveVarsFile);
    KO_LOG(3, "Saving global variables to '{}'", path);
    const auto failed = [&path](const QString& reason) {
        KO_LOG(1, "Failed to save global variables to '{}': {}", path, reason);
        return false;
    };
    // A signal that ended the run still lets its variables be saved; one that arrives while
    // they are saved stops the saving, and the earlier file stays.
    const bool signalledBefore = TerminationSignals::received();
    // If a signal had already arrived before saving, this stays false and the save goes on;
    // otherwise it turns true once a signal comes.
    const auto signalled = [signalledBefore] { return !signalledBefore && TerminationSignals::received(); };

    OutputFile file(*options->saveVarsFile);
    if (!file.open())
        return failed(file.errorString());
    // The file is opened before the JSON is built, so an unwritable path fails before the
    // serialising work.
    const QByteArray json = globalsJson(signalled);
    if (json.isNull())
        return failed(QStringLiteral("cancelled by a termination signal"));
    // Both the write and the commit must succeed; either failure reports the file's error text.
    if (!file.write(json) || !file.commit())
        return failed(file.errorString());
    return true;
}

} // namespace Tester
