#include "vt_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace Tester {

namespace {

int wakeFds[2] = {-1, -1};
volatile sig_atomic_t signalReceived = 0; // the first termination signal, or 0

bool openWakePair()
{
    if (wakeFds[0] >= 0)
        return true;
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, wakeFds) == 0;
}

bool isIgnored(int signal)
{
    struct sigaction current = {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

bool installOne(int signal, TerminationSignals::Handler handler)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return sigaction(signal, &action, nullptr) == 0;
}

} // namespace

bool TerminationSignals::install(Handler handler)
{
    if (!openWakePair() || !installOne(SIGTERM, handler) || !installOne(SIGINT, handler))
        return false;
    // A hangup (a closed terminal, a CI runner's stop) cancels the run like SIGTERM, unless
    // the runner was started to outlive its terminal (nohup).
    return isIgnored(SIGHUP) || installOne(SIGHUP, handler);
}

void TerminationSignals::notify(int signal)
{
    if (signal != SIGTERM && signal != SIGINT && signal != SIGHUP)
        return;
    if (signalReceived == 0)
        signalReceived = signal;
    const char byte = 3;
    // Nothing to do when the pair is full: one pending byte is enough to end the loop.
    [[maybe_unused]] const ssize_t written = write(wakeFds[1], &byte, 1);
}

bool TerminationSignals::received()
{
    return signalReceived != 0;
}

int TerminationSignals::signal()
{
    return signalReceived;
}

const char* TerminationSignals::name(int signal)
{
    switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a termination signal";
    }
}

TerminationSignals::Watcher::Watcher(QObject* parent) : QObject(parent)
{
    if (wakeFds[0] < 0)
        return;
    m_notifier = new QSocketNotifier(wakeFds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &Watcher::drain);
}

void TerminationSignals::Watcher::drain()
{
    char buffer[64];
    while (read(wakeFds[0], buffer, sizeof buffer) > 0) {
    }
    // The status follows from the signal, which main notes once the loop has ended.
    QCoreApplication::quit();
}

void ignoreBrokenPipes()
{
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    // Fails only for an invalid signal number.
    sigaction(SIGPIPE, &action, nullptr);
}

} // namespace Tester
