#pragma once

#include "vt_position.h"

#include <QList>
#include <QString>

#include <optional>

namespace Tester {

/// What went wrong with an item or a test; ok means nothing did.
struct Failure
{
    bool ok = true;
    QString message;
    QString text;
    QString stdout;
    QString stderr;
    /// A program's exit code, shown with its output when the failure does not already say it.
    std::optional<int> exitCode;
    QString response;
    Place location;     ///< the item's place in the playbook
    Place textLocation; ///< the playbook entry that `text` is about
};

/// An item's failure: what went wrong and, when known, the playbook entry it is about.
Failure failureOf(const QString& text, Place textLocation = std::nullopt);
Failure failureOf(const QString& text, const YAML::Mark& textLocation);

/// A report record's failure: its headline and, optionally, the detail.
Failure recordFailure(const QString& message, const QString& text = {});

/// Folds the failures of one check into one record (ok when the list is empty).
Failure mergeFailures(const QList<Failure>& failures);

/// Which of a failure's parts its text holds: an output that shows some parts apart takes
/// the rest from here, so that every output words a failure alike.
enum class FailureForm : uint8_t {
    /// The log's paragraph: "[l:c] headline: text at l:c", the exit code, the program's
    /// output and the response.
    Paragraph,
    /// The paragraph without the program's output, for a report that shows it apart.
    ParagraphWithoutOutput,
    /// The text of a JUnit failure element, whose message attribute holds the headline and
    /// whose output has elements of its own: "[l:c]text", the exit code and the response.
    ElementText,
};

/// The one text of a failure, in the form an output asks for. Positions show counted from
/// 0, as the playbook's reader gives them; an unknown one is left out.
QString failureText(const Failure& failure, FailureForm form = FailureForm::Paragraph);

/// A failed attempt of a test that passed later: the paragraph of each of its failures,
/// without the program output, one after another.
QString attemptText(const QList<Failure>& failures);

/// A program's output as a failure quotes it: whole when short, else its start and how much is
/// left out, so that a program that floods its output does not flood the log and the report.
QString outputExcerpt(const QString& output);
/// The same of an output of `length` characters of which `start` holds the first ones, a few
/// KiB more than are shown, so that a secret across the cut is still found whole.
QString outputExcerpt(QStringView start, qsizetype length);

/// A value that a peer sent as a failure text quotes it: whole up to a few KiB, else its
/// start and how much is left out, so that a huge page or answer gives a readable line.
QString valueExcerpt(const QString& value);

} // namespace Tester
