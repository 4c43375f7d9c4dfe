/*
 * Decides which tests and files a run takes. It parses a "K/N" shard and spreads files over shards
 * by their summed timeouts. It reads an earlier JUnit report into FailedTests, which matches this
 * run's tests by canonical file and line when the report gives them, and otherwise by suite and
 * name. Selection combines --filter, --tag and --exclude-tag with that report. The report is
 * streamed in 64 KiB pieces, and its first element must be a testsuites or testsuite element.
 */
#include "vt_selection.h"

#include "vt_input_file.h"
#include "vt_playbook_item.h"
#include "vt_reporter.h"

#include <QFileInfo>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace Tester {

std::optional<Shard> parseShard(const QString& text)
{
    // "3/8" gives index 3 of 8. "3", "3/8/1", "0/4", "5/4" and "a/4" all give nothing.
    const QStringList parts = text.split(QLatin1Char('/'));
    if (parts.size() != 2)
        return std::nullopt;
    bool indexOk = false;
    bool countOk = false;
    // Base 10 is given explicitly so that "08/10" reads as 8 rather than failing as octal.
    const int index = parts[0].toInt(&indexOk, 10);
    const int count = parts[1].toInt(&countOk, 10);
    if (!indexOk || !countOk || count < 1 || index < 1 || index > count)
        return std::nullopt;
    return Shard{index, count};
}

QList<int> spreadOverShards(const QList<int64_t>& fileTimeouts, int shards)
{
    // The file indices are ordered by timeout, largest first. stable_sort keeps equal timeouts in
    // their input order, which makes the result repeatable.
    QList<qsizetype> order(fileTimeouts.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](qsizetype a, qsizetype b) { return fileTimeouts[a] > fileTimeouts[b]; });
    QList<int64_t> load(shards, 0);
    QList<int> shardOf(fileTimeouts.size(), 0);
    for (const qsizetype file : std::as_const(order)) {
        // min_element returns the first of equal loads, so a tie goes to the lower shard. For
        // example, timeouts [5, 3, 3, 2] over 2 shards: file 0 goes to shard 0 (loads 5, 0), file
        // 1 to shard 1 (5, 3), file 2 to shard 1 (5, 6), file 3 to shard 0 (7, 6), giving [0, 1,
        // 1, 0].
        const auto lightest = std::min_element(load.begin(), load.end());
        shardOf[file] = int(lightest - load.begin());
        *lightest += fileTimeouts[file];
    }
    return shardOf;
}

bool isTagWord(const QString& word)
{
    // With Unicode properties, \w also takes letters and digits outside ASCII. The anchors and +
    // refuse an empty text and anything containing spaces or other punctuation.
    static const QRegularExpression plainWord(QStringLiteral("^[\\w.-]+$"), QRegularExpression::UseUnicodePropertiesOption);
    return plainWord.match(word).hasMatch();
}

FailedTests::FailedTests(const QString& report, QList<FailedTest> tests) : m_report(report), m_tests(std::move(tests))
{
    // Each failed test is keyed one way only: by place when the report gave a file, and by name
    // otherwise.
    for (const FailedTest& test : std::as_const(m_tests)) {
        if (test.file.isEmpty())
            m_names.insert(nameKey(test.suite, test.name));
        else
            m_places.insert(placeKey(test.file, test.line));
    }
}

QString FailedTests::nameKey(const QString& suite, const QString& name)
{
    // The unit-separator character keeps the two parts apart, so suite "ab" with name "c" gives a
    // different key from suite "a" with name "bc".
    return suite + QChar(0x1f) + name;
}

QString FailedTests::placeKey(const QString& file, int line) const
{
    // The canonical path is cached per spelling of the file, which is why the cache is mutable in
    // this const method. Symlinks and ".." are resolved, so two spellings of the same file match.
    // A file that does not exist has no canonical path, and the absolute path is used instead.
    auto known = m_canonical.find(file);
    if (known == m_canonical.end()) {
        const QFileInfo info(file);
        const QString canonical = info.canonicalFilePath();
        known = m_canonical.insert(file, canonical.isEmpty() ? info.absoluteFilePath() : canonical);
    }
    return *known + QChar(0x1f) + QString::number(line);
}

bool FailedTests::contains(const ReportedTest& test) const
{
    // The place key is built only when the report had any places, which avoids resolving file
    // paths for nothing. A test matches by either key.
    return (!m_places.isEmpty() && m_places.contains(placeKey(test.file, test.line)))
           || m_names.contains(nameKey(test.suite, test.name));
}

QList<FailedTest> FailedTests::unmatched(const QList<ReportedTest>& tests) const
{
    // The keys of this run's tests are built once, so each failed test costs one lookup.
    QSet<QString> places;
    QSet<QString> names;
    for (const ReportedTest& test : tests) {
        if (!m_places.isEmpty())
            places.insert(placeKey(test.file, test.line));
        names.insert(nameKey(test.suite, test.name));
    }
    QList<FailedTest> missing;
    for (const FailedTest& failed : m_tests) {
        const bool found = failed.file.isEmpty() ? names.contains(nameKey(failed.suite, failed.name))
                                                 : places.contains(placeKey(failed.file, failed.line));
        if (!found)
            missing.append(failed);
    }
    return missing;
}

FailedTests FailedTests::read(const QString& junitPath)
{
    // Read as every input file is: a FIFO without a writer must not outlast a termination signal.
    InputFile file(junitPath);
    // The lambda reads file.errorString() when it throws, so the message carries the error that
    // stopped the read.
    const auto cannotRead = [&]() {
        return Error(QStringLiteral("cannot read '%1': %2").arg(junitPath, file.errorString()).toStdString());
    };
    if (!file.open())
        throw cannotRead();
    // Fed in pieces, so that a report of any size is never held whole.
    QXmlStreamReader xml;
    const auto feed = [&]() {
        QByteArray chunk(64 * 1024, Qt::Uninitialized);
        // A read of 0 bytes without an error is end of file. feed then reports that no more data
        // came, and the parse loop stops asking for more.
        const size_t n = std::fread(chunk.data(), 1, size_t(chunk.size()), file.stream());
        if (n == 0 && std::ferror(file.stream()))
            throw cannotRead();
        chunk.resize(qsizetype(n));
        xml.addData(chunk);
        return n > 0;
    };
    bool more = feed();
    QList<FailedTest> failed;
    FailedTest current;
    bool counted = false; // the current test case is in the list already
    bool setupSuite = false;
    int suites = 0;
    bool sawRoot = false;
    for (;;) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        // A premature end only means the current piece ran out. Another piece is fed, and the same
        // token is read again, as long as the last read brought bytes.
        if (token == QXmlStreamReader::Invalid && xml.error() == QXmlStreamReader::PrematureEndOfDocumentError && more) {
            more = feed();
            continue;
        }
        if (xml.atEnd())
            break;
        if (token != QXmlStreamReader::StartElement)
            continue;
        const auto name = xml.name();
        const QXmlStreamAttributes attributes = xml.attributes();
        // A document whose first element is anything else stops the loop with sawRoot still false,
        // and is refused below as not a JUnit report.
        if (!sawRoot) {
            if (name != QLatin1String("testsuites") && name != QLatin1String("testsuite"))
                break;
            sawRoot = true;
        }
        if (name == QLatin1String("testsuite")) {
            current.suite = attributes.value(QLatin1String("name")).toString();
            // The suite counter tells isSetupSuite whether this is the first suite of the report.
            setupSuite = isSetupSuite(current.suite, ++suites == 1);
        } else if (name == QLatin1String("testcase")) {
            current.name = attributes.value(QLatin1String("name")).toString();
            current.file = attributes.value(QLatin1String("file")).toString();
            // A missing line attribute reads as 0. The fields stay from the previous testcase
            // until the next testcase overwrites them.
            current.line = attributes.value(QLatin1String("line")).toInt();
            // This is reset for each testcase, so a case holding both a failure and a skipped
            // element is listed once.
            counted = false;
        } else if ((name == QLatin1String("failure") || name == QLatin1String("error") || name == QLatin1String("skipped"))
                   && !setupSuite && !counted) {
            failed.append(current);
            counted = true;
        }
    }
    // Checked after the loop, so a document that broke off after its root element is refused as
    // well.
    if (xml.hasError())
        throw Error(QStringLiteral("'%1' is not a JUnit report: %2").arg(junitPath, xml.errorString()).toStdString());
    if (!sawRoot)
        throw Error(QStringLiteral("'%1' is not a JUnit report").arg(junitPath).toStdString());
    return FailedTests(junitPath, std::move(failed));
}

bool Selection::selectsByNameAndTags(const QString& test, const QStringList& testTags) const
{
    // Given filters work as an OR: one matching expression lets the name through. With no filters,
    // every name passes.
    if (!filters.isEmpty()
        && std::none_of(filters.cbegin(), filters.cend(),
                        [&test](const QRegularExpression& re) { return re.match(test).hasMatch(); }))
        return false;
    const auto carries = [&testTags](const QString& tag) { return testTags.contains(tag); };
    if (!tags.isEmpty() && std::none_of(tags.cbegin(), tags.cend(), carries))
        return false;
    // Exclusion is checked last and wins, so a test carrying both a --tag tag and an --exclude-tag
    // tag is left out.
    if (std::any_of(excludedTags.cbegin(), excludedTags.cend(), carries))
        return false;
    return true;
}

bool Selection::selects(const QString& test, const QStringList& testTags, const ReportedTest& reported) const
{
    // Without an earlier report, the name and tag test decides alone.
    return selectsByNameAndTags(test, testTags) && (!lastFailed || lastFailed->contains(reported));
}

} // namespace Tester
