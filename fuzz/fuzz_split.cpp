// The command splitter: any text either splits into a non-empty program or throws.
#include "vt_process.h"

#include <kocommon/KoException.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const Tester::Command command = Tester::split(text);
        if (command.program.isEmpty())
            std::abort();
    } catch (const KoException&) {
    }
    return 0;
}
