/*
 * Tests KoLogger through KO_LOG, using a sink that records each line into a vector the test owns.
 * The Counted argument counts how often it is formatted, which shows that a line filtered out by
 * level never formats its arguments. Other tests cover fallback on format errors, control escaping
 * in StdOutSink, and KoTime::Timer. cleanup destroys the logger after each test, so no sink
 * outlives the local vector it writes into.
 */
#include <kocommon/KoLog.h>
#include <kocommon/KoTime.h>

#include <QTest>

#include <string>
#include <vector>

namespace {

struct Line
{
    int level;
    std::string file;
    int line;
    std::string message;
};

class RecordingSink : public KoLogger::Sink
{
public:
    explicit RecordingSink(std::vector<Line>* lines) : m_lines(lines) {}
    // Copies the view into a string, so the record does not depend on the caller's buffer.
    void write(KoLogger::Level level, const char* file, int line, std::string_view message) override
    {
        m_lines->push_back({level, file, line, std::string(message)});
    }

private:
    std::vector<Line>* m_lines;
};

/// Counts how often it is formatted, to prove that filtered lines cost nothing.
struct Counted
{
    int* count;
};

} // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int>
{
    template <typename FormatContext>
    auto format(const Counted& c, FormatContext& ctx) const -> decltype(ctx.out())
    {
        // Each formatting raises the count and prints the new value, so the first formatted line
        // reads "details 1".
        ++*c.count;
        return fmt::formatter<int>::format(*c.count, ctx);
    }
};

class TestKoLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { KoLogger::destroyInstance(); }

    // With no sink added, a log call formats nothing at all.
    void nothingWithoutSink()
    {
        int formatted = 0;
        KO_LOG(0, "{}", Counted{&formatted});
        QCOMPARE(formatted, 0);
    }

    void levelFilter()
    {
        std::vector<Line> lines;
        KoLogger::instance().addSink(std::make_unique<RecordingSink>(&lines), 1);
        int formatted = 0;
        // With the sink added as above, level 2 is written and level 3 is dropped before
        // formatting. One increaseMaxVerbosity lets level 3 through but not level 4.
        KO_LOG(2, "progress {}", 2);
        KO_LOG(3, "details {}", Counted{&formatted});
        QCOMPARE(formatted, 0);
        KoLogger::instance().increaseMaxVerbosity({});
        KO_LOG(3, "details {}", Counted{&formatted});
        KO_LOG(4, "debug");
        QCOMPARE(formatted, 1);
        QCOMPARE(lines.size(), size_t(2));
        QCOMPARE(lines[0].level, 2);
        QCOMPARE(lines[0].message, std::string("progress 2"));
        QCOMPARE(lines[1].message, std::string("details 1"));
        // The build makes source paths relative to the project root.
        QCOMPARE(lines[1].file, std::string("tests/unit/tst_kolog.cpp"));
        QVERIFY(lines[1].line > 0);
    }

    void formatErrorFallback()
    {
        std::vector<Line> lines;
        KoLogger::instance().addSink(std::make_unique<RecordingSink>(&lines), 1);
        // Too few arguments, or text given to {:d}, still produce a line at the call's level that
        // starts with the fallback prefix.
        KO_LOG(0, "missing {} {}", 1);
        KO_LOG(0, "bad {:d}", "text");
        QCOMPARE(lines.size(), size_t(2));
        QVERIFY(lines[0].message.rfind("Failed to format message: ", 0) == 0);
        QVERIFY(lines[1].message.rfind("Failed to format message: ", 0) == 0);
        QCOMPARE(lines[0].level, 0);
    }

    void stdOutSinkEscapesControls()
    {
        // A NUL used to end the line early; escape sequences from peers must not reach the
        // terminal. Tab, line feed and UTF-8 stay as they are.
        FILE* file = std::tmpfile();
        QVERIFY(file);
        // All three streams share one temporary file, so the output can be read back whichever
        // stream level 2 uses.
        KoLogger::StdOutSink sink(file, file, file);
        static const char written[] = "out\0rest\x1b]0;title\x07\x1b[2J\x7f\ttab\nnext \xc3\xa9";
        // Subtracting one from sizeof drops only the final terminator; the inner NUL stays in the
        // message.
        const std::string message(written, sizeof written - 1);
        sink.write(2, "f", 1, message);
        std::rewind(file);
        char buffer[256] = {};
        const size_t size = std::fread(buffer, 1, sizeof buffer - 1, file);
        std::fclose(file);
        const std::string line(buffer, size);
        const std::string expected = "out\\x00rest\\x1b]0;title\\x07\\x1b[2J\\x7f\ttab\nnext \xc3\xa9\n";
        // Only the end of the line is compared, after whatever prefix the sink writes; that prefix
        // must name level 2 as info.
        QVERIFY2(line.size() > expected.size() && line.compare(line.size() - expected.size(), expected.size(), expected) == 0,
                 line.c_str());
        QVERIFY(line.find("info") != std::string::npos);
    }

    void timerMeasures()
    {
        KoTime::Timer timer;
        QTest::qSleep(20);
        const KoTime::Duration elapsed = timer.stop();
        // A 20 ms sleep must measure at least 19 ms, and the nanosecond part stays below one
        // second.
        QVERIFY(elapsed.toSeconds() >= 0.019);
        QVERIFY(elapsed.nanoseconds >= 0 && elapsed.nanoseconds < 1000000000);
        // start resets the timer, so the second span, with no sleep, is shorter.
        timer.start();
        QVERIFY(timer.stop().toSeconds() < elapsed.toSeconds());
    }
};

QTEST_APPLESS_MAIN(TestKoLog)
#include "tst_kolog.moc"
