#include "vt_output_text.h"

namespace Tester {

namespace {

/// The bytes converted at a time.
constexpr qsizetype PieceBytes = 1024 * 1024;

/// Where the piece that starts at `from` ends: at an ASCII byte at least PieceBytes on, or at
/// the end. An ASCII byte ends any sequence before it and begins none, so pieces cut there
/// convert exactly as the whole does, invalid sequences and byte order marks included.
qsizetype pieceEnd(QByteArrayView utf8, qsizetype from)
{
    qsizetype end = qMin(utf8.size(), from + PieceBytes);
    while (end < utf8.size() && static_cast<unsigned char>(utf8[end]) >= 0x80)
        ++end;
    return end;
}

} // namespace

TextStart textStart(QByteArrayView utf8, qsizetype units)
{
    TextStart result;
    for (qsizetype from = 0; from < utf8.size();) {
        const qsizetype end = pieceEnd(utf8, from);
        const QString piece = QString::fromUtf8(utf8.sliced(from, end - from));
        if (result.text.size() < units)
            result.text += QStringView(piece).left(units - result.text.size());
        result.length += piece.size();
        from = end;
    }
    return result;
}

} // namespace Tester
