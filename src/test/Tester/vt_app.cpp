#include "vt_app.h"

#include "vt_browser.h"
#include "vt_file_name.h"
#include "vt_format.h"
#include "vt_input_file.h"
#include "vt_main.h"
#include "vt_playbook.h"
#include "vt_playbook_storage.h"
#include "vt_process.h"
#include "vt_reporter.h"
#include "vt_secrets.h"
#include "vt_signals.h"
#include "vt_transport.h"
#include "vt_websocket.h"
#include "vt_yaml.h"

#include <kocommon/KoLog.h>

#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace Tester {

/// "set-up: " or "tear-down: " mark the files of those phases: they keep them apart from a
/// playbook of the same name and from the run's own suite "Setup".
QString suiteName(QString path, Phase phase)
{
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    return phase == Phase::Test ? name : phaseName(phase) + QLatin1String(": ") + name;
}

namespace {

/// Standard output held in memory while playbooks are read for a dump, so that each one
/// can be printed and let go at once while the dump still appears whole, after every file
/// was read, or not at all. Log lines keep going to the stream the logger was given.
class HeldOutput
{
public:
    HeldOutput() : m_held(open_memstream(&m_text, &m_size)), m_real(stdout)
    {
        if (m_held)
            stdout = m_held;
    }
    ~HeldOutput()
    {
        restore();
        std::free(m_text);
    }
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;

    /// Writes what was held to the real standard output; false (errno set) when it could not
    /// be written whole.
    bool release()
    {
        restore();
        errno = 0;
        const Secrets& secrets = Secrets::instance();
        if (!secrets.isEmpty() && m_size > 0) {
            const QByteArray masked = secrets.maskBytes(QByteArray::fromRawData(m_text, qsizetype(m_size)));
            const bool whole = std::fwrite(masked.constData(), 1, size_t(masked.size()), stdout) == size_t(masked.size());
            return std::fflush(stdout) == 0 && whole && !std::ferror(stdout);
        }
        const bool written = m_size == 0 || std::fwrite(m_text, 1, m_size, stdout) == m_size;
        return std::fflush(stdout) == 0 && written && !std::ferror(stdout);
    }

private:
    void restore()
    {
        if (!m_held)
            return;
        std::fclose(m_held);
        m_held = nullptr;
        stdout = m_real;
    }

    char* m_text = nullptr;
    size_t m_size = 0;
    FILE* m_held;
    FILE* m_real;
};

} // namespace

Application::Application(const Options* options, Reporter* reporter, int& argc, char** argv)
    : QCoreApplication(argc, argv),
      m_options(options),
      m_reporter(reporter),
      m_browser(new Browser(options, this)),
      m_websocket(new Websocket(options, this)),
      m_process(new Process(options, this)),
      m_globalTimer(new QTimer(this))
{
    m_globalTimer->setSingleShot(true);
    connect(m_globalTimer, &QTimer::timeout, this, &Application::onGlobalTimeout);

    connect(m_browser, &Browser::ready, this, &Application::clientReady);
    connect(m_browser, &Browser::error, this, &Application::clientError, Qt::QueuedConnection);
    connect(m_browser, &Browser::request, this, &Application::browserRequest);
    connect(m_browser, &Browser::http_response, this, &Application::http_response);
    connect(m_browser, &Browser::http_body, this, &Application::http_body);
    connect(m_browser, &Browser::json_result, this, &Application::http_json_result);
    connect(m_browser, &Browser::request_finished, this, &Application::browserRequestFinished);
    connect(m_websocket, &Websocket::ready, this, &Application::clientReady);
    connect(m_websocket, &Websocket::error, this, &Application::clientError, Qt::QueuedConnection);
    connect(m_websocket, &Websocket::notification_received, this, &Application::ws_event);
    connect(m_websocket, &Websocket::result_received, this, &Application::ws_result);
    connect(m_process, &Process::ready, this, &Application::clientReady);
    connect(m_process, &Process::error, this, &Application::clientError, Qt::QueuedConnection);
    connect(m_process, &Process::finished, this, &Application::cli_process_finished);

    // The queued error reaches the event loop only after the step that caused it, and that
    // step may already have ended the run because its test failed: the transport's failure
    // must still decide the status.
    connect(m_browser, &Browser::error, this, &Application::noteTransportError);
    connect(m_websocket, &Websocket::error, this, &Application::noteTransportError);
    connect(m_process, &Process::error, this, &Application::noteTransportError);
}

Application::~Application()
{
    m_current.reset();
    m_playbooks.clear();
    // The transports go while the application is still whole, not as its children after
    // QCoreApplication's own destructor: the HTTP client hands its last objects back to this
    // thread (replies deleted later, its worker thread's delegates), which needs the event
    // dispatcher that QCoreApplication tears down.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete m_process;
    delete m_browser;
    delete m_websocket;
    m_process = nullptr;
    m_browser = nullptr;
    m_websocket = nullptr;
}

int Application::globalTimeout() const
{
    return m_globalTimeoutMs > INT_MAX ? INT_MAX : int(m_globalTimeoutMs);
}

void Application::processPlaybookFile(const QString& path, Phase phase)
{
    const QByteArray name = fileNameBytes(path);
    KO_LOG(2, "Processing playbook file '{}'", name);
    TestSuite* suite = m_reporter->addSuite(suiteName(QFile::decodeName(name), phase));

    InputFile file(path);
    if (!file.open())
        throw Error(fmt::format("Failed to open the input file '{}' : {}", name, file.errorString()));

    try {
        YAML::Parser parser(file.stream());
        parser.setDuplicateKeys(m_options->strict ? YAML::Parser::DuplicateKeys::Reject
                                                  : YAML::Parser::DuplicateKeys::Warn,
                                name);
        int document = 0;
        YAML::EventPtr event = parser.next();
        for (;;) {
            switch (event->type) {
            case YAML_STREAM_START_EVENT:
                event = parser.next();
                break;
            case YAML_STREAM_END_EVENT:
                return;
            case YAML_DOCUMENT_START_EVENT: {
                std::shared_ptr<Playbook> playbook = readDocument(parser, suite, path, document++, &event);
                playbook->setPhase(phase);
                if (event->type == YAML_DOCUMENT_END_EVENT) {
                    if (m_dumpWhileReading) {
                        playbook->dump();
                    } else {
                        m_playbooks.append(playbook);
                        for (qsizetype index = 1; index < playbook->caseCount(); ++index)
                            m_playbooks.append(readCase(*playbook, suite, index));
                        if (m_options->retries == 0)
                            playbook->setDocument({});
                    }
                    event = parser.next();
                }
                break;
            }
            case YAML_DOCUMENT_END_EVENT:
                throw Error(fmt::format("Unexpected document end at {}:{}", event->start_mark.line,
                                        event->start_mark.column));
            default:
                throw Error(fmt::format("Unexpected event {} at {}:{}", int(event->type), event->start_mark.line,
                                        event->start_mark.column));
            }
        }
    } catch (const YAML::ParserError& e) {
        // The parser only sees that its input ended early; the file knows why.
        const QString reason = file.errorString().isEmpty() ? QString() : QStringLiteral(": ") + file.errorString();
        const QString detail = e.detail().isEmpty() ? QString() : QStringLiteral(": ") + e.detail();
        throw Error(fmt::format("Failed to parse the input file '{}': {} at {}:{}{}{}", name, e.what(),
                                e.mark().line + 1, e.mark().column + 1, reason, detail));
    }
}

namespace {

/// A "---" at the end of a file starts a document without content, which would otherwise be
/// refused as "expected a map" at a line past the last test.
void refuseEmptyDocument(const yaml_event_t& event)
{
    if (event.type == YAML_SCALAR_EVENT && event.data.scalar.length == 0 && !event.data.scalar.tag
        && event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE)
        throw YAML::ParserError(QStringLiteral("empty document"), event.start_mark,
                                QStringLiteral("a '---' with no test after it; remove it or write the test"));
}

} // namespace

std::shared_ptr<Playbook> Application::readDocument(YAML::Parser& parser, TestSuite* suite, const QString& path,
                                                     int document, YAML::EventPtr* after, qsizetype caseIndex)
{
    // A test that may run again keeps its events: its next attempt is built from them; so do
    // the cases of a table-driven test, each read from them again.
    const bool record = !m_dumpWhileReading;
    if (record)
        parser.startRecording();
    YAML::EventPtr event = parser.next();
    refuseEmptyDocument(*event);
    auto playbook = std::make_shared<Playbook>(this, suite, &parser);
    playbook->setCaseIndex(caseIndex);
    // The document's first line is that of its content, after any "---".
    playbook->setSource(path, document, int(event->start_mark.line) + 1);
    // Queued: the test is concluded and reported from the event loop, never from inside
    // the task or expectation whose result decided it.
    connect(
        playbook.get(), &Playbook::finished, this,
        [this, finished = playbook.get()](const QString& test, Result) { playbookFinished(finished, test); },
        Qt::QueuedConnection);
    *after = playbook->parse(std::move(event));
    if (record) {
        QList<YAML::EventPtr> events = parser.takeRecording();
        if (m_options->retries > 0 || (playbook->caseCount() > 1 && caseIndex == 0))
            playbook->setDocument(std::move(events));
    }
    if (playbook->testCase()) {
        playbook->testCase()->setSource(path, playbook->firstLine());
        playbook->testCase()->setTimeoutMs(playbook->timeoutMs());
    }
    playbook->setParser(nullptr);
    return playbook;
}

void Application::readAllFiles()
{
    for (const QString& path : m_options->setupFiles)
        processPlaybookFile(path, Phase::Setup);
    for (const QString& path : m_options->playbooks)
        processPlaybookFile(path, Phase::Test);
    for (const QString& path : m_options->teardownFiles)
        processPlaybookFile(path, Phase::Teardown);
}

bool Application::processPlaybookFiles(TestCase* processing)
{
    try {
        readAllFiles();
    } catch (const std::exception& e) {
        KO_LOG(0, "{}", e.what());
        if (processing)
            processing->setResult(TestError, recordFailure(QStringLiteral("Parse error"), QString::fromUtf8(e.what())));
        return false;
    }
    return true;
}

Application::SetupResult Application::setup()
{
    m_setupSuite = m_reporter->addSetupSuite();
    TestCase* processing = m_setupSuite->addTest(QStringLiteral("Process playbooks"));
    const SetupResult read = readAndSelect(processing);
    if (read != Ready)
        return read;

    return startTransports() ? Ready : SetupFailed;
}

bool Application::startTransports()
{
    m_transportsStarted = true;
    if (!initGlobals(m_options, m_setupSuite) || !m_websocket->init(m_setupSuite) || !m_browser->init(m_setupSuite)
        || !m_process->init(m_setupSuite)) {
        m_setupSuite->finishSuite();
        return false;
    }
    storeIteration();
    // A daemon that accepts the connection but never answers would hold the run forever:
    // the session gets as long as the tests will get.
    m_globalTimer->start(globalTimeout());
    return true;
}

void Application::storeIteration()
{
    if (m_iteration > 0)
        storeGlobal(QStringLiteral("LOOP_ITERATION"), Value(int64_t(m_iteration)));
}

void Application::startServing()
{
    m_serving = true;
    m_setupSuite = m_reporter->addSetupSuite();
}

std::optional<QList<std::shared_ptr<Playbook>>> Application::readFile(const QString& path, Reporter* reporter)
{
    // Read while no file runs: the reading and the selection work on the run's list.
    releaseFile();
    m_reporter = reporter;
    try {
        processPlaybookFile(path);
    } catch (const std::exception& e) {
        KO_LOG(0, "{}", e.what());
        m_playbooks.clear();
        return std::nullopt;
    }
    // The parent selected the file for its selected tests: these are the same ones.
    selectTests();
    return std::exchange(m_playbooks, {});
}

bool Application::runFile(QList<std::shared_ptr<Playbook>> playbooks, Reporter* reporter)
{
    releaseFile();
    m_reporter = reporter;
    m_playbooks = std::move(playbooks);
    sizeGlobalTimeout();
    if (!m_transportsStarted)
        return startTransports(); // clientReady() starts the tests
    globalVariables() = m_sessionGlobals;
    storeIteration();
    startTests();
    return true;
}

void Application::releaseFile()
{
    m_current.reset();
    m_currentIndex = -1;
    m_playbooks.clear();
}

Application::SetupResult Application::plan(QList<PlannedFile>* files)
{
    m_setupSuite = m_reporter->addSetupSuite();
    const SetupResult read = readAndSelect(m_setupSuite->addTest(QStringLiteral("Process playbooks")));
    m_setupSuite->finishSuite();
    for (const auto& playbook : std::as_const(m_playbooks)) {
        if (files->isEmpty() || files->last().suite != playbook->suite())
            files->append(PlannedFile{playbook->file(), playbook->suite(), 0, playbook->phase()});
        files->last().timeoutMs += playbook->timeoutMs();
    }
    // The workers run the tests: the records stay, the playbooks go with releaseFile(), which
    // the caller may leave for later: letting go of many takes a while.
    return read;
}

Application::SetupResult Application::readAndSelect(TestCase* processing)
{
    // A signal stopped main while it read an input file (a TLS file, the --last-failed report):
    // nothing more is read, and the report says why nothing ran.
    if (TerminationSignals::received()) {
        processing->setResult(TestError, recordFailure(QStringLiteral("Cancelled by %1")
                                                           .arg(QLatin1String(TerminationSignals::name(TerminationSignals::signal())))));
        m_setupSuite->finishSuite();
        return SetupFailed;
    }
    if (!processPlaybookFiles(processing)) {
        m_setupSuite->finishSuite();
        return SetupFailed;
    }
    if (m_playbooks.isEmpty()) {
        KO_LOG(0, "No playbooks to run");
        processing->setResult(TestError, recordFailure(QStringLiteral("No playbooks to run")));
        m_setupSuite->finishSuite();
        return SetupFailed;
    }
    // Checked before the selection drops anything: the message names the tags of every test.
    if (const QString reason = nothingSelectedByName(); !reason.isEmpty()) {
        processing->setResult(TestError, recordFailure(QStringLiteral("No test selected"), reason));
        m_setupSuite->finishSuite();
        return SetupFailed;
    }
    if (!selectTests()) {
        processing->setResult(TestError, recordFailure(QStringLiteral("Failed tests not found"),
                                                       QStringLiteral("--last-failed names tests that these playbooks do not have")));
        m_setupSuite->finishSuite();
        return SetupFailed;
    }
    processing->setResult(TestPassed, Failure{});
    // A loop runs the set-up once, in its first iteration; its globals stay for the others.
    if (m_iteration > 1) {
        leaveOut(Phase::Setup);
        sizeGlobalTimeout();
    }
    if (m_playbooks.isEmpty()) {
        // Not a mistake (everything passed last time, more shards than files), but a run that
        // ran nothing must not look like one that passed its tests.
        KO_LOG(2, "No test is selected to run: {}", nothingLeftReason());
        m_setupSuite->finishSuite();
        return NothingToRun;
    }
    return Ready;
}

ReportedTest Application::reported(const Playbook& playbook)
{
    return {reportText(playbook.suite()->name()), reportText(playbook.name()), playbook.file(), playbook.firstLine()};
}

bool Application::lastFailedAllFound() const
{
    const std::optional<FailedTests>& lastFailed = m_options->selection.lastFailed;
    if (!lastFailed)
        return true;
    QList<ReportedTest> tests;
    tests.reserve(m_playbooks.size());
    for (const auto& playbook : std::as_const(m_playbooks))
        tests.append(reported(*playbook));
    const QList<FailedTest> missing = lastFailed->unmatched(tests);
    if (missing.isEmpty())
        return true;
    // Running none of them would pass while they may still fail.
    QStringList names;
    for (const FailedTest& test : missing.first(std::min<qsizetype>(missing.size(), 10)))
        names.append(test.file.isEmpty() ? QStringLiteral("'%1/%2'").arg(test.suite, test.name)
                                         : QStringLiteral("'%1/%2' (%3:%4)").arg(test.suite, test.name, test.file).arg(test.line));
    if (missing.size() > names.size())
        names.append(QStringLiteral("and %1 more").arg(missing.size() - names.size()));
    KO_LOG(0, "--last-failed: {} of the tests that did not pass in '{}' match no test of these playbooks: {}",
           missing.size(), fileNameBytes(lastFailed->report()), names.join(QLatin1String(", ")));
    return false;
}

QString Application::nothingSelectedByName() const
{
    const Selection& selection = m_options->selection;
    if (!selection.namesTests())
        return {};
    // Set-up and tear-down files are never selected away: a run of them alone (the one of a
    // parallel run) has nothing that a selection could miss.
    if (std::none_of(m_playbooks.cbegin(), m_playbooks.cend(), [](const auto& playbook) { return playbook->phase() == Phase::Test; }))
        return {};
    QStringList tags;
    for (const auto& playbook : std::as_const(m_playbooks)) {
        if (selection.selectsByNameAndTags(playbook->name(), playbook->tags()))
            return {};
        for (const QString& tag : playbook->tags()) {
            if (!tags.contains(tag))
                tags.append(tag);
        }
    }
    QStringList options;
    for (const QRegularExpression& filter : selection.filters)
        options.append(QStringLiteral("--filter '%1'").arg(filter.pattern()));
    for (const QString& tag : selection.tags)
        options.append(QStringLiteral("--tag %1").arg(tag));
    for (const QString& tag : selection.excludedTags)
        options.append(QStringLiteral("--exclude-tag %1").arg(tag));
    tags.sort();
    const QString reason = QStringLiteral("%1 select no test of these playbooks; %2")
                               .arg(options.join(QLatin1Char(' ')),
                                    tags.isEmpty() ? QStringLiteral("their tests carry no tag")
                                                   : QStringLiteral("the tags they carry: ") + tags.join(QLatin1String(", ")));
    KO_LOG(0, "{}", reason);
    return reason;
}

std::string Application::nothingLeftReason() const
{
    const std::optional<FailedTests>& lastFailed = m_options->selection.lastFailed;
    if (lastFailed && lastFailed->size() == 0)
        return fmt::format("the --last-failed report '{}' holds no test that failed, errored or did not run",
                           fileNameBytes(lastFailed->report()));
    if (m_options->shard)
        return fmt::format("shard {}/{} holds none of the selected tests", m_options->shard->index,
                           m_options->shard->count);
    return std::string("the selected tests are none of the failed ones of --last-failed");
}

bool Application::selectTests()
{
    // A worker of --jobs runs one of the files: its parent looked for them in all of them.
    if (m_options->worker == 0 && !lastFailedAllFound())
        return false;
    if (!m_options->shard && !m_options->selection.isActive()) {
        sizeGlobalTimeout();
        return true;
    }
    // Files, never single tests, go to shards: tests of one file may pass values on.
    QSet<QString> shardFiles;
    if (m_options->shard) {
        QStringList files;
        QList<int64_t> timeouts;
        for (const auto& playbook : std::as_const(m_playbooks)) {
            if (playbook->phase() != Phase::Test)
                continue;
            if (files.isEmpty() || files.last() != playbook->file()) {
                files.append(playbook->file());
                timeouts.append(0);
            }
            timeouts.last() += playbook->timeoutMs();
        }
        const QList<int> shardOf = spreadOverShards(timeouts, m_options->shard->count);
        for (qsizetype i = 0; i < files.size(); ++i) {
            if (shardOf[i] == m_options->shard->index - 1)
                shardFiles.insert(files[i]);
        }
    }

    const auto isTest = [](const std::shared_ptr<Playbook>& playbook) { return playbook->phase() == Phase::Test; };
    const bool hadTests = std::any_of(m_playbooks.cbegin(), m_playbooks.cend(), isTest);
    QList<std::shared_ptr<Playbook>> selected;
    QList<std::shared_ptr<Playbook>> dropped;
    for (auto& playbook : m_playbooks)
        (isSelected(*playbook, shardFiles) ? selected : dropped).append(std::move(playbook));
    m_playbooks = std::move(selected);
    removeRecords(dropped);
    // The set-up and the tear-down serve the tests: with none selected, nothing is to prepare,
    // unless --last-failed names one of their own tests, which must not pass by not running.
    // A run of set-up files alone (no playbook given) prepares globals for other runs.
    const auto rerun = [this](const std::shared_ptr<Playbook>& playbook) {
        const std::optional<FailedTests>& lastFailed = m_options->selection.lastFailed;
        return playbook->phase() != Phase::Test && lastFailed && lastFailed->contains(reported(*playbook));
    };
    if (hadTests && std::none_of(m_playbooks.cbegin(), m_playbooks.cend(), isTest)
        && std::none_of(m_playbooks.cbegin(), m_playbooks.cend(), rerun)) {
        leaveOut(Phase::Setup);
        leaveOut(Phase::Teardown);
    }
    m_reporter->removeEmptySuites();
    sizeGlobalTimeout();
    return true;
}

bool Application::isSelected(const Playbook& playbook, const QSet<QString>& shardFiles) const
{
    if (playbook.phase() != Phase::Test)
        return true;
    const bool inShard = !m_options->shard || shardFiles.contains(playbook.file());
    return inShard && m_options->selection.selects(playbook.name(), playbook.tags(), reported(playbook));
}

void Application::leaveOut(Phase phase)
{
    QList<std::shared_ptr<Playbook>> dropped;
    m_playbooks.removeIf([phase, &dropped](const std::shared_ptr<Playbook>& playbook) {
        if (playbook->phase() != phase)
            return false;
        dropped.append(playbook);
        return true;
    });
    removeRecords(dropped);
    m_reporter->removeEmptySuites();
}

void Application::removeRecords(const QList<std::shared_ptr<Playbook>>& dropped)
{
    // One pass over each suite: taking the records out one by one costs the square of a
    // file's tests.
    QSet<const TestCase*> records;
    QSet<TestSuite*> suites;
    for (const auto& playbook : dropped) {
        if (playbook->testCase()) {
            records.insert(playbook->testCase());
            suites.insert(playbook->suite());
        }
    }
    for (TestSuite* suite : std::as_const(suites))
        suite->removeTests(records);
}

void Application::sizeGlobalTimeout()
{
    const int64_t attempts = 1 + m_options->retries;
    m_globalTimeoutMs = 1000;
    for (const auto& playbook : std::as_const(m_playbooks))
        m_globalTimeoutMs += playbook->timeoutMs() * attempts;
}

bool Application::list()
{
    if (!processPlaybookFiles(nullptr) || !nothingSelectedByName().isEmpty() || !selectTests())
        return false;
    // A --secret value may come from the -L file, as for a run: it is read before anything is listed.
    if (!Secrets::instance().isEmpty() && m_options->loadVarsFile && !initGlobals(m_options, nullptr))
        return false;
    for (const auto& playbook : std::as_const(m_playbooks)) {
        // The mark follows the name, so that FILE:LINE: still begins every line.
        const QString phase =
            playbook->phase() == Phase::Test ? QString() : QStringLiteral(" (%1)").arg(phaseName(playbook->phase()));
        const std::string line = Secrets::instance().mask(fmt::format(
            "{}:{}: {}{}\n", fileNameBytes(playbook->file()), playbook->firstLine(), playbook->name(), phase));
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    // A script that reads the list must not take a list cut short for a whole one.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        KO_LOG(0, "Failed to write the list to the standard output: {}", std::strerror(errno ? errno : EIO));
        m_outcome.noteOutputLost();
    }
    return true;
}

bool Application::dump()
{
    TestSuite* suite = m_reporter->addSuite(QStringLiteral("Dump"));
    // Thousands of playbooks would otherwise all be kept until the last file was read.
    HeldOutput held;
    m_dumpWhileReading = true;
    try {
        readAllFiles();
    } catch (const std::exception& e) {
        KO_LOG(0, "{}", e.what());
        return false;
    }
    if (!initGlobals(m_options, suite))
        return false;
    if (!held.release()) {
        KO_LOG(0, "Failed to write the dump to the standard output: {}", std::strerror(errno ? errno : EIO));
        m_outcome.noteOutputLost();
    }
    return true;
}

void Application::shutdown()
{
    if (!m_outcome.setupFailed()) {
        if (m_process)
            m_process->close();
        if (m_browser)
            m_browser->close();
        if (m_websocket)
            m_websocket->close();
    }
    // An attempt that an interruption ended is the one that counts.
    AttemptGlobals::commit();
    saveGlobalVariables();
}

void Application::saveGlobalVariables()
{
    if (!m_options || !m_options->saveVarsFile)
        return;
    // Without a test there is nothing new to save, and the earlier file may be the one -L
    // loaded: writing back only what the failed set-up left would lose it.
    if (!m_started) {
        // A worker of --jobs saves to its parent's file, whose merge says so for the user.
        if (m_options->worker == 0)
            KO_LOG(1, "Global variables not saved to '{}': no test ran, so the file keeps its earlier contents",
                   fileNameBytes(*m_options->saveVarsFile));
        return;
    }
    if (!saveGlobals(m_options))
        m_outcome.noteOutputLost();
}

void Application::clientReady()
{
    // Each transport is ready once per run; a second ready after the start changes nothing.
    if (m_started || !m_browser->isReady() || !m_websocket->isReady() || !m_process->isReady())
        return;
    m_started = true;
    storeGlobal(QStringLiteral("SKEIN_TOKEN"), Value(m_websocket->sessionId()));
    storeGlobal(QStringLiteral("SESSION_ID"), Value(m_websocket->sessionId()));
    m_setupSuite->finishSuite();
    if (m_serving)
        m_sessionGlobals = globalVariables();
    startTests();
}

void Application::startTests()
{
    KO_LOG(2, "Running tests with the global timeout in {:.1f} seconds", globalTimeout() / 1000.0);
    QTimer::singleShot(0, this, &Application::runNextPlaybook);
    m_globalTimer->start(globalTimeout());
}

bool Application::endsOnlyItsTest(const QObject* transport) const
{
    // With -k a web server that is down or a program that cannot run is the fault of the test
    // that used it; the next test may need neither. The daemon session is every test's own.
    return m_options->keepGoing && m_started && (transport == m_browser || transport == m_process);
}

void Application::clientError()
{
    if (endsOnlyItsTest(sender()))
        return;
    if (m_setupSuite)
        m_setupSuite->finishSuite();
    // The log names the failing transport and why; the report must not show the test that
    // was running as merely skipped.
    recordInterruption(QStringLiteral("Stopped by a transport error"), transportError(sender()));
    stopRun();
}

void Application::noteTransportError()
{
    if (!endsOnlyItsTest(sender())) {
        m_outcome.noteTransportError();
        return;
    }
    // Still within the step that failed, so the current test is the one that hit it. The web
    // client records its own error; a program that could not run is recorded here, with why.
    if (sender() == m_process && m_current)
        finishRecord(m_current->testCase(), TestError, QStringLiteral("Program runner error"), m_process->lastError());
}

void Application::stopRun()
{
    m_globalTimer->stop();
    QCoreApplication::quit();
}

void Application::runNextPlaybook()
{
    KO_LOG(4, "run next playbook");
    if (!m_current) {
        runPlaybookAt(0);
        return;
    }
    // The position is kept, so finding the current playbook costs nothing.
    if (m_currentIndex < 0 || m_currentIndex >= m_playbooks.size() || m_playbooks[m_currentIndex] != m_current)
        m_currentIndex = m_playbooks.indexOf(m_current);
    runPlaybookAt(m_currentIndex < 0 ? m_playbooks.size() : m_currentIndex + 1);
}

void Application::runPlaybookAt(qsizetype index)
{
    if (index < m_playbooks.size() && m_playbooks[index]->phase() == Phase::Teardown && !teardownDue()) {
        // Another iteration follows: the tear-down waits for the last one.
        leaveOut(Phase::Teardown);
    }
    if (index >= m_playbooks.size()) {
        KO_LOG(4, "No more playbooks to run");
        m_current.reset();
        m_currentIndex = m_playbooks.size();
        if (m_serving) {
            m_globalTimer->stop();
            Q_EMIT fileFinished();
            return;
        }
        stopRun();
        return;
    }
    m_currentIndex = index;
    m_current = m_playbooks[index];
    KO_LOG(2, "[{}:{}] Running '{}' : {}", m_current->location().line, m_current->location().column,
           m_current->name(), m_current->description());
    startAttempt();
}

bool Application::teardownDue() const
{
    return m_iteration == 0 || !iterationFollows(*m_options, m_iteration, m_outcome.exitStatus());
}

void Application::abandonSetup()
{
    KO_LOG(0, "Set-up test '{}' ({}:{}) did not complete: no other test runs", m_current->name(),
           fileNameBytes(m_current->file()), m_current->firstLine());
    m_outcome.noteSetupTestIncomplete();
    stopRun();
}

void Application::skipToTeardown()
{
    const auto teardown = std::find_if(m_playbooks.cbegin(), m_playbooks.cend(), [](const auto& playbook) {
        return playbook->phase() == Phase::Teardown;
    });
    if (teardown != m_playbooks.cend())
        KO_LOG(2, "Running the tear-down files after the failure");
    runPlaybookAt(teardown - m_playbooks.cbegin());
}

void Application::startAttempt()
{
    // An attempt that may be followed by another holds its global stores until it counts.
    if (m_options->retries > 0)
        AttemptGlobals::hold();
    m_current->run();
}

void Application::playbookFinished(const Playbook* playbook, const QString& test)
{
    if (!m_current || playbook != m_current.get() || test != m_current->name())
        return;
    // The decision as the playbook recorded it: the status, the log, JUnit and the HTML report
    // all follow this one result.
    const Result result = m_current->finalize();
    KO_LOG(3, "Test '{}' finished with result {}", test, resultName(result));
    if (result == Completed && m_attempt > 1)
        KO_LOG(2, "Test '{}' is flaky: it passed on attempt {} of {}", test, m_attempt, 1 + m_options->retries);
    // A failed transport fails every attempt alike: it ends the run instead.
    if (result != Completed && !m_outcome.transportFailed() && retryCurrent())
        return;
    // The attempt that counts: what it stored is kept.
    AttemptGlobals::commit();
    m_attempt = 1;
    if (result != Completed) {
        if (m_current->phase() == Phase::Setup) {
            abandonSetup();
            return;
        }
        m_outcome.noteTestIncomplete();
        // A failed transport ends the run even when failed tests do not: its error may have
        // failed this test before it reached the event loop itself. The tear-down would meet
        // the same transport, and goes too.
        if (m_outcome.transportFailed()) {
            stopRun();
            return;
        }
        // Each tear-down test cleans up something of its own: all of them run.
        if (!m_options->keepGoing && m_current->phase() == Phase::Test) {
            skipToTeardown();
            return;
        }
    }
    runNextPlaybook();
}

bool Application::retryCurrent()
{
    if (m_attempt > m_options->retries)
        return false;
    std::shared_ptr<Playbook> next;
    try {
        next = nextAttempt(m_current);
    } catch (const std::exception& e) {
        KO_LOG(1, "Test '{}' cannot be retried: {}", m_current->name(), e.what());
        return false;
    }
    ++m_attempt;
    KO_LOG(2, "Test '{}': attempt {} of {} failed; attempt {} of {} starts", m_current->name(), m_attempt - 1,
           1 + m_options->retries, m_attempt, 1 + m_options->retries);
    // The failed attempt leaves nothing behind for the next one.
    AttemptGlobals::drop();
    m_playbooks[m_currentIndex] = next;
    m_current = std::move(next);
    startAttempt();
    return true;
}

std::shared_ptr<Playbook> Application::readCase(const Playbook& first, TestSuite* suite, qsizetype index)
{
    // Read from the events of the first case, the same way: the file is not read again.
    YAML::Parser parser(first.document());
    YAML::EventPtr after;
    std::shared_ptr<Playbook> playbook = readDocument(parser, suite, first.file(), first.documentIndex(), &after, index);
    playbook->setPhase(first.phase());
    return playbook;
}

std::shared_ptr<Playbook> Application::nextAttempt(const std::shared_ptr<Playbook>& failed)
{
    // The same document as first read, through the same reading: a new test, no state of the
    // failed one, and the file is not opened again (it may have changed, or been a pipe).
    YAML::Parser parser(failed->document());
    YAML::EventPtr after;
    std::shared_ptr<Playbook> next =
        readDocument(parser, nullptr, failed->file(), failed->documentIndex(), &after, failed->caseIndex());
    next->followAttempt(failed);
    return next;
}

void Application::recordInterruption(const QString& cause, const QString& detail)
{
    if (m_current)
        m_current->interrupt(cause, detail);
}

void Application::noteTerminationSignal()
{
    if (!TerminationSignals::received())
        return;
    m_outcome.noteSignal(TerminationSignals::signal());
    recordInterruption(QStringLiteral("Cancelled by %1").arg(QLatin1String(TerminationSignals::name(m_outcome.signal()))));
}

QString Application::transportError(const QObject* transport) const
{
    // A lost daemon in a nightly report must say more than that something failed.
    if (transport == m_websocket)
        return m_websocket->lastError();
    if (transport == m_browser)
        return m_browser->lastError();
    if (transport == m_process)
        return m_process->lastError();
    return {};
}

void Application::onGlobalTimeout()
{
    if (!m_started) {
        m_websocket->abandon(QStringLiteral("Session not established within %1 seconds")
                                 .arg(QString::number(globalTimeout() / 1000.0, 'f', 1)));
        return;
    }
    KO_LOG(0, "Test runner timed out after {:.1f} seconds without a result", globalTimeout() / 1000.0);
    m_outcome.noteGlobalTimeout();
    recordInterruption(QStringLiteral("Stopped by the global timeout after %1 seconds")
                           .arg(QString::number(globalTimeout() / 1000.0, 'f', 1)));
    stopRun();
}

void Application::browserRequest(QString method, QString target)
{
    if (m_current)
        m_current->http_request(method, target);
    else
        KO_LOG(4, "Received browser request target '{}' without a playbook", target);
}

void Application::browserRequestFinished(bool ok)
{
    if (m_current)
        m_current->http_request_finished(ok);
    else
        KO_LOG(4, "Received browser request finished event without a playbook");
}

void Application::http_response(int code_)
{
    if (m_current)
        m_current->http_response(code_);
    else
        KO_LOG(4, "Received HTTP response {} without a playbook", code_);
}

void Application::http_json_result(QJsonObject json_, QString message_)
{
    if (m_current)
        m_current->http_json_result(json_, message_);
    else
        KO_LOG(4, "Received HTTP JSON result without a playbook");
}

void Application::http_body(QString body_)
{
    if (m_current)
        m_current->http_body(body_);
    else
        KO_LOG(4, "Received HTTP body without a playbook");
}

void Application::ws_event(QString event_, QJsonObject params_, QString message_)
{
    if (m_current)
        m_current->ws_event(event_, params_, message_);
    else
        KO_LOG(4, "Received JSONRPC notification event without a playbook");
}

void Application::ws_result(QVariant id_, QJsonObject json_, QString message_)
{
    if (m_current)
        m_current->ws_result(id_, json_, message_);
    else
        KO_LOG(4, "Received JSONRPC result without a playbook");
}

void Application::cli_process_finished(int exit_code)
{
    if (m_current)
        m_current->cli_process_finished(exit_code);
    else
        KO_LOG(4, "Received CLI process exit code {} without a playbook", exit_code);
}

} // namespace Tester
