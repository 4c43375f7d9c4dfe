#pragma once

#include <QList>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace Tester {

/// One of N parts of a suite, numbered from 1.
struct Shard
{
    int index = 1;
    int count = 1;
};

/// A shard given as "K/N" with 1 <= K <= N, or nothing.
std::optional<Shard> parseShard(const QString& text);

/// The shard (0 to shards - 1) of each file, given each file's summed test timeouts: the
/// longest files first, each to the shard with the least time so far (the lower shard on a
/// tie). The same files in the same order always give the same shards.
QList<int> spreadOverShards(const QList<int64_t>& fileTimeouts, int shards);

/// The tests that an earlier JUnit report shows as failed, errored or not run, as
/// testKey(suite, name); the set-up suite is left out. Throws Error (with the reason) for a
/// file that cannot be read or is not such a report.
QSet<QString> failedTestsOf(const QString& junitPath);

/// Whether a text is a tag as playbooks and --tag write them: one plain word (letters,
/// digits, '_', '.', '-').
bool isTagWord(const QString& word);

/// How a test is known across runs: its suite and its name.
QString testKey(const QString& suite, const QString& test);

/// Which tests run: by name, by tag and by an earlier report's failures. Shards are files,
/// not tests, and are applied by the application.
struct Selection
{
    QList<QRegularExpression> filters; ///< any of them must match the name, when given
    QStringList tags;                  ///< the test must carry any of them, when given
    QStringList excludedTags;          ///< the test must carry none of them
    std::optional<QSet<QString>> lastFailed;

    /// Whether any of the options that leave tests out was given.
    bool isActive() const { return !filters.isEmpty() || !tags.isEmpty() || !excludedTags.isEmpty() || lastFailed; }
    bool selects(const QString& suite, const QString& test, const QStringList& testTags) const;
};

} // namespace Tester
