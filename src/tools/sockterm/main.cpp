#include "SockTerm.h"

#include <kocommon/KoUtils.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::printf("USAGE: %s <address> [<command-file-name>]\n", KoUtils::basename(argv[0]).c_str());
        return 1;
    }
    const QString address = QString::fromLocal8Bit(argv[1]);
    const QString commandFileName = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    // Received messages show up at once even when the output is not a terminal.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    SockTerm app(argc, argv);
    if (!app.start(address, commandFileName))
        return 1;
    const int status = app.exec();
    app.stopReader();
    return status;
}
