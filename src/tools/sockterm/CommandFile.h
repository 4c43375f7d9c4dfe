#pragma once

#include <QMap>
#include <QString>

#include <optional>

class QIODevice;

/// Console commands: the name typed (with its leading '!') and the text sent for it.
using CommandTable = QMap<QString, QString>;

namespace CommandFile {

/// The largest command file read. A command file is a few lines typed by hand; the limit stops a
/// name like /dev/zero or a runaway generated file from filling the memory.
constexpr qint64 MaxBytes = 1024 * 1024;

/// Reads "name=text" lines: each line is trimmed, lines without '=' are skipped, the text is everything
/// after the first '=', and a later line with the same name replaces the earlier one.
CommandTable parse(QIODevice& device);

/// Opens and parses a command file; when it cannot be opened, is not a regular file or is larger than
/// MaxBytes, returns nothing and sets errorText.
std::optional<CommandTable> load(const QString& fileName, QString& errorText);

} // namespace CommandFile
