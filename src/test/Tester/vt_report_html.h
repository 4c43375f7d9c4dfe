#pragma once

#include <kocommon/KoTime.h>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <string>

namespace Tester {

class LoopStatistics;
class Reporter;
struct Options;

/// What the HTML report shows of a run beside its tests. In a loop the run is the whole loop
/// so far: its start, its length and its worst status, with the last iteration's tests.
struct HtmlRun
{
    const Options* options = nullptr;
    const Reporter* reporter = nullptr;
    const LoopStatistics* statistics = nullptr; ///< only after --loop or --repeat
    QDateTime start;
    KoTime::Duration duration;
    int exitStatus = 0;
    int signal = 0; ///< the termination signal that cancelled the run, or 0
    int iterations = 0; ///< iterations so far of a loop; 0 outside one
};

/// A text from a playbook, a peer or a program as the page shows it: the secrets masked
/// first, then escaped (htmlEscaped).
std::string htmlText(const QString& text);

/// The characters that HTML gives a meaning escaped, control characters and lone surrogates
/// shown as \xNN or \uNNNN, so that nothing from the run can become markup or garble the page.
std::string htmlEscaped(const QString& text);

/// The whole page, self-contained: inline style and script, no other resource.
std::string htmlReport(const HtmlRun& run);

/// Writes the page beside its final name and renames it into place, as the JUnit file is
/// written; false (logged) when it could not be written whole, and an earlier file stays.
bool writeHtmlReport(const QString& path, const HtmlRun& run);

} // namespace Tester
