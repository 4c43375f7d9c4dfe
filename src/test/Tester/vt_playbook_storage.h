#pragma once

#include "vt_value.h"

#include <QHash>
#include <QString>

namespace Tester {

class TestSuite;
struct Options;

/// The local variables of one playbook. It knows its playbook only by the test name,
/// which the playbook may set after creating the storage.
class Storage
{
public:
    explicit Storage(const QString* testName = nullptr) : m_testName(testName) {}

    QString testName() const { return m_testName ? *m_testName : QString(); }
    QHash<QString, Value>& variables() { return m_variables; }
    const QHash<QString, Value>& variables() const { return m_variables; }

private:
    const QString* m_testName;
    QHash<QString, Value> m_variables;
};

/// The global variables of the run.
QHash<QString, Value>& globalVariables();

void storeLocal(Storage* storage, const QString& name, const Value& value);
void storeGlobal(const QString& name, const Value& value);

/// Local, then global, then the environment (when set and not empty); else Undefined.
Value lookup(const Storage* storage, const QString& name);

/// Replaces every ${name} by the variable's display text; $${name} stays as ${name}.
/// With regexpEscape the substituted values match literally inside a regular expression.
QString expand(const Storage* storage, const QString& text, bool regexpEscape);

/// The name when a plain (unquoted) scalar is exactly one ${name} reference; else empty.
QString variableName(const QString& text, bool quoted);

/// The value a playbook scalar stands for: a sole reference keeps the variable's type,
/// a quoted scalar is a String, anything else is typed from its expanded text.
Value evaluate(const Storage* storage, const QString& text, bool quoted);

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
