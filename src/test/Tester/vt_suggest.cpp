#include "vt_suggest.h"

#include <algorithm>
#include <vector>

namespace Tester {

namespace {

constexpr qsizetype MaxEdits = 2;

/// The optimal string alignment distance: Levenshtein's edits plus the swap of two
/// neighbouring letters, the commonest typing slip ("parmas").
qsizetype editDistance(QStringView a, QStringView b)
{
    const qsizetype columns = b.size() + 1;
    std::vector<qsizetype> previous2(size_t(columns), 0);
    std::vector<qsizetype> previous(size_t(columns), 0);
    std::vector<qsizetype> current(size_t(columns), 0);
    for (qsizetype j = 0; j < columns; ++j)
        previous[size_t(j)] = j;
    for (qsizetype i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (qsizetype j = 1; j < columns; ++j) {
            const qsizetype cost = a[i - 1] == b[j - 1] ? 0 : 1;
            qsizetype best = std::min({previous[size_t(j)] + 1, current[size_t(j - 1)] + 1, previous[size_t(j - 1)] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                best = std::min(best, previous2[size_t(j - 2)] + 1);
            current[size_t(j)] = best;
        }
        previous2.swap(previous);
        previous.swap(current);
    }
    return previous[size_t(columns - 1)];
}

} // namespace

QString closestWord(const QString& word, const QStringList& candidates)
{
    QString best;
    qsizetype bestDistance = MaxEdits + 1;
    for (const QString& candidate : candidates) {
        // Far longer or shorter words cannot be close: the distance is at least the difference.
        if (std::abs(candidate.size() - word.size()) > MaxEdits)
            continue;
        const qsizetype distance = editDistance(word, candidate);
        // In a short word one edit changes too much to tell a slip from another word ("ge").
        if (distance > 0 && distance < bestDistance && distance * 3 <= word.size()) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

QString didYouMean(const QString& word, const QStringList& candidates)
{
    const QString closest = closestWord(word, candidates);
    return closest.isEmpty() ? QString() : QStringLiteral("did you mean '%1'?").arg(closest);
}

QString nearMissEvent(const QString& awaited, const QMap<QString, int>& arrived)
{
    if (arrived.contains(awaited))
        return {};
    const QString close = closestWord(awaited, arrived.keys());
    if (close.isEmpty())
        return {};
    const int count = arrived.value(close);
    return QStringLiteral("%1 never came; %2 came %3 time%4").arg(awaited, close).arg(count).arg(count == 1 ? "" : "s");
}

QString wordList(const QStringList& words)
{
    return words.join(QLatin1String(", "));
}

} // namespace Tester
