#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <deque>

namespace Tester {

/// The timeline of one test for --trace: what was sent, what came and what was decided, each
/// with the time since the test started. Memory stays bounded whatever the test does: only the
/// last MaxEvents events are kept, each cut to MaxEventChars characters, and the cuts are noted.
class Trace
{
public:
    static constexpr qsizetype MaxEvents = 300;
    /// The most of a payload (a frame, a body, an output) that an event quotes.
    static constexpr qsizetype MaxEventChars = 4096;
    /// The most of an event: its quote and the words around it.
    static constexpr qsizetype MaxEventText = MaxEventChars + 1024;

    Trace() { m_clock.start(); }

    /// Restarts the clock: times count from the start of the test.
    void restart() { m_clock.restart(); }
    /// Records one event; a text with line breaks stays on one line.
    void add(const QString& text);
    bool isEmpty() const { return m_events.empty() && m_dropped == 0; }
    /// The timeline, one event a line, the note of dropped events first.
    QStringList lines() const;

private:
    struct Event
    {
        qint64 nanoseconds;
        QString text;
    };

    QElapsedTimer m_clock;
    std::deque<Event> m_events;
    qint64 m_dropped = 0;
};

/// What the reports keep of a test's timeline: its last lines, those nearest the failure,
/// within `limit` characters, after a line that says what was left out.
QString reportedTrace(const QStringList& lines, qsizetype limit);

/// The trace text that the reports of one run hold in all: a test keeps at most PerTest
/// characters of its timeline, and once the run has used Total, only a few of its last events,
/// so that a run of many failing tests fills neither the memory nor the report files.
class TraceBudget
{
public:
    static constexpr qsizetype PerTest = 256 * 1024;
    static constexpr qsizetype Total = 16 * 1024 * 1024;
    static constexpr qsizetype Least = 8 * 1024;

    /// How much the next test may keep.
    qsizetype grant() const { return std::max(Least, std::min(PerTest, Total - m_used)); }
    void spend(qsizetype characters) { m_used += characters; }

private:
    qsizetype m_used = 0;
};

/// The start of a text as a trace event keeps it, with a note of what was cut.
QString traceExcerpt(const QString& text, qsizetype limit = Trace::MaxEventChars);
/// The same of a text of `length` UTF-16 units of which `start` holds at least the first `limit`.
QString traceExcerpt(QStringView start, qsizetype length, qsizetype limit);

} // namespace Tester
