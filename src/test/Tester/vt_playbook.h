#pragma once

#include "vt_owed.h"
#include "vt_phase.h"
#include "vt_playbook_cases.h"
#include "vt_playbook_item.h"
#include "vt_yaml.h"

#include <kocommon/KoTime.h>

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

class QTimer;

namespace Tester {

class Application;
class Browser;
class CookieJar;
class Expect;
class Process;
class Storage;
class Task;
class TestCase;
class Trace;
class TestSuite;
class Websocket;
struct Options;

/// One YAML document of a playbook file: one test with its tasks and expectations.
///
/// The application may be null (tests of the playbook classes): the timeout multiplier is
/// then 1.0 and there are no transports.
class Playbook : public QObject
{
    Q_OBJECT

public:
    Playbook(Application* application, TestSuite* suite, YAML::Parser* parser, QObject* parent = nullptr);
    ~Playbook() override;

    /// Makes this playbook the case of that index (from 0) when its document has `cases:`;
    /// before parse().
    void setCaseIndex(qsizetype index) { m_caseIndex = index; }
    qsizetype caseIndex() const { return m_caseIndex; }
    /// The cases of the document, 0 without `cases:`: each is a test of its own.
    qsizetype caseCount() const { return m_caseCount; }
    /// Reads the document's top-level mapping; returns the event after it.
    YAML::EventPtr parse(YAML::EventPtr&& event);
    void dump() const;
    /// Starts the test: the first task runs from the event loop, the timeout starts now.
    void run();
    /// Records the decided result once: the summary, the report record and the failed items.
    /// Returns the decided result; before the decision (Pending) it does nothing.
    Result finalize();
    /// Ends a test that was stopped from outside (a transport error, the global timeout, a
    /// signal): a decided test is recorded as decided, one that did not get to its end as an
    /// error with the cause. Once recorded, nothing changes.
    void interrupt(const QString& cause, const QString& detail = {});

    const QString& name() const { return m_test; }
    const QString& description() const { return m_description; }
    /// The test timeout in milliseconds, already scaled by the multiplier.
    int timeoutMs() const { return m_timeout; }
    /// What is left of the test timeout while the test runs; the whole timeout otherwise.
    int timeLeftMs() const;
    const YAML::Mark& location() const { return m_location; }
    Result result() const { return m_result; }
    const QStringList& tags() const { return m_tags; }
    TestSuite* suite() const { return m_suite; }

    /// Where the document was read: its file, its index among the file's documents and its
    /// first line (from 1), so that it can be listed and read again for another attempt.
    void setSource(const QString& file, int document, int firstLine);
    const QString& file() const { return m_file; }
    int documentIndex() const { return m_documentIndex; }
    int firstLine() const { return m_firstLine; }
    /// Whether the test comes from a set-up or a tear-down file; the dump shows it.
    void setPhase(Phase phase) { m_phase = phase; }
    Phase phase() const { return m_phase; }
    /// Makes this playbook the next attempt of a failed one: its record takes the failed
    /// attempt's place in the report, and what the failed attempt is still owed stays owed.
    void followAttempt(const std::shared_ptr<Playbook>& failed);
    /// The document's events as first read, kept to build another attempt of the test.
    void setDocument(QList<YAML::EventPtr> events) { m_document = std::move(events); }
    const QList<YAML::EventPtr>& document() const { return m_document; }
    /// What the ended attempts of this test are still owed (see OwedNotifications); a task's
    /// attempt that failed adds to it, and a test's next attempt inherits it.
    OwedNotifications& owed() { return m_owed; }
    const OwedNotifications& owed() const { return m_owed; }

    Application* application() const { return m_application; }
    /// The run options, or null without an application.
    const Options* options() const { return m_options; }
    YAML::Parser* parser() const { return m_parser; }
    /// Called when the file has been read: the parser goes away with it.
    void setParser(YAML::Parser* parser) { m_parser = parser; }
    Storage* storage() const { return m_storage.get(); }
    /// The cookies that the test's responses have set so far.
    const std::shared_ptr<CookieJar>& cookieJar() const { return m_cookieJar; }
    Browser* browser() const { return m_browser; }
    Websocket* websocket() const { return m_websocket; }
    Process* process() const { return m_process; }
    TestCase* testCase() const { return m_testCase; }
    const QList<Task*>& tasks() const { return m_tasks; }
    const QList<Expect*>& expects() const { return m_expects; }
    Task* currentTask() const { return m_currentTask; }
    /// Adds an event to the test's timeline; nothing without --trace.
    void traceEvent(const QString& text);
    bool tracing() const { return m_trace != nullptr; }
    /// Logs a warning about the test and keeps it for the test's record.
    void warn(const QString& text);
    /// Logs the timeline and puts it into the test's record; nothing without --trace.
    void reportTrace();

Q_SIGNALS:
    void finished(QString test, Tester::Result result);

public Q_SLOTS:
    void http_request(QString method, QString target);
    void http_response(int code_);
    void http_json_result(QJsonObject json_, QString message_);
    void http_body(QString body_);
    void http_request_finished(bool ok_);
    void ws_event(QString event_, QJsonObject params_, QString message_);
    void ws_result(QVariant id_, QJsonObject json_, QString message_);
    void cli_process_finished(int exit_code);

protected Q_SLOTS:
    void timeout();
    void run_next_task();
    void expect_finished(Tester::Result result);

private:
    /// `task` says which one finished: sender() would search every task of the test for it.
    void taskFinished(const Task* task, Result result);
    /// Moves the warnings of the test and of its variables into its record.
    void recordWarnings();
    /// The report name of a document without a test name: where it starts.
    QString unnamedTestName() const;
    /// Names the test after its case and gives it its record in the report.
    void addTestRecord();
    /// Stores the case's values as local variables, before the first task.
    void storeCaseValues();
    YAML::EventPtr processKey(YAML::EventPtr&& event, const QString& key, const YAML::Mark& mark);
    YAML::EventPtr processTasks(YAML::EventPtr&& event);
    YAML::EventPtr processExpect(YAML::EventPtr&& event);
    YAML::EventPtr processEvents(YAML::EventPtr&& event);
    YAML::EventPtr processTags(YAML::EventPtr&& event);
    YAML::EventPtr addExpect(Expect* expect, YAML::EventPtr&& event);
    /// The task class of a kind key, or null for a kind that does not exist.
    Task* createTask(const QString& kind, const YAML::Mark& mark);
    class Dispatch;
    /// Whether transport events reach the items now: only while the test runs or settles.
    bool handsOver() const;
    /// After every event that reached the items: decides the test once its items say how it
    /// ended, else starts the next task once the current one has finished.
    void advance();
    void scheduleNextTask();
    /// Lets the transports hand over what they already hold before the test is decided.
    void startSettling();
    void settleTurn();
    /// Fixes the result, notes what the attempt is still owed and says finished, once.
    void decide();
    void noteOwed();
    /// The result as the items say now, quiet period included.
    Result overallResult() const;
    /// The result as the tasks and expectations say now, without a quiet period.
    Result itemsResult() const;
    /// The pending items that the test's timer ends, in the order they are looked at.
    QList<PlaybookItem*> timedOutItems() const;
    /// The longest quiet period of the expectations that must not be met, 0 without one.
    int quietMs() const;
    /// Starts the quiet period once everything else is settled; true while it runs.
    bool holdQuiet();
    void quietOver();
    void warnLongQuiet() const;
    /// Where the test went wrong, for the FILE:LINE:COLUMN line after a failure.
    Position failurePlace() const;
    void reportPlace(Result result) const;
    /// Logs the skipped tasks and reports every item that failed or timed out.
    void reportItems() const;

    YAML::Parser* m_parser;
    Application* m_application;
    const Options* m_options = nullptr;
    Browser* m_browser = nullptr;
    Websocket* m_websocket = nullptr;
    Process* m_process = nullptr;
    TestSuite* m_suite;
    TestCase* m_testCase = nullptr;
    QString m_test;
    bool m_hasTestName = false;
    QString m_description;
    QStringList m_tags;
    // Every case of the document, kept by its first case for --dump; the others keep their own.
    QList<PlaybookCase> m_cases;
    qsizetype m_caseIndex = 0;
    qsizetype m_caseCount = 0;
    QString m_caseSuffix; // what the case adds to the test's name
    QString m_file;
    int m_documentIndex = 0;
    int m_firstLine = 0;
    Phase m_phase = Phase::Test;
    int m_timeout;
    YAML::Mark m_location{};
    std::unique_ptr<Storage> m_storage;
    std::shared_ptr<CookieJar> m_cookieJar;
    std::unique_ptr<Trace> m_trace;
    QList<Task*> m_tasks;
    QList<Expect*> m_expects;
    qsizetype m_currentIndex = -1; // position of the current task in m_tasks
    Task* m_currentTask = nullptr;
    mutable qsizetype m_openTask = 0;   // tasks before it are completed or skipped
    mutable qsizetype m_openExpect = 0; // expectations before it are completed
    QTimer* m_timer;
    QTimer* m_quietTimer;
    bool m_quietStarted = false;
    bool m_quietOver = false;
    /// Waiting to run, running, letting the transports hand over what they hold, decided.
    enum class Stage : uint8_t { Waiting, Running, Settling, Decided };
    Stage m_stage = Stage::Waiting;
    bool m_recorded = false;
    QStringList m_warnings; // logged by the test itself, not yet in its record
    int m_dispatching = 0;      // events being handed to the items now
    quint64 m_deliveries = 0;   // transport events handed over so far
    quint64 m_settledAt = 0;    // m_deliveries at the last turn of settling
    int m_settleTurns = 0;
    int m_calmTurns = 0;
    bool m_nextTaskScheduled = false;
    OwedNotifications m_owed;
    QMap<QString, int> m_arrived; // the notifications handed to the test, by name
    /// Appends why an awaited notification may never have come: a near name that did.
    QString withNearMiss(const QString& text, const PlaybookItem* item) const;
    /// Warns about each absent expectation that held while a near name came.
    void warnAboutNearMisses();
    QList<YAML::EventPtr> m_document;
    Result m_result = Pending;
    KoTime::Timer m_stopwatch;
};

/// A playbook timeout in milliseconds scaled by the multiplier: truncated toward zero and
/// kept within what a timer accepts (0 to INT_MAX).
int scaledTimeout(int64_t milliseconds, double multiplier);

} // namespace Tester
