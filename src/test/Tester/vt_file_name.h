#pragma once

#include <QByteArray>
#include <QString>

#include <string_view>

namespace Tester {

/// File names are kept as the bytes the user gave. Qt decodes bytes that are not UTF-8 to
/// U+FFFD (QFile::decodeName too, and QString::fromUtf8 also drops a leading BOM), so the
/// decoded name would name another file, or none. Here each byte that is not part of a valid
/// UTF-8 sequence becomes the lone surrogate U+DC00 + byte, and fileNameBytes turns it back:
/// fileNameBytes(fileNameFromBytes(b)) == b for any b. Files are opened by those bytes only.
QString fileNameFromBytes(std::string_view bytes);
QByteArray fileNameBytes(const QString& name);

/// Whether two names reach one file: the same device and inode when both exist, else the same
/// name in the same directory (a file that is still to be written).
bool sameFile(const QString& a, const QString& b);

/// Whether the name reaches a character device (/dev/null, /dev/full, a terminal): writing
/// to one replaces nothing.
bool isCharacterDevice(const QString& name);

} // namespace Tester
