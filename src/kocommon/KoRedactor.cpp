#include <kocommon/KoRedactor.h>

#include <QUrl>

#include <algorithm>

namespace {

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

/// The code unit that a JSON escape at text[at] ('\\' there) stands for, and its length;
/// a length of 0 when there is no valid escape.
std::pair<char16_t, qsizetype> jsonEscape(QStringView text, qsizetype at)
{
    if (at + 1 >= text.size() || text[at] != u'\\')
        return {0, 0};
    switch (text[at + 1].unicode()) {
    case u'"': return {u'"', 2};
    case u'\\': return {u'\\', 2};
    case u'/': return {u'/', 2};
    case u'b': return {u'\b', 2};
    case u'f': return {u'\f', 2};
    case u'n': return {u'\n', 2};
    case u'r': return {u'\r', 2};
    case u't': return {u'\t', 2};
    case u'u': break;
    default: return {0, 0};
    }
    if (at + 6 > text.size())
        return {0, 0};
    char16_t unit = 0;
    for (qsizetype i = at + 2; i < at + 6; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0)
            return {0, 0};
        unit = char16_t(unit * 16 + digit);
    }
    return {unit, 6};
}

/// Where a match of `value` that starts at text[at] ends, each code unit either as itself or
/// as a JSON escape; -1 when it does not match. In JSON text every backslash starts an
/// escape, so an escape is tried first and the unit itself only when that fails.
qsizetype jsonMatchEnd(QStringView text, qsizetype at, QStringView value)
{
    qsizetype p = at;
    for (const QChar unit : value) {
        if (p >= text.size())
            return -1;
        const auto [escaped, length] = jsonEscape(text, p);
        if (length > 0 && escaped == unit.unicode())
            p += length;
        else if (text[p] == unit)
            ++p;
        else
            return -1;
    }
    return p;
}

bool isBase64Char(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'+' || u == u'/'
        || u == u'-' || u == u'_';
}

int base64Value(char16_t u)
{
    if (u >= u'A' && u <= u'Z')
        return u - u'A';
    if (u >= u'a' && u <= u'z')
        return u - u'a' + 26;
    if (u >= u'0' && u <= u'9')
        return u - u'0' + 52;
    return u == u'+' || u == u'-' ? 62 : 63; // the standard and the URL alphabet
}

/// Decodes a run of base64 characters (either alphabet, no padding) into `out`.
void decodeBase64(QStringView run, QByteArray& out)
{
    out.resize(0);
    unsigned bits = 0;
    int count = 0;
    for (const QChar c : run) {
        bits = (bits << 6) | unsigned(base64Value(c.unicode()));
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.append(char((bits >> count) & 0xff));
        }
    }
}

/// The length of the valid UTF-8 sequence at text[at]; 0 for a byte that starts none.
qsizetype utf8SequenceLength(QByteArrayView text, qsizetype at)
{
    const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    qsizetype length = 0;
    unsigned lowest = 0; // the smallest code point of that length: longer forms are invalid
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2, lowest = 0x80;
    else if (lead >= 0xe0 && lead <= 0xef)
        length = 3, lowest = 0x800;
    else if (lead >= 0xf0 && lead <= 0xf4)
        length = 4, lowest = 0x10000;
    else
        return 0;
    if (at + length > text.size())
        return 0;
    unsigned code = lead & (0xff >> (length + 1));
    for (qsizetype i = at + 1; i < at + length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i) & 0x3f);
    }
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    return code < lowest || code > 0x10ffff || surrogate ? 0 : length;
}

} // namespace

void KoRedactor::addSecret(const QString& value)
{
    if (value.isEmpty())
        return;
    if (std::any_of(m_secrets.cbegin(), m_secrets.cend(), [&](const Secret& s) { return s.value == value; }))
        return;
    Secret secret{value, value.toUtf8(), {}};
    const QByteArray forms[] = {
        secret.utf8.toBase64(),
        secret.utf8.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
        QUrl::toPercentEncoding(value),
    };
    for (const QByteArray& form : forms) {
        if (!secret.encodedForms.contains(QLatin1String(form)))
            secret.encodedForms.append(QString::fromLatin1(form));
    }
    // A JSON escape is at most 6 characters a code unit, a URL escape 3 a byte (up to 3 bytes
    // a code unit); base64 runs are searched whole wherever they end.
    m_reach = std::max(m_reach, 9 * value.size() + 4);
    const qsizetype run = (secret.utf8.size() * 4 + 2) / 3;
    m_shortestRun = m_secrets.isEmpty() ? run : std::min(m_shortestRun, run);
    m_secrets.append(secret);
}

void KoRedactor::addJsonMatches(QStringView text, const QString& value, QList<Span>& found) const
{
    const QChar first = value.front();
    for (qsizetype at = 0; at < text.size(); ++at) {
        const QChar c = text[at];
        if (c != first && c != u'\\')
            continue;
        const qsizetype end = jsonMatchEnd(text, at, value);
        if (end > at)
            found.append({at, end});
    }
}

void KoRedactor::addBase64Matches(QStringView text, QList<Span>& found) const
{
    QByteArray decoded;
    qsizetype at = 0;
    while (at < text.size()) {
        if (!isBase64Char(text[at])) {
            ++at;
            continue;
        }
        qsizetype end = at;
        while (end < text.size() && isBase64Char(text[end]))
            ++end;
        const qsizetype runEnd = end;
        while (end < text.size() && end < runEnd + 2 && text[end] == u'=')
            ++end;
        if (runEnd - at >= m_shortestRun) {
            // The credential may follow other base64 characters (`\u0020` before it in JSON):
            // each of the four alignments decodes differently.
            const QStringView run = text.mid(at, runEnd - at);
            bool holds = false;
            for (qsizetype skip = 0; skip < 4 && !holds && run.size() - skip >= m_shortestRun; ++skip) {
                decodeBase64(run.mid(skip), decoded);
                holds = std::any_of(m_secrets.cbegin(), m_secrets.cend(),
                                    [&](const Secret& s) { return decoded.contains(s.utf8); });
            }
            if (holds)
                found.append({at, end});
        }
        at = end;
    }
}

QList<KoRedactor::Span> KoRedactor::spans(QStringView text) const
{
    QList<Span> found;
    if (m_secrets.isEmpty() || text.isEmpty())
        return found;
    for (const Secret& secret : m_secrets) {
        // The value as it is, and as JSON escapes it: in JSON text every backslash starts an
        // escape, elsewhere a backslash may be just that.
        for (qsizetype at = text.indexOf(secret.value); at >= 0; at = text.indexOf(secret.value, at + 1))
            found.append({at, at + secret.value.size()});
        addJsonMatches(text, secret.value, found);
        for (const QString& form : secret.encodedForms) {
            for (qsizetype at = text.indexOf(form); at >= 0; at = text.indexOf(form, at + 1))
                found.append({at, at + form.size()});
        }
    }
    addBase64Matches(text, found);
    std::sort(found.begin(), found.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    // The union: two secrets that overlap (abcd and cdef in abcdef) are masked as one, and so
    // are two that touch, which would otherwise show where one ends.
    QList<Span> merged;
    for (const Span& span : std::as_const(found)) {
        if (!merged.isEmpty() && span.begin <= merged.last().end)
            merged.last().end = std::max(merged.last().end, span.end);
        else
            merged.append(span);
    }
    return merged;
}

QString KoRedactor::redact(QStringView text) const
{
    const QList<Span> masks = spans(text);
    if (masks.isEmpty())
        return text.toString();
    QString out;
    out.reserve(text.size());
    qsizetype at = 0;
    for (const Span& mask : masks) {
        out.append(text.mid(at, mask.begin - at)).append(Mask);
        at = mask.end;
    }
    out.append(text.mid(at));
    return out;
}

QByteArray KoRedactor::redactBytes(QByteArrayView text) const
{
    if (m_secrets.isEmpty())
        return text.toByteArray();
    // Secrets are text: each stretch of valid UTF-8 is searched on its own, and the bytes
    // between them (a file name that is no UTF-8) are copied as they are.
    QByteArray out;
    out.reserve(text.size());
    qsizetype at = 0;
    while (at < text.size()) {
        qsizetype end = at;
        for (qsizetype length = 0; end < text.size() && (length = utf8SequenceLength(text, end)) > 0;)
            end += length;
        out.append(redact(QString::fromUtf8(text.sliced(at, end - at))).toUtf8());
        for (at = end; at < text.size() && utf8SequenceLength(text, at) == 0; ++at)
            out.append(text[at]);
    }
    return out;
}

std::string KoRedactor::redactBytes(std::string_view text) const
{
    if (m_secrets.isEmpty())
        return std::string(text);
    const QByteArray out = redactBytes(QByteArrayView(text.data(), qsizetype(text.size())));
    return std::string(out.constData(), size_t(out.size()));
}

KoRedactor::Excerpt KoRedactor::excerpt(QStringView text, qsizetype limit) const
{
    limit = std::max<qsizetype>(limit, 0);
    // Search a start that surely holds every mask of the quoted part: the quote and one
    // match's reach; more when masks took the place of more. A base64 run cut at the end of
    // the start decodes to what the quote can show of it.
    for (qsizetype window = limit + m_reach + 1;; window *= 2) {
        const qsizetype end = std::min(text.size(), window);
        const QStringView searched = text.left(end);
        const QList<Span> masks = spans(searched);
        Excerpt excerpt;
        qsizetype at = 0; // how much of the original the quote covers
        const auto takePlain = [&](qsizetype until) {
            qsizetype take = std::min(until - at, limit - excerpt.text.size());
            // Half of a surrogate pair is no character.
            if (take > 0 && take < until - at && text[at + take - 1].isHighSurrogate())
                --take;
            excerpt.text.append(text.mid(at, take));
            at += take;
            return at == until;
        };
        bool full = false;
        for (const Span& mask : masks) {
            if (!takePlain(mask.begin) || excerpt.text.size() + Mask.size() > limit) {
                full = true;
                break;
            }
            excerpt.text.append(Mask);
            at = mask.end;
        }
        if (!full)
            takePlain(searched.size());
        if (end == text.size() || at + m_reach < end) {
            excerpt.leftOut = text.size() - at;
            return excerpt;
        }
    }
}
