#pragma once

// Runs a program in a tmux session of its own, so that a test can read the screen as a person sees it
// (lines as drawn, after every cursor movement and erase) rather than the bytes written to the terminal.
// The tmux server has a socket of its own in a temporary folder and ends with the object; every call is
// bounded.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

class TmuxScreen
{
public:
    TmuxScreen() : m_socket(m_socketDir.filePath(QStringLiteral("tmux"))) {}
    TmuxScreen(const TmuxScreen&) = delete;
    TmuxScreen& operator=(const TmuxScreen&) = delete;
    ~TmuxScreen()
    {
        if (m_started)
            tmux({"kill-server"});
    }

    /// Starts command (program, then arguments) in directory on a screen of columns x rows, with the
    /// given "NAME=value" variables added to tmux's environment.
    bool start(const QString& directory, const QStringList& command, const QStringList& environment, int columns,
               int rows)
    {
        QStringList arguments{"-f", "/dev/null", "new-session", "-d", "-x", QString::number(columns),
                              "-y", QString::number(rows), "-c", directory};
        for (const QString& variable : environment)
            arguments << "-e" << variable;
        m_started = m_socketDir.isValid() && tmux(arguments + command);
        return m_started && tmux({"set-option", "-g", "remain-on-exit", "on"});
    }

    /// Types text literally (no key names).
    bool type(const QString& text) { return tmux({"send-keys", "-t", "0", "-l", text}); }
    /// Presses a key by its tmux name, such as Enter.
    bool press(const QString& key) { return tmux({"send-keys", "-t", "0", key}); }

    /// The screen's lines, without trailing blanks.
    QStringList lines()
    {
        QByteArray out;
        if (!tmux({"capture-pane", "-p", "-t", "0"}, &out))
            return {};
        QStringList result;
        for (const QString& line : QString::fromUtf8(out).split('\n'))
            result << (line.trimmed().isEmpty() ? QString() : line);
        while (!result.isEmpty() && result.last().isEmpty())
            result.removeLast();
        return result;
    }

    /// Waits until the screen satisfies the condition, letting the test's own events run meanwhile.
    bool waitUntil(const std::function<bool(const QStringList&)>& condition, int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            if (condition(lines()))
                return true;
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    }

    /// The screen as one text, for failure messages.
    QString text() { return lines().join('\n'); }

private:
    bool tmux(const QStringList& arguments, QByteArray* out = nullptr)
    {
        QProcess process;
        process.start(QStringLiteral("tmux"), QStringList{"-S", m_socket} + arguments);
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(1000);
            return false;
        }
        if (out)
            *out = process.readAllStandardOutput();
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QTemporaryDir m_socketDir;
    QString m_socket;
    bool m_started = false;
};
