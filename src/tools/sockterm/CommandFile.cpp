#include "CommandFile.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

namespace CommandFile {

CommandTable parse(QIODevice& device)
{
    CommandTable commands;
    QTextStream in(&device);
    QString line;
    while (in.readLineInto(&line)) {
        line = line.trimmed();
        const auto equals = line.indexOf(u'=');
        if (equals < 0)
            continue;
        commands.insert(line.left(equals), line.mid(equals + 1));
    }
    return commands;
}

std::optional<CommandTable> load(const QString& fileName, QString& errorText)
{
    // A device such as /dev/zero never ends and opening a FIFO waits for a writer: only regular files
    // are read. A directory keeps the reason that opening it gives.
    const QFileInfo info(fileName);
    if (info.exists() && !info.isFile() && !info.isDir()) {
        errorText = QStringLiteral("Not a regular file");
        return std::nullopt;
    }
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        errorText = file.errorString();
        return std::nullopt;
    }
    // Bounded by the read, not by the size the file claims: a file that grows while it is read, or one
    // under /proc that claims to be empty, cannot get past the limit either.
    QByteArray content = file.read(MaxBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        errorText = file.errorString();
        return std::nullopt;
    }
    if (content.size() > MaxBytes) {
        errorText = QStringLiteral("Larger than %1 MiB").arg(MaxBytes / (1024 * 1024));
        return std::nullopt;
    }
    QBuffer buffer(&content);
    buffer.open(QIODevice::ReadOnly | QIODevice::Text);
    return parse(buffer);
}

} // namespace CommandFile
