#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>

namespace Tester {

class Reporter;

/// What a loop saw of each test over its iterations: runs, passes and the spread of the
/// durations. Each test keeps a bounded summary, not every sample: the durations are counted
/// in buckets that grow by 2 %, so the median and the 95th percentile are exact to 2 % and
/// memory stays flat however many iterations run.
class LoopStatistics
{
public:
    /// Adds every test that ran in one iteration.
    void add(const Reporter& reporter);
    void add(const QString& test, bool passed, int64_t nanoseconds);

    /// Logs one line per test, in the order they first ran.
    void log() const;

    /// Runs of one test folded together for a chart over the iterations.
    struct Span
    {
        int64_t runs = 0;
        int64_t passes = 0;
        int64_t minimum = 0; // nanoseconds
        int64_t maximum = 0;
        int64_t total = 0;
    };
    /// The most spans a test keeps: when one more is needed, neighbours are merged in pairs,
    /// so a chart of a million iterations costs what one of a hundred does.
    static constexpr qsizetype MaxSpans = 100;

    struct Summary
    {
        int64_t runs = 0;
        int64_t passes = 0;
        int64_t minimum = 0; // nanoseconds
        int64_t maximum = 0;
        QMap<int, int64_t> buckets; // bucket index -> durations counted there
        QList<Span> timeline;       // the runs in order, spanRuns of them in each span
        int64_t spanRuns = 1;

        /// The duration below which the fraction of the runs lies, to the bucket's precision.
        int64_t quantile(double fraction) const;
    };

    const Summary* summary(const QString& test) const;
    /// Every test seen, as "suite/name", in the order they first ran.
    const QList<QString>& tests() const { return m_order; }

private:
    QList<QString> m_order;
    QMap<QString, Summary> m_tests;
};

} // namespace Tester
