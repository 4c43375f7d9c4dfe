/*
 * Holds each file's output of a parallel run until it may be printed, and keeps one progress line
 * at the bottom of a terminal. fileEnded stores a file's lines and prints the ended files it
 * reaches: in given order it stops at the first file not yet ended, in finish order it skips over
 * it. Output first clears the progress line; finish prints what is left and stops later progress
 * lines.
 */
#include "vt_job_console.h"

#include "vt_format.h"
#include "vt_reporter.h"

#include <cstdio>
#include <unistd.h>

namespace Tester {

namespace {

void writeAll(FILE* stream, const QByteArray& bytes)
{
    if (!bytes.isEmpty())
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    // Flushed at once so lines on stdout and stderr appear in the order they were written.
    std::fflush(stream);
}

} // namespace

JobConsole::JobConsole(bool inFinishOrder) : m_inFinishOrder(inFinishOrder), m_terminal(isatty(STDOUT_FILENO) == 1)
{
}

void JobConsole::fileEnded(qsizetype file, QByteArray out, QByteArray err)
{
    Lines& lines = m_files[file];
    lines.out = std::move(out);
    lines.err = std::move(err);
    lines.ended = true;
    ++m_ended;
    clearProgress();
    for (Lines& next : m_files) {
        if (next.printed)
            continue;
        if (!next.ended) {
            if (m_inFinishOrder)
                continue;
            break;
        }
        print(next);
    }
}

void JobConsole::printNow(const QByteArray& out, const QByteArray& err)
{
    clearProgress();
    writeAll(stdout, out);
    writeAll(stderr, err);
}

void JobConsole::finish()
{
    clearProgress();
    m_finished = true;
    for (Lines& lines : m_files) {
        if (lines.ended && !lines.printed)
            print(lines);
    }
}

void JobConsole::print(Lines& lines)
{
    writeAll(stdout, std::exchange(lines.out, {}));
    writeAll(stderr, std::exchange(lines.err, {}));
    lines.printed = true;
}

void JobConsole::clearProgress()
{
    // "\r" returns to the line's start and ESC[K erases to its end, taking the progress line off.
    if (m_progressShown)
        writeAll(stdout, "\r\033[K");
    m_progressShown = false;
}

void JobConsole::showProgress(const Reporter& reporter)
{
    if (!m_terminal || m_finished)
        return;
    const RunCounts counts = reporter.counts();
    clearProgress();
    const std::string line = fmt::format("[{}/{} files] {} passed, {} failed, {:.0f} s", m_ended, m_files.size(), counts.passed,
                                         counts.failed + counts.timedOut + counts.errored, m_clock.stop().toSeconds());
    writeAll(stdout, QByteArray::fromStdString(line));
    m_progressShown = true;
}

} // namespace Tester
