#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

/// What a finished program left behind.
struct ProgramResult
{
    bool finished = false; ///< false when it had to be killed after the time limit
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

/// What a process left behind once it ended or ran out of time (`finished`): one that is still
/// running is killed first.
inline ProgramResult collectResult(QProcess& process, bool finished)
{
    ProgramResult result;
    result.finished = finished;
    if (!finished) {
        process.kill();
        process.waitForFinished(1000);
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

/// Runs a program to its end (at most timeoutMs), with standard input closed.
inline ProgramResult runProgram(const QString& program, const QStringList& arguments, int timeoutMs = 30000,
                                const QString& workingDirectory = {},
                                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    process.closeWriteChannel();
    return collectResult(process, process.waitForFinished(timeoutMs));
}
