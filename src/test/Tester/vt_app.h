#pragma once

#include "vt_playbook_item.h"
#include "vt_run_outcome.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>

class QTimer;

namespace Tester {

class Browser;
class Playbook;
class Process;
class Reporter;
class TestSuite;
class Websocket;
struct Options;

/// The runner's event loop: owns the transports, reads the playbooks and runs them one
/// after another under the global timeout, routing every transport event to the running one.
class Application : public QCoreApplication
{
    Q_OBJECT

public:
    Application(const Options* options, Reporter* reporter, int& argc, char** argv);
    ~Application() override;

    /// Reads every playbook and starts the transports; false when the run cannot start.
    bool setup();
    /// Reads and prints every playbook without running anything; false when one could not
    /// be read. A dump that could not be written is noted in the outcome.
    bool dump();
    /// Closes the transports (after a set-up that succeeded) and saves the global variables
    /// (when a test ran); a save that fails is noted in the outcome.
    void shutdown();
    /// Records the test that was running as an error with the cause that stopped the run: it
    /// did not get to its end, so it neither passed nor was skipped.
    void recordInterruption(const QString& cause);
    /// Reads one playbook file; throws Error when it cannot be read or parsed.
    void processPlaybookFile(const QString& path);

    const Options* options() const { return m_options; }
    Browser* browser() const { return m_browser; }
    Websocket* websocket() const { return m_websocket; }
    Process* process() const { return m_process; }
    const QList<std::shared_ptr<Playbook>>& playbooks() const { return m_playbooks; }
    int globalTimeout() const;
    /// What ended the run so far; main adds what only it sees and asks it for the status.
    RunOutcome& outcome() { return m_outcome; }

private Q_SLOTS:
    void clientReady();
    void clientError();
    void noteTransportError();
    void browserRequest(QString target);
    void browserRequestFinished(bool ok);
    void runNextPlaybook();
    void http_response(int code_);
    void http_json_result(QJsonObject json_, QString message_);
    void http_body(QString body_);
    void ws_event(QString event_, QJsonObject params_, QString message_);
    void ws_result(QVariant id_, QJsonObject json_, QString message_);
    void cli_process_finished(int exit_code);
    void playbook_finished(QString test, Tester::Result result);

private:
    void onGlobalTimeout();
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
    RunOutcome m_outcome;
    bool m_dumpWhileReading = false; // print each playbook as it is read instead of keeping it
};

} // namespace Tester
