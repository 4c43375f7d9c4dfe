#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace Tester {

/// The candidate that the word most likely misspells: one or two edits away (a letter
/// added, dropped, changed, or two neighbours swapped), at most one edit per three letters
/// of the word, the closest first, the earlier candidate on a tie; empty when none is that close.
QString closestWord(const QString& word, const QStringList& candidates);

/// "did you mean 'x'?" with the closest candidate, or empty when none is close.
QString didYouMean(const QString& word, const QStringList& candidates);

/// When the awaited notification never came while one with a name one or two edits away did:
/// "job.Done never came; job.done came 3 times"; else empty. `arrived` counts the
/// notifications of the test by name.
QString nearMissEvent(const QString& awaited, const QMap<QString, int>& arrived);

/// The words joined as a message lists them: "a, b, c".
QString wordList(const QStringList& words);

} // namespace Tester
