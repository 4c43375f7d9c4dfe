#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>

namespace Tester {

class BodyDecoder;

/// Reads one HTTP/1.1 response from the bytes of a connection, without the connection: it is
/// fed what arrives and told when the input ends, so that every framing rule can be tested
/// from a buffer.
class HttpResponseReader
{
public:
    using Header = QPair<QByteArray, QByteArray>;

    enum class State : uint8_t {
        Head,     ///< reading the status line and the headers
        Body,     ///< reading the body
        Done,     ///< the response is whole
        Failed,   ///< see failure() and error()
    };

    enum class Failure : uint8_t {
        None,
        NotHttp,    ///< what came is no HTTP response head
        TooLarge,   ///< the head or the body is over its limit
        Broken,     ///< the head was good, the body is not (cut short, bad framing, bad coding)
    };

    /// The most of a response head: far above real servers, far below what fills the memory.
    static constexpr qint64 HeadLimit = 1024 * 1024;

    /// `bodyLimit` bounds the body as it is delivered, after decompression. A response to a
    /// HEAD request has no body whatever its headers say.
    explicit HttpResponseReader(qint64 bodyLimit, bool headRequest = false);
    ~HttpResponseReader();
    HttpResponseReader(const HttpResponseReader&) = delete;
    HttpResponseReader& operator=(const HttpResponseReader&) = delete;

    /// Takes the next bytes of the connection. Bytes after the end of the response are ignored.
    void feed(QByteArrayView bytes);
    /// The connection has ended: a body framed by the end of the connection is now whole.
    void endOfInput();

    State state() const { return m_state; }
    Failure failure() const { return m_failure; }
    /// Why the response failed, for a failure text.
    const QString& error() const { return m_error; }
    /// Whether any byte of a response came.
    bool started() const { return m_started; }

    /// The final status (interim 1xx responses are skipped); 0 until the head is read.
    int status() const { return m_status; }
    /// The reason phrase of the final status line ("Not Found").
    const QByteArray& reason() const { return m_reason; }
    const QList<Header>& headers() const { return m_headers; }
    /// The value of the first header of this name (case-insensitive), empty when there is none.
    QByteArray header(QByteArrayView name) const;
    /// The body received so far, decoded.
    const QByteArray& body() const { return m_body; }
    QByteArray takeBody() { return std::move(m_body); }

private:
    enum class Framing : uint8_t { None, Length, Chunked, UntilClose };
    enum class ChunkPart : uint8_t { Size, Data, DataEnd, Trailer };

    bool looksLikeHttp() const;
    void failNotHttp();
    bool readHead();
    bool parseHead(QByteArrayView head);
    bool startBody();
    void readBody();
    void readChunked();
    /// Takes raw body bytes through the content decoder into the body.
    bool keep(QByteArrayView raw);
    void finish();
    void fail(Failure failure, const QString& error);
    QString cutShortText() const;

    qint64 m_bodyLimit;
    bool m_headRequest;
    State m_state = State::Head;
    Failure m_failure = Failure::None;
    QString m_error;
    bool m_started = false;
    QByteArray m_pending; // bytes not yet taken: a head not yet whole, or a chunk line
    int m_status = 0;
    QByteArray m_reason;
    QList<Header> m_headers;
    Framing m_framing = Framing::None;
    qint64 m_remaining = 0;  // body bytes still to come with Length, or of the current chunk
    qint64 m_declared = 0;   // Content-Length
    qint64 m_rawReceived = 0;
    ChunkPart m_chunkPart = ChunkPart::Size;
    std::unique_ptr<BodyDecoder> m_decoder;
    QByteArray m_body;
};

} // namespace Tester
