// The one redactor: which forms of a secret it finds, how it masks them, and that its cut
// never shows a start of what it masks.

#include <kocommon/KoRedactor.h>

#include <QTest>

namespace {

KoRedactor redactorOf(const QStringList& secrets)
{
    KoRedactor redactor;
    for (const QString& secret : secrets)
        redactor.addSecret(secret);
    return redactor;
}

QString base64(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toBase64());
}

/// Whether the text shows the first `length` characters of the secret anywhere.
bool showsStartOf(const QString& text, const QString& secret, qsizetype length)
{
    return text.contains(secret.left(length));
}

} // namespace

class TestRedactor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void masks_data()
    {
        QTest::addColumn<QStringList>("secrets");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");

        const QStringList pass{"pa ss"};
        QTest::newRow("nothing to mask") << pass << "nothing here" << "nothing here";
        QTest::newRow("inside a word") << pass << "xpa ssy" << "x***y";
        QTest::newRow("every occurrence") << pass << "pa ss, pa ss" << "***, ***";
        QTest::newRow("base64 and URL-encoded") << pass << "b64 cGEgc3M= url pa%20ss" << "b64 *** url ***";
        QTest::newRow("one secret inside another") << QStringList{"pa ss", "pa ss-longer"} << "pa ss-longer!" << "***!";
        // The union of overlapping secrets, not the first one and the rest of the second.
        QTest::newRow("overlapping") << QStringList{"abcd", "cdef"} << "<abcdef>" << "<***>";
        QTest::newRow("overlapping, other order") << QStringList{"cdef", "abcd"} << "<abcdef>" << "<***>";
        QTest::newRow("touching") << QStringList{"abcd", "efgh"} << "<abcdefgh>" << "<***>";
        QTest::newRow("apart") << QStringList{"abcd", "efgh"} << "<abcd efgh>" << "<*** ***>";
        QTest::newRow("masked text stays masked") << QStringList{"*"} << "a***b*" << "a***b***";

        // The forms a value takes in JSON: Qt's escapes, PHP's \/ and \uXXXX, surrogate pairs.
        const QString quoted = QStringLiteral("ab\"cd\\ef/gh");
        QTest::newRow("JSON escapes") << QStringList{quoted} << QStringLiteral("{\"p\":\"ab\\\"cd\\\\ef/gh\"}") << QStringLiteral("{\"p\":\"***\"}");
        QTest::newRow("JSON escaped slash") << QStringList{"pass/word"} << QStringLiteral("{\"p\":\"pass\\/word\"}") << QStringLiteral("{\"p\":\"***\"}");
        QTest::newRow("JSON unicode escapes") << QStringList{QStringLiteral("p\u00e4ssw\u00f6rd")}
                                              << QStringLiteral("{\"p\":\"p\\u00e4ssw\\u00f6rd\"}") << QStringLiteral("{\"p\":\"***\"}");
        QTest::newRow("JSON unicode escapes, upper case") << QStringList{QStringLiteral("p\u00e4ss")} << QStringLiteral("p\\u00E4ss") << "***";
        QTest::newRow("JSON escaped ASCII") << QStringList{"secret"} << QStringLiteral("\\u0073ecret") << "***";
        QTest::newRow("JSON surrogate pair") << QStringList{QStringLiteral("k\U0001F511y")} << QStringLiteral("\"k\\ud83d\\udd11y\"") << QStringLiteral("\"***\"");
        QTest::newRow("raw backslashes") << QStringList{QStringLiteral("a\\\\b")} << QStringLiteral("<a\\\\b>") << "<***>";
        QTest::newRow("a backslash that is no escape") << QStringList{QStringLiteral("a\\qb")} << QStringLiteral("a\\qb") << "***";
        QTest::newRow("escape of another character") << QStringList{"ab"} << QStringLiteral("a\\u0063") << QStringLiteral("a\\u0063");

        // A line break as it is, as JSON writes it, and as a trace writes it.
        const QString twoLines = QStringLiteral("top\nsecret");
        QTest::newRow("line break") << QStringList{twoLines} << "[top\nsecret]" << "[***]";
        QTest::newRow("line break escaped") << QStringList{twoLines} << QStringLiteral("[top\\nsecret]") << "[***]";
        QTest::newRow("CR LF escaped") << QStringList{QStringLiteral("a\r\nb")} << QStringLiteral("x a\\r\\nb") << "x ***";

        // Base64 that decodes to bytes holding the secret: a Basic credential of any user.
        QTest::newRow("Basic credential") << QStringList{"s3cr3t"} << "Authorization: Basic " + base64("ada:s3cr3t")
                                          << "Authorization: Basic ***";
        QTest::newRow("Basic credential, other user") << QStringList{"s3cr3t"} << "Basic " + base64("a-much-longer-name:s3cr3t") + "\r\n"
                                                      << "Basic ***\r\n";
        QTest::newRow("Basic credential in JSON") << QStringList{"s3cr3t"}
                                                  << QStringLiteral("{\"h\":\"Basic\\u0020") + base64("bob:s3cr3t") + QStringLiteral("\"}")
                                                  << QStringLiteral("{\"h\":\"Basic\\***\"}"); // the run of base64 characters, whole
        QTest::newRow("base64 of something else") << QStringList{"s3cr3t"} << "Basic " + base64("ada:other")
                                                  << "Basic " + base64("ada:other");
    }
    void masks()
    {
        QFETCH(QStringList, secrets);
        QFETCH(QString, text);
        QFETCH(QString, shown);
        const KoRedactor redactor = redactorOf(secrets);
        QCOMPARE(redactor.redact(text), shown);
        QCOMPARE(QString::fromUtf8(redactor.redactBytes(QByteArrayView(text.toUtf8()))), shown);
    }

    void emptyValueMasksNothing()
    {
        KoRedactor redactor;
        redactor.addSecret(QString());
        QVERIFY(redactor.isEmpty());
        QCOMPARE(redactor.redact(u"abc"), QString("abc"));
    }

    void bytesThatAreNoUtf8StayAsTheyAre()
    {
        const KoRedactor redactor = redactorOf({"pa ss"});
        QCOMPARE(redactor.redactBytes(QByteArrayView("\xff pa ss \xfe\xc3")), QByteArray("\xff *** \xfe\xc3"));
        QCOMPARE(redactor.redactBytes(std::string_view("log pa ss")), std::string("log ***"));
    }

    // Wherever a quote ends, it shows no start of a secret of two characters or more: the cut
    // falls before the mask or after it, never inside.
    void cutNeverShowsAStart_data()
    {
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("text");
        const QString secret = QStringLiteral("hunter2-very-secret");
        QTest::newRow("plain") << secret << "...." + secret + "....";
        QTest::newRow("JSON-escaped") << QStringLiteral("ab\"cd\\ef/gh") << QStringLiteral("....\"ab\\\"cd\\\\ef\\/gh\"....");
        QTest::newRow("with a line break") << QStringLiteral("top\nsecret") << "....top\nsecret....";
        QTest::newRow("base64") << secret << "...." + base64(secret) + "....";
        QTest::newRow("two touching") << secret << "...." + secret + secret + "....";
    }
    void cutNeverShowsAStart()
    {
        QFETCH(QString, secret);
        QFETCH(QString, text);
        const KoRedactor redactor = redactorOf({secret});
        for (qsizetype limit = 0; limit <= text.size() + 2; ++limit) {
            const KoRedactor::Excerpt cut = redactor.excerpt(text, limit);
            QVERIFY2(cut.text.size() <= limit, qPrintable(cut.text));
            QVERIFY2(!showsStartOf(cut.text, secret, 2), qPrintable(QStringLiteral("%1: %2").arg(limit).arg(cut.text)));
            QVERIFY2(!cut.text.endsWith(u"*") || cut.text.endsWith(KoRedactor::Mask), qPrintable(cut.text));
            // What is quoted and what is left out add up to the text.
            QVERIFY(cut.leftOut >= 0 && cut.leftOut <= text.size());
            if (cut.leftOut == 0)
                QCOMPARE(cut.text, redactor.redact(text));
        }
    }

    void cutCountsWhatItLeavesOut()
    {
        const KoRedactor redactor = redactorOf({"secret"});
        const KoRedactor::Excerpt cut = redactor.excerpt(u"ab secret cdef", 8);
        QCOMPARE(cut.text, QString("ab *** c"));
        QCOMPARE(cut.leftOut, 3);
        const KoRedactor none;
        const KoRedactor::Excerpt plain = none.excerpt(u"abcdef", 4);
        QCOMPARE(plain.text, QString("abcd"));
        QCOMPARE(plain.leftOut, 2);
        // Half of a surrogate pair is no character.
        const KoRedactor::Excerpt pair = none.excerpt(QStringLiteral("ab\U0001F600cd"), 3);
        QCOMPARE(pair.text, QString("ab"));
        QCOMPARE(pair.leftOut, 4);
    }

    // Only a bounded start of a long text is searched, yet a secret at the cut is still found,
    // also far from the start when the masks before it took the place of much text.
    void cutOfALongText()
    {
        const QString secret = QStringLiteral("0123456789abcdef");
        const KoRedactor redactor = redactorOf({secret});
        QString text;
        for (int i = 0; i < 2000; ++i)
            text += secret;
        text += QString(1000000, QLatin1Char('x'));
        const KoRedactor::Excerpt cut = redactor.excerpt(text, 8);
        QCOMPARE(cut.text, QString("***xxxxx"));
        QCOMPARE(cut.leftOut, 1000000 - 5);
        const QString straddling = QString(4094, QLatin1Char('y')) + secret + QString(10000000, QLatin1Char('z'));
        const KoRedactor::Excerpt atTheCut = redactor.excerpt(straddling, 4096);
        QCOMPARE(atTheCut.text, QString(4094, QLatin1Char('y')));
        QCOMPARE(atTheCut.leftOut, 16 + 10000000);
    }
};

QTEST_GUILESS_MAIN(TestRedactor)
#include "tst_redactor.moc"
