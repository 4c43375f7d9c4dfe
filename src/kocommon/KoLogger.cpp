/*
 * Keeps one lazily created process-wide logger that forwards each line within its maximum
 * verbosity to every installed sink, in the order they were added. destroyInstance() deletes it,
 * and the next instance() call builds a fresh one with the default verbosity and no sinks.
 * StdOutSink turns a line into a time stamp, a level name (coloured on a terminal unless NO_COLOR
 * is set to something non-empty) and the escaped message, then writes it to a stream chosen by
 * level.
 */
#include <kocommon/KoLogger.h>
#include <kocommon/KoUtils.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

KoLogger* theInstance = nullptr;

const char* levelName(KoLogger::Level level)
{
    // Negative levels show as "error", 0 to 5 by this table, and anything above 5 as "trace".
    static const char* const names[] = {"error", "fail ", "info ", "detail", "debug", "trace"};
    if (level < 0)
        return names[0];
    return level < 6 ? names[level] : "trace";
}

const char* levelColour(KoLogger::Level level)
{
    switch (level) {
    case 0: return "\033[1;31m";
    case 1: return "\033[33m";
    case 2: return "\033[32m";
    default: return "\033[2m";
    }
}

bool wantsColour(FILE* stream)
{
    const char* noColour = std::getenv("NO_COLOR");
    return isatty(fileno(stream)) && (noColour == nullptr || *noColour == '\0');
}

} // namespace

KoLogger& KoLogger::instance()
{
    if (!theInstance)
        theInstance = new KoLogger;
    return *theInstance;
}

void KoLogger::destroyInstance()
{
    delete theInstance;
    theInstance = nullptr;
}

void KoLogger::addSink(std::unique_ptr<Sink> sink, Level level)
{
    if (sink)
        m_sinks.push_back({std::move(sink), level});
}

// The sink name is ignored: the one shared verbosity rises by one, and stops at INT8_MAX so it
// cannot wrap to a negative value.
void KoLogger::increaseMaxVerbosity(const std::string&)
{
    if (m_maxVerbosity < INT8_MAX)
        ++m_maxVerbosity;
}

void KoLogger::println(Level level, const char* file, int line, std::string_view message) const
{
    if (level > m_maxVerbosity)
        return;
    for (const auto& installed : m_sinks)
        installed.sink->write(level, file, line, message);
}

KoLogger::StdOutSink::StdOutSink(FILE* out, FILE* warnings, FILE* errors)
    : m_out(out), m_warnings(warnings), m_errors(errors)
{
}

FILE* KoLogger::StdOutSink::streamFor(Level level) const
{
    // Levels at or below 0 go to the error stream, 1 to the warning stream, and 2 and up to the
    // output stream.
    if (level <= 0)
        return m_errors;
    return level == 1 ? m_warnings : m_out;
}

void KoLogger::StdOutSink::write(Level level, const char*, int, std::string_view message)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // Only the milliseconds within the current second are kept: 1234567 ms since the epoch gives
    // 567, printed as ".567"; 5 prints as ".005".
    const int millis = int(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    FILE* stream = streamFor(level);
    const bool colour = wantsColour(stream);
    // Messages quote what peers and programs sent: a NUL would end the line early, and escape
    // sequences would act on the user's terminal.
    const std::string shown = KoUtils::escapeControls(message);
    // One write per line keeps lines whole when several streams share a terminal.
    char head[96];
    // The head holds a 19-character stamp, 4 for the milliseconds, at most 6 for the level name
    // and about a dozen bytes of colour codes, which fits within the 96 bytes.
    const int headSize = std::snprintf(head, sizeof head, "%s.%03d %s%s%s ", stamp, millis,
                                       colour ? levelColour(level) : "", levelName(level), colour ? "\033[0m" : "");
    std::string line;
    line.reserve(size_t(headSize) + shown.size() + 1);
    line.append(head, size_t(headSize)).append(shown).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}
