/*
 * Gathers per-test statistics over the iterations of a loop. add(Reporter) skips set-up suites and
 * tests that did not run, and passes each other test to add(test, passed, nanoseconds) under the
 * key "suite/name" with its duration in nanoseconds. That overload creates a summary the first
 * time a test is seen and updates its counts, extremes, logarithmic duration buckets and timeline
 * of spans. quantile reads the buckets back, and log prints one line per test in the order the
 * tests first ran.
 */
#include "vt_loop_stats.h"

#include "vt_format.h"
#include "vt_reporter.h"

#include <kocommon/KoLog.h>

#include <algorithm>
#include <cmath>

namespace Tester {

namespace {

constexpr double Growth = 1.02;

int bucketOf(int64_t nanoseconds)
{
    // Bucket k holds durations from 1.02^k to 1.02^(k+1). For example, 1 ms (1e6 ns) gives
    // floor(13.8155 / 0.0198) = 697. Durations under 1 ns fall into bucket 0.
    return nanoseconds < 1 ? 0 : int(std::floor(std::log(double(nanoseconds)) / std::log(Growth)));
}

/// The middle of a bucket's range.
int64_t valueOf(int bucket)
{
    // This is the geometric middle, so it lies within about 1 % of every duration counted in the
    // bucket.
    return int64_t(std::pow(Growth, bucket + 0.5));
}

QString shown(int64_t nanoseconds)
{
    return durationText(nanoseconds / 1000000000, int32_t(nanoseconds % 1000000000));
}

void addToTimeline(LoopStatistics::Summary& summary, bool passed, int64_t nanoseconds)
{
    QList<LoopStatistics::Span>& timeline = summary.timeline;
    if (timeline.isEmpty() || timeline.last().runs >= summary.spanRuns) {
        if (timeline.size() >= LoopStatistics::MaxSpans) {
            QList<LoopStatistics::Span> merged;
            for (qsizetype i = 0; i < timeline.size(); i += 2) {
                LoopStatistics::Span span = timeline[i];
                if (i + 1 < timeline.size()) {
                    const LoopStatistics::Span& next = timeline[i + 1];
                    span.runs += next.runs;
                    span.passes += next.passes;
                    span.minimum = std::min(span.minimum, next.minimum);
                    span.maximum = std::max(span.maximum, next.maximum);
                    span.total += next.total;
                }
                merged.append(span);
            }
            timeline = std::move(merged);
            summary.spanRuns *= 2;
        }
        if (timeline.isEmpty() || timeline.last().runs >= summary.spanRuns)
            timeline.append(LoopStatistics::Span{0, 0, nanoseconds, nanoseconds, 0});
    }
    LoopStatistics::Span& span = timeline.last();
    ++span.runs;
    span.passes += passed ? 1 : 0;
    span.minimum = std::min(span.minimum, nanoseconds);
    span.maximum = std::max(span.maximum, nanoseconds);
    span.total += nanoseconds;
}

} // namespace

int64_t LoopStatistics::Summary::quantile(double fraction) const
{
    // For example, the median of 5 runs wants ceil(2.5) = 3, the bucket holding the third shortest
    // run. QMap walks the keys in ascending order. The clamp keeps the bucket's middle inside the
    // observed minimum and maximum.
    const auto wanted = int64_t(std::ceil(fraction * double(runs)));
    int64_t seen = 0;
    for (auto it = buckets.cbegin(); it != buckets.cend(); ++it) {
        seen += it.value();
        if (seen >= wanted)
            return std::clamp(valueOf(it.key()), minimum, maximum);
    }
    return maximum;
}

void LoopStatistics::add(const Reporter& reporter)
{
    for (const TestSuite* suite : reporter.suites()) {
        if (suite->isSetup())
            continue;
        for (const TestCase* test : suite->tests()) {
            if (test->status() == TestNotRun)
                continue;
            const KoTime::Duration d = test->duration();
            add(QStringLiteral("%1/%2").arg(suite->name(), test->name()), test->status() == TestPassed,
                d.seconds * 1000000000 + d.nanoseconds);
        }
    }
}

void LoopStatistics::add(const QString& test, bool passed, int64_t nanoseconds)
{
    auto it = m_tests.find(test);
    if (it == m_tests.end()) {
        m_order.append(test);
        // Minimum and maximum start at the first duration so that std::min and std::max hold from
        // the first run on.
        it = m_tests.insert(test, Summary{0, 0, nanoseconds, nanoseconds, {}, {}, 1});
    }
    Summary& summary = it.value();
    ++summary.runs;
    summary.passes += passed ? 1 : 0;
    summary.minimum = std::min(summary.minimum, nanoseconds);
    summary.maximum = std::max(summary.maximum, nanoseconds);
    ++summary.buckets[bucketOf(nanoseconds)];
    addToTimeline(summary, passed, nanoseconds);
}

const LoopStatistics::Summary* LoopStatistics::summary(const QString& test) const
{
    const auto it = m_tests.constFind(test);
    return it == m_tests.cend() ? nullptr : &it.value();
}

void LoopStatistics::log() const
{
    for (const QString& test : m_order) {
        // Every name in m_order was inserted into m_tests together with it, so this lookup always
        // finds an entry.
        const Summary& s = m_tests[test];
        KO_LOG(2, "Loop statistics of '{}': {} runs, {} passed; duration min {}, median {}, p95 {}, max {}", test,
               s.runs, s.passes, shown(s.minimum), shown(s.quantile(0.5)), shown(s.quantile(0.95)), shown(s.maximum));
    }
}

} // namespace Tester
