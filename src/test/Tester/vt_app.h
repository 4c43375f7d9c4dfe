#pragma once

#include "vt_phase.h"
#include "vt_playbook_item.h"
#include "vt_run_outcome.h"
#include "vt_selection.h"
#include "vt_trace.h"
#include "vt_value.h"
#include "vt_yaml.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>

class QTimer;

namespace Tester {

class Browser;
class Playbook;
class Process;
class Reporter;
class TestSuite;
class Websocket;
struct Options;

/// The report suite of a playbook file: its file name without the last extension, marked for
/// the files of a set-up or tear-down.
QString suiteName(QString path, Phase phase);

/// A playbook file as a parallel run hands it out.
struct PlannedFile
{
    QString path;
    TestSuite* suite = nullptr; ///< in the report: a record of each selected test, none run yet
    int64_t timeoutMs = 0;      ///< the selected tests' timeouts summed
    Phase phase = Phase::Test;  ///< set-up and tear-down files are never handed out
};

/// The runner's event loop: owns the transports, reads the playbooks and runs them one
/// after another under the global timeout, routing every transport event to the running one.
class Application : public QCoreApplication
{
    Q_OBJECT

public:
    Application(const Options* options, Reporter* reporter, int& argc, char** argv);
    ~Application() override;

    enum SetupResult { Ready, NothingToRun, SetupFailed };
    /// Reads every playbook, selects the tests and starts the transports.
    SetupResult setup();
    /// Reads every playbook and selects the tests, as setup() does, without starting anything:
    /// the files that hold selected tests, in the order given, for --jobs. The playbooks stay
    /// until releaseFile().
    SetupResult plan(QList<PlannedFile>* files);
    /// Reads and prints every playbook without running anything; false when one could not
    /// be read. A dump that could not be written is noted in the outcome.
    bool dump();
    /// Reads the playbooks and prints the tests that would run, one "FILE:LINE: NAME" each.
    bool list();
    /// The 1-based iteration of --loop or --repeat, published as LOOP_ITERATION; 0 outside.
    void setIteration(int iteration) { m_iteration = iteration; }
    /// Closes the transports (after a set-up that succeeded) and saves the global variables
    /// (when a test ran); a save that fails is noted in the outcome.
    void shutdown();
    /// Records the test that was running as an error with the cause that stopped the run: it
    /// did not get to its end, so it neither passed nor was skipped.
    /// `detail`: what the failing part said (a transport's error), for the report's text.
    void recordInterruption(const QString& cause, const QString& detail = {});
    /// After the event loop ended: when a termination signal arrived, notes it in the outcome
    /// and records the test it interrupted as cancelled by it.
    void noteTerminationSignal();
    /// What the transport that emitted error said, as the report's text of the test it stopped.
    QString transportError(const QObject* transport) const;
    /// Reads one playbook file, its tests to run in `phase`; throws Error when it cannot be
    /// read or parsed.
    void processPlaybookFile(const QString& path, Phase phase = Phase::Test);

    /// A worker of --jobs takes file after file in one session: from now on, the end of a
    /// file's last test is fileFinished(), not the end of the run. The records of the session
    /// go to the set-up suite of the reporter the application was made with.
    void startServing();
    /// Reads one file, its records in `reporter`, and selects its tests, without running them;
    /// nullopt (logged) when it cannot be read.
    std::optional<QList<std::shared_ptr<Playbook>>> readFile(const QString& path, Reporter* reporter);
    /// Runs the selected tests of a file that readFile() read into `reporter`. The first file
    /// starts the transports; every later one starts from the globals the session began with,
    /// so that no file sees what another stored. The event loop still ends as in a run when a
    /// transport fails, the global timeout passes or a signal arrives. false (logged) when the
    /// transports cannot be set up.
    bool runFile(QList<std::shared_ptr<Playbook>> playbooks, Reporter* reporter);
    /// Lets go of the tests of the file that ended, before their records go.
    void releaseFile();

    const Options* options() const { return m_options; }
    Browser* browser() const { return m_browser; }
    Websocket* websocket() const { return m_websocket; }
    Process* process() const { return m_process; }
    const QList<std::shared_ptr<Playbook>>& playbooks() const { return m_playbooks; }
    int globalTimeout() const;
    /// What ended the run so far; main adds what only it sees and asks it for the status.
    RunOutcome& outcome() { return m_outcome; }
    /// The trace text the run's reports may still take.
    TraceBudget& traceBudget() { return m_traceBudget; }

Q_SIGNALS:
    /// The last test of the file that runFile() started has ended.
    void fileFinished();

private Q_SLOTS:
    void clientReady();
    void clientError();
    void noteTransportError();
    void browserRequest(QString method, QString target);
    void browserRequestFinished(bool ok);
    void runNextPlaybook();
    void http_response(int code_);
    void http_json_result(QJsonObject json_, QString message_);
    void http_body(QString body_);
    void ws_event(QString event_, QJsonObject params_, QString message_);
    void ws_result(QVariant id_, QJsonObject json_, QString message_);
    void cli_process_finished(int exit_code);

private:
    /// `playbook` is the test that says it finished: named rather than asked of sender(),
    /// whose cost grows with every test the run has read.
    void playbookFinished(const Playbook* playbook, const QString& test);
    void onGlobalTimeout();
    /// Runs the tests read, under the global timeout sized for them.
    void startTests();
    /// Publishes the 1-based iteration of a loop, when there is one.
    void storeIteration();
    /// Starts the transports; false (recorded in the set-up suite) when one cannot be set up.
    bool startTransports();
    /// The reading and selection of setup() and plan(); `processing` records how it went.
    SetupResult readAndSelect(TestCase* processing);
    /// Whether the failure of this transport ends only the test that used it (-k), not the run.
    bool endsOnlyItsTest(const QObject* transport) const;
    /// Reads every playbook file; false (logged, recorded) when one cannot be read.
    bool processPlaybookFiles(TestCase* processing);
    /// Reads the set-up files, the playbooks and the tear-down files, in the order they run;
    /// throws Error as processPlaybookFile.
    void readAllFiles();
    /// Whether the playbook is one of those the selection and the shard keep.
    bool isSelected(const Playbook& playbook, const QSet<QString>& shardFiles) const;
    /// Takes the tests of a phase out of the run and out of the report.
    void leaveOut(Phase phase);
    /// Takes the records of tests that will not run out of the report.
    void removeRecords(const QList<std::shared_ptr<Playbook>>& dropped);
    /// Whether the tear-down files run in this iteration: the one that ends the run or loop.
    bool teardownDue() const;
    /// Ends the run after a test of a set-up file did not complete: nothing else runs.
    void abandonSetup();
    /// After a test failed without -k: the remaining tests do not run, the tear-down does.
    void skipToTeardown();
    /// Runs the playbook at `index`, or ends the run when there is none or only a tear-down
    /// that is not due.
    void runPlaybookAt(qsizetype index);
    /// Drops the tests that the selection and the shard leave out, from the run and from the
    /// report, and sizes the global timeout for the tests that stay; false when --last-failed
    /// names tests that the playbooks do not have.
    bool selectTests();
    /// Whether every test that --last-failed names is one of the playbooks'.
    bool lastFailedAllFound() const;
    /// Why --filter, --tag and --exclude-tag select no test of the playbooks, naming them and
    /// the tags the playbooks carry; empty when they select one or were not given.
    QString nothingSelectedByName() const;
    /// Why no test is left to run once the selection and the shard were applied.
    std::string nothingLeftReason() const;
    static ReportedTest reported(const Playbook& playbook);
    /// One second of slack plus every selected test's timeout for each of its attempts.
    void sizeGlobalTimeout();
    /// Reads one document from the event after its start into a playbook; `after` receives
    /// the event after its content. Every test, every case of it (by its index from 0) and
    /// every attempt of it is built here.
    std::shared_ptr<Playbook> readDocument(YAML::Parser& parser, TestSuite* suite, const QString& path, int document,
                                           YAML::EventPtr* after, qsizetype caseIndex = 0);
    /// Another case of a table-driven test, read again from the events of its first case.
    std::shared_ptr<Playbook> readCase(const Playbook& first, TestSuite* suite, qsizetype index);
    /// Runs the current playbook as an attempt of its test.
    void startAttempt();
    /// Starts the next attempt of the current test when it failed and may be retried.
    bool retryCurrent();
    /// A new attempt of a failed test, built from the events of its document.
    std::shared_ptr<Playbook> nextAttempt(const std::shared_ptr<Playbook>& failed);
    void saveGlobalVariables();
    /// Ends the event loop; the outcome says with which status.
    void stopRun();

    const Options* m_options;
    Reporter* m_reporter;
    TestSuite* m_setupSuite = nullptr;
    Browser* m_browser;
    Websocket* m_websocket;
    Process* m_process;
    QTimer* m_globalTimer;
    int64_t m_globalTimeoutMs = 1000;
    QList<std::shared_ptr<Playbook>> m_playbooks;
    std::shared_ptr<Playbook> m_current;
    qsizetype m_currentIndex = -1; // position of m_current in m_playbooks
    bool m_started = false;
    int m_iteration = 0;
    int m_attempt = 1; // of the current test
    RunOutcome m_outcome;
    TraceBudget m_traceBudget;
    bool m_dumpWhileReading = false; // print each playbook as it is read instead of keeping it
    bool m_serving = false;          // a worker of --jobs: see startServing()
    bool m_transportsStarted = false;
    QHash<QString, Value> m_sessionGlobals; // what every file of a serving worker starts from
};

} // namespace Tester
