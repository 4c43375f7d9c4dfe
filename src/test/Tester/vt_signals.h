#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

namespace Tester {

/// Turns SIGTERM, SIGINT and SIGHUP into an end of the event loop; the run then ends with
/// status 3.
///
/// A signal handler may not call into Qt, so the handler only writes one byte into a
/// socket pair; a Watcher in the event loop reads it and ends the loop from there.
class TerminationSignals
{
public:
    using Handler = void (*)(int);

    /// Installs the handler for SIGTERM, SIGINT, then SIGHUP; false (errno set) when one fails.
    /// A hangup that was ignored when the runner started (nohup) stays ignored.
    static bool install(Handler handler);

    /// Async-signal-safe: records a termination request for the event loop.
    static void notify(int signal);

    /// Whether a termination signal has arrived since start-up.
    static bool received();
    /// The first termination signal that arrived, or 0.
    static int signal();
    /// "SIGTERM", "SIGINT", "SIGHUP", or "a termination signal" for any other number.
    static const char* name(int signal);

    /// Watches for termination requests while an event loop runs.
    class Watcher : public QObject
    {
    public:
        explicit Watcher(QObject* parent = nullptr);

    private:
        void drain();
        QSocketNotifier* m_notifier = nullptr;
    };
};

/// Makes a write to a closed pipe fail with EPIPE instead of ending the runner by SIGPIPE:
/// a log read by a pipeline that has already ended must not cost the report and the saved
/// variables. Call it before anything is written.
void ignoreBrokenPipes();

} // namespace Tester
