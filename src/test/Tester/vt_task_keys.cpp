/*
 * Builds the parse error for a key that a task kind lacks: a matching refusal's own message,
 * otherwise "unknown key" plus didYouMean's hint over the kind's keys.
 */
#include "vt_task_keys.h"

#include "vt_suggest.h"

namespace Tester {

YAML::ParserError keyError(QLatin1String kind, const QStringList& keys, const QList<RefusedKey>& refused,
                           const QString& key, const YAML::Mark& mark)
{
    // The first refusal with this exact name wins; the rest are not checked.
    for (const RefusedKey& refusal : refused) {
        if (refusal.name == key)
            return YAML::ParserError(refusal.error, mark);
    }
    return YAML::ParserError(QStringLiteral("unknown key '%1' in %2 task").arg(key, kind), mark, didYouMean(key, keys));
}

} // namespace Tester
