#pragma once

#include "vt_yaml.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace Tester {

enum Result : uint8_t { Pending = 0, Failed = 1, Timeout = 2, Completed = 3, Skipped = 4 };

/// The name of a result in logs: "pending", "failed", "timeout", "completed", else "<undef>".
QString resultName(Result result);

/// How a result reads in a failure headline: "has failed", "was not completed", ...
QString statusText(Result result);

/// What went wrong with an item; ok means nothing did.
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
    YAML::Mark location{};
    YAML::Mark textLocation{};
};

/// An item's failure: what went wrong and, when known, the playbook entry it is about.
Failure failureOf(const QString& text, const YAML::Mark& textLocation = {});

/// A report record's failure: its headline and, optionally, the detail.
Failure recordFailure(const QString& message, const QString& text = {});

/// The one-paragraph text of a failure, as logged and reported.
QString failureText(const Failure& failure);

/// A program's output as a failure quotes it: whole when short, else its start and how much is
/// left out, so that a program that floods its output does not flood the log and the report.
QString outputExcerpt(const QString& output);
/// The same of an output of `length` UTF-16 units of which `start` holds at least the first 64 Ki.
QString outputExcerpt(QStringView start, qsizetype length);

/// A value that a peer sent as a failure text quotes it: whole up to a few KiB, else its
/// start and how much is left out, so that a huge page or answer gives a readable line.
QString valueExcerpt(const QString& value);

/// Folds the failures of one check into one record (ok when the list is empty).
Failure mergeFailures(const QList<Failure>& failures);

/// A playbook file that cannot be read or has an unexpected structure.
class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class Browser;
class Playbook;
class Process;
class Storage;
class TestCase;
class Websocket;

/// A task or an expectation of a playbook; owned by its playbook.
class PlaybookItem : public QObject
{
    Q_OBJECT

public:
    PlaybookItem(Playbook* playbook, const YAML::Mark& location);

    /// Ends the item with a result; a failure record with ok set means no failure.
    /// Emits finished unless the result is Pending. Only the first decision counts: once the
    /// item has a result other than Pending, further calls change nothing.
    void finish(Result result, const Failure& failure = {});

    const QString& name() const { return m_name; }
    Result result() const { return m_result; }
    const Failure& failure() const { return m_failure; }
    const YAML::Mark& location() const { return m_location; }
    Playbook* playbook() const { return m_playbook; }

    /// Logs the failure text and adds the failure to the test's report record.
    virtual void report();
    /// Under --strict, fails the item when a text that it just expanded used an undefined
    /// variable (a task before it sends anything); true when it did.
    bool failsOnUndefinedVariable();
    virtual void dump() = 0;
    virtual YAML::EventPtr parse(YAML::EventPtr&& event) = 0;

Q_SIGNALS:
    void finished(Tester::Result result);

protected:
    /// Called by finish before it decides: may amend the failure, or return true to keep the
    /// item pending (a task that tries again). Items that do neither need not override it.
    virtual bool holdsFinish(Result result, Failure& failure);
    virtual void failForUndefinedVariable(const Failure& failure) { finish(Failed, failure); }
    /// Under --strict, the failure for an undefined variable that a text of the test used
    /// since the last call; nothing otherwise.
    std::optional<Failure> undefinedVariableFailure() const;

    YAML::Parser* parser() const;
    Storage* storage() const;
    Browser* browser() const;
    Websocket* websocket() const;
    Process* process() const;
    /// The playbook's test record as it is now: a test key may follow the tasks.
    TestCase* testCase() const;

    Playbook* m_playbook;
    YAML::Mark m_location;
    QString m_name;
    Result m_result = Pending;
    Failure m_failure;
};

} // namespace Tester

Q_DECLARE_METATYPE(Tester::Result)
