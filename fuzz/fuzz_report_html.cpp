// The HTML report on any test names, files, failure texts, outputs and traces. Property: no
// tag and no attribute comes from data. The page is built twice, once with the texts of the
// input and once with each text replaced by a neutral word (the same word for the same text,
// nothing for nothing); both pages must have the same tags with the same attributes, in the
// same order, outside the writer's own style and script.
#include "vt_loop_stats.h"
#include "vt_main.h"
#include "vt_report_html.h"
#include "vt_reporter.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

using namespace Tester;

namespace {

/// The input's texts, split at NUL bytes, handed out in turn (empty when used up).
class Texts
{
public:
    Texts(const uint8_t* data, size_t size)
    {
        const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
        for (const QByteArray& part : bytes.split('\0'))
            m_texts << QString::fromUtf8(part);
    }
    QString next() { return m_next < m_texts.size() ? m_texts[m_next++] : QString(); }
    int number() { return int(qHash(next()) % 4); }

private:
    QList<QString> m_texts;
    qsizetype m_next = 0;
};

/// Replaces each text by a neutral word, the same one for the same text.
class Neutral
{
public:
    QString operator()(const QString& text)
    {
        if (text.isEmpty())
            return text;
        auto it = m_words.find(text);
        if (it == m_words.end())
            it = m_words.insert(text, QStringLiteral("w%1").arg(m_words.size()));
        return *it;
    }

private:
    QHash<QString, QString> m_words;
};

using Shape = std::function<QString(const QString&)>;

/// One page from the input's texts, each passed through `shape` first.
std::string page(const uint8_t* data, size_t size, const Shape& shape)
{
    Texts texts(data, size);
    Options options;
    options.name = shape(texts.next());
    options.websocketAddress = shape(texts.next());
    options.serverAddress = shape(texts.next());
    Reporter reporter(&options);
    LoopStatistics statistics;
    const int suites = 1 + texts.number() % 3;
    for (int s = 0; s < suites; ++s) {
        TestSuite* suite = reporter.addSuite(shape(texts.next()));
        const int tests = 1 + texts.number();
        for (int t = 0; t < tests; ++t) {
            const QString name = shape(texts.next());
            TestCase* test = suite->addTest(name);
            test->setSource(shape(texts.next()), t + 1);
            test->setTimeoutMs(1000);
            const int kind = texts.number();
            Failure failure;
            if (kind != 0) {
                failure = recordFailure(shape(texts.next()), shape(texts.next()));
                failure.stdout = shape(texts.next());
                failure.stderr = shape(texts.next());
                failure.response = shape(texts.next());
            }
            if (kind == 3) { // flaky: a failed attempt, then a pass
                test->addFailure(failure);
                test = suite->retryTest(test);
                failure = Failure{};
            }
            test->setTrace(shape(texts.next()));
            test->setResult(kind == 1 || kind == 2 ? TestFailure : TestPassed, failure, KoTime::Duration{0, 1000 * (t + 1)});
            if (kind == 2)
                test->setTimedOut();
            statistics.add(suite->name() + QLatin1Char('/') + name, kind != 1, 1000 * (t + 1));
        }
    }
    reporter.finish();
    HtmlRun run;
    run.options = &options;
    run.reporter = &reporter;
    run.statistics = &statistics;
    run.exitStatus = 1;
    run.iterations = 2;
    return htmlReport(run);
}

/// The tags of a page with their attribute names, skipping what lies within style and script.
std::string skeleton(const std::string& html)
{
    std::string shape;
    for (size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at)) {
        size_t end = html.find('>', at);
        if (end == std::string::npos)
            end = html.size();
        const std::string tag = html.substr(at, end - at + 1);
        // Names and attribute names: what precedes each '=' and each space, values dropped.
        bool inValue = false;
        for (const char c : tag) {
            if (c == '"')
                inValue = !inValue;
            else if (!inValue)
                shape += c;
        }
        shape += '\n';
        at = end;
        for (const char* raw : {"<style", "<script"}) {
            if (tag.rfind(raw, 0) == 0) {
                const std::string close = std::string("</") + (raw + 1) + ">";
                at = html.find(close, at);
                if (at == std::string::npos)
                    return shape + "unclosed " + raw;
            }
        }
    }
    return shape;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string page1 = page(data, size, [](const QString& text) { return text; });
    Neutral neutral;
    const std::string page2 = page(data, size, std::ref(neutral));
    if (skeleton(page1) != skeleton(page2))
        std::abort();
    return 0;
}
