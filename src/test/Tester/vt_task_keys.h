#pragma once

#include "vt_yaml.h"

#include <QLatin1String>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <type_traits>

namespace Tester {

/// The key of a task's mapping that a reader is given, for the positions of its errors.
struct KeyAt
{
    const QString& name;
    const YAML::Mark& mark;
};

/// One key that a task kind reads: its name, how its value is read and how `--dump` shows it.
///
/// T is the kind's class. A key that several kinds share is declared once for their base
/// class and converts into each kind's table, so its reader and its dump stay one.
template <class T>
struct TaskKey
{
    /// Takes the scalar that the table has read for the key; the mark is where it started.
    using ScalarReader = void (T::*)(const YAML::Scalar& value, const YAML::Mark& valueMark);
    /// Reads a value that may be a mapping or a sequence; returns the event after it.
    using NodeReader = YAML::EventPtr (T::*)(YAML::EventPtr&& value, const KeyAt& key);
    /// Prints the key's lines of `--dump` (the key names them) when the task has the key.
    using Dumper = void (T::*)(QLatin1String key) const;

    TaskKey(const char* keyName, ScalarReader reader, Dumper dumper = nullptr)
        : name(keyName), scalar(reader), dump(dumper)
    {
    }
    TaskKey(const char* keyName, NodeReader reader, Dumper dumper = nullptr)
        : name(keyName), node(reader), dump(dumper)
    {
    }
    /// Implicit, so that a kind's table lists a shared key among its own.
    template <class Base>
        requires(std::is_base_of_v<Base, T> && !std::is_same_v<Base, T>)
    TaskKey(const TaskKey<Base>& shared)
        : name(shared.name), scalar(shared.scalar), node(shared.node), dump(shared.dump)
    {
    }

    /// Reads the key's value into the task; returns the event after the value.
    YAML::EventPtr read(T& task, YAML::Parser& parser, YAML::EventPtr&& value, const KeyAt& key) const
    {
        if (node)
            return (task.*node)(std::move(value), key);
        const YAML::Mark valueMark = value->start_mark;
        YAML::Scalar text = parser.scalar(std::move(value));
        (task.*scalar)(text, valueMark);
        return std::move(text.next);
    }

    QLatin1String name;
    ScalarReader scalar = nullptr;
    NodeReader node = nullptr;
    Dumper dump = nullptr; // none: `--dump` does not show the key
};

/// A key that a kind does not take for a reason worth more than "unknown key": the error it gets.
struct RefusedKey
{
    QLatin1String name;
    QLatin1String error;
};

/// Why a key is not one of a kind's: the refusal it has, or "unknown key" with the closest
/// key of the kind.
YAML::ParserError keyError(QLatin1String kind, const QStringList& keys, const QList<RefusedKey>& refused,
                           const QString& key, const YAML::Mark& mark);

/// The keys of one task kind, the one list that its parsing, its `--dump`, the suggestions
/// after an unknown key and the schema's test read.
template <class T>
struct KeyTable
{
    /// `own` come first, then the shared lists, in the order of `--dump`.
    template <class... Shared>
    KeyTable(const char* kindName, QList<TaskKey<T>> own, const Shared&... shared) : kind(kindName), keys(std::move(own))
    {
        (append(shared), ...);
    }

    const TaskKey<T>* find(const QString& key) const
    {
        const auto found = std::find_if(keys.cbegin(), keys.cend(), [&key](const TaskKey<T>& k) { return k.name == key; });
        return found == keys.cend() ? nullptr : &*found;
    }

    QStringList names() const
    {
        QStringList list;
        for (const TaskKey<T>& k : keys)
            list.append(k.name);
        return list;
    }

    /// The key that starts such a task ("get"): it names the kind in playbooks and messages.
    QLatin1String kind;
    QList<TaskKey<T>> keys;
    QList<RefusedKey> refused;

private:
    template <class Base>
    void append(const QList<TaskKey<Base>>& shared)
    {
        for (const TaskKey<Base>& k : shared)
            keys.append(TaskKey<T>(k));
    }
    void append(const QList<RefusedKey>& keysRefused) { refused += keysRefused; }
};

} // namespace Tester
