#pragma once

#include <kocommon/KoLogger.h>

#include <fmt/format.h>

#include <string>
#include <utility>

namespace KoLog {

/// Formats and emits one log line, or does nothing when nobody would see it.
/// A broken format never escapes: the line then says what went wrong instead.
template <typename... Args>
void log(const KoLogger& logger, KoLogger::Level level, const char* file, int line,
         fmt::string_view format, Args&&... args)
{
    if (level > logger.maxVerbosity() || !logger.hasSinks())
        return;
    std::string message;
    try {
        message = fmt::vformat(format, fmt::make_format_args(args...));
    } catch (const fmt::format_error& e) {
        message = fmt::format("Failed to format message: {}", e.what());
    }
    logger.println(level, file, line, message);
}

} // namespace KoLog

/// Logs through the process-wide logger with the caller's source position.
#define KO_LOG(level, ...) ::KoLog::log(::KoLogger::instance(), (level), __FILE__, __LINE__, __VA_ARGS__)
