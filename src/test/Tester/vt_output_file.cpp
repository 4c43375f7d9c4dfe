#include "vt_output_file.h"

#include "vt_file_name.h"
#include "vt_signals.h"

#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tester {

namespace {

/// The file a name leads to through its symbolic links; the name itself when they loop or
/// cannot be read. A link to a file that does not exist yet leads to that file.
QByteArray followLinks(const QByteArray& name)
{
    QByteArray path = name;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat info{};
        if (::lstat(path.constData(), &info) != 0 || !S_ISLNK(info.st_mode))
            return path;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(path.constData(), target, sizeof target);
        if (length <= 0 || size_t(length) >= sizeof target)
            return name;
        const qsizetype slash = path.lastIndexOf('/');
        path = target[0] == '/' || slash < 0 ? QByteArray(target, length)
                                             : path.left(slash + 1) + QByteArray(target, length);
    }
    return name;
}

QByteArray asideName(const QByteArray& target)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray name = target + '.';
    for (int i = 0; i < 6; ++i)
        name += letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))];
    return name;
}

} // namespace

OutputFile::OutputFile(const QString& path) : m_target(followLinks(fileNameBytes(path))) {}

OutputFile::~OutputFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_aside.isEmpty())
        ::unlink(m_aside.constData());
}

bool OutputFile::fail(int error)
{
    m_failed = true;
    m_error = error == EINTR && TerminationSignals::received() ? QStringLiteral("cancelled by a termination signal")
                                                               : QString::fromLocal8Bit(std::strerror(error));
    return false;
}

bool OutputFile::open()
{
    struct stat info{};
    const bool exists = ::stat(m_target.constData(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode))
        return fail(EISDIR);
    if (exists && !S_ISREG(info.st_mode))
        return openDirectly();
    return openAside(exists ? int(info.st_mode & 07777) : -1);
}

bool OutputFile::openDirectly()
{
    for (;;) {
        m_fd = ::open(m_target.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (m_fd >= 0)
            return true;
        // Opening a FIFO waits for a reader; a termination signal ends the wait.
        if (errno != EINTR || TerminationSignals::received())
            return fail(errno);
    }
}

bool OutputFile::openAside(int keptMode)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray aside = asideName(m_target);
        m_fd = ::open(aside.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_fd < 0 && errno == EEXIST)
            continue;
        if (m_fd < 0)
            return fail(errno);
        m_aside = aside;
        // The replacement keeps the permissions of the file it replaces.
        if (keptMode >= 0 && ::fchmod(m_fd, mode_t(keptMode)) != 0)
            return fail(errno);
        return true;
    }
    return fail(EEXIST);
}

bool OutputFile::write(QByteArrayView data)
{
    if (m_failed || m_fd < 0)
        return false;
    const char* next = data.data();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, next, size_t(left));
        if (n < 0) {
            if (errno == EINTR && !TerminationSignals::received())
                continue;
            return fail(errno);
        }
        next += n;
        left -= n;
    }
    return true;
}

bool OutputFile::commit()
{
    if (m_failed || m_fd < 0)
        return false;
    // Without the sync a full disk can show up only after the rename, as an empty file. A file
    // system that cannot sync says EINVAL; that is no lost write.
    if (!m_aside.isEmpty() && ::fdatasync(m_fd) != 0 && errno != EINVAL)
        return fail(errno);
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0 && errno != EINTR)
        return fail(errno);
    if (m_aside.isEmpty())
        return true;
    if (::rename(m_aside.constData(), m_target.constData()) != 0)
        return fail(errno);
    m_aside.clear();
    return true;
}

} // namespace Tester
