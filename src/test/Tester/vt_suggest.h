#pragma once

#include <QString>
#include <QStringList>

namespace Tester {

/// The candidate that the word most likely misspells: one or two edits away (a letter
/// added, dropped, changed, or two neighbours swapped), at most one edit per three letters
/// of the word, the closest first, the earlier candidate on a tie; empty when none is that close.
QString closestWord(const QString& word, const QStringList& candidates);

/// "did you mean 'x'?" with the closest candidate, or empty when none is close.
QString didYouMean(const QString& word, const QStringList& candidates);

/// The words joined as a message lists them: "a, b, c".
QString wordList(const QStringList& words);

} // namespace Tester
