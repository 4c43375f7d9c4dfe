// sockterm's recorder fed random sessions. Whatever is sent and received, the playbook it writes
// must be one that playrun reads, and a text written where playrun expands ${name} must expand
// back to itself.
//
// The input is lines: "> text" is sent, "< text" received, "+" sends the next request
// ({"id":N,"method":"m"}), and "\" followed by pairs of bytes is a text of those UTF-16 units
// (anything, lone surrogates and controls included) that the peer sends as the answer to the
// latest request ({"id":N,"result":{text:text,...}}), as an error message and code, and as a
// notification's name and member.
#include "PlayrunParse.h"
#include "RecordingYaml.h"
#include "SessionRecorder.h"

#include "vt_playbook_storage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString unitsOf(const QByteArray& bytes)
{
    QString text;
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        text += QChar(char16_t(uchar(bytes[i]) | (uchar(bytes[i + 1]) << 8)));
    return text;
}

[[noreturn]] void fail(const char* what, const QByteArray& detail)
{
    std::fprintf(stderr, "%s\n%s\n", what, detail.constData());
    std::abort();
}

void checkLiteral(const QString& text)
{
    if (Tester::expand(nullptr, RecordingYaml::literal(text), false) != text)
        fail("literal() does not expand back to the text:", text.toUtf8());
}

void feed(SessionRecorder& recorder, const QByteArray& line, int& lastId)
{
    if (line.startsWith('>')) {
        recorder.requestSent(QString::fromUtf8(line.mid(1)));
    } else if (line.startsWith('<')) {
        recorder.messageReceived(QString::fromUtf8(line.mid(1)));
    } else if (line.startsWith('+')) {
        recorder.requestSent(compact({{"id", ++lastId}, {"method", "m"}, {"params", QJsonObject{{"p", QString::fromUtf8(line.mid(1))}}}}));
    } else if (line.startsWith('\\')) {
        const QString text = unitsOf(line.mid(1));
        checkLiteral(text);
        const double number = text.isEmpty() ? 0 : text.front().unicode() * 65536.0 * 65536.0 / 3.0;
        recorder.messageReceived(compact({{"event", text}, {"params", QJsonObject{{text, text}, {"n", number}}}}));
        if (text.size() % 2 == 0)
            recorder.messageReceived(compact({{"id", lastId}, {"result", QJsonObject{{text, text}, {"x", text}}}}));
        else
            recorder.messageReceived(compact({{"id", lastId}, {"error", QJsonObject{{"code", number}, {"message", text}}}}));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SessionRecorder recorder;
    int lastId = 0;
    for (const QByteArray& line : QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).split('\n'))
        feed(recorder, line, lastId);
    const QByteArray playbook = recorder.playbook();
    const QString error = playrunParseError(playbook);
    if (!error.isEmpty())
        fail(qPrintable(error), playbook);
    return 0;
}
