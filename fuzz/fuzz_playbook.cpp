// A whole playbook file read the way set-up reads it: the YAML reader, the playbook and
// every item's parse. Any input either becomes playbooks or fails with Tester::Error.
#include "vt_app.h"
#include "vt_main.h"
#include "vt_reporter.h"

#include <QDir>
#include <QFile>

#include <cstdint>

namespace {

QString scratchFile()
{
    static const QString path = QDir::tempPath() + QStringLiteral("/fuzz_playbook_%1.yaml").arg(getpid());
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char name[] = "fuzz_playbook";
    static char* argv[] = {name, nullptr};
    static int argc = 1;

    QFile file(scratchFile());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();

    Tester::Options options;
    options.playbooks = {file.fileName()};
    Tester::Reporter reporter(&options);
    Tester::Application application(&options, &reporter, argc, argv);
    try {
        application.processPlaybookFile(file.fileName());
    } catch (const Tester::Error&) {
    }
    return 0;
}
