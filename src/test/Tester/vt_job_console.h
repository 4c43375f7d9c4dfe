#pragma once

#include <kocommon/KoTime.h>

#include <QByteArray>
#include <QList>

namespace Tester {

class Reporter;

/// The console of a parallel run: the lines of each file printed together when it ends, in
/// the order the files were given or as they end, and on a terminal one progress line under
/// them. A log line of the run itself takes the progress line off first (clearProgress).
class JobConsole
{
public:
    explicit JobConsole(bool inFinishOrder);
    /// The files whose lines it prints, by their indexes from 0.
    void setFileCount(qsizetype files) { m_files.resize(files); }

    /// A file ended with these lines: they are printed now, or in the order given once the
    /// files before it ended.
    void fileEnded(qsizetype file, QByteArray out, QByteArray err);
    /// Lines of no file (a set-up's, a worker's own), printed at once.
    void printNow(const QByteArray& out, const QByteArray& err);
    /// The end of the run: the lines of every file that ended, also after a file that never
    /// ran; no progress line after them.
    void finish();

    void clearProgress();
    /// Files ended of all, the tests passed and failed so far and the time since the start;
    /// on a terminal only, where the records are counted.
    void showProgress(const Reporter& reporter);

private:
    struct Lines
    {
        QByteArray out;
        QByteArray err;
        bool ended = false;
        bool printed = false;
    };
    void print(Lines& lines);

    QList<Lines> m_files;
    qsizetype m_ended = 0;
    bool m_inFinishOrder;
    bool m_terminal;
    bool m_progressShown = false;
    bool m_finished = false;
    KoTime::Timer m_clock;
};

} // namespace Tester
