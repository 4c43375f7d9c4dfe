#pragma once

#include <QHash>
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

/// A test that an earlier JUnit report shows as failed, errored or not run: its suite and
/// name as the report wrote them and, when the report has them (--trace), its file and line.
struct FailedTest
{
    QString suite;
    QString name;
    QString file;
    int line = 0;
};

/// How a test of this run would show in a report: its suite and name as the report writes
/// them (secrets masked, control characters escaped), and where it is.
struct ReportedTest
{
    QString suite;
    QString name;
    QString file;
    int line = 0;
};

/// The failed tests of an earlier report, to run again. A test is known by its file and line
/// where the report gives them, since a name can be rewritten in the report or repeated;
/// else by its suite and name.
class FailedTests
{
public:
    FailedTests(const QString& report, QList<FailedTest> tests);

    /// Reads an earlier JUnit report; its set-up suites (isSetupSuite) are left out.
    /// Throws Error (with the reason) for a file that cannot be read or is not such a report.
    static FailedTests read(const QString& junitPath);

    const QString& report() const { return m_report; }
    qsizetype size() const { return m_tests.size(); }
    bool contains(const ReportedTest& test) const;
    /// The failed tests that are none of `tests`.
    QList<FailedTest> unmatched(const QList<ReportedTest>& tests) const;

private:
    static QString nameKey(const QString& suite, const QString& name);
    QString placeKey(const QString& file, int line) const;

    QString m_report;
    QList<FailedTest> m_tests;
    QSet<QString> m_places;
    QSet<QString> m_names;
    mutable QHash<QString, QString> m_canonical; // file as given -> the file it leads to
};

/// Whether a text is a tag as playbooks and --tag write them: one plain word (letters,
/// digits, '_', '.', '-').
bool isTagWord(const QString& word);

/// Which tests run: by name, by tag and by an earlier report's failures. Shards are files,
/// not tests, and are applied by the application.
struct Selection
{
    QList<QRegularExpression> filters; ///< any of them must match the name, when given
    QStringList tags;                  ///< the test must carry any of them, when given
    QStringList excludedTags;          ///< the test must carry none of them
    std::optional<FailedTests> lastFailed;

    /// Whether any of the options that leave tests out was given.
    bool isActive() const { return !filters.isEmpty() || !tags.isEmpty() || !excludedTags.isEmpty() || lastFailed; }
    /// Whether any of --filter, --tag and --exclude-tag was given: the options that name
    /// tests, so that selecting none of them is a mistake rather than an empty rerun or shard.
    bool namesTests() const { return !filters.isEmpty() || !tags.isEmpty() || !excludedTags.isEmpty(); }
    /// Whether the test's name and tags pass --filter, --tag and --exclude-tag.
    bool selectsByNameAndTags(const QString& test, const QStringList& testTags) const;
    bool selects(const QString& test, const QStringList& testTags, const ReportedTest& reported) const;
};

} // namespace Tester
