/*
 * Keeps file names as the exact bytes the user gave while letting them travel as QString.
 * fileNameFromBytes decodes each valid UTF-8 sequence found by decodeAt and turns every other byte
 * into a lone surrogate. fileNameBytes reverses that, re-encoding the ordinary runs as UTF-8 and
 * writing each escape back as its single byte. sameFile and isCharacterDevice convert names back
 * to bytes before calling stat.
 */
#include "vt_file_name.h"

#include <sys/stat.h>

namespace Tester {

namespace {

// Only bytes 0x80..0xFF are ever escaped, since every byte below 0x80 decodes as itself, so
// escapes fall in U+DC80..U+DCFF.
constexpr char16_t EscapeBase = 0xDC00;

bool isContinuation(unsigned char byte)
{
    return byte >= 0x80 && byte <= 0xBF;
}

/// The code point of the valid UTF-8 sequence at bytes[i] and its length; length 0 when the
/// byte does not start one (overlong forms, encoded surrogates and values past U+10FFFF
/// included).
char32_t decodeAt(std::string_view bytes, size_t i, size_t* length)
{
    // Past the end this yields 0, which fits no continuation range, so a sequence cut off by the
    // end is rejected instead of read out of bounds.
    const auto at = [&](size_t k) { return i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : 0; };
    const unsigned char b0 = at(0);
    *length = 0;
    if (b0 < 0x80) {
        *length = 1;
        return b0;
    }
    // The narrowed second-byte ranges below reject overlong forms (E0, F0), encoded surrogates
    // (ED) and values above U+10FFFF (F4).
    unsigned char low = 0x80, high = 0xBF; // the allowed range of the second byte
    size_t size = 0;
    char32_t value = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        size = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        size = 3;
        value = b0 & 0x0F;
        if (b0 == 0xE0)
            low = 0xA0;
        else if (b0 == 0xED)
            high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        size = 4;
        value = b0 & 0x07;
        if (b0 == 0xF0)
            low = 0x90;
        else if (b0 == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    const unsigned char b1 = at(1);
    if (b1 < low || b1 > high)
        return 0;
    // For C3 A9: (0x03 << 6) | 0x29 = 0xE9, length 2.
    value = (value << 6) | (b1 & 0x3F);
    for (size_t k = 2; k < size; ++k) {
        if (!isContinuation(at(k)))
            return 0;
        value = (value << 6) | (at(k) & 0x3F);
    }
    *length = size;
    return value;
}

bool isEscape(QChar c)
{
    return c.unicode() >= EscapeBase + 0x80 && c.unicode() <= EscapeBase + 0xFF;
}

struct Identity
{
    dev_t device = 0;
    ino_t inode = 0;
    QByteArray name; // empty for a file that exists
    bool known = false;
};

// An existing file is keyed by device and inode. A missing one is keyed by its directory's
// identity plus its last component, so a file still to be written compares by where it would go.
// When even the directory cannot be read, the key is unknown and keeps the whole path.
Identity identify(const QByteArray& path)
{
    struct stat info{};
    if (::stat(path.constData(), &info) == 0)
        return {info.st_dev, info.st_ino, {}, true};
    const qsizetype slash = path.lastIndexOf('/');
    // "new.txt" is looked up in ".", "/new.txt" in "/", "out/new.txt" in "out".
    const QByteArray directory = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    const QByteArray name = path.mid(slash + 1);
    if (::stat(directory.constData(), &info) == 0)
        return {info.st_dev, info.st_ino, name, true};
    return {0, 0, path, false};
}

} // namespace

QString fileNameFromBytes(std::string_view bytes)
{
    QString name;
    name.reserve(qsizetype(bytes.size()));
    for (size_t i = 0; i < bytes.size();) {
        size_t length = 0;
        const char32_t code = decodeAt(bytes, i, &length);
        // Byte 0xFF becomes U+DCFF. Valid UTF-8 never decodes to a surrogate, so no decoded
        // character can be mistaken for an escape on the way back.
        if (length == 0) {
            name += QChar(char16_t(EscapeBase + static_cast<unsigned char>(bytes[i])));
            ++i;
            continue;
        }
        // Appended one by one: QString::fromUtf8 would drop a byte order mark at the start.
        const QChar pair[2] = {QChar::highSurrogate(code), QChar::lowSurrogate(code)};
        if (QChar::requiresSurrogates(code))
            name.append(pair, 2);
        else
            name += QChar(char16_t(code));
        i += length;
    }
    return name;
}

QByteArray fileNameBytes(const QString& name)
{
    QByteArray bytes;
    bytes.reserve(name.size());
    qsizetype run = 0; // start of the characters not yet encoded
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        // The low half of a valid pair may lie in the escape range; skipping the pair keeps it
        // from being read back as a byte.
        if (c.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (!isEscape(c))
            continue;
        bytes += QStringView(name).mid(run, i - run).toUtf8();
        bytes += char(c.unicode() - EscapeBase);
        run = i + 1;
    }
    bytes += QStringView(name).mid(run).toUtf8();
    return bytes;
}

bool sameFile(const QString& a, const QString& b)
{
    const Identity first = identify(fileNameBytes(a));
    const Identity second = identify(fileNameBytes(b));
    // When either name is unknown, they match only if both are unknown with identical bytes.
    if (!first.known || !second.known)
        return !first.known && !second.known && first.name == second.name;
    return first.device == second.device && first.inode == second.inode && first.name == second.name;
}

bool isCharacterDevice(const QString& name)
{
    struct stat info{};
    // stat follows symbolic links, so a link to a device counts as one.
    return ::stat(fileNameBytes(name).constData(), &info) == 0 && S_ISCHR(info.st_mode);
}

} // namespace Tester
