// The test selection of --filter, --tag, --exclude-tag, --last-failed and --shard on any
// options, test names and tags, checked against what each option promises. The input is
// lines: a filter, the --tag words, the --exclude-tag words, the test's name, the test's tags,
// the name an earlier report shows as failed, a shard and the files' timeouts for it.
#include "vt_selection.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdlib>

namespace {

/// The words of a line that the command line or a playbook accepts as tags.
QStringList tagWords(const QString& line)
{
    QStringList words;
    for (const QString& word : line.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (Tester::isTagWord(word))
            words << word;
    }
    return words;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkShards(const QString& shardText, const QString& timeoutsLine)
{
    const std::optional<Tester::Shard> shard = Tester::parseShard(shardText);
    if (!shard)
        return;
    check(shard->count >= 1 && shard->index >= 1 && shard->index <= shard->count);
    QList<int64_t> timeouts;
    for (const QString& word : timeoutsLine.split(QLatin1Char(' '), Qt::SkipEmptyParts).mid(0, 64))
        timeouts << word.toLongLong() % 1000000000;
    const int shards = qMin(shard->count, 1000);
    const QList<int> spread = Tester::spreadOverShards(timeouts, shards);
    check(spread.size() == timeouts.size());
    for (const int s : spread)
        check(s >= 0 && s < shards);
    check(Tester::spreadOverShards(timeouts, shards) == spread);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Names and patterns of a few hundred characters keep a backtracking pattern from timing
    // the fuzzer out on its own; that cost is the pattern's author's.
    const QStringList lines = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)).split(QLatin1Char('\n'));
    const auto line = [&lines](qsizetype i) { return lines.value(i).left(300); };

    Tester::Selection selection;
    if (!line(0).isEmpty()) {
        const QRegularExpression filter(line(0));
        if (filter.isValid())
            selection.filters << filter;
    }
    selection.tags = tagWords(line(1));
    selection.excludedTags = tagWords(line(2));
    const QString name = line(3);
    const QStringList testTags = tagWords(line(4));
    if (lines.size() > 5)
        selection.lastFailed = Tester::FailedTests(QStringLiteral("report.xml"), {{QStringLiteral("suite"), line(5), {}, 0}});

    const Tester::ReportedTest reported{QStringLiteral("suite"), name, QStringLiteral("t.yaml"), 1};
    const bool selected = selection.selects(name, testTags, reported);
    const auto carries = [&testTags](const QString& tag) { return testTags.contains(tag); };
    const bool excluded = std::any_of(selection.excludedTags.cbegin(), selection.excludedTags.cend(), carries);
    const bool tagged = selection.tags.isEmpty() || std::any_of(selection.tags.cbegin(), selection.tags.cend(), carries);
    const bool named = selection.filters.isEmpty() || selection.filters.first().match(name).hasMatch();
    const bool failedBefore = !selection.lastFailed || line(5) == name;
    check(selected == (!excluded && tagged && named && failedBefore));
    // A failed test of one name never stands for another, and is found among the tests.
    if (selection.lastFailed)
        check(selection.lastFailed->unmatched({reported}).isEmpty() == (line(5) == name));
    for (const QString& tag : testTags)
        check(!tag.isEmpty() && !tag.contains(QLatin1Char(' ')) && !tag.contains(QLatin1Char(',')));

    checkShards(line(6), line(7));
    return 0;
}
