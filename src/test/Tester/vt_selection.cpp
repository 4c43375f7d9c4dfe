#include "vt_selection.h"

#include "vt_playbook_item.h"

#include <QFile>
#include <QXmlStreamReader>

#include <algorithm>
#include <numeric>

namespace Tester {

std::optional<Shard> parseShard(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('/'));
    if (parts.size() != 2)
        return std::nullopt;
    bool indexOk = false;
    bool countOk = false;
    const int index = parts[0].toInt(&indexOk, 10);
    const int count = parts[1].toInt(&countOk, 10);
    if (!indexOk || !countOk || count < 1 || index < 1 || index > count)
        return std::nullopt;
    return Shard{index, count};
}

QList<int> spreadOverShards(const QList<int64_t>& fileTimeouts, int shards)
{
    QList<qsizetype> order(fileTimeouts.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](qsizetype a, qsizetype b) { return fileTimeouts[a] > fileTimeouts[b]; });
    QList<int64_t> load(shards, 0);
    QList<int> shardOf(fileTimeouts.size(), 0);
    for (const qsizetype file : std::as_const(order)) {
        const auto lightest = std::min_element(load.begin(), load.end());
        shardOf[file] = int(lightest - load.begin());
        *lightest += fileTimeouts[file];
    }
    return shardOf;
}

bool isTagWord(const QString& word)
{
    static const QRegularExpression plainWord(QStringLiteral("^[\\w.-]+$"), QRegularExpression::UseUnicodePropertiesOption);
    return plainWord.match(word).hasMatch();
}

QString testKey(const QString& suite, const QString& test)
{
    return suite + QChar(0x1f) + test;
}

QSet<QString> failedTestsOf(const QString& junitPath)
{
    QFile file(junitPath);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("cannot read '%1': %2").arg(junitPath, file.errorString()).toStdString());
    QXmlStreamReader xml(&file);
    QSet<QString> failed;
    QString suite;
    QString test;
    bool sawRoot = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto name = xml.name();
        if (!sawRoot) {
            if (name != QLatin1String("testsuites") && name != QLatin1String("testsuite"))
                break;
            sawRoot = true;
        }
        if (name == QLatin1String("testsuite"))
            suite = xml.attributes().value(QLatin1String("name")).toString();
        else if (name == QLatin1String("testcase"))
            test = xml.attributes().value(QLatin1String("name")).toString();
        else if ((name == QLatin1String("failure") || name == QLatin1String("error") || name == QLatin1String("skipped"))
                 && suite != QLatin1String("Setup"))
            failed.insert(testKey(suite, test));
    }
    if (xml.hasError())
        throw Error(QStringLiteral("'%1' is not a JUnit report: %2").arg(junitPath, xml.errorString()).toStdString());
    if (!sawRoot)
        throw Error(QStringLiteral("'%1' is not a JUnit report").arg(junitPath).toStdString());
    return failed;
}

bool Selection::selects(const QString& suite, const QString& test, const QStringList& testTags) const
{
    if (!filters.isEmpty()
        && std::none_of(filters.cbegin(), filters.cend(),
                        [&test](const QRegularExpression& re) { return re.match(test).hasMatch(); }))
        return false;
    const auto carries = [&testTags](const QString& tag) { return testTags.contains(tag); };
    if (!tags.isEmpty() && std::none_of(tags.cbegin(), tags.cend(), carries))
        return false;
    if (std::any_of(excludedTags.cbegin(), excludedTags.cend(), carries))
        return false;
    return !lastFailed || lastFailed->contains(testKey(suite, test));
}

} // namespace Tester
