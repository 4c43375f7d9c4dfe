// The reader of --last-failed on any file content: it returns the failed tests or throws
// Error with a reason; never a crash or a hang.
#include "vt_playbook_item.h"
#include "vt_selection.h"

#include <QTemporaryFile>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QTemporaryFile file;
    if (!file.open())
        return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();
    try {
        // Whatever the file holds, reading it and matching against it end well: no test at all
        // leaves every failed one unmatched, and a second read finds the same.
        const Tester::FailedTests failed = Tester::FailedTests::read(file.fileName());
        if (failed.unmatched({}).size() != failed.size() || Tester::FailedTests::read(file.fileName()).size() != failed.size())
            std::abort();
    } catch (const Tester::Error& e) {
        if (QString::fromUtf8(e.what()).isEmpty())
            std::abort();
    }
    return 0;
}
