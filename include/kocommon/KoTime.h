#pragma once

#include <chrono>
#include <cstdint>

namespace KoTime {

/// An elapsed duration as whole seconds and the nanoseconds beyond them.
struct Duration
{
    int64_t seconds = 0;
    int32_t nanoseconds = 0;

    double toSeconds() const { return double(seconds) + double(nanoseconds) / 1e9; }
};

/// Measures the time elapsed since it was constructed or last started.
class Timer
{
public:
    Timer() { start(); }

    void start() { m_start = std::chrono::steady_clock::now(); }

    /// The time elapsed since the last start; the timer may be stopped again later.
    Duration stop() const;

private:
    std::chrono::steady_clock::time_point m_start;
};

} // namespace KoTime
