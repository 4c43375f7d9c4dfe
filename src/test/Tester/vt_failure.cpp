/*
 * Builds Failure records and turns them into report text. failureOf fills an item's failure text
 * with the playbook entry it concerns, and recordFailure fills a report record's headline.
 * mergeFailures folds one check's failures into a single record. failureText lays out a record in
 * one of three forms, with positions counted from zero. The excerpt helpers mask secrets through
 * the Secrets singleton before cutting long outputs and values.
 */
#include "vt_failure.h"

#include "vt_secrets.h"

#include <QStringList>

namespace Tester {

// message stays empty, so the headline built from this failure shows only its position and text.
Failure failureOf(const QString& text, Place textLocation)
{
    Failure failure;
    failure.ok = false;
    failure.text = text;
    failure.textLocation = textLocation;
    return failure;
}

Failure failureOf(const QString& text, const YAML::Mark& textLocation)
{
    return failureOf(text, Position::of(textLocation));
}

// No position is set: a report record has no playbook entry.
Failure recordFailure(const QString& message, const QString& text)
{
    Failure failure;
    failure.ok = false;
    failure.message = message;
    failure.text = text;
    return failure;
}

// The first failure is kept whole: message, positions, outputs and response. Later failures add
// only their text, one per line, and empty texts are skipped; e.g. texts "A", "" and "B" give
// "A\nB".
Failure mergeFailures(const QList<Failure>& failures)
{
    if (failures.isEmpty())
        return Failure{};
    Failure merged = failures.first();
    merged.ok = false;
    for (qsizetype i = 1; i < failures.size(); ++i) {
        const QString& text = failures.at(i).text;
        if (text.isEmpty())
            continue;
        if (!merged.text.isEmpty())
            merged.text += QLatin1Char('\n');
        merged.text += text;
    }
    return merged;
}

namespace {

/// "line:column" counted from 0, as every failure text counts.
QString placeText(const Position& position)
{
    return position.countedFrom(Position::Origin::Zero).text();
}

QString section(const char* title, const QString& body)
{
    // An empty body gives an empty string, so a missing part adds neither a title nor a blank
    // line.
    return body.isEmpty() ? QString() : QLatin1Char('\n') + QLatin1String(title) + QLatin1String(":\n") + body;
}

QString exitCodeText(const Failure& failure)
{
    return failure.exitCode ? QStringLiteral("\nEXIT CODE: %1").arg(*failure.exitCode) : QString();
}

/// "[l:c] headline: text at l:c"; without a known position the brackets are left out.
QString headline(const Failure& failure)
{
    QString text;
    // Without a known item position the bracket prefix is left out entirely.
    if (failure.location)
        text += QLatin1Char('[') + placeText(*failure.location) + QLatin1String("] ");
    text += failure.message;
    // The text location is only shown after a text, since it is the position that the text is
    // about.
    if (!failure.text.isEmpty()) {
        text += QLatin1String(": ") + failure.text;
        if (failure.textLocation)
            text += QLatin1String(" at ") + placeText(*failure.textLocation);
    }
    return text;
}

} // namespace

QString failureText(const Failure& failure, FailureForm form)
{
    switch (form) {
    case FailureForm::Paragraph:
        return headline(failure) + exitCodeText(failure) + section("STDOUT", failure.stdout)
            + section("STDERR", failure.stderr) + section("RESPONSE", failure.response);
    case FailureForm::ParagraphWithoutOutput:
        return headline(failure) + exitCodeText(failure) + section("RESPONSE", failure.response);
    case FailureForm::ElementText:
        // JUnit readers show this under the message: no space after the position, no headline.
        return (failure.location ? QLatin1Char('[') + placeText(*failure.location) + QLatin1Char(']') : QString())
            + failure.text + exitCodeText(failure) + section("RESPONSE", failure.response);
    }
    // Reached only for a value outside the enumerators listed above.
    return {};
}

QString attemptText(const QList<Failure>& failures)
{
    QStringList texts;
    for (const Failure& failure : failures)
        texts.append(failureText(failure, FailureForm::ParagraphWithoutOutput));
    return texts.join(QLatin1Char('\n'));
}

namespace {

constexpr qsizetype OutputShown = 64 * 1024;

/// Masked before it is cut: a cut secret would no longer be found. `start` holds the first
/// characters of a text of `length`.
QString excerpt(QStringView start, qsizetype length, qsizetype shown)
{
    // The characters after start were never handed to the cut, so their number is added to what
    // the cut left out. E.g. with length 100000, a start of 70000 characters and 65536 shown, the
    // cut's own count plus 30000 is reported.
    const KoRedactor::Excerpt cut = Secrets::instance().excerpt(start, shown);
    const qsizetype leftOut = cut.leftOut + (length - start.size());
    // When nothing was left out, the masked text is returned without a trailer line.
    if (leftOut == 0)
        return cut.text;
    return cut.text + QStringLiteral("\n[... %1 more characters]").arg(leftOut);
}

QString excerpt(const QString& text, qsizetype shown)
{
    return excerpt(text, text.size(), shown);
}

} // namespace

QString outputExcerpt(const QString& output)
{
    return excerpt(output, OutputShown);
}

QString outputExcerpt(QStringView start, qsizetype length)
{
    return excerpt(start, length, OutputShown);
}

QString valueExcerpt(const QString& value)
{
    // Values a peer sent are cut at 4 KiB, much shorter than the 64 KiB kept of program output.
    return excerpt(value, 4 * 1024);
}

} // namespace Tester
