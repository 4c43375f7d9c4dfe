/*
 * Reports the steady-clock time since a timer started, split into whole seconds plus leftover
 * nanoseconds.
 */
#include <kocommon/KoTime.h>

namespace KoTime {

Duration Timer::stop() const
{
    const auto elapsed = std::chrono::steady_clock::now() - m_start;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    return Duration{ns / 1000000000, int32_t(ns % 1000000000)};
}

} // namespace KoTime
