#pragma once

#include <QByteArray>
#include <QString>

#include <cstdio>

namespace Tester {

/// A file the runner reads: a playbook, the global-variables file.
///
/// It is opened by the bytes of its name (see fileNameBytes) and gives up when a termination
/// signal arrives: opening a FIFO that has no writer waits for one, and reading a file of
/// hundreds of megabytes takes seconds, and both must end the run at once. The signal
/// handler is installed without SA_RESTART, so a blocked open or read returns EINTR; QFile
/// retries that and would wait on, while here it ends the step once a termination signal has
/// arrived (any other interruption is retried). A read of a regular file is never blocked,
/// so every read first looks whether a signal came.
class InputFile
{
public:
    explicit InputFile(const QString& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    /// False (errorString set) when it cannot be opened or a termination signal arrived first.
    /// A directory opens; reading it fails with "Is a directory".
    bool open();
    /// A stdio stream over the open file, owned by this object. A read after a termination
    /// signal fails, so a parser pulling from it stops at its next read.
    FILE* stream();
    enum class Reading { Done, Failed, TooLarge };
    /// Reads the whole file into data; on Failed (a read failed or a termination signal
    /// arrived) and TooLarge (more than limit bytes) errorString says why and data is empty.
    Reading readAll(qint64 limit, QByteArray* data);

    /// Why the last step failed: the system's text, or why the file was refused; empty while
    /// nothing failed.
    const QString& errorString() const { return m_error; }

private:
    static ssize_t readCookie(void* cookie, char* buffer, size_t size);
    ssize_t readSome(char* buffer, size_t size);
    void fail(int error);

    QByteArray m_path;
    int m_fd = -1;
    FILE* m_stream = nullptr;
    QString m_error;
};

} // namespace Tester
