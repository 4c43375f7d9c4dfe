#pragma once

#include "vt_pattern.h"
#include "vt_playbook_item.h"
#include "vt_value.h"
#include "vt_yaml.h"

#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace Tester {

class Storage;

/// A member that a matching field asks to keep. Matching only collects these; whoever takes
/// the match stores them, so a notification that is looked at but not taken stores nothing.
struct FieldStore
{
    QString name;
    Value value;
    bool global = false;
};
using FieldStores = QList<FieldStore>;

/// Stores what matching fields kept, each locally or globally as its field asked.
void storeAll(Storage* storage, const FieldStores& stores);

/// One entry of a fields/cfields list: names a member of a JSON value by its path and says
/// what it must be. Built while the playbook is parsed, unchanged afterwards. Variable
/// references in the name, the value and the regexp are resolved at every match.
class Field
{
public:
    Field(YAML::Parser* parser, Storage* storage);

    /// Reads one field mapping; returns the event after it.
    YAML::EventPtr parse(YAML::EventPtr&& event);
    /// Handles one key of the field mapping; returns the event after its value.
    YAML::EventPtr processKey(YAML::EventPtr&& event, const QString& key, const YAML::Mark& keyMark);
    /// Takes a scalar as the expected value (also the short form of a task's result).
    YAML::EventPtr setValue(YAML::EventPtr&& event);

    /// Checks one JSON value (undefined when the member is missing), appending a failure for
    /// every mismatch and, for a member that matches and should be stored, what to store.
    bool match(const QJsonValue& json, QList<Failure>& failures, FieldStores& stores) const;

    /// The name with its variables expanded (no escaping): the path callers resolve.
    QString expandedName() const;
    bool hasName() const { return m_hasName; }
    bool isAbsent() const { return m_absent; }
    QString describe() const;
    void dump(int indent) const;
    const YAML::Mark& location() const { return m_location; }

private:
    YAML::EventPtr parseFlags(YAML::EventPtr&& event, const YAML::Mark& keyMark);
    YAML::EventPtr parseRegexp(YAML::EventPtr&& event);
    YAML::EventPtr parseFields(YAML::EventPtr&& event);
    void checkAbsent(const YAML::Mark& mapMark) const;
    /// Makes the stored variable secret when `secret: true` asks.
    void declareSecretStore() const;

    bool matchObject(const QJsonValue& json, QList<Failure>& failures, FieldStores& stores) const;
    bool matchValue(const Value& actual) const;
    Value expectedValue() const;
    QString actualText(const QJsonValue& json, bool base64) const;
    void addFailure(QList<Failure>& failures, const QString& text) const;

    YAML::Parser* m_parser;
    Storage* m_storage;
    QString m_name;
    YAML::Mark m_location{};
    QString m_value;
    bool m_valueQuoted = false;
    std::optional<Pattern> m_regexp;
    QString m_type;
    QString m_storeName;
    bool m_hasValue = false;
    bool m_hasName = false;
    bool m_storeGlobal = false;
    std::optional<YAML::Mark> m_secret; // where `secret: true` was given
    bool m_absent = false;
    bool m_base64 = false;
    QStringList m_flags;
    QList<std::shared_ptr<Field>> m_fields;

    // Texts without a ${ reference expand to themselves: their results are kept from parse
    // time, so the common case costs no expansion per match.
    bool m_nameHasVariables = false;
    std::optional<Value> m_constantValue;
};

} // namespace Tester
