#pragma once

#include <QFile>
#include <QSaveFile>
#include <QString>

namespace Tester {

/// A file the runner writes whole: the JUnit report, the global variables.
///
/// A regular file is written aside and renamed into place by commit, so a failed write leaves
/// the earlier file as it was. A device or a pipe (/dev/null, /dev/full, a FIFO) is written
/// directly: renaming over it would replace the device node with a plain file.
class OutputFile
{
public:
    explicit OutputFile(const QString& path);

    bool open();
    QIODevice* device() { return m_file; }
    /// Puts everything written in place; false when a write failed (an earlier file stays).
    bool commit();
    const QString& errorString() const { return m_error; }

private:
    QSaveFile m_aside;
    QFile m_direct;
    QFileDevice* m_file;
    QString m_error;
};

} // namespace Tester
