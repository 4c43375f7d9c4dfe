#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

/// The expected whole-program output kept in tests/golden/.
inline QByteArray golden(const QString& name)
{
    QFile file(QStringLiteral(TESTS_DIR "/golden/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing golden file %s", qPrintable(name));
    return file.readAll();
}
