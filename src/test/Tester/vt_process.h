#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class QProcess;

namespace Tester {

struct Options;
class TestSuite;

/// A command line split into words the way a POSIX shell would, without expansions.
struct Command
{
    QString program;
    QStringList arguments;
};

/// Splits a command text; throws KoException when it has no words or unbalanced quoting.
Command split(const QString& command);

/// Runs the programs of CLI tasks as child processes, one at a time, synchronously.
class Process : public QObject
{
    Q_OBJECT

public:
    Process(const Options* options, QObject* parent);

    bool init(TestSuite* suite);
    /// Runs the program to its end; its exit code, or nothing when it did not start or end in
    /// time, or when a termination signal arrived (the child is then killed at once).
    std::optional<int> run(const QString& program, const QStringList& arguments, int timeoutMs);
    void close();

    const QString& lastError() const { return m_lastError; }
    /// What the last program wrote on each stream, up to the output limit, as it wrote it.
    /// Kept as bytes: as text it takes twice the memory, which only a check that searches the
    /// whole of it needs, one stream at a time.
    const QByteArray& keptOutput() const { return m_keptOutput; }
    const QByteArray& keptError() const { return m_keptError; }
    /// The same as text, converted at each call.
    QString standardOutput() const { return QString::fromUtf8(m_keptOutput); }
    QString standardError() const { return QString::fromUtf8(m_keptError); }
    bool isReady() const { return m_ready; }

Q_SIGNALS:
    void ready();
    void error();
    void finished(int exit_code);

private:
    /// The outputs kept, at the traffic level of the log.
    void logOutputs() const;
    QString resolve(const QString& program) const;
    /// Why the program did not start when a --path directory holds a file of its name that
    /// cannot be run; empty when none does.
    QString notExecutable(const QString& program) const;
    /// A run given up for a termination signal: nothing returned, no error emitted.
    std::optional<int> cancel(const QString& program);
    /// Kills a child that still runs and drops what it wrote.
    void stopChild();

    QProcess* m_process;
    const Options* m_options;
    bool m_ready = false;
    // What the child wrote, each stream cut at the output limit.
    QByteArray m_keptOutput;
    QByteArray m_keptError;
    bool m_outputCut = false;
    QString m_lastError;
};

} // namespace Tester
