/*
 * Builds a self-contained HTML report of a test run and writes it to a file. htmlReport appends
 * every part of the page to one std::string through a back-insert iterator, calling the section
 * writers in a fixed order: run facts, counts, test table, failures, timing chart, the optional
 * loop statistics, and finally the script. Each text taken from the run passes through htmlText,
 * which masks secrets and then escapes. The test table and the failures section count tests in the
 * same order, so a row's "#problem-N" link reaches the details element with the same number.
 * writeHtmlReport writes the finished page through OutputFile and commits it only after a complete
 * write.
 */
#include "vt_report_html.h"

#include "vt_file_name.h"
#include "vt_format.h"
#include "vt_loop_stats.h"
#include "vt_main.h"
#include "vt_output_file.h"
#include "vt_report_html_page.h"
#include "vt_reporter.h"
#include "vt_secrets.h"
#include "vt_signals.h"

#include <kocommon/KoLog.h>

#include <QCryptographicHash>
#include <QSet>

#include <algorithm>
#include <iterator>
#include <utility>

namespace Tester {

namespace {

using Out = std::back_insert_iterator<std::string>;

/// The most tests the timing chart draws: those closest to their timeout and the slowest.
constexpr qsizetype ChartTests = 20;
/// Rows in one chunk of the test list, which the browser lays out as a whole when it is in view.
constexpr int RowsPerChunk = 200;

// Covers the C0 controls except tab and line feed, DEL with the C1 range 0x7F–0x9F, and U+FFFE and
// U+FFFF. A carriage return (0x0D), for example, comes out of htmlEscaped as \x0d.
bool shownAsEscape(char16_t c)
{
    // Tab and line feed lay out a text; every other control character only garbles it.
    return (c < 0x20 && c != u'\t' && c != u'\n') || (c >= 0x7F && c <= 0x9F) || c == 0xFFFE || c == 0xFFFF;
}

// Gives the entity for the five characters that HTML gives a meaning. nullptr tells htmlEscaped to
// try its other cases.
const char* entityOf(char16_t c)
{
    switch (c) {
    case u'&': return "&amp;";
    case u'<': return "&lt;";
    case u'>': return "&gt;";
    case u'"': return "&quot;";
    case u'\'': return "&#39;";
    default: return nullptr;
    }
}

// The CSP source is the base64 SHA-256 of the exact bytes. The browser then runs an inline style
// or script only if its content is byte-identical to that text, so ReportPage::Style and Script
// must go into their tags unchanged.
std::string cspSource(std::string_view text)
{
    const QByteArray digest = QCryptographicHash::hash(QByteArrayView(text.data(), qsizetype(text.size())),
                                                       QCryptographicHash::Sha256);
    return "'sha256-" + digest.toBase64().toStdString() + "'";
}

/// A duration for a table cell: milliseconds below ten seconds, else seconds.
std::string shortDuration(int64_t nanoseconds)
{
    // Example: 9,999,900,000 ns is 9999.9 ms and stays "9999.9 ms". 12,345,000,000 ns is 12345 ms
    // and becomes "12.3 s".
    const double ms = double(nanoseconds) / 1e6;
    return ms < 10000.0 ? fmt::format("{:.1f} ms", ms) : fmt::format("{:.1f} s", ms / 1000.0);
}

int64_t nanosecondsOf(const KoTime::Duration& d)
{
    // Example: 2 s and 500,000,000 ns give 2,500,000,000 ns.
    return d.seconds * 1000000000 + d.nanoseconds;
}

/// The status word of a test as the filters name it, and as the page shows it.
std::pair<const char*, const char*> statusOf(const TestCase& test)
{
    // The first word becomes the row's class and matches the filter buttons' data-filter. The
    // second is shown on the page. A failure is split into timed out and failed by timedOut().
    switch (test.status()) {
    case TestPassed: return {"passed", "passed"};
    case TestFailure: return test.timedOut() ? std::pair("timedout", "timed out") : std::pair("failed", "failed");
    case TestError: return {"errored", "errored"};
    case TestNotRun: return {"notrun", "not run"};
    }
    // Reached only for a status value outside the enumerators above.
    return {"notrun", "not run"};
}

std::string exitMeaning(const HtmlRun& run)
{
    // Statuses 0, 1 and 2 have fixed meanings. Any other status is taken as a cancellation and
    // names run.signal.
    switch (run.exitStatus) {
    case 0: return "every test completed";
    case 1: return "at least one test failed or timed out, or the global timeout fired";
    case 2: return "the test system could not be set up or failed, or a report could not be written (see the log)";
    default: return fmt::format("cancelled by {} before the run finished", TerminationSignals::name(run.signal));
    }
}

/// "1 test", "2 tests": a count with its noun.
std::string countOf(qsizetype count, std::string_view noun)
{
    return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

/// The playbook files whose tests the run kept after the selection and the shard, with the
/// number given when some were left out: a shard of one file of five is not a run of five.
std::string playbooksUsed(const HtmlRun& run)
{
    // Counts distinct files of tests outside setup suites. Tests with no file are not counted.
    QSet<QString> used;
    for (const TestSuite* suite : run.reporter->suites()) {
        for (const TestCase* test : suite->tests()) {
            if (!suite->isSetup() && !test->file().isEmpty())
                used.insert(test->file());
        }
    }
    // The given playbooks are deduplicated too. Only the two sizes are compared: one file used out
    // of five given prints "1 of the 5 given".
    QSet<QString> given(run.options->playbooks.cbegin(), run.options->playbooks.cend());
    if (used.size() == given.size())
        return fmt::format("{}", used.size());
    return fmt::format("{} of the {} given", used.size(), given.size());
}

void fact(Out out, std::string_view label, const std::string& value)
{
    // Label and value go in unescaped, so callers pass htmlText output or plain formatted numbers.
    fmt::format_to(out, "<dt>{}</dt><dd>{}</dd>\n", label, value);
}

std::string joinedText(const QStringList& words)
{
    return htmlText(words.join(QLatin1String(", ")));
}

void writeRunFacts(Out out, const HtmlRun& run)
{
    const Options& o = *run.options;
    // The section opened here is closed by writeCounts, so the two must be called together, in
    // this order.
    fmt::format_to(out, "<section id=\"run\"><h2>Run</h2>\n<dl class=\"facts\">\n");
    // The start is shown in its own UTC offset, with milliseconds.
    fact(out, "Started", htmlText(run.start.toOffsetFromUtc(run.start.offsetFromUtc()).toString(Qt::ISODateWithMs)));
    fact(out, "Duration", htmlText(durationText(run.duration)));
    // The note names --repeat when a repeat count is set and --loop otherwise.
    if (run.iterations > 0)
        fact(out, "Iterations", fmt::format("{} ({} shown below)", run.iterations, o.repeat > 0 ? "--repeat" : "--loop"));
    fact(out, "Daemon", htmlText(o.websocketAddress));
    fact(out, "Web server", htmlText(o.serverAddress));
    fact(out, "Timeout multiplier", fmt::format("{}", o.timeoutMultiplier));
    QStringList filters;
    // Only the patterns are listed; joinedText masks and escapes them.
    for (const QRegularExpression& filter : o.selection.filters)
        filters.append(filter.pattern());
    if (!filters.isEmpty())
        fact(out, "Filters", joinedText(filters));
    if (!o.selection.tags.isEmpty())
        fact(out, "Tags", joinedText(o.selection.tags));
    if (!o.selection.excludedTags.isEmpty())
        fact(out, "Excluded tags", joinedText(o.selection.excludedTags));
    if (o.selection.lastFailed)
        fact(out, "Last failed", countOf(o.selection.lastFailed->size(), "test") + " of an earlier report");
    if (o.shard)
        fact(out, "Shard", fmt::format("{} of {}", o.shard->index, o.shard->count));
    if (o.retries > 0)
        fact(out, "Retries", fmt::format("{}", o.retries));
    fact(out, "Keep going", o.keepGoing ? "yes" : "no");
    fact(out, "Trace", o.trace ? "yes" : "no");
    fact(out, "Playbooks", playbooksUsed(run));
    fmt::format_to(out, "</dl>\n");
}

void writeCounts(Out out, const RunCounts& c)
{
    // Each label serves both as the data-count attribute and as the visible text.
    const std::pair<const char*, int> counts[] = {{"passed", c.passed},   {"failed", c.failed},
                                                  {"timed out", c.timedOut}, {"errored", c.errored},
                                                  {"not run", c.notRun},  {"flaky", c.flaky}};
    fmt::format_to(out, "<ul class=\"counts\">");
    for (const auto& [label, count] : counts)
        fmt::format_to(out, "<li data-count=\"{}\"><b>{}</b>{}</li>", label, count, label);
    fmt::format_to(out, "</ul>\n</section>\n");
}

/// A mark after the status of a test that logged warnings, which its title lists: a passed
/// test that used an undefined variable must not look like any other.
std::string warningMark(const TestCase& test)
{
    // The warnings, one per line, go into the title attribute. htmlText escapes the quotes, so the
    // text cannot end the attribute.
    const qsizetype count = test.warnings().size();
    if (count == 0)
        return {};
    return fmt::format(" <span class=\"warn\" title=\"{}\">\u26a0 {}</span>", htmlText(test.warnings().join(QLatin1Char('\n'))),
                       countOf(count, "warning"));
}

/// Every test in run order, with the filters and the search above it.
void writeTestTable(Out out, const Reporter& reporter)
{
    // The "All" button starts out pressed, which matches data-filter="all" on the grid below.
    fmt::format_to(out, "<section id=\"tests\"><h2>Tests</h2>\n<div class=\"filters\">");
    const char* filters[][2] = {{"all", "All"},         {"passed", "Passed"},   {"failed", "Failed"},
                                {"timedout", "Timed out"}, {"errored", "Errored"}, {"notrun", "Not run"},
                                {"flaky", "Flaky"}};
    for (const auto& filter : filters)
        fmt::format_to(out, "<button type=\"button\" data-filter=\"{}\" aria-pressed=\"{}\">{}</button>", filter[0],
                       &filter == &filters[0] ? "true" : "false", filter[1]);
    fmt::format_to(out, "<input type=\"search\" id=\"search\" placeholder=\"Search by suite or name\" "
                        "aria-label=\"Search by suite or name\"><span id=\"shown\" class=\"note\"></span></div>\n");
    // Rows of a grid, not of a table, in chunks that the browser lays out only when they come
    // into view: 20,000 table rows took Chromium seconds to lay out, the chunks a fraction of one.
    fmt::format_to(out, "<div id=\"tests-table\" data-filter=\"all\">\n<div class=\"row head\"><span class=\"num\">#</span>"
                        "<span>Suite</span><span>Test</span><span>Status</span><span class=\"num\">Duration</span>"
                        "<span class=\"num\">Timeout</span><span>Source</span></div>\n<div class=\"chunk\">\n");
    // index is the 1-based row number. writeProblems counts the same way, so the links match its
    // ids.
    int index = 0;
    for (const TestSuite* suite : reporter.suites()) {
        const std::string suiteName = htmlText(suite->name());
        for (const TestCase* test : suite->tests()) {
            // A new chunk begins after every 200 rows: at index 200 the first chunk closes before
            // row 201.
            if (index > 0 && index % RowsPerChunk == 0)
                fmt::format_to(out, "</div>\n<div class=\"chunk\">\n");
            ++index;
            const auto [status, shown] = statusOf(*test);
            // A test that did not pass but recorded no failures gets no link, because
            // writeProblems gives it no section.
            const bool failed = test->status() != TestPassed && !test->failures().isEmpty();
            fmt::format_to(out, "<div class=\"row {}{}\"><span class=\"num\">{}</span><span>{}</span><span class=\"name\">",
                           status, test->isFlaky() ? " flaky" : "", index, suiteName);
            if (failed || test->isFlaky())
                fmt::format_to(out, "<a href=\"#problem-{}\">{}</a>", index, htmlText(test->name()));
            else
                fmt::format_to(out, "{}", htmlText(test->name()));
            // The duration stays blank for a test that did not run, and the timeout stays blank
            // when it is 0.
            fmt::format_to(out, "</span><span class=\"st\">{}{}{}</span><span class=\"num\">{}</span><span class=\"num\">{}</span><span>",
                           shown, test->isFlaky() ? " (flaky)" : "", warningMark(*test),
                           test->status() == TestNotRun ? std::string() : shortDuration(nanosecondsOf(test->duration())),
                           test->timeoutMs() > 0 ? fmt::format("{} ms", test->timeoutMs()) : std::string());
            // The source is shown as file:line, and only when the test has a file.
            if (!test->file().isEmpty())
                fmt::format_to(out, "{}:{}", htmlText(test->file()), test->line());
            fmt::format_to(out, "</span></div>\n");
        }
    }
    // Closes the last chunk, then the grid, then the section.
    fmt::format_to(out, "</div>\n</div>\n</section>\n");
}

void writeBlock(Out out, std::string_view title, const QString& text)
{
    // An empty text adds nothing, not even its heading.
    if (!text.isEmpty())
        fmt::format_to(out, "<h3>{}</h3><pre>{}</pre>\n", title, htmlText(text));
}

void writeFailure(Out out, const Failure& failure)
{
    // The failure paragraph leaves out the output, which follows in its own blocks.
    fmt::format_to(out, "<h3>Failure</h3><pre class=\"failure\">{}</pre>\n",
                   htmlText(failureText(failure, FailureForm::ParagraphWithoutOutput)));
    writeBlock(out, "Standard output", failure.stdout);
    writeBlock(out, "Standard error", failure.stderr);
}

/// Each test that did not pass, the first one open and the others folded; then the failed
/// attempts of flaky tests, folded.
void writeProblems(Out out, const Reporter& reporter)
{
    fmt::format_to(out, "<section id=\"failures\"><h2>Failures</h2>\n");
    // Every test is counted, including those skipped below, so the ids stay aligned with the table
    // rows.
    int index = 0;
    int problems = 0;
    for (const TestSuite* suite : reporter.suites()) {
        for (const TestCase* test : suite->tests()) {
            ++index;
            const bool failed = test->status() != TestPassed && !test->failures().isEmpty();
            if (!failed && !test->isFlaky())
                continue;
            const auto [status, shown] = statusOf(*test);
            // Only the first failed test is open. A test shown only for being flaky is never open.
            fmt::format_to(out, "<details id=\"problem-{}\" class=\"{}\"{}><summary>{} / {}: {}{}</summary>\n", index,
                           status, failed && problems == 0 ? " open" : "", htmlText(suite->name()),
                           htmlText(test->name()), shown, failed ? "" : " after failed attempts (flaky)");
            // Only failed tests count here, so a run whose only problems are flaky tests still
            // ends with the note that every test passed.
            problems += failed ? 1 : 0;
            if (failed) {
                for (const Failure& failure : test->failures())
                    writeFailure(out, failure);
            } else {
                // A flaky test that finally passed shows the failures of each earlier attempt.
                for (const QList<Failure>& attempt : test->attemptFailures()) {
                    for (const Failure& failure : attempt)
                        writeFailure(out, failure);
                }
            }
            // The trace is added only for a failed test.
            if (failed)
                writeBlock(out, "Trace", test->trace());
            fmt::format_to(out, "</details>\n");
        }
    }
    if (problems == 0)
        fmt::format_to(out, "<p class=\"note\">Every test that ran passed.</p>\n");
    fmt::format_to(out, "</section>\n");
}

// ratio is the duration over the timeout: 400 ms of a 1000 ms timeout gives 0.4.
struct Timing
{
    const TestSuite* suite;
    const TestCase* test;
    double ratio;
};

/// Durations against timeouts: the tests closest to their timeout and the slowest ones, one
/// bar each over the length of its timeout.
void writeTimingChart(Out out, const Reporter& reporter)
{
    QList<Timing> timings;
    for (const TestSuite* suite : reporter.suites()) {
        for (const TestCase* test : suite->tests()) {
            // Tests that did not run, or that have no timeout, are left out, which also keeps the
            // division by zero out.
            if (test->status() != TestNotRun && test->timeoutMs() > 0)
                timings.append({suite, test, double(nanosecondsOf(test->duration())) / 1e6 / test->timeoutMs()});
        }
    }
    fmt::format_to(out, "<section id=\"timing\"><h2>Where the time went</h2>\n");
    if (timings.isEmpty()) {
        fmt::format_to(out, "<p class=\"note\">No test ran.</p></section>\n");
        return;
    }
    const auto byRatio = [](const Timing& a, const Timing& b) { return a.ratio > b.ratio; };
    const auto byDuration = [](const Timing& a, const Timing& b) {
        return nanosecondsOf(a.test->duration()) > nanosecondsOf(b.test->duration());
    };
    QList<Timing> shown;
    // half is at most 10, or the number of timings when there are fewer.
    const qsizetype half = std::min(ChartTests / 2, timings.size());
    // The top half by ratio are taken first. The same list is then partially sorted again by
    // duration, and slow tests already chosen are skipped, so between half and twice half bars are
    // drawn.
    std::partial_sort(timings.begin(), timings.begin() + half, timings.end(), byRatio);
    shown.append(timings.mid(0, half));
    std::partial_sort(timings.begin(), timings.begin() + half, timings.end(), byDuration);
    for (const Timing& t : timings.mid(0, half)) {
        if (std::none_of(shown.begin(), shown.end(), [&](const Timing& s) { return s.test == t.test; }))
            shown.append(t);
    }
    // The stable sort orders the bars by ratio for display and keeps the chosen order among equal
    // ratios.
    std::stable_sort(shown.begin(), shown.end(), byRatio);
    // longest is the largest timeout or duration among the shown tests, and every bar is scaled to
    // it. It is above 0 because every timeout here is positive.
    double longest = 0;
    for (const Timing& t : shown)
        longest = std::max({longest, double(t.test->timeoutMs()), double(nanosecondsOf(t.test->duration())) / 1e6});
    fmt::format_to(out, "<p class=\"note\">{} of {} that ran: those closest to their timeout and the slowest. "
                        "Grey is the timeout, the bar the duration; yellow from 50 %, red from 80 %.</p>\n",
                   shown.size(), countOf(timings.size(), "test"));
    // Widths in pixels: 300 for the label column, 560 for the bars and 130 for the text after
    // them. Each row is 20 high.
    constexpr int Label = 300, Bars = 560, Row = 20;
    fmt::format_to(out, "<svg id=\"timing-chart\" width=\"{}\" height=\"{}\" role=\"img\" aria-label=\"Durations against timeouts\">\n",
                   Label + Bars + 130, Row * shown.size() + 4);
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const Timing& t = shown[i];
        const double ms = double(nanosecondsOf(t.test->duration())) / 1e6;
        const double y = double(Row * i) + 2;
        // Masked before it is cut, by the cut that knows where the masks are: a cut secret
        // would no longer be found, and a cut mask would show the start of what it hides.
        const QString rawLabel = t.suite->name() + QLatin1String(" / ") + t.test->name();
        const QString fullLabel = Secrets::instance().mask(rawLabel);
        QString label = fullLabel;
        // A label longer than 46 characters is cut to 45 from the raw text, then the ellipsis is
        // added, giving 46.
        if (label.size() > 46)
            label = Secrets::instance().excerpt(rawLabel, 45).text + QChar(0x2026);
        // The thresholds 0.8 and 0.5 match the 80 % and 50 % that the note states.
        const char* level = t.ratio >= 0.8 ? "over" : t.ratio >= 0.5 ? "near" : "ok";
        fmt::format_to(out, "<g><title>{}: {} of {} ms ({:.0f} %)</title>", htmlText(fullLabel), shortDuration(nanosecondsOf(t.test->duration())),
                       t.test->timeoutMs(), t.ratio * 100);
        fmt::format_to(out, "<text x=\"0\" y=\"{:.0f}\">{}</text>", y + 13, htmlText(label));
        fmt::format_to(out, "<rect class=\"timeout\" x=\"{}\" y=\"{:.0f}\" width=\"{:.1f}\" height=\"16\"/>", Label, y,
                       Bars * double(t.test->timeoutMs()) / longest);
        fmt::format_to(out, "<rect class=\"{}\" x=\"{}\" y=\"{:.0f}\" width=\"{:.1f}\" height=\"16\"/>", level, Label,
                       y, std::max(1.0, Bars * ms / longest));
        fmt::format_to(out, "<text x=\"{}\" y=\"{:.0f}\">{} ({:.0f} %)</text></g>\n", Label + Bars + 6, y + 13,
                       shortDuration(nanosecondsOf(t.test->duration())), t.ratio * 100);
    }
    fmt::format_to(out, "</svg>\n</section>\n");
}

/// The durations of one test over the iterations: the mean of each span as a line, the range
/// from its fastest to its slowest run as a band, and a dot under a span that had failures.
std::string loopChart(const LoopStatistics::Summary& s)
{
    constexpr double Width = 240, Height = 36;
    const qsizetype n = s.timeline.size();
    // top is at least 1 ns, so the division in y never divides by zero.
    const double top = double(std::max<int64_t>(s.maximum, 1));
    // A single span is centred at 120. Otherwise the spans spread from 0 to 240.
    const auto x = [&](qsizetype i) { return n == 1 ? Width / 2 : Width * double(i) / double(n - 1); };
    // A duration of 0 maps to y 32 and top maps to y 4, which leaves a margin of 4 above and
    // below.
    const auto y = [&](double ns) { return Height - 4 - (Height - 8) * ns / top; };
    std::string upper, lower, mean, misses;
    for (qsizetype i = 0; i < n; ++i) {
        const LoopStatistics::Span& span = s.timeline[i];
        fmt::format_to(std::back_inserter(upper), "{:.1f},{:.1f} ", x(i), y(double(span.maximum)));
        // The minima are prepended, so the polygon runs along the maxima and returns along the
        // minima in reverse, closing the band.
        lower.insert(0, fmt::format("{:.1f},{:.1f} ", x(i), y(double(span.minimum))));
        // The mean of a span is its total over its runs.
        fmt::format_to(std::back_inserter(mean), "{:.1f},{:.1f} ", x(i), y(double(span.total) / double(span.runs)));
        // A dot marks each span in which any run did not pass.
        if (span.passes < span.runs)
            fmt::format_to(std::back_inserter(misses), "<circle class=\"miss\" cx=\"{:.1f}\" cy=\"{}\" r=\"2\"/>", x(i), Height - 2);
    }
    return fmt::format("<svg width=\"{}\" height=\"{}\" role=\"img\"><title>{} runs, {} per point; top {}</title>"
                       "<polygon class=\"band\" points=\"{}{}\"/><polyline class=\"mean\" points=\"{}\"/>{}</svg>",
                       Width, Height, s.runs, s.spanRuns, shortDuration(s.maximum), upper, lower, mean, misses);
}

void writeLoopStatistics(Out out, const LoopStatistics& statistics)
{
    fmt::format_to(out, "<section id=\"loop\"><h2>Over the iterations</h2>\n<table class=\"loop\"><thead><tr><th>Test</th>"
                        "<th>Runs</th><th>Passed</th><th>Pass rate</th><th>Min</th><th>Median</th><th>p95</th>"
                        "<th>Max</th><th>Durations over the runs</th></tr></thead>\n<tbody>\n");
    for (const QString& test : statistics.tests()) {
        const LoopStatistics::Summary& s = *statistics.summary(test);
        // The pass rate is a percentage: 9 passes of 10 runs gives 90.0 %.
        fmt::format_to(out, "<tr><td>{}</td><td>{}</td><td>{}</td><td>{:.1f} %</td><td>{}</td><td>{}</td><td>{}</td>"
                            "<td>{}</td><td>{}</td></tr>\n",
                       htmlText(test), s.runs, s.passes, 100.0 * double(s.passes) / double(s.runs),
                       shortDuration(s.minimum), shortDuration(s.quantile(0.5)), shortDuration(s.quantile(0.95)),
                       shortDuration(s.maximum), loopChart(s));
    }
    fmt::format_to(out, "</tbody></table>\n</section>\n");
}

} // namespace

std::string htmlText(const QString& raw)
{
    // Masking comes before escaping, since an escaped secret would no longer match the text that
    // the mask looks for.
    return htmlEscaped(Secrets::instance().mask(raw));
}

std::string htmlEscaped(const QString& text)
{
    std::string out;
    out.reserve(size_t(text.size()) + 16);
    // plain collects unchanged characters and flush converts each run of them to UTF-8 in one go.
    // It must flush before each escape to keep the order of the output.
    QString plain;
    const auto flush = [&] {
        if (plain.isEmpty())
            return;
        const QByteArray utf8 = plain.toUtf8();
        out.append(utf8.constData(), size_t(utf8.size()));
        plain.clear();
    };
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text.at(i).unicode();
        // Only a high surrogate followed by a low one passes through as a pair. A lone surrogate
        // falls to the escape branch.
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            plain.append(text.at(i)).append(text.at(i + 1));
            ++i;
        } else if (const char* entity = entityOf(c)) {
            flush();
            out += entity;
        } else if (QChar::isSurrogate(c) || shownAsEscape(c)) {
            flush();
            out += c < 0x100 ? fmt::format("\\x{:02x}", unsigned(c)) : fmt::format("\\u{:04x}", unsigned(c));
        } else {
            plain.append(QChar(c));
        }
    }
    // Writes out any characters still pending after the last escape.
    flush();
    return out;
}

std::string htmlReport(const HtmlRun& run)
{
    // The policy is built once per process. default-src 'none' blocks every other resource, and
    // only the exact inline style and script may apply.
    static const std::string policy = fmt::format(
        "default-src 'none'; style-src {}; script-src {}; base-uri 'none'; form-action 'none'",
        cspSource(ReportPage::Style), cspSource(ReportPage::Script));
    const std::string name = htmlText(run.options->name);
    std::string page;
    // An estimate of the page size, so that appending rarely reallocates.
    page.reserve(4096 + 400 * size_t(run.reporter->suites().size()));
    const Out out(page);
    fmt::format_to(out, "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                        "<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">\n"
                        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                        "<title>{}: playrun report</title>\n<style>{}</style>\n</head>\n<body>\n",
                   policy, name, ReportPage::Style);
    // The class s<status> lets the style tell exit statuses apart.
    fmt::format_to(out, "<header><h1>{}</h1><p class=\"exit s{}\" id=\"exit-status\">Exit status {}: {}</p></header>\n",
                   name, run.exitStatus, run.exitStatus, exitMeaning(run));
    writeRunFacts(out, run);
    writeCounts(out, run.reporter->counts());
    writeTestTable(out, *run.reporter);
    writeProblems(out, *run.reporter);
    writeTimingChart(out, *run.reporter);
    // The loop section appears only when statistics exist and hold at least one test.
    if (run.statistics && !run.statistics->tests().isEmpty())
        writeLoopStatistics(out, *run.statistics);
    // The script is placed after all the content it works on.
    fmt::format_to(out, "<script>{}</script>\n</body></html>\n", ReportPage::Script);
    return page;
}

bool writeHtmlReport(const QString& path, const HtmlRun& run)
{
    const KoTime::Timer timer;
    // An interrupted write leaves the old report whole.
    OutputFile file(path);
    // When the file cannot be opened, this logs at level 1 and returns false before the page is
    // built.
    if (!file.open()) {
        KO_LOG(1, "Failed to open the HTML report '{}': {}", fileNameBytes(path), file.errorString());
        return false;
    }
    const std::string page = htmlReport(run);
    // The page is built whole in memory before it is written. Commit is attempted only after a
    // complete write, and either failure is logged and returns false.
    if (!file.write(QByteArrayView(page.data(), qsizetype(page.size()))) || !file.commit()) {
        KO_LOG(1, "Failed to write the HTML report '{}': {}", fileNameBytes(path), file.errorString());
        return false;
    }
    // The bytes counted are the UTF-8 size of the page, and the time covers both building and
    // writing it.
    KO_LOG(3, "Wrote the HTML report '{}' ({} bytes) in {}", fileNameBytes(path), page.size(), durationText(timer.stop()));
    return true;
}

} // namespace Tester
