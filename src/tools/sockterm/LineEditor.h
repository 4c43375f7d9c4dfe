#pragma once

#include <QByteArray>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

struct editline;
struct history;

/// libedit with emacs bindings, reverse incremental search on ^R and a history file.
/// init() and close() belong to one thread, read() and the history to the reading thread while it runs;
/// interrupt() may be called from any thread at any time.
class LineEditor
{
public:
    LineEditor();
    ~LineEditor();
    LineEditor(const LineEditor&) = delete;
    LineEditor& operator=(const LineEditor&) = delete;

    /// Sets up libedit on the given streams and loads the history file (none when the name is empty).
    /// On failure lastError() says why.
    bool init(const QByteArray& historyFileName, FILE* in = stdin, FILE* out = stdout, FILE* err = stderr);
    QByteArray lastError() const { return m_lastError; }

    /// The prompt shown by every editor of the process; may be called from any thread. Escape
    /// sequences in it (colours) must be written between two '\1' characters, which do not show.
    static void setPrompt(const QByteArray& prompt);
    /// Whether lines are edited on a terminal: input and output are both terminals.
    bool isInteractive() const { return m_interactive; }
    /// Prints text that arrived on its own, from any thread. While a line is being edited on a
    /// terminal the text goes above it and the prompt with the half-typed line is drawn again
    /// below; otherwise it is written at once.
    void printAbove(const QByteArray& text);
    void setHistorySize(int entries);

    /// The next line that is not blank, without its trailing whitespace; nothing at end of input
    /// or once interrupt() was called.
    std::optional<QByteArray> read();
    /// Puts text back into the input so that the next read() starts with it for editing.
    void push(const QByteArray& text);
    /// Enters a line as the most recent history entry, dropping an older copy of it.
    void addHistory(const QByteArray& line);

    /// Makes a blocked or later read() return nothing at once.
    void interrupt();
    /// Saves the history and gives the terminal back; a second call does nothing. Returns false when the
    /// history could not be saved, and lastError() says why.
    bool close();

private:
    static int readChar(struct editline* editor, wchar_t* character);
    int nextChar(wchar_t* character);
    bool waitForInput();
    /// Writes the texts that printAbove() queued above the line being edited, then redraws it.
    void showQueued();
    /// Writes what printAbove() queued straight to the output.
    void flushQueued();
    bool fail(const QByteArray& error);
    bool saveHistory();
    bool failToSave(int error);

    struct editline* m_editor = nullptr;
    struct history* m_history = nullptr;
    int m_historySize = 0;
    QByteArray m_historyFileName;
    QByteArray m_lastError;

    // Reads wait on the input and on this pipe; a byte in the pipe ends every read from then on.
    int m_inputFd = -1;
    int m_wakeFds[2] = {-1, -1};
    std::atomic<bool> m_interrupted = false;

    // Text printed by other threads while el_gets() owns the terminal waits here, and a byte in the
    // notice pipe makes the reading thread put it above the edit line.
    FILE* m_out = stdout;
    bool m_interactive = false;
    std::mutex m_outputMutex;
    bool m_editing = false; // el_gets() runs on a terminal; guarded by m_outputMutex
    QByteArray m_queued;    // guarded by m_outputMutex
    int m_noticeFds[2] = {-1, -1};
};
