// The global-variables file loader on any file content.
#include "vt_main.h"
#include "vt_playbook_storage.h"
#include "vt_reporter.h"

#include <QTemporaryFile>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Removed when it goes out of scope; if it cannot be opened the input is skipped.
    QTemporaryFile file;
    if (!file.open())
        return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    // Closing flushes every byte before the loader reads the file.
    file.close();

    Tester::Options options;
    options.loadVarsFile = file.fileName();
    Tester::TestSuite suite(QStringLiteral("Setup"));
    // Cleared so that variables from earlier inputs do not pile up across runs.
    Tester::globalVariables().clear();
    (void)Tester::initGlobals(&options, &suite);
    return 0;
}
