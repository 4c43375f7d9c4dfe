#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace Tester::JobVariables {

/// The variables that one file's worker saved (-S), in a file of its own.
struct FileVariables
{
    QByteArray playbook; ///< the playbook file, as the log names it
    QString savedTo;     ///< where its worker saved them; missing when no test of it ran
};

/// Saves the variables that the files stored, merged in the order of the files (a later file's
/// value wins), into the -S file; logs every variable that two files stored with different
/// values, naming both files. The session's own variables differ by worker and are not named.
/// False (logged) when the file could not be written.
bool save(const QString& path, const QList<FileVariables>& files);

/// Notes the values that the files gave the --secret variables, so that this process masks
/// them too and knows which secret never got a value.
void noteSecretValues(const QList<FileVariables>& files);

} // namespace Tester::JobVariables
