#include "vt_task_kinds.h"

#include "vt_playbook_tasks.h"

#include <algorithm>

namespace Tester {

namespace {

template <class T>
TaskKind kindOf()
{
    return {T::keyTable().kind, [](Playbook* playbook, const YAML::Mark& location) -> Task* {
                return new T(playbook, location);
            },
            T::keyTable().names()};
}

} // namespace

const QList<TaskKind>& taskKinds()
{
    // A new kind is its class, its table and this line.
    static const QList<TaskKind> kinds{kindOf<TaskRpc>(), kindOf<TaskGet>(), kindOf<TaskCli>(), kindOf<TaskAssert>()};
    return kinds;
}

const TaskKind* findTaskKind(const QString& name)
{
    const QList<TaskKind>& kinds = taskKinds();
    const auto found = std::find_if(kinds.cbegin(), kinds.cend(), [&name](const TaskKind& k) { return k.name == name; });
    return found == kinds.cend() ? nullptr : &*found;
}

QStringList taskKindNames()
{
    QStringList names;
    for (const TaskKind& k : taskKinds())
        names.append(k.name);
    return names;
}

} // namespace Tester
