/*
 * Registers the task kinds a playbook can name and finds them by name. Each kind is built once,
 * from its class's key table, into a static list. findTaskKind searches that list by a task's
 * first key, and taskKindNames gives its names in the same order.
 */
#include "vt_task_kinds.h"

#include "vt_playbook_tasks.h"
#include "vt_task_http.h"

#include <algorithm>

namespace Tester {

namespace {

template <class T>
TaskKind kindOf()
{
    // A lambda without captures converts to the plain function pointer that create holds.
    return {T::keyTable().kind, [](Playbook* playbook, const YAML::Mark& location) -> Task* {
                return new T(playbook, location);
            },
            T::keyTable().names()};
}

/// The kind of one HTTP method: the class is the same for all, the method is data.
template <HttpMethod M>
TaskKind httpKindOf()
{
    // M is a template argument, not a capture, so this lambda still converts to a function pointer
    // while each method gets its own.
    return {TaskHttp::keyTable(M).kind, [](Playbook* playbook, const YAML::Mark& location) -> Task* {
                return new TaskHttp(playbook, location, M);
            },
            TaskHttp::keyTable(M).names()};
}

} // namespace

const QList<TaskKind>& taskKinds()
{
    // A new kind is its class, its table and this line.
    static const QList<TaskKind> kinds{kindOf<TaskRpc>(),
                                       httpKindOf<HttpMethod::Get>(),
                                       kindOf<TaskCli>(),
                                       kindOf<TaskAssert>(),
                                       httpKindOf<HttpMethod::Post>(),
                                       httpKindOf<HttpMethod::Put>(),
                                       httpKindOf<HttpMethod::Patch>(),
                                       httpKindOf<HttpMethod::Delete>(),
                                       httpKindOf<HttpMethod::Head>()};
    return kinds;
}

const TaskKind* findTaskKind(const QString& name)
{
    const QList<TaskKind>& kinds = taskKinds();
    const auto found = std::find_if(kinds.cbegin(), kinds.cend(), [&name](const TaskKind& k) { return k.name == name; });
    // A linear search that returns a pointer into the static list, which stays valid for the whole
    // run; on a duplicate name the first kind wins.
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
