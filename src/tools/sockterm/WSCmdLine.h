#pragma once

#include "CommandFile.h"

#include <QThread>

#include <atomic>
#include <memory>

class LineEditor;

/// The console's reader: reads lines with libedit on its own thread and hands every text to send
/// to the main thread through textEntered.
class WSCmdLine : public QThread
{
    Q_OBJECT
public:
    /// The history of sent texts, in the current directory: read at start, written at the end.
    static constexpr const char* HistoryFileName = ".sockterm_history";

    explicit WSCmdLine(QObject* parent = nullptr);
    ~WSCmdLine() override;

    /// Loads the command file (none when the name is empty), sets up the editor and starts the thread;
    /// prints why when it cannot.
    bool startReading(const QString& commandFileName);
    /// Ends the reading promptly, even when the thread waits for input, and waits for the thread; then
    /// saves the history (saying on stderr when it cannot) and gives the terminal back.
    void stop();
    /// Prints text that arrived on its own (messages, connection news) without breaking into the
    /// line being typed; from any thread.
    void print(const QByteArray& text);
    /// Whether lines are edited on a terminal (valid once startReading() succeeded).
    bool isInteractive() const;

signals:
    void textEntered(const QString& text);
    void requestToQuit();
    /// !reconnect: a new connection to the same address.
    void reconnectRequested();

protected:
    void run() override;

private:
    void runCommand(const QString& line);
    void send(const QString& text);

    std::atomic<bool> m_stop = false;
    CommandTable m_commands;
    std::unique_ptr<LineEditor> m_editor;
};
