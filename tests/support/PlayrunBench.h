#pragma once

// A bench for end-to-end runs of playrun: a scratch directory for playbooks and the real
// peers (the daemon simulator and php -S) that a run talks to.

#include "Peers.h"
#include "ProgramRun.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>

/// The pages of the runner's end-to-end tests.
inline QString playbookPages()
{
    return QStringLiteral(TESTS_DIR "/playbooks/www");
}

class PlayrunBench
{
public:
    bool startSimulator(const QStringList& arguments = {}) { return m_simulator.start(arguments); }
    bool startWeb(const QString& docRoot = playbookPages()) { return m_web.start(docRoot); }

    /// Writes a file into the scratch directory; returns its path.
    QString write(const QString& name, const QByteArray& text) const
    {
        QFile file(path(name));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
            qFatal("cannot write %s", qPrintable(file.fileName()));
        return file.fileName();
    }
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QByteArray read(const QString& name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    /// The addresses of the peers that were started, as playrun options.
    QStringList peerArguments() const
    {
        QStringList arguments;
        if (m_simulator.port() != 0)
            arguments << QStringLiteral("-w") << QStringLiteral("ws://127.0.0.1:%1").arg(m_simulator.port());
        if (m_web.port() != 0)
            arguments << QStringLiteral("-s") << QStringLiteral("http://127.0.0.1:%1").arg(m_web.port());
        return arguments;
    }

    /// Runs playrun to its end with the peers' addresses in front of the arguments.
    ProgramResult run(const QStringList& arguments, int timeoutMs = 60000) const
    {
        return runProgram(QStringLiteral(PLAYRUN_BIN), peerArguments() + arguments, timeoutMs, m_dir.path());
    }

    /// Writes one playbook file and runs it.
    ProgramResult runPlaybook(const QByteArray& playbook, const QStringList& extra = {}) const
    {
        return run(extra + QStringList{write(QStringLiteral("playbook.yaml"), playbook)});
    }

    SimulatorProcess& simulator() { return m_simulator; }
    PhpServer& web() { return m_web; }
    const PhpServer& web() const { return m_web; }

private:
    QTemporaryDir m_dir;
    SimulatorProcess m_simulator;
    PhpServer m_web;
};

/// Whether playrun logged a line containing the text.
inline bool logged(const ProgramResult& result, const QString& text)
{
    return QString::fromUtf8(result.out).contains(text);
}

inline int loggedCount(const ProgramResult& result, const QString& text)
{
    return int(QString::fromUtf8(result.out).count(text));
}

/// What playrun printed itself (--dump), without its log lines.
inline QByteArray printedOutput(const QByteArray& out)
{
    static const QRegularExpression logLine(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "));
    QByteArray printed;
    for (const QByteArray& line : out.split('\n')) {
        if (!logLine.match(QString::fromUtf8(line)).hasMatch())
            printed += line + '\n';
    }
    printed.chop(1); // split() leaves one empty piece after the final line break
    return printed;
}

/// The run's output for failure messages.
inline QByteArray outputOf(const ProgramResult& result)
{
    return "exit " + QByteArray::number(result.exitCode) + "\n--- stdout\n" + result.out + "--- stderr\n" + result.err;
}

/// Verifies a condition and shows the run's output when it does not hold.
#define VERIFY_RUN(condition, result) QVERIFY2((condition), outputOf(result).constData())
