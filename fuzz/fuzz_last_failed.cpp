// The reader of --last-failed on any file content: it returns the failed tests or throws
// Error with a reason; never a crash, a hang or a test of the set-up suite.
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
        const QSet<QString> failed = Tester::failedTestsOf(file.fileName());
        for (const QString& key : failed) {
            if (key.startsWith(Tester::testKey(QStringLiteral("Setup"), QString())))
                std::abort();
        }
    } catch (const Tester::Error& e) {
        if (QString::fromUtf8(e.what()).isEmpty())
            std::abort();
    }
    return 0;
}
