/*
 * Parses an HTTP/1.x response from bytes fed in as they arrive, holding the unconsumed ones in
 * m_pending. feed runs readHead while the state is Head; interim responses loop back for another
 * head. startBody then picks the framing from Transfer-Encoding, Content-Length or connection
 * close. readBody and readChunked pass body bytes through keep, which inflates gzip or deflate
 * with BodyDecoder and enforces m_bodyLimit. endOfInput settles what a closed connection means in
 * each state. The state goes Head, Body, Done, or to Failed through fail at any step, after which
 * further input is ignored.
 */
#include "vt_http_response.h"

#include <zlib.h>

#include <algorithm>
#include <utility>

namespace Tester {

namespace {

constexpr qint64 MiB = 1024 * 1024;

/// The first bytes of what came, with what a terminal or a log would garble made visible.
QString visibleStart(QByteArrayView bytes)
{
    QString text;
    // At most 40 bytes are shown; anything outside printable ASCII appears as an escape, so ESC
    // shows as \x1b.
    for (char c : bytes.first(std::min<qsizetype>(bytes.size(), 40))) {
        const auto byte = static_cast<unsigned char>(c);
        text += byte >= 0x20 && byte < 0x7f ? QString(QLatin1Char(c)) : QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
    }
    return text;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

/// A Content-Length value: digits only, several equal values allowed (some servers repeat
/// it); -1 when it cannot be used.
qint64 contentLength(const QList<QByteArray>& values)
{
    qint64 length = -1;
    for (const QByteArray& value : values) {
        for (const QByteArray& item : value.split(',')) {
            const QByteArray digits = item.trimmed();
            bool ok = !digits.isEmpty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
            const qint64 parsed = ok ? digits.toLongLong(&ok) : -1;
            // "10, 10" gives 10; "10, 12", an empty item, a sign or a number too large for qint64
            // gives -1.
            if (!ok || (length != -1 && parsed != length))
                return -1;
            length = parsed;
        }
    }
    return length;
}

} // namespace

/// Inflates a gzip or deflate body as it arrives, so that neither the compressed nor the
/// decoded body is ever held beyond the limit.
class BodyDecoder
{
public:
    // A deflate body starts its decoder only once its first two bytes are seen, in decode.
    explicit BodyDecoder(bool gzip) : m_gzip(gzip)
    {
        // 15 + 32: a zlib or a gzip stream, told apart by its header.
        if (gzip)
            m_ok = inflateInit2(&m_stream, 15 + 32) == Z_OK;
    }
    ~BodyDecoder()
    {
        if (m_ok)
            inflateEnd(&m_stream);
    }
    BodyDecoder(const BodyDecoder&) = delete;
    BodyDecoder& operator=(const BodyDecoder&) = delete;

    /// Appends what `input` decodes to into `out`, at most up to `limit` bytes of out; false
    /// with error() set when the data is no valid stream.
    bool decode(QByteArrayView input, QByteArray& out, qint64 limit)
    {
        if (!m_gzip && !m_ok) {
            // Servers disagree on what "deflate" means: many send a raw deflate stream without
            // the zlib header, which its first two bytes tell apart.
            m_start.append(input);
            if (m_start.size() < 2)
                return true;
            const auto cmf = static_cast<unsigned char>(m_start[0]);
            const auto flg = static_cast<unsigned char>(m_start[1]);
            // A zlib header has compression method 8 and, read as a 16-bit number, is a multiple
            // of 31. For 78 9C: 0x789C = 30876 = 31 × 996, so it is zlib (15); otherwise raw
            // deflate (-15).
            const bool zlibHeader = (cmf & 0x0f) == 8 && (cmf * 256 + flg) % 31 == 0;
            if (inflateInit2(&m_stream, zlibHeader ? 15 : -15) != Z_OK)
                return setError(QStringLiteral("the decoder could not start"));
            m_ok = true;
            // m_ok is now set, so this call takes the inflate path below and recurses only once.
            return decode(std::exchange(m_start, {}), out, limit);
        }
        if (!m_ok)
            return setError(QStringLiteral("the decoder could not start"));
        // zlib's next_in is not const; inflate only reads through it.
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        m_stream.avail_in = uInt(input.size());
        while (m_stream.avail_in > 0) {
            // Input left after a finished stream is either the next gzip member or an error.
            if (m_ended && !restart())
                return false;
            char chunk[16 * 1024];
            m_stream.next_out = reinterpret_cast<Bytef*>(chunk);
            m_stream.avail_out = sizeof chunk;
            const int result = inflate(&m_stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
                return setError(QString::fromLatin1(m_stream.msg ? m_stream.msg : zError(result)));
            const qint64 produced = qint64(sizeof chunk - m_stream.avail_out);
            // At most one byte past the limit is kept, enough for the caller to see the overflow.
            // With limit 10, out at 8 and 16 bytes produced, 3 are appended, making 11 > 10.
            out.append(chunk, std::min(produced, limit + 1 - out.size()));
            if (out.size() > limit)
                return true;
            m_ended = result == Z_STREAM_END;
            // No output and a buffer error mean no progress is possible with the input so far; the
            // loop waits for more.
            if (result == Z_BUF_ERROR && produced == 0)
                break;
        }
        return true;
    }

    /// Whether the stream was whole when the body ended.
    bool complete() const { return m_ended; }
    const QString& error() const { return m_error; }

private:
    bool setError(const QString& error)
    {
        m_error = error;
        return false;
    }

    /// A gzip body may hold several members one after the other; anything else after the end
    /// of the stream is an error.
    bool restart()
    {
        if (!m_gzip)
            return setError(QStringLiteral("data after the end of the compressed stream"));
        m_ended = false;
        return inflateReset(&m_stream) == Z_OK || setError(QStringLiteral("the decoder could not restart"));
    }

    z_stream m_stream{};
    bool m_gzip;
    bool m_ok = false;
    bool m_ended = false;
    QByteArray m_start; // of a deflate body, until its kind is known
    QString m_error;
};

HttpResponseReader::HttpResponseReader(qint64 bodyLimit, bool headRequest)
    : m_bodyLimit(bodyLimit), m_headRequest(headRequest)
{
}

HttpResponseReader::~HttpResponseReader() = default;

QByteArray HttpResponseReader::header(QByteArrayView name) const
{
    // The first header of that name wins, compared case-insensitively; an absent header and an
    // empty value both give empty bytes.
    for (const Header& header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

void HttpResponseReader::feed(QByteArrayView bytes)
{
    // After Done or Failed, extra bytes are dropped.
    if (bytes.isEmpty() || m_state == State::Done || m_state == State::Failed)
        return;
    m_started = true;
    m_pending.append(bytes);
    // readHead returns true only after an interim response, so that the next head is read from
    // what remains.
    while (m_state == State::Head && readHead()) {
    }
    // Bytes that arrived together with the head are read as body at once.
    if (m_state == State::Body)
        readBody();
}

void HttpResponseReader::endOfInput()
{
    switch (m_state) {
    case State::Head:
        // A peer that sent something non-HTTP is named by its first bytes; otherwise the message
        // tells a cut-off head from no reply at all.
        if (m_started && !looksLikeHttp())
            failNotHttp();
        else if (m_started)
            fail(Failure::NotHttp, QStringLiteral("Connection closed in the response head"));
        else
            fail(Failure::NotHttp, QStringLiteral("Connection closed without a response"));
        return;
    case State::Body:
        // Only a body framed by the close ends normally here; a length or chunked body is cut
        // short.
        if (m_framing == Framing::UntilClose)
            finish();
        else
            fail(Failure::Broken, cutShortText());
        return;
    case State::Done:
    case State::Failed:
        return;
    }
}

bool HttpResponseReader::looksLikeHttp() const
{
    // A prefix of "HTTP/" also counts, so "HTT" waits for more while "HELLO" fails. An empty
    // buffer counts as HTTP.
    return QByteArrayView("HTTP/").startsWith(QByteArrayView(m_pending).first(std::min<qsizetype>(m_pending.size(), 5)));
}

void HttpResponseReader::failNotHttp()
{
    fail(Failure::NotHttp, QStringLiteral("the reply is not HTTP: it starts with '%1'").arg(visibleStart(m_pending)));
}

bool HttpResponseReader::readHead()
{
    // Servers end lines with CRLF; a bare LF is taken too, as every client does.
    qsizetype end = m_pending.indexOf("\r\n\r\n");
    qsizetype after = end + 4;
    const qsizetype bare = m_pending.indexOf("\n\n");
    // Whichever terminator comes first ends the head.
    if (bare != -1 && (end == -1 || bare < end)) {
        end = bare;
        after = bare + 2;
    }
    if (!looksLikeHttp()) {
        // Named once there is enough of it to recognise.
        if (m_pending.contains('\n') || m_pending.size() >= 40)
            failNotHttp();
        return false;
    }
    if (end == -1) {
        // No complete head within HeadLimit bytes fails instead of buffering forever.
        if (m_pending.size() > HeadLimit)
            fail(Failure::TooLarge, QStringLiteral("response head exceeds the %1 MiB limit").arg(HeadLimit / MiB));
        return false;
    }
    const QByteArray head = m_pending.left(end);
    // The head and its terminator are consumed; whatever follows is the next head or the body.
    m_pending.remove(0, after);
    if (!parseHead(head))
        return false;
    // An interim response (100 Continue, 103 Early Hints) is followed by the real one.
    if (m_status >= 100 && m_status < 200 && m_status != 101) {
        // The interim response's headers are discarded so that the final response starts clean.
        m_headers.clear();
        m_status = 0;
        return true;
    }
    return startBody();
}

bool HttpResponseReader::parseHead(QByteArrayView head)
{
    QList<QByteArrayView> lines;
    // The <= makes the text after the last line break a line too.
    for (qsizetype start = 0; start <= head.size();) {
        qsizetype end = head.indexOf('\n', start);
        if (end == -1)
            end = head.size();
        QByteArrayView line = head.sliced(start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        lines.append(line);
        start = end + 1;
    }
    // "HTTP/1.1 200 OK": the version, a space, three digits, then the reason if any.
    const QByteArrayView statusLine = lines.value(0);
    const qsizetype space = statusLine.indexOf(' ');
    const QByteArrayView code = space == -1 ? QByteArrayView() : statusLine.sliced(space + 1).first(std::min<qsizetype>(3, statusLine.size() - space - 1));
    const bool digits = code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
    // In "HTTP/1.1 200 OK", the space is at 8 and the code is "200". Byte 12 must be a space, or
    // the line must end there; "HTTP/1.1 2000" fails.
    const bool ends = space != -1
                      && (statusLine.size() > space + 4 ? statusLine.at(space + 4) == ' ' : statusLine.size() == space + 4);
    if (!digits || !ends || code.at(0) == '0') {
        fail(Failure::NotHttp, QStringLiteral("invalid status line '%1'").arg(visibleStart(statusLine)));
        return false;
    }
    m_status = code.toInt();
    // The reason starts after the code and its space; "HTTP/1.1 200" has none.
    m_reason = statusLine.size() > space + 5 ? statusLine.sliced(space + 5).trimmed().toByteArray() : QByteArray();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArrayView line = lines[i];
        // A line that starts with white space continues the one before (obsolete, still sent).
        if (!line.isEmpty() && isSpace(line.front()) && !m_headers.isEmpty()) {
            m_headers.last().second += ' ' + line.trimmed().toByteArray();
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        // A line with no colon, or one starting with it, has no header name.
        if (colon <= 0) {
            fail(Failure::NotHttp, QStringLiteral("invalid header line '%1'").arg(visibleStart(line)));
            return false;
        }
        m_headers.append({line.first(colon).trimmed().toByteArray(), line.sliced(colon + 1).trimmed().toByteArray()});
    }
    return true;
}

bool HttpResponseReader::startBody()
{
    // These responses carry no body. A 101 reaches here and ends the response too. Returning false
    // stops the head loop in feed.
    if (m_headRequest || m_status == 204 || m_status == 304 || (m_status >= 100 && m_status < 200)) {
        finish();
        return false;
    }
    QList<QByteArray> lengths;
    QByteArray transferCoding;
    for (const Header& header : std::as_const(m_headers)) {
        if (header.first.compare("Content-Length", Qt::CaseInsensitive) == 0)
            lengths.append(header.second);
        else if (header.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            transferCoding += (transferCoding.isEmpty() ? "" : ",") + header.second;
    }
    // Only the first Content-Encoding header is read; a stacked value such as "gzip, deflate"
    // matches none of these and the body stays as sent.
    const QByteArray coding = header("Content-Encoding").trimmed().toLower();
    if (coding == "gzip" || coding == "x-gzip" || coding == "deflate")
        m_decoder = std::make_unique<BodyDecoder>(coding != "deflate");
    // Content codings that were not asked for are passed on as they came.

    if (!transferCoding.isEmpty()) {
        // Only the last coding decides the framing: "chunked" gives chunks, while "chunked,
        // identity" reads until close.
        const QByteArray last = transferCoding.split(',').last().trimmed().toLower();
        for (const QByteArray& item : transferCoding.split(',')) {
            const QByteArray name = item.trimmed().toLower();
            if (name != "chunked" && name != "identity") {
                fail(Failure::Broken, QStringLiteral("unsupported Transfer-Encoding '%1'").arg(QString::fromLatin1(transferCoding)));
                return false;
            }
        }
        // A length beside a chunked coding is ignored: the chunks frame the body.
        m_framing = last == "chunked" ? Framing::Chunked : Framing::UntilClose;
    } else if (!lengths.isEmpty()) {
        m_declared = contentLength(lengths);
        if (m_declared < 0) {
            fail(Failure::Broken, QStringLiteral("invalid Content-Length '%1'").arg(QString::fromLatin1(lengths.join(", "))));
            return false;
        }
        // With a decoder, the declared length counts compressed bytes, so the limit is checked on
        // the decoded output as it grows.
        if (m_declared > m_bodyLimit && !m_decoder) {
            fail(Failure::TooLarge, QStringLiteral("body exceeds the %1 MiB limit").arg(m_bodyLimit / MiB));
            return false;
        }
        m_framing = Framing::Length;
        m_remaining = m_declared;
        if (!m_decoder)
            m_body.reserve(m_declared);
    } else {
        m_framing = Framing::UntilClose;
    }
    m_state = State::Body;
    // A zero length finishes now; no bytes would ever arrive to trigger it.
    if (m_framing == Framing::Length && m_remaining == 0)
        finish();
    // False ends the head loop; feed's readBody then takes any bytes left in m_pending.
    return false;
}

void HttpResponseReader::readBody()
{
    switch (m_framing) {
    case Framing::Chunked:
        readChunked();
        return;
    case Framing::Length: {
        const qsizetype take = qsizetype(std::min<qint64>(m_remaining, m_pending.size()));
        const QByteArray raw = m_pending.left(take);
        // Bytes beyond the declared length are dropped along with the rest of the buffer.
        m_pending.clear();
        m_remaining -= take;
        if (keep(raw) && m_remaining == 0)
            finish();
        return;
    }
    case Framing::UntilClose:
    case Framing::None:
        keep(std::exchange(m_pending, {}));
        return;
    }
}

void HttpResponseReader::readChunked()
{
    // Each step consumes what it can and returns when it needs more input, so a chunk split across
    // feeds resumes in the same part.
    while (m_state == State::Body) {
        switch (m_chunkPart) {
        case ChunkPart::Size: {
            const qsizetype end = m_pending.indexOf('\n');
            if (end == -1) {
                // A size line still without a line break after 1024 bytes is taken as garbage.
                if (m_pending.size() > 1024)
                    fail(Failure::Broken, QStringLiteral("invalid chunk size line '%1'").arg(visibleStart(m_pending)));
                return;
            }
            QByteArray line = m_pending.left(end).trimmed();
            m_pending.remove(0, end + 1);
            // Chunk extensions after ';' are ignored: "1a;x=y" gives 26.
            if (const qsizetype extension = line.indexOf(';'); extension != -1)
                line.truncate(extension);
            line = line.trimmed();
            // At most 15 hex digits means at most 60 bits, so the size always fits in qint64.
            bool ok = !line.isEmpty() && line.size() <= 15;
            const qint64 size = ok ? line.toLongLong(&ok, 16) : -1;
            if (!ok || size < 0) {
                fail(Failure::Broken, QStringLiteral("invalid chunk size '%1'").arg(visibleStart(line)));
                return;
            }
            m_remaining = size;
            // A zero-size chunk is the last one; trailer lines follow.
            m_chunkPart = size == 0 ? ChunkPart::Trailer : ChunkPart::Data;
            break;
        }
        case ChunkPart::Data: {
            const qsizetype take = qsizetype(std::min<qint64>(m_remaining, m_pending.size()));
            // An empty buffer waits for more data instead of spinning.
            if (take == 0)
                return;
            const QByteArray raw = m_pending.left(take);
            m_pending.remove(0, take);
            m_remaining -= take;
            if (!keep(raw))
                return;
            if (m_remaining == 0)
                m_chunkPart = ChunkPart::DataEnd;
            break;
        }
        case ChunkPart::DataEnd: {
            const qsizetype end = m_pending.indexOf('\n');
            if (end == -1) {
                // The line ending after the data is at most CR LF, so more than two bytes without
                // a line break means the chunk ran past its size.
                if (m_pending.size() > 2)
                    fail(Failure::Broken, QStringLiteral("a chunk is longer than its size"));
                return;
            }
            if (!m_pending.left(end).trimmed().isEmpty()) {
                fail(Failure::Broken, QStringLiteral("a chunk is longer than its size"));
                return;
            }
            m_pending.remove(0, end + 1);
            m_chunkPart = ChunkPart::Size;
            break;
        }
        case ChunkPart::Trailer: {
            // Trailer fields are read and dropped; an empty line ends the body.
            const qsizetype end = m_pending.indexOf('\n');
            if (end == -1) {
                if (m_pending.size() > HeadLimit)
                    fail(Failure::TooLarge, QStringLiteral("response trailer exceeds the %1 MiB limit").arg(HeadLimit / MiB));
                return;
            }
            // The first empty line after the zero chunk ends the body.
            const bool last = m_pending.left(end).trimmed().isEmpty();
            m_pending.remove(0, end + 1);
            if (last)
                finish();
            break;
        }
        }
    }
}

bool HttpResponseReader::keep(QByteArrayView raw)
{
    // The raw count is of bytes as received (compressed, when a decoder runs); cutShortText and
    // finish use it.
    m_rawReceived += raw.size();
    if (m_decoder) {
        if (!m_decoder->decode(raw, m_body, m_bodyLimit)) {
            fail(Failure::Broken, QStringLiteral("Decompression failed: %1").arg(m_decoder->error()));
            return false;
        }
    } else {
        // One byte past the limit is enough to trip the check below.
        m_body.append(raw.first(std::min<qsizetype>(raw.size(), m_bodyLimit + 1 - m_body.size())));
    }
    if (m_body.size() > m_bodyLimit) {
        fail(Failure::TooLarge, QStringLiteral("body exceeds the %1 MiB limit").arg(m_bodyLimit / MiB));
        return false;
    }
    return true;
}

void HttpResponseReader::finish()
{
    // A compressed body that never reached its stream end fails. An empty body, with no raw bytes,
    // is accepted as empty.
    if (m_decoder && !m_decoder->complete() && m_rawReceived > 0) {
        fail(Failure::Broken, QStringLiteral("Decompression failed: the compressed body ended early"));
        return;
    }
    m_state = State::Done;
    m_pending.clear();
}

void HttpResponseReader::fail(Failure failure, const QString& error)
{
    // Clearing m_pending and setting Failed makes feed and endOfInput ignore everything after.
    m_state = State::Failed;
    m_failure = failure;
    m_error = error;
    m_pending.clear();
}

QString HttpResponseReader::cutShortText() const
{
    // A length-framed body reports how far it got. Any other body reaches here only when chunked,
    // so it reports raw bytes received before the last chunk.
    if (m_framing == Framing::Length)
        return QStringLiteral("Connection closed after %1 of %2 body bytes").arg(m_declared - m_remaining).arg(m_declared);
    return QStringLiteral("Connection closed after %1 body bytes, before the last chunk").arg(m_rawReceived);
}

} // namespace Tester
