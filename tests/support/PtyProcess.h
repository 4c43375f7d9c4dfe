#pragma once

// Runs a program on a pseudo-terminal of its own, as an interactive user would: keys go in, the terminal's
// output comes back, and the exit status is collected. Every wait is bounded.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <optional>
#include <vector>

#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

class PtyProcess
{
public:
    PtyProcess() = default;
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;
    ~PtyProcess()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_master >= 0)
            ::close(m_master);
    }

    /// Starts program in workingDirectory on a 200x50 terminal, with the given "NAME=value" environment.
    bool start(const QString& program, const QStringList& arguments, const QString& workingDirectory,
               const QStringList& environment)
    {
        // Everything the child needs is prepared before fork: after it only exec-safe calls are made.
        std::vector<QByteArray> storage{program.toLocal8Bit()};
        for (const QString& argument : arguments)
            storage.push_back(argument.toLocal8Bit());
        const std::size_t argumentCount = storage.size();
        for (const QString& variable : environment)
            storage.push_back(variable.toLocal8Bit());
        const QByteArray directory = workingDirectory.toLocal8Bit();
        std::vector<char*> argv, envp;
        for (std::size_t i = 0; i < storage.size(); ++i)
            (i < argumentCount ? argv : envp).push_back(storage[i].data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);

        winsize size{};
        size.ws_row = 50;
        size.ws_col = 200;
        m_pid = ::forkpty(&m_master, nullptr, nullptr, &size);
        if (m_pid < 0)
            return false;
        if (m_pid == 0) {
            if (::chdir(directory.constData()) == 0)
                ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return true;
    }

    bool write(const QByteArray& keys)
    {
        return ::write(m_master, keys.constData(), std::size_t(keys.size())) == keys.size();
    }

    /// Reads until text appears in the output after the previous match (carriage returns are dropped,
    /// so "\n" ends a line); true when it appeared within timeoutMs.
    bool waitFor(const QByteArray& text, int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            const qsizetype found = m_output.indexOf(text, m_matchedUpTo);
            if (found >= 0) {
                m_matchedUpTo = found + text.size();
                return true;
            }
            if (deadline.hasExpired() || readSome(deadline) < 0)
                return false;
        }
    }

    /// Waits until the terminal is out of canonical mode, that is until the line editor waits for keys.
    bool waitForEditing(int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            termios mode{};
            if (::tcgetattr(m_master, &mode) == 0 && !(mode.c_lflag & ICANON))
                return true;
            if (deadline.hasExpired())
                return false;
            ::usleep(10000);
        }
    }

    /// The terminal mode as the program left it (valid while the master side is open).
    std::optional<termios> mode() const
    {
        termios mode{};
        if (::tcgetattr(m_master, &mode) != 0)
            return std::nullopt;
        return mode;
    }

    /// The exit status once the program ended normally within timeoutMs; nothing otherwise.
    std::optional<int> waitForExit(int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!m_status) {
            int status = 0;
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_status = status;
                break;
            }
            if (done < 0 || deadline.hasExpired())
                return std::nullopt;
            // Keep the terminal drained so that the program never blocks writing.
            if (readSome(QDeadlineTimer(20)) < 0)
                ::usleep(10000);
        }
        drain();
        if (!WIFEXITED(*m_status))
            return std::nullopt;
        return WEXITSTATUS(*m_status);
    }

    /// Everything the terminal showed so far, without carriage returns.
    QByteArray output() const { return m_output; }
    /// The output after the last match of waitFor().
    QByteArray rest() const { return m_output.mid(m_matchedUpTo); }

private:
    /// 1 when output was read, 0 when none came in time, -1 when the terminal is closed.
    int readSome(const QDeadlineTimer& deadline)
    {
        pollfd fd{m_master, POLLIN, 0};
        const int ready = ::poll(&fd, 1, int(std::clamp<qint64>(deadline.remainingTime(), 0, 1000)));
        if (ready <= 0)
            return ready == 0 ? 0 : -1;
        char buffer[4096];
        const ssize_t got = ::read(m_master, buffer, sizeof buffer);
        if (got <= 0)
            return -1; // the program closed its side of the terminal
        m_output += QByteArray(buffer, got).replace('\r', QByteArray());
        return 1;
    }

    void drain()
    {
        for (int i = 0; i < 1000 && readSome(QDeadlineTimer(0)) == 1; ++i) {
        }
    }

    pid_t m_pid = -1;
    int m_master = -1;
    std::optional<int> m_status;
    QByteArray m_output;
    qsizetype m_matchedUpTo = 0;
};
