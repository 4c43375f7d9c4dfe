#pragma once

#include "vt_value.h"
#include "vt_yaml.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace Tester {

class TestSuite;
struct Options;

/// A variable that a text referred to but that was not defined when the text was expanded,
/// and where the text is written.
struct UndefinedReference
{
    QString variable;
    YAML::Mark where{};
};

/// The local variables of one playbook. It knows its playbook only by the test name,
/// which the playbook may set after creating the storage.
class Storage
{
public:
    explicit Storage(const QString* testName = nullptr) : m_testName(testName) {}

    QString testName() const { return m_testName ? *m_testName : QString(); }
    QHash<QString, Value>& variables() { return m_variables; }
    const QHash<QString, Value>& variables() const { return m_variables; }

    /// Notes that the text at `where` used an undefined variable: logs a warning once per text
    /// and variable, and keeps the first one noted until it is taken.
    void noteUndefined(const QString& variable, const YAML::Mark& where) const;
    /// The first undefined reference noted since the last call, if any.
    std::optional<UndefinedReference> takeUndefined() const;
    /// The warnings logged since the last call, for the test's record.
    QStringList takeWarnings() const { return std::exchange(m_warnings, {}); }

private:
    const QString* m_testName;
    QHash<QString, Value> m_variables;
    // What expanding a text met, noted while the variables are only read.
    mutable QSet<QString> m_warned;
    mutable std::optional<UndefinedReference> m_undefined;
    mutable QStringList m_warnings;
};

/// The global variables of the run.
QHash<QString, Value>& globalVariables();

void storeLocal(Storage* storage, const QString& name, const Value& value);
/// A value that a secret variable takes is masked from then on, before it is logged.
void noteIfSecret(const QString& name, const Value& value);
/// Stores a global variable, or holds it while an attempt that may be retried runs.
void storeGlobal(const QString& name, const Value& value);

/// The global values of a test's attempt that may be followed by another: while it runs they
/// are held, its own later tasks read them, and they become global variables (seen by later
/// tests and saved by --save-vars) only when the attempt is the one that counts; a failed
/// attempt that is retried leaves nothing behind.
namespace AttemptGlobals {
/// From now on, global stores are held.
void hold();
/// The held values become global variables; stores are no longer held.
void commit();
/// The held values are forgotten; stores are no longer held.
void drop();
} // namespace AttemptGlobals

/// Local, then global, then the environment (when set and not empty); else Undefined.
Value lookup(const Storage* storage, const QString& name);

/// Replaces every ${name} by the variable's display text; $${name} stays as ${name}.
/// With regexpEscape the substituted values match literally inside a regular expression.
/// Given where the text is written, an undefined variable (shown as __undef__) is noted on
/// the storage; without it (the checks while parsing) it is not.
QString expand(const Storage* storage, const QString& text, bool regexpEscape, const YAML::Mark* where = nullptr);

/// The name when a plain (unquoted) scalar is exactly one ${name} reference; else empty.
QString variableName(const QString& text, bool quoted);

/// The value a playbook scalar stands for: a sole reference keeps the variable's type,
/// a quoted scalar is a String, anything else is typed from its expanded text.
Value evaluate(const Storage* storage, const QString& text, bool quoted, const YAML::Mark* where = nullptr);

QString escapeRegExp(const QString& text);

/// The largest global-variables file that is read: a device such as /dev/zero or a file of
/// gigabytes would otherwise fill the memory.
inline constexpr qint64 MaxVariablesFileBytes = qint64(256) << 20;

/// Loads the global-variables file (if any) and publishes TMPDIR; records the outcome.
bool initGlobals(const Options* options, TestSuite* suite);
/// Writes the global variables to the save file (if any); false when it was not written
/// whole (the earlier file stays), also when a termination signal arrived meanwhile.
bool saveGlobals(const Options* options);

} // namespace Tester
