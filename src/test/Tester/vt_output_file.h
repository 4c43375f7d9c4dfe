#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace Tester {

/// A file the runner writes whole: the JUnit report, the global variables.
///
/// A regular file is written aside and renamed into place by commit, so a failed write leaves
/// the earlier file as it was. A device or a pipe (/dev/null, /dev/full, a FIFO) is written
/// directly: renaming over it would replace the device node with a plain file. A symbolic
/// link is followed, so the file it points to is replaced and the link stays.
///
/// The file is reached by the bytes of its name (see fileNameBytes), which QSaveFile cannot
/// do for a name that is not UTF-8. A termination signal that interrupts a blocked open or
/// write (a FIFO nobody reads) fails it instead of waiting on.
class OutputFile
{
public:
    explicit OutputFile(const QString& path);
    /// Removes what was written aside without a commit.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool open();
    /// Writes all of the data; false when a write failed (the commit then fails too).
    bool write(QByteArrayView data);
    /// Puts everything written in place; false when a write failed (an earlier file stays).
    bool commit();
    const QString& errorString() const { return m_error; }

private:
    bool fail(int error);
    bool openDirectly();
    /// keptMode: the permissions of the file being replaced, or -1 for a new file.
    bool openAside(int keptMode);

    QByteArray m_target; // the file that is replaced
    QByteArray m_aside;  // where the text goes first; empty when it is written directly
    int m_fd = -1;
    bool m_failed = false;
    QString m_error;
};

} // namespace Tester
