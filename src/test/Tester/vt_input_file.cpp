/*
 * Opens and reads a file by the bytes of its name with plain POSIX calls, retrying an interrupted
 * open or read but stopping once TerminationSignals reports a signal. open() must come first:
 * readSome, the stdio stream that stream() builds with fopencookie, and readAll all use the
 * descriptor it sets. Every failure goes through fail(), which turns an errno into errorString's
 * text.
 */
#include "vt_input_file.h"

#include "vt_file_name.h"
#include "vt_signals.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tester {

namespace {

constexpr size_t ReadChunk = 1 << 20;

QString tooLarge(qint64 limit)
{
    // A limit of 2097152 gives "larger than 2 MiB"; 2000000 is no whole number of MiB and gives
    // "larger than 2000000 bytes".
    if (limit % (1 << 20) == 0)
        return QStringLiteral("the file is larger than %1 MiB").arg(limit >> 20);
    return QStringLiteral("the file is larger than %1 bytes").arg(limit);
}

} // namespace

InputFile::InputFile(const QString& path) : m_path(fileNameBytes(path)) {}

InputFile::~InputFile()
{
    if (m_stream)
        std::fclose(m_stream); // closes the descriptor too
    else if (m_fd >= 0)
        ::close(m_fd);
}

void InputFile::fail(int error)
{
    // EINTR reads as a cancellation only once a termination signal arrived; any other interruption
    // is retried by the loops below and never reaches here.
    m_error = error == EINTR && TerminationSignals::received() ? QStringLiteral("cancelled by a termination signal")
                                                               : QString::fromLocal8Bit(std::strerror(error));
}

bool InputFile::open()
{
    for (;;) {
        // A signal that came before the open would not interrupt it.
        if (TerminationSignals::received()) {
            fail(EINTR);
            return false;
        }
        m_fd = ::open(m_path.constData(), O_RDONLY | O_CLOEXEC);
        if (m_fd >= 0)
            break;
        if (errno != EINTR) {
            fail(errno);
            return false;
        }
    }
    return true;
}

ssize_t InputFile::readSome(char* buffer, size_t size)
{
    for (;;) {
        if (TerminationSignals::received()) {
            fail(EINTR);
            errno = EINTR;
            return -1;
        }
        const ssize_t n = ::read(m_fd, buffer, size);
        if (n >= 0)
            return n;
        if (errno != EINTR) {
            // errno is kept before fail(), which may change it, so a stdio caller reading through
            // readCookie still sees the read's own error.
            const int error = errno;
            fail(error);
            errno = error;
            return -1;
        }
    }
}

ssize_t InputFile::readCookie(void* cookie, char* buffer, size_t size)
{
    return static_cast<InputFile*>(cookie)->readSome(buffer, size);
}

FILE* InputFile::stream()
{
    if (!m_stream && m_fd >= 0) {
        // Once fopencookie succeeds, fclose closes m_fd through this lambda; there are no write or
        // seek functions, so the stream is read-only and sequential.
        const auto closeCookie = [](void* cookie) { return ::close(static_cast<InputFile*>(cookie)->m_fd); };
        const cookie_io_functions_t functions{&InputFile::readCookie, nullptr, nullptr, closeCookie};
        m_stream = fopencookie(this, "r", functions);
    }
    return m_stream;
}

InputFile::Reading InputFile::readAll(qint64 limit, QByteArray* data)
{
    data->clear();
    struct stat info{};
    // A regular file says its size; a device or a pipe (/dev/zero, <(cmd)) is read to the limit.
    if (::fstat(m_fd, &info) == 0 && S_ISREG(info.st_mode)) {
        if (info.st_size > limit) {
            m_error = tooLarge(limit);
            return Reading::TooLarge;
        }
        data->reserve(qsizetype(info.st_size) + 1);
    }
    for (;;) {
        const qsizetype done = data->size();
        // With limit 100, the buffer first grows to 101 bytes; a file of 101 or more fills it and
        // is refused below, while one of exactly 100 reads 100, then 0, and is Done.
        const qint64 room = limit + 1 - done; // one byte more shows that the limit was passed
        data->resize(done + qsizetype(std::min<qint64>(room, qint64(ReadChunk))));
        const ssize_t n = readSome(data->data() + done, size_t(data->size() - done));
        if (n < 0) {
            data->clear();
            return Reading::Failed;
        }
        data->resize(done + n);
        if (n == 0)
            return Reading::Done;
        if (data->size() > limit) {
            data->clear();
            m_error = tooLarge(limit);
            return Reading::TooLarge;
        }
    }
}

} // namespace Tester
