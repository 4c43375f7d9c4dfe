#include "vt_output_file.h"

#include <QFileInfo>

namespace Tester {

OutputFile::OutputFile(const QString& path) : m_aside(path), m_direct(path), m_file(&m_aside)
{
    const QFileInfo info(path);
    if (info.exists() && !info.isFile() && !info.isDir())
        m_file = &m_direct;
}

bool OutputFile::open()
{
    const bool opened = m_file->open(QIODevice::WriteOnly);
    if (!opened)
        m_error = m_file->errorString();
    return opened;
}

bool OutputFile::commit()
{
    // QSaveFile::commit misses a failure of the last flush of its buffer, so a small file on a
    // full disk would replace the earlier one empty: the flush is checked here first. Without
    // a commit the file written aside is removed with the QSaveFile.
    bool written = m_file->flush();
    if (written && m_file == &m_aside) {
        written = m_aside.commit();
    } else if (m_file == &m_direct) {
        m_direct.close();
        written = written && m_direct.error() == QFileDevice::NoError;
    }
    if (!written)
        m_error = m_file->errorString();
    return written;
}

} // namespace Tester
