#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <string>
#include <string_view>

/// Keeps secret values out of what a program prints or writes. A value shows as "***" in the
/// forms it takes on the way out as well: as a JSON string escapes it (`\"`, `\\`, `\/`, `\n`,
/// `\u00e4`), base64- and URL-encoded, and inside any base64 text that decodes to bytes holding
/// it (the `user:password` of a Basic credential). Matches that overlap or touch are masked as
/// one, so that no end of a secret is left beside a mask.
///
/// Mask first, then cut or escape: a cut secret is no longer found, and an escaped one has
/// taken yet another form. `excerpt` is the one cut that knows where the masks are.
class KoRedactor
{
public:
    static constexpr QStringView Mask = u"***";

    /// Adds a value to mask; an empty one would mask nothing and is ignored.
    void addSecret(const QString& value);
    bool isEmpty() const { return m_secrets.isEmpty(); }

    QString redact(QStringView text) const;
    /// The same for bytes that need not be UTF-8 (a file name in a line): their UTF-8
    /// stretches are masked, other bytes stay as they are.
    QByteArray redactBytes(QByteArrayView text) const;
    std::string redactBytes(std::string_view text) const;

    /// The start of a text as a bounded quote shows it.
    struct Excerpt
    {
        QString text;         ///< masked, at most the limit, never ending inside a mask or a surrogate pair
        qsizetype leftOut = 0; ///< characters of the original text after the quoted part
    };
    /// Masks, then keeps at most `limit` characters. Only a bounded start of a long text is
    /// searched, so that quoting 4 KiB of a 10 MB frame does not copy the frame.
    Excerpt excerpt(QStringView text, qsizetype limit) const;

    /// Where the masks of a text go: [begin, end) of the original, sorted, none touching.
    struct Span
    {
        qsizetype begin;
        qsizetype end;
    };
    QList<Span> spans(QStringView text) const;

private:
    struct Secret
    {
        QString value;
        QByteArray utf8;
        QStringList encodedForms; ///< base64, base64url and URL-encoded
    };

    void addJsonMatches(QStringView text, const QString& value, QList<Span>& found) const;
    void addBase64Matches(QStringView text, QList<Span>& found) const;

    QList<Secret> m_secrets;
    qsizetype m_reach = 0;         ///< the longest text one match of a value can take, base64 runs aside
    qsizetype m_shortestRun = 0;   ///< the shortest base64 run that can hold a value
};
