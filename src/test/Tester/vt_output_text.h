#pragma once

#include <QByteArrayView>
#include <QString>

namespace Tester {

/// The start of the text that QString::fromUtf8 makes of some bytes, and the length of that
/// whole text, in UTF-16 units.
struct TextStart
{
    QString text;
    qsizetype length = 0;
};

/// Converts `utf8` a piece at a time, keeping its first `units` UTF-16 units: a program's
/// kept output of 64 MiB would be 128 MiB as one text, needed whole only for the checks that
/// search it, while a failure or a trace quotes its start and says how long it was.
TextStart textStart(QByteArrayView utf8, qsizetype units);

} // namespace Tester
