/*
 * Collects the logger's output into a vector for tests by adding a sink to a fresh logger
 * instance. Both the constructor and the destructor destroy the logger instance, so a second
 * capture discards the first one's logger. The lines are shared with the sink and stay readable
 * until the capture is cleared or destroyed.
 */
#pragma once

#include <kocommon/KoLogger.h>

#include <QString>
#include <QStringList>

#include <memory>
#include <string_view>
#include <vector>

/// Records every log line at any level while it lives; the logger is torn down with it.
class LogCapture
{
public:
    struct Line
    {
        int level;
        QString file;
        QString message;
    };

    LogCapture()
    {
        // Starts from a new instance rather than adding to a logger already set up.
        KoLogger::destroyInstance();
        KoLogger& logger = KoLogger::instance();
        logger.addSink(std::make_unique<Sink>(m_lines), 5);
        // Raises the verbosity one step per call until it is at least 5.
        while (logger.maxVerbosity() < 5)
            logger.increaseMaxVerbosity("capture");
    }
    ~LogCapture() { KoLogger::destroyInstance(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<Line>& lines() const { return *m_lines; }
    QStringList messages() const
    {
        QStringList out;
        for (const Line& line : *m_lines)
            out << line.message;
        return out;
    }
    /// Whether a line with exactly this level and message was logged.
    bool has(int level, const QString& message) const
    {
        for (const Line& line : *m_lines)
            if (line.level == level && line.message == message)
                return true;
        return false;
    }
    void clear() { m_lines->clear(); }

private:
    class Sink : public KoLogger::Sink
    {
    public:
        explicit Sink(std::shared_ptr<std::vector<Line>> lines) : m_lines(std::move(lines)) {}
        // The source line number is dropped; only the level, file name and message are kept.
        void write(KoLogger::Level level, const char* file, int, std::string_view message) override
        {
            m_lines->push_back({level, QString::fromUtf8(file),
                                QString::fromUtf8(message.data(), qsizetype(message.size()))});
        }

    private:
        std::shared_ptr<std::vector<Line>> m_lines;
    };

    // Shared with the sink, so the vector stays alive whichever of the two goes first.
    std::shared_ptr<std::vector<Line>> m_lines = std::make_shared<std::vector<Line>>();
};
