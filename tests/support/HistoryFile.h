#pragma once

#include <QFile>
#include <QStringList>

namespace HistoryFileDetail {

inline bool isOctal(const QByteArray& text, qsizetype from, qsizetype count)
{
    if (from + count > text.size())
        return false;
    for (qsizetype i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '7')
            return false;
    return true;
}

/// Undoes the escapes libedit writes: "\040" for a space and the like, "\\" for a backslash.
inline QByteArray unescape(const QByteArray& line)
{
    QByteArray text;
    for (qsizetype p = 0; p < line.size(); ++p) {
        if (line[p] == '\\' && isOctal(line, p + 1, 3)) {
            text += char(line.mid(p + 1, 3).toInt(nullptr, 8));
            p += 3;
        } else if (line[p] == '\\' && p + 1 < line.size() && line[p + 1] == '\\') {
            text += '\\';
            ++p;
        } else {
            text += line[p];
        }
    }
    return text;
}

} // namespace HistoryFileDetail

/// The entries of a libedit history file, oldest first. Returns {"<missing>"} when it cannot be read.
inline QStringList readHistoryFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("<missing>")};
    QStringList entries;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) // the first line names the format
        if (!lines[i].isEmpty())
            entries << QString::fromUtf8(HistoryFileDetail::unescape(lines[i]));
    return entries;
}
