/*
 * Merges the global variables each file of a parallel run stored into one JSON file, and gives
 * Secrets the values stored under secret names. save reads each file's savedTo object in the given
 * order, later values overwriting earlier ones, logs a conflict once per variable, and writes the
 * merge through OutputFile.
 */
#include "vt_job_variables.h"

#include "vt_file_name.h"
#include "vt_format.h"
#include "vt_output_file.h"
#include "vt_secrets.h"

#include <kocommon/KoLog.h>

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace Tester::JobVariables {

namespace {

/// Every worker opens a session of its own: these differ without any test having stored them.
bool isSessionVariable(const QString& name)
{
    return name == QLatin1String("SESSION_ID") || name == QLatin1String("SKEIN_TOKEN");
}

QJsonObject readVariables(const QString& path)
{
    QFile file(path);
    // An unreadable file or one not holding a JSON object gives an empty object and adds nothing.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

} // namespace

bool save(const QString& path, const QList<FileVariables>& files)
{
    const QByteArray name = fileNameBytes(path);
    QJsonObject merged;
    QHash<QString, QByteArray> storedBy; // the file whose value the merge holds
    QHash<QString, bool> named;          // a conflict is told once per variable
    bool anySaved = false;
    for (const FileVariables& file : files) {
        if (!QFile::exists(file.savedTo))
            continue;
        anySaved = true;
        const QJsonObject variables = readVariables(file.savedTo);
        for (auto it = variables.begin(); it != variables.end(); ++it) {
            const auto earlier = merged.constFind(it.key());
            // Example: files A and B store X with different values: X keeps B's value and one line
            // names A and B; a third file C with yet another value logs nothing more.
            if (earlier != merged.constEnd() && QJsonValue(*earlier) != QJsonValue(it.value()) && !isSessionVariable(it.key())
                && !named.value(it.key())) {
                // The values may be secret: only the name and the files are told.
                KO_LOG(1, "Global variable '{}' was stored with different values by '{}' and '{}'; '{}' keeps the value of '{}'",
                       it.key(), storedBy.value(it.key()), file.playbook, name, file.playbook);
                named.insert(it.key(), true);
            }
            merged.insert(it.key(), it.value());
            storedBy.insert(it.key(), file.playbook);
        }
    }
    // With no file saved, the output file is not replaced by an empty object.
    if (!anySaved) {
        KO_LOG(1, "Global variables not saved to '{}': no test ran, so the file keeps its earlier contents", name);
        return true;
    }
    OutputFile out(path);
    if (!out.open() || !out.write(QJsonDocument(merged).toJson(QJsonDocument::Indented)) || !out.commit()) {
        KO_LOG(1, "Failed to save global variables to '{}': {}", name, out.errorString());
        return false;
    }
    return true;
}

void noteSecretValues(const QList<FileVariables>& files)
{
    Secrets& secrets = Secrets::instance();
    for (const FileVariables& file : files) {
        const QJsonObject variables = readVariables(file.savedTo);
        for (const QString& name : secrets.names()) {
            const QJsonValue value = variables.value(name);
            // A string is noted as it stands; any other value as its compact JSON text, wrapped in
            // an array to serialize and the brackets cut off, so 42 gives "42".
            if (value.isString())
                secrets.noteValue(name, value.toString());
            else if (!value.isUndefined() && !value.isNull())
                secrets.noteValue(name, QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).chopped(1).mid(1)));
        }
    }
}

} // namespace Tester::JobVariables
