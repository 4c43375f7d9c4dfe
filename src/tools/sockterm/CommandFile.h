#pragma once

#include <QMap>
#include <QString>

#include <optional>

class QIODevice;

/// Console commands: the name typed (with its leading '!') and the text sent for it.
using CommandTable = QMap<QString, QString>;

namespace CommandFile {

/// Reads "name=text" lines: each line is trimmed, lines without '=' are skipped, the text is everything
/// after the first '=', and a later line with the same name replaces the earlier one.
CommandTable parse(QIODevice& device);

/// Opens and parses a command file; when it cannot be opened, returns nothing and sets errorText.
std::optional<CommandTable> load(const QString& fileName, QString& errorText);

} // namespace CommandFile
