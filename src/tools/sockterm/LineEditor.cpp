#include "LineEditor.h"

#include <histedit.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// libedit's prompt callback gets no user data, so the prompt is one text for the whole process. Another
// thread may change it (the connection state) while the reader draws it.
std::mutex& promptMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string& promptText()
{
    static std::string text;
    return text;
}

// Only the reading thread calls the callback: its copy stays valid while libedit draws it.
char* prompt(EditLine*)
{
    thread_local std::string shown;
    const std::lock_guard lock(promptMutex());
    shown = promptText();
    return shown.data();
}

/// The characters of UTF-8 text that take a column: no continuation bytes, nothing between '\1' marks.
qsizetype visibleWidth(const char* text, qsizetype size)
{
    qsizetype width = 0;
    bool hidden = false;
    for (qsizetype i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 1)
            hidden = !hidden;
        else if (!hidden && (byte & 0xc0) != 0x80)
            ++width;
    }
    return width;
}

bool isTrailingSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

LineEditor::LineEditor()
{
    setPrompt("?");
}

LineEditor::~LineEditor()
{
    close();
    for (int& fd : m_noticeFds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    for (int& fd : m_wakeFds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

bool LineEditor::fail(const QByteArray& error)
{
    m_lastError = error;
    return false;
}

bool LineEditor::init(const QByteArray& historyFileName, FILE* in, FILE* out, FILE* err)
{
    if (m_wakeFds[0] < 0 && ::pipe2(m_wakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(QByteArray("Failed to create a pipe: ") + std::strerror(errno));
    if (m_noticeFds[0] < 0 && ::pipe2(m_noticeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(QByteArray("Failed to create a pipe: ") + std::strerror(errno));
    m_inputFd = fileno(in);
    m_out = out;
    m_interactive = ::isatty(m_inputFd) == 1 && ::isatty(fileno(out)) == 1;

    m_editor = el_init("ReadLine", in, out, err);
    if (!m_editor)
        return fail("Failed to initialize editline");
    m_history = history_init();
    if (!m_history)
        return fail("Failed to initialize history");

    HistEvent event;
    // No limit while loading, so that a long file is read completely; the caller sets the real limit.
    if (history(m_history, &event, H_SETSIZE, INT_MAX) < 0)
        return fail(event.str);
    // Duplicates are removed by addHistory(), which also moves a re-used line to the front.
    history(m_history, &event, H_SETUNIQUE, 0);

    el_set(m_editor, EL_CLIENTDATA, this);
    el_set(m_editor, EL_GETCFN, &LineEditor::readChar);
    el_set(m_editor, EL_PROMPT_ESC, &prompt, '\1');
    el_set(m_editor, EL_EDITOR, "emacs");
    el_set(m_editor, EL_HIST, &history, m_history);
    el_set(m_editor, EL_SIGNAL, 1);
    el_set(m_editor, EL_BIND, "^R", "em-inc-search-prev", nullptr);

    if (!historyFileName.isEmpty()) {
        m_historyFileName = historyFileName;
        history(m_history, &event, H_LOAD, m_historyFileName.constData()); // a first session has no file
    }
    return true;
}

void LineEditor::setPrompt(const QByteArray& prompt)
{
    const std::lock_guard lock(promptMutex());
    promptText() = prompt.toStdString();
}

void LineEditor::printAbove(const QByteArray& text)
{
    const std::lock_guard lock(m_outputMutex);
    if (!m_editing) {
        std::fwrite(text.constData(), 1, std::size_t(text.size()), m_out);
        std::fflush(m_out);
        return;
    }
    m_queued += text;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(m_noticeFds[1], &byte, 1); // a full pipe notifies as well
}

void LineEditor::flushQueued()
{
    const std::lock_guard lock(m_outputMutex);
    m_editing = false;
    std::fwrite(m_queued.constData(), 1, std::size_t(m_queued.size()), m_out);
    std::fflush(m_out);
    m_queued.clear();
}

// Called between two keys inside el_gets(): the edit line is cleared from its first row, the text goes
// there, and libedit draws prompt and line anew below it, the cursor where it was in the line.
void LineEditor::showQueued()
{
    char drained[64];
    while (::read(m_noticeFds[0], drained, sizeof drained) > 0) {
    }
    QByteArray text;
    {
        const std::lock_guard lock(m_outputMutex);
        text.swap(m_queued);
    }
    if (text.isEmpty())
        return;
    int columns = 0;
    if (el_get(m_editor, EL_GETTC, "co", &columns, nullptr) != 0 || columns <= 0)
        columns = 80;
    const LineInfo* line = el_line(m_editor);
    std::string shownPrompt;
    {
        const std::lock_guard lock(promptMutex());
        shownPrompt = promptText();
    }
    const qsizetype before = visibleWidth(shownPrompt.data(), qsizetype(shownPrompt.size()))
                           + visibleWidth(line->buffer, line->cursor - line->buffer);
    QByteArray out = "\r";
    if (const qsizetype rowsUp = before / columns; rowsUp > 0)
        out += "\x1b[" + QByteArray::number(rowsUp) + 'A';
    out += "\x1b[J" + text;
    std::fwrite(out.constData(), 1, std::size_t(out.size()), m_out);
    std::fflush(m_out);
    el_set(m_editor, EL_REFRESH);
}

void LineEditor::setHistorySize(int entries)
{
    m_historySize = entries;
    if (m_history) {
        HistEvent event;
        history(m_history, &event, H_SETSIZE, entries);
    }
}

std::optional<QByteArray> LineEditor::read()
{
    while (m_editor && !m_interrupted) {
        int count = 0;
        {
            const std::lock_guard lock(m_outputMutex);
            m_editing = m_interactive;
        }
        const char* text = el_gets(m_editor, &count);
        // Text that came while the line was entered follows it.
        flushQueued();
        // After an interrupt libedit may hand back a half-typed line: it was never entered.
        if (m_interrupted || !text || count <= 0)
            return std::nullopt;
        QByteArray line(text, count);
        while (!line.isEmpty() && isTrailingSpace(line.back()))
            line.chop(1);
        if (!line.isEmpty())
            return line;
    }
    return std::nullopt;
}

void LineEditor::push(const QByteArray& text)
{
    if (m_editor)
        el_push(m_editor, text.constData());
}

void LineEditor::addHistory(const QByteArray& line)
{
    if (!m_history)
        return;
    HistEvent event;
    if (history(m_history, &event, H_FIRST) == 0 && line == event.str)
        return;
    // Look at every older entry that starts with the line until the exact one: an entry that merely
    // shares the prefix must not hide an older copy. (H_PREV_STR searches towards older entries, from
    // the current one on; H_NEXT steps to the next older one.)
    int found = history(m_history, &event, H_PREV_STR, line.constData());
    while (found == 0 && line != event.str) {
        found = history(m_history, &event, H_NEXT);
        if (found == 0)
            found = history(m_history, &event, H_PREV_STR, line.constData());
    }
    if (found == 0) {
        HistEvent deleted;
        if (history(m_history, &deleted, H_DEL, event.num) == 0)
            std::free(const_cast<char*>(deleted.str));
    }
    history(m_history, &event, H_ENTER, line.constData());
}

void LineEditor::interrupt()
{
    m_interrupted = true;
    if (m_wakeFds[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(m_wakeFds[1], &byte, 1); // a full pipe wakes as well
    }
}

bool LineEditor::close()
{
    bool saved = true;
    if (m_history) {
        if (!m_historyFileName.isEmpty())
            saved = saveHistory();
        history_end(m_history);
        m_history = nullptr;
    }
    if (m_editor) {
        el_end(m_editor);
        m_editor = nullptr;
    }
    flushQueued();
    return saved;
}

// Written to a new file beside the history and renamed over it: a symbolic link planted under the
// history's name in a shared directory is replaced, never followed, so no other file is overwritten.
bool LineEditor::saveHistory()
{
    QByteArray temporary = m_historyFileName + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC); // mode 0600, as libedit gives the history
    if (fd < 0)
        return failToSave(errno);
    FILE* file = ::fdopen(fd, "w");
    if (!file) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.constData());
        return failToSave(error);
    }
    HistEvent event;
    const bool written = history(m_history, &event, H_SAVE_FP, file) >= 0;
    const int writeError = errno;
    const bool closed = std::fclose(file) == 0; // a full disk often shows only here
    const int closeError = errno;
    if (!written || !closed) {
        ::unlink(temporary.constData());
        return failToSave(!written ? writeError : closeError);
    }
    if (::rename(temporary.constData(), m_historyFileName.constData()) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        return failToSave(error);
    }
    return true;
}

bool LineEditor::failToSave(int error)
{
    const char* reason = std::strerror(error != 0 ? error : EIO);
    return fail("Failed to save the history to '" + m_historyFileName + "': " + reason);
}

int LineEditor::readChar(EditLine* editor, wchar_t* character)
{
    void* self = nullptr;
    el_get(editor, EL_CLIENTDATA, &self);
    return static_cast<LineEditor*>(self)->nextChar(character);
}

// libedit's own reader blocks in read(2) and cannot be woken; this one waits for the input and the wake-up
// pipe together. Returns 1 with a character, 0 at end of input or after interrupt(), -1 on a read error.
int LineEditor::nextChar(wchar_t* character)
{
    *character = L'\0';
    char bytes[MB_LEN_MAX];
    size_t count = 0;
    for (;;) {
        if (!waitForInput())
            return 0;
        const ssize_t got = ::read(m_inputFd, bytes + count, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            return 0;
        ++count;
        std::mbstate_t state{};
        const size_t result = std::mbrtowc(character, bytes, count, &state);
        if (result == static_cast<size_t>(-2) && count < sizeof bytes)
            continue; // an incomplete multibyte character: read on
        if (result == static_cast<size_t>(-1) || result == static_cast<size_t>(-2)) {
            count = 0; // an invalid sequence is dropped, as libedit does
            continue;
        }
        return 1;
    }
}

bool LineEditor::waitForInput()
{
    pollfd fds[3] = {{m_inputFd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}, {m_noticeFds[0], POLLIN, 0}};
    while (!m_interrupted) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) // a resize or similar: wait again
                continue;
            return true; // let read(2) report the error
        }
        if (fds[1].revents != 0)
            return false;
        if (fds[2].revents != 0)
            showQueued();
        if (fds[0].revents != 0)
            return true; // data, hang-up or error: read(2) tells which
    }
    return false;
}
