#pragma once

// Reads a playbook text with playrun's own reader, the way set-up reads a file: for tests and fuzz
// targets of what other programs write for playrun.

#include "vt_app.h"
#include "vt_main.h"
#include "vt_reporter.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryFile>

/// Why playrun refuses the playbook, or an empty text when it reads it. It makes the application
/// object itself, so no other may exist at the time.
inline QString playrunParseError(const QByteArray& playbook)
{
    static char name[] = "playrun";
    static char* argv[] = {name, nullptr};
    static int argc = 1;
    QTemporaryFile file;
    if (!file.open() || file.write(playbook) != playbook.size() || !file.flush())
        return QStringLiteral("cannot write a temporary file");
    Tester::Options options;
    options.playbooks = {file.fileName()};
    Tester::Reporter reporter(&options);
    Tester::Application application(&options, &reporter, argc, argv);
    try {
        application.processPlaybookFile(file.fileName());
    } catch (const Tester::Error& error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}
