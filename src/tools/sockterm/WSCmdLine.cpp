/*
 * Reads console lines on its own QThread through LineEditor and turns them into texts to send.
 * !exit and !quit end the loop, other ! lines are looked up in the command table, and any other
 * line is sent only when it parses as JSON. Texts and the end of reading reach the main thread
 * through signals emitted on the reader thread, so they are queued. startReading sets up the table
 * and the editor before start().
 */
#include "WSCmdLine.h"

#include "LineEditor.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cstdio>

using namespace Qt::StringLiterals;

WSCmdLine::WSCmdLine(QObject* parent)
    : QThread(parent)
    , m_editor(std::make_unique<LineEditor>())
{
}

WSCmdLine::~WSCmdLine()
{
    stop();
}

bool WSCmdLine::startReading(const QString& commandFileName)
{
    if (!commandFileName.isEmpty()) {
        QString error;
        auto commands = CommandFile::load(commandFileName, error);
        if (!commands) {
            std::printf("Failed to open command file '%s': %s\n", qPrintable(commandFileName), qPrintable(error));
            return false;
        }
        m_commands = std::move(*commands);
    }
    if (!m_editor->init(HistoryFileName)) {
        std::printf("%s\n", m_editor->lastError().constData());
        return false;
    }
    m_editor->setHistorySize(100);
    start();
    return true;
}

void WSCmdLine::stop()
{
    // m_stop alone would be seen only after the next line. interrupt wakes a read that waits for
    // input, and wait() makes sure close() runs only once nothing reads any more.
    m_stop = true;
    m_editor->interrupt();
    wait();
    if (!m_editor->close())
        std::fprintf(stderr, "%s\n", m_editor->lastError().constData());
}

void WSCmdLine::print(const QByteArray& text)
{
    m_editor->printAbove(text);
}

bool WSCmdLine::isInteractive() const
{
    return m_editor->isInteractive();
}

void WSCmdLine::run()
{
    while (!m_stop) {
        const auto line = m_editor->read();
        // No line ends the loop, as the end of input does, and requestToQuit is still emitted.
        if (!line)
            break;
        const QString text = QString::fromUtf8(*line);
        // "!help" offers "!quit", so it ends the console like "!exit", unless a command
        // file gives "!quit" a text of its own: such files keep working as they did.
        if (text == "!exit"_L1 || (text == "!quit"_L1 && !m_commands.contains(text)))
            break;
        if (text.startsWith(u'!')) {
            runCommand(text);
            continue;
        }
        QJsonParseError error;
        // An invalid line is neither sent nor added to the history; the parser's message and byte
        // offset are printed.
        if (QJsonDocument::fromJson(*line, &error).isNull()) {
            std::printf("\nERROR: %s at %d\n\n", qPrintable(error.errorString()), error.offset);
            m_editor->push(*line); // back on the edit line, to be corrected
            continue;
        }
        send(text);
    }
    std::printf("exiting\n");
    emit requestToQuit();
}

void WSCmdLine::runCommand(const QString& line)
{
    if (line == "!help"_L1) {
        std::printf("!exit => quit the program\n");
        std::printf("!quit => quit the program\n");
        if (!m_commands.contains("!reconnect"_L1))
            std::printf("!reconnect => open a new connection to the same address\n");
        for (auto it = m_commands.cbegin(); it != m_commands.cend(); ++it)
            std::printf("%s => %s\n", qPrintable(it.key()), qPrintable(it.value()));
        return;
    }
    const auto it = m_commands.constFind(line);
    // A command file that gives !reconnect a text of its own keeps it, as with !quit.
    if (line == "!reconnect"_L1 && it == m_commands.cend()) {
        emit reconnectRequested();
        return;
    }
    if (it == m_commands.cend()) {
        std::printf("invalid command '%s'\n!help lists the commands\n", qPrintable(line));
        return;
    }
    // The command's text is echoed before it goes, since the user typed only its name.
    std::printf("%s\n", qPrintable(*it));
    send(*it);
}

void WSCmdLine::send(const QString& text)
{
    // The history keeps the text that was sent, so a command is recalled by its text, not by its
    // !name.
    emit textEntered(text);
    m_editor->addHistory(text.toUtf8());
}
