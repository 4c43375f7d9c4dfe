// The HTTP response reader, fed from buffers: framing, interim responses, limits and content
// decoding, each whole and one byte at a time, since a connection may split a response anywhere.

#include "vt_http_response.h"

#include <QTest>

#include <zlib.h>

using namespace Tester;
using State = HttpResponseReader::State;
using Failure = HttpResponseReader::Failure;

namespace {

// One mebibyte, 1,048,576 bytes. It is used both for limits and for the sizes of test bodies.
constexpr qint64 MiB = 1024 * 1024;

/// `data` compressed as a gzip stream (`gzip`) or a raw deflate stream without a header.
QByteArray compressed(const QByteArray& data, bool gzip)
{
    // Window bits of 15 + 16 make zlib add a gzip header and trailer; -15 gives a bare deflate
    // stream. Any setup failure aborts the test run.
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        qFatal("deflateInit2 failed");
    // The buffer is sized by deflateBound, so one call with Z_FINISH must finish the stream.
    // Anything other than Z_STREAM_END is treated as fatal.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        qFatal("deflate failed");
    // The buffer is cut to total_out, the number of bytes actually written.
    out.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// Builds a 200 head with extra fields and a length. For example, head("", 5) gives "HTTP/1.1 200
// OK\r\nContent-Length: 5\r\n\r\n".
QByteArray head(const QByteArray& fields, qsizetype length)
{
    return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + QByteArray::number(length) + "\r\n\r\n";
}

} // namespace

class TestHttpResponse : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void read_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("endOfInput");  // the connection ends after the input
        QTest::addColumn<bool>("headRequest");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<State>("state");
        QTest::addColumn<Failure>("failure");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error"); // contained in error()

        const qint64 limit = 64 * MiB;
        // Successful rows are not HEAD requests and use a 64 MiB limit. Their expected error is
        // empty, which every error string contains.
        const auto done = [&](const char* name, const QByteArray& input, bool eof, int status, const QByteArray& body) {
            QTest::newRow(name) << input << eof << false << limit << State::Done << Failure::None << status << body << "";
        };
        // Failed rows expect status -1 and an empty body; rowLimit lets a row use a smaller limit.
        const auto failed = [&](const char* name, const QByteArray& input, bool eof, Failure failure, const QString& error,
                                qint64 rowLimit = 64 * MiB) {
            QTest::newRow(name) << input << eof << false << rowLimit << State::Failed << failure << -1 << QByteArray() << error;
        };

        done("length", head("", 5) + "hello", false, 200, "hello");
        // Reading stops after the declared two bytes; the following bytes belong to no body.
        done("bytes after the body are not the body", head("", 2) + "okHTTP/1.1 200 OK\r\n", false, 200, "ok");
        done("empty body", head("", 0), false, 200, "");
        // With neither a length nor chunked coding, the body ends only at endOfInput.
        done("framed by the end of the connection", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nONE-LINE-BODY", true, 200,
             "ONE-LINE-BODY");
        done("chunked, with an extension and a trailer",
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;a=b\r\n world\r\n0\r\nX-T: 1\r\n\r\n", false,
             200, "hello world");
        // Chunked coding takes precedence: the body is the 4 chunked bytes, not 3.
        done("chunked wins over a length",
             "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nfour\r\n0\r\n\r\n", false, 200,
             "four");
        // Interim 1xx responses are skipped, and status and body come from the final response.
        done("100 Continue before the response", "HTTP/1.1 100 Continue\r\n\r\n" + head("", 2) + "ok", false, 200, "ok");
        done("103 Early Hints before the response",
             "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + head("", 2) + "ok", false, 200, "ok");
        // 204 and 304 end at the blank line, even though a length of 4 is declared.
        done("204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\n", false, 204, "");
        done("304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\n", false, 304, "");
        done("a status without a reason", "HTTP/1.1 404\r\nContent-Length: 1\r\n\r\nx", false, 404, "x");
        done("bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, 200, "ok");
        done("equal repeated lengths", head("Content-Length: 2\r\n", 2) + "ok", false, 200, "ok");
        done("redirect", "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 3\r\n\r\nabc", false, 302, "abc");
        done("gzip", head("Content-Encoding: gzip\r\n", compressed("hello gzip", true).size()) + compressed("hello gzip", true),
             false, 200, "hello gzip");
        done("raw deflate", head("Content-Encoding: deflate\r\n", compressed("raw", false).size()) + compressed("raw", false),
             false, 200, "raw");
        const QByteArray twoMembers = compressed("one ", true) + compressed("two", true);
        // Two gzip members in a row decode into one body, "one two".
        done("gzip of two members", head("Content-Encoding: gzip\r\n", twoMembers.size()) + twoMembers, false, 200, "one two");
        const QByteArray large(11 * MiB, 'z');
        done("gzip of more than 10 MiB", head("Content-Encoding: gzip\r\n", compressed(large, true).size()) + compressed(large, true),
             false, 200, large);
        // The declared length of 10 is ignored for HEAD, so the response is Done with no body
        // bytes.
        QTest::newRow("HEAD has no body") << head("", 10) << false << true << limit << State::Done << Failure::None << 200
                                          << QByteArray() << "";

        failed("nothing came", "", true, Failure::NotHttp, "Connection closed without a response");
        failed("not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false, Failure::NotHttp, "the reply is not HTTP: it starts with 'SSH-2.0");
        failed("garbage", "garbage without a status\r\n\r\n", false, Failure::NotHttp, "the reply is not HTTP");
        failed("status that is no number", "HTTP/1.1 abc OK\r\n\r\n", false, Failure::NotHttp, "invalid status line");
        failed("closed in the head", "HTTP/1.1 200 OK\r\nServer:", true, Failure::NotHttp, "Connection closed in the response head");
        failed("header line without a colon", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", false, Failure::NotHttp, "invalid header line");
        // The message counts what arrived, 3 bytes, against the 10 declared.
        failed("cut short", head("", 10) + "abc", true, Failure::Broken, "Connection closed after 3 of 10 body bytes");
        failed("chunked, cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true, Failure::Broken,
               "before the last chunk");
        failed("chunk size that is no number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
               Failure::Broken, "invalid chunk size 'zz'");
        failed("chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n", false,
               Failure::Broken, "a chunk is longer than its size");
        failed("lengths that differ", head("Content-Length: 3\r\n", 2) + "ok", false, Failure::Broken, "invalid Content-Length");
        failed("length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", false, Failure::Broken,
               "invalid Content-Length '1x'");
        failed("unknown transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, Failure::Broken,
               "unsupported Transfer-Encoding 'gzip'");
        // The declared length alone exceeds the limit, so the reader fails before any body byte
        // arrives.
        failed("declared body over the limit", head("", 64 * MiB + 1), false, Failure::TooLarge,
               "body exceeds the 64 MiB limit");
        // This body is framed by the end of the connection. It must fail once it passes 1 MiB,
        // without waiting for endOfInput.
        failed("body over the limit", "HTTP/1.1 200 OK\r\n\r\n" + QByteArray(MiB + 1, 'x'), false, Failure::TooLarge,
               "body exceeds the 1 MiB limit", MiB);
        // Two MiB of zero bytes compress to a small stream; the limit applies to the decoded size.
        const QByteArray bomb = compressed(QByteArray(2 * MiB, '\0'), true);
        failed("decoded body over the limit", head("Content-Encoding: gzip\r\n", bomb.size()) + bomb, false, Failure::TooLarge,
               "body exceeds the 1 MiB limit", MiB);
        // A 17-byte status line plus 80000 fields of 14 bytes comes to 1,120,017 bytes, past the
        // 1,048,576 limit, with no blank line to end the head.
        failed("head over its limit", "HTTP/1.1 200 OK\r\n" + QByteArray("X-Endless: y\r\n").repeated(80000), false,
               Failure::TooLarge, "response head exceeds the 1 MiB limit");
        QByteArray damaged = compressed("hello gzip", true);
        // XOR with 0x5a changes one byte past the 10-byte gzip header. The row expects zlib's data
        // check to fail.
        damaged[12] = char(damaged[12] ^ 0x5a);
        failed("damaged gzip", head("Content-Encoding: gzip\r\n", damaged.size()) + damaged, false, Failure::Broken,
               "Decompression failed: incorrect data check");
        // Dropping 6 of the 8 trailer bytes makes the stream end before zlib reaches its end.
        const QByteArray truncated = compressed("hello gzip", true).chopped(6);
        failed("gzip that ends early", head("Content-Encoding: gzip\r\n", truncated.size()) + truncated, false, Failure::Broken,
               "Decompression failed: the compressed body ended early");
        // Plain text labeled gzip fails on its first bytes, as zlib reports a bad header.
        failed("no gzip at all", head("Content-Encoding: gzip\r\n", 5) + "plain", false, Failure::Broken,
               "Decompression failed: incorrect header check");
    }

    // Each row runs twice with a fresh reader, fed whole and then one byte at a time. Both passes
    // must agree, since a connection can split a response anywhere.
    void read()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, endOfInput);
        QFETCH(bool, headRequest);
        QFETCH(qint64, limit);
        QFETCH(State, state);
        QFETCH(Failure, failure);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);

        // Whole, then a byte at a time (the large rows only whole, to keep the test quick).
        for (const bool bytewise : {false, true}) {
            // Rows above 64 KiB are only fed whole, to keep the test quick.
            if (bytewise && input.size() > 64 * 1024)
                continue;
            // A new reader is made for each pass, because a reader keeps its state between feeds.
            HttpResponseReader reader(limit, headRequest);
            if (bytewise) {
                for (qsizetype i = 0; i < input.size(); ++i)
                    reader.feed(QByteArrayView(input).sliced(i, 1));
            } else {
                reader.feed(input);
            }
            if (endOfInput)
                reader.endOfInput();
            const QByteArray where = bytewise ? "fed a byte at a time" : "fed whole";
            QVERIFY2(reader.state() == state, qPrintable(where + ": " + reader.error()));
            QVERIFY2(reader.failure() == failure, where.constData());
            QVERIFY2(reader.error().contains(error), qPrintable(where + ": " + reader.error()));
            // Status and body are only meaningful, and only compared, when reading ended in Done.
            if (state == State::Done) {
                QVERIFY2(reader.status() == status, where.constData());
                QVERIFY2(reader.body() == body, qPrintable(where + ": " + reader.body().left(80)));
            }
        }
    }

    // Headers keep their order, repeats and spelling. The folded line is joined with a space and
    // counts as one header, giving 4. Lookup ignores case, returns the first match, and gives a
    // null array for a missing name.
    void headersKeepTheirOrderAndRepeats()
    {
        HttpResponseReader reader(MiB);
        reader.feed("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Folded: one\r\n two\r\nset-cookie: b=2\r\nContent-Length: 0\r\n\r\n");
        QCOMPARE(reader.state(), State::Done);
        QCOMPARE(reader.reason(), "OK");
        QCOMPARE(reader.headers().size(), 4);
        QCOMPARE(reader.header("SET-COOKIE"), "a=1");
        QCOMPARE(reader.headers().at(2), (HttpResponseReader::Header{"set-cookie", "b=2"}));
        QCOMPARE(reader.header("x-folded"), "one two");
        QCOMPARE(reader.header("missing"), QByteArray());
    }

    // A body framed by the end of the connection stays in state Body across feeds, and is Done
    // only after endOfInput.
    void untilCloseWaitsForTheEnd()
    {
        HttpResponseReader reader(MiB);
        reader.feed("HTTP/1.0 200 OK\r\n\r\npart");
        QCOMPARE(reader.state(), State::Body);
        reader.feed(" more");
        reader.endOfInput();
        QCOMPARE(reader.state(), State::Done);
        QCOMPARE(reader.body(), "part more");
    }
};

QTEST_GUILESS_MAIN(TestHttpResponse)
#include "tst_http_response.moc"
