#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

/// The process-wide logger: numeric levels, lower is more severe.
class KoLogger
{
public:
    using Level = int8_t;

    /// Receives every finished log line that passes the logger's verbosity.
    class Sink
    {
    public:
        virtual ~Sink() = default;
        virtual void write(Level level, const char* file, int line, std::string_view message) = 0;
    };

    /// Writes one line per message: time stamp, level name, message. Errors go to the
    /// error stream, failures to the warning stream, everything else to the output stream.
    class StdOutSink : public Sink
    {
    public:
        StdOutSink(FILE* out, FILE* warnings, FILE* errors);
        void write(Level level, const char* file, int line, std::string_view message) override;

    private:
        FILE* streamFor(Level level) const;
        FILE* m_out;
        FILE* m_warnings;
        FILE* m_errors;
    };

    /// Levels 0 (errors) to 2 (progress) are shown until the verbosity is raised.
    static constexpr Level DefaultMaxVerbosity = 2;

    static KoLogger& instance();
    static void destroyInstance();

    void addSink(std::unique_ptr<Sink> sink, Level level);
    void increaseMaxVerbosity(const std::string& sinkName);
    void setMaxVerbosity(Level level) { m_maxVerbosity = level; }

    Level maxVerbosity() const { return m_maxVerbosity; }
    bool hasSinks() const { return !m_sinks.empty(); }

    void println(Level level, const char* file, int line, std::string_view message) const;

private:
    KoLogger() = default;

    struct InstalledSink
    {
        std::unique_ptr<Sink> sink;
        Level level;
    };

    std::vector<InstalledSink> m_sinks;
    Level m_maxVerbosity = DefaultMaxVerbosity;
};
