#include "CommandFile.h"

#include <QFile>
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
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        errorText = file.errorString();
        return std::nullopt;
    }
    return parse(file);
}

} // namespace CommandFile
