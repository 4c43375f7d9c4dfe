#pragma once

#include "vt_yaml.h"

#include <QLatin1String>
#include <QList>
#include <QString>
#include <QStringList>

namespace Tester {

class Playbook;
class Task;

/// A kind of task as a playbook names it: the key that starts it, how such a task is made
/// and the keys it reads after that one. Each comes from the kind's class and its table.
struct TaskKind
{
    QLatin1String name;
    Task* (*create)(Playbook* playbook, const YAML::Mark& location);
    QStringList keys; // in the order of `--dump`
};

/// Every task kind, in the order that the error for an unknown kind lists them.
const QList<TaskKind>& taskKinds();

/// The kind that a task's first key names, or null.
const TaskKind* findTaskKind(const QString& name);

/// The names of every kind, as the error for an unknown kind lists them.
QStringList taskKindNames();

} // namespace Tester
