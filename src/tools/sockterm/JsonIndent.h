#pragma once

#include <QByteArray>

/// What --pretty shows of a received text.
struct IndentedJson
{
    QByteArray text;
    /// Empty, or one line that says why the text is shown compact instead of indented.
    QByteArray note;
};

/// Indenting repeats the indentation of a level on every line below it, so a message nested deep
/// would grow without bound: past this depth it is shown compact.
constexpr int MaxIndentedDepth = 64;
/// Nor may the indented text grow past this many times the message (plus MaxIndentedSlack).
constexpr int MaxIndentedGrowth = 8;
constexpr qsizetype MaxIndentedSlack = 64 * 1024;

/// A JSON text indented by two spaces a level, one member or element a line, with the members in
/// the order and the numbers in the form they came (a parsed document would sort the one and
/// reformat the other). A text that is not a JSON object or array comes back as it is. Past
/// MaxIndentedDepth or the growth above, it comes back compact (without white space between the
/// tokens) with a note.
IndentedJson indentedJson(const QByteArray& json);
