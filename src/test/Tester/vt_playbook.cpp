#include "vt_playbook.h"

#include "vt_app.h"
#include "vt_browser.h"
#include "vt_cookie_jar.h"
#include "vt_expect.h"
#include "vt_file_name.h"
#include "vt_format.h"
#include "vt_main.h"
#include "vt_playbook_storage.h"
#include "vt_playbook_tasks.h"
#include "vt_reporter.h"
#include "vt_selection.h"
#include "vt_suggest.h"
#include "vt_task_kinds.h"
#include "vt_trace.h"

#include <kocommon/KoLog.h>

#include <QFile>
#include <QTimer>

#include <climits>
#include <cmath>
#include <cstdio>
#include <utility>

namespace Tester {

namespace {

QString timeoutText(int milliseconds)
{
    return durationText(milliseconds / 1000, (milliseconds % 1000) * 1000000);
}

/// An unknown key's name, for messages that do not name it, and the closest known key.
QString namedKey(const QString& key, const QStringList& known)
{
    const QString suggestion = didYouMean(key, known);
    return suggestion.isEmpty() ? QStringLiteral("'%1'").arg(key) : QStringLiteral("'%1'; %2").arg(key, suggestion);
}

/// What an unknown task kind would have to be: the kinds, and the closest one.
QString unknownTaskDetail(const QString& kind)
{
    const QStringList kinds = taskKindNames();
    const QString suggestion = didYouMean(kind, kinds);
    const QString known = QStringLiteral("a task starts with its kind: %1").arg(wordList(kinds));
    return suggestion.isEmpty() ? known : QStringLiteral("%1; %2").arg(known, suggestion);
}

bool isAbsentExpect(const Expect* expect)
{
    const auto* event = qobject_cast<const ExpectEvent*>(expect);
    return event && event->isAbsent();
}

} // namespace

int scaledTimeout(int64_t milliseconds, double multiplier)
{
    const double scaled = std::trunc(double(milliseconds) * multiplier);
    if (!(scaled > 0.0)) // also NaN
        return 0;
    if (scaled >= double(INT_MAX))
        return INT_MAX;
    return int(scaled);
}

Playbook::Playbook(Application* application, TestSuite* suite, YAML::Parser* parser, QObject* parent)
    : QObject(parent),
      m_parser(parser),
      m_application(application),
      m_options(application ? application->options() : nullptr),
      m_browser(application ? application->browser() : nullptr),
      m_websocket(application ? application->websocket() : nullptr),
      m_process(application ? application->process() : nullptr),
      m_suite(suite),
      m_timeout(scaledTimeout(1000, application ? application->options()->timeoutMultiplier : 1.0)),
      m_storage(std::make_unique<Storage>(&m_test)),
      m_timer(new QTimer(this)),
      m_quietTimer(new QTimer(this))
{
    if (m_options && m_options->trace)
        m_trace = std::make_unique<Trace>();
    m_timer->setSingleShot(true);
    // A coarse timer may fire up to 5 % early: a test would time out before its timeout.
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &Playbook::timeout);
    m_quietTimer->setSingleShot(true);
    // The user states the quiet period: a coarse timer would end it up to 5 % early and let a
    // notification that comes just before its end pass unseen.
    m_quietTimer->setTimerType(Qt::PreciseTimer);
    connect(m_quietTimer, &QTimer::timeout, this, &Playbook::quietOver);
}

Playbook::~Playbook() = default;

// ---------------------------------------------------------------------------------------------
// Parsing

YAML::EventPtr Playbook::parse(YAML::EventPtr&& event)
{
    YAML::EventPtr next = m_parser->map(std::move(event), [this](YAML::EventPtr&& value, const QString& key,
                                                                 const YAML::Mark& mark) {
        return processKey(std::move(value), key, mark);
    });
    addTestRecord();
    return next;
}

void Playbook::addTestRecord()
{
    if (!m_cases.isEmpty()) {
        m_caseCount = m_cases.size();
        Q_ASSERT(m_caseIndex < m_caseCount);
        m_caseSuffix = caseSuffix(m_cases[m_caseIndex], m_caseIndex);
        if (m_caseIndex > 0)
            m_cases = {m_cases[m_caseIndex]};
        if (m_hasTestName)
            m_test += m_caseSuffix;
    }
    if (!m_suite)
        return;
    // Without a record, a document without a name that fails would fail the run while the
    // report showed nothing failed: CI would read it as a success.
    m_testCase = m_suite->addTest(m_hasTestName ? m_test : unnamedTestName() + m_caseSuffix);
}

void Playbook::storeCaseValues()
{
    if (m_cases.isEmpty())
        return;
    // The first case keeps them all, for --dump; each other case keeps only its own: either
    // way its own comes first.
    const PlaybookCase& own = m_cases.first();
    for (const CaseValue& value : own.values)
        storeLocal(m_storage.get(), value.variable, evaluate(m_storage.get(), value.text, value.quoted, &own.mark));
}

QString Playbook::unnamedTestName() const
{
    return QStringLiteral("unnamed test at %1:%2").arg(QFile::decodeName(fileNameBytes(m_file))).arg(m_firstLine);
}

YAML::EventPtr Playbook::processKey(YAML::EventPtr&& event, const QString& key, const YAML::Mark& mark)
{
    if (key == QLatin1String("test")) {
        if (m_hasTestName)
            throw YAML::ParserError(QStringLiteral("duplicate test name"), mark);
        YAML::Scalar name = m_parser->scalar(std::move(event));
        m_hasTestName = true;
        m_test = name.text;
        m_location = name.next->start_mark;
        return std::move(name.next);
    }
    if (key == QLatin1String("description")) {
        YAML::Scalar description = m_parser->scalar(std::move(event));
        m_description = description.text;
        return std::move(description.next);
    }
    if (key == QLatin1String("timeout")) {
        const YAML::Mark valueMark = event->start_mark;
        YAML::Scalar timeout = m_parser->scalar(std::move(event));
        const int value = YAML::integer(
            timeout.text, timeout.next->start_mark, QStringLiteral("invalid timeout value"), INT_MIN, INT_MAX,
            YAML::Notation::C,
            QStringLiteral("'%1' is not a whole number of milliseconds: write it in decimal (1500), hexadecimal "
                           "(0x5dc) or octal (02734), within 32 bits").arg(timeout.text));
        // Read as 0 it would time the test out at once, under a message that hides why.
        if (value < 0)
            throw YAML::ParserError(QStringLiteral("invalid timeout value"), valueMark,
                                    QStringLiteral("'%1' is negative: a timeout is a number of milliseconds from 0")
                                        .arg(timeout.text));
        m_timeout = scaledTimeout(value, m_options ? m_options->timeoutMultiplier : 1.0);
        return std::move(timeout.next);
    }
    if (key == QLatin1String("tags"))
        return processTags(std::move(event));
    if (key == QLatin1String("tasks"))
        return processTasks(std::move(event));
    if (key == QLatin1String("expect"))
        return processExpect(std::move(event));
    if (key == QLatin1String("cases"))
        return readCases(*m_parser, std::move(event), m_cases);
    static const QStringList documentKeys{QStringLiteral("test"), QStringLiteral("description"),
                                          QStringLiteral("timeout"), QStringLiteral("tags"),
                                          QStringLiteral("tasks"), QStringLiteral("expect"),
                                          QStringLiteral("cases")};
    throw YAML::ParserError(QStringLiteral("unknown key"), mark, namedKey(key, documentKeys));
}

YAML::EventPtr Playbook::processTags(YAML::EventPtr&& event)
{
    return m_parser->sequence(std::move(event), [this](YAML::EventPtr&& item) {
        const YAML::Mark mark = item->start_mark;
        if (item->type != YAML_SCALAR_EVENT)
            throw YAML::ParserError(QStringLiteral("a tag must be a plain word"), mark);
        YAML::Scalar tag = m_parser->scalar(std::move(item));
        if (!isTagWord(tag.text))
            throw YAML::ParserError(QStringLiteral("invalid tag '%1': a tag must be a plain word").arg(tag.text), mark);
        if (!m_tags.contains(tag.text))
            m_tags.append(tag.text);
        return std::move(tag.next);
    });
}

void Playbook::setSource(const QString& file, int document, int firstLine)
{
    m_file = file;
    m_documentIndex = document;
    m_firstLine = firstLine;
}

void Playbook::followAttempt(const std::shared_ptr<Playbook>& failed)
{
    m_suite = failed->m_suite;
    m_phase = failed->m_phase;
    m_testCase = m_suite && failed->m_testCase ? m_suite->retryTest(failed->m_testCase) : nullptr;
    m_owed.inherit(failed->m_owed, failed);
}

Task* Playbook::createTask(const QString& kind, const YAML::Mark& mark)
{
    const TaskKind* known = findTaskKind(kind);
    return known ? known->create(this, mark) : nullptr;
}

YAML::EventPtr Playbook::processTasks(YAML::EventPtr&& event)
{
    return m_parser->sequence(std::move(event), [this](YAML::EventPtr&& item) {
        // The first key names the kind; the task then reads the rest of its mapping itself.
        return m_parser->map(std::move(item), [this](YAML::EventPtr&& value, const QString& key,
                                                     const YAML::Mark& mark) {
            Task* task = createTask(key, mark);
            if (!task)
                throw YAML::ParserError(QStringLiteral("unknown task '%1'").arg(key), mark, unknownTaskDetail(key));
            connect(task, &PlaybookItem::finished, this, [this, task](Result result) { taskFinished(task, result); });
            m_tasks.append(task);
            return task->parse(std::move(value));
        });
    });
}

YAML::EventPtr Playbook::processExpect(YAML::EventPtr&& event)
{
    return m_parser->map(std::move(event), [this](YAML::EventPtr&& value, const QString& key,
                                                  const YAML::Mark& mark) {
        if (key == QLatin1String("http"))
            return addExpect(new ExpectHttp(this, mark), std::move(value));
        if (key == QLatin1String("events"))
            return processEvents(std::move(value));
        throw YAML::ParserError(QStringLiteral("unknown expect"), mark,
                                namedKey(key, {QStringLiteral("http"), QStringLiteral("events")}));
    });
}

YAML::EventPtr Playbook::processEvents(YAML::EventPtr&& event)
{
    return m_parser->sequence(std::move(event), [this](YAML::EventPtr&& item) {
        const YAML::Mark start = item->start_mark;
        return addExpect(new ExpectEvent(this, start), std::move(item));
    });
}

YAML::EventPtr Playbook::addExpect(Expect* expect, YAML::EventPtr&& event)
{
    connect(expect, &PlaybookItem::finished, this, &Playbook::expect_finished);
    m_expects.append(expect);
    return expect->parse(std::move(event));
}

// ---------------------------------------------------------------------------------------------
// Dump

void Playbook::dump() const
{
    std::printf("\nTEST: %s\n", m_test.chopped(m_hasTestName ? m_caseSuffix.size() : 0).toLocal8Bit().constData());
    std::printf("  DESCRIPTION: %s\n", m_description.toLocal8Bit().constData());
    // Only the tests of set-up and tear-down files print the line: a plain dump stays as it was.
    if (m_phase != Phase::Test)
        std::printf("  PHASE: %s\n", phaseName(m_phase).toLatin1().constData());
    // Only documents with tags print the line, so the dump of others stays as it was.
    if (!m_tags.isEmpty())
        std::printf("  TAGS: %s\n", m_tags.join(QLatin1String(", ")).toLocal8Bit().constData());
    // Likewise the cases: one line each, as its record is named, with its values as written.
    if (!m_cases.isEmpty())
        std::printf("  CASES:\n");
    for (qsizetype index = 0; index < m_cases.size(); ++index) {
        QStringList values;
        for (const CaseValue& value : m_cases[index].values)
            values.append(QStringLiteral("%1: %2").arg(value.variable, value.quoted ? u'"' + value.text + u'"' : value.text));
        std::printf("   %s %s\n", qPrintable(caseSuffix(m_cases[index], index)), qPrintable(values.join(QLatin1String(", "))));
    }
    std::printf("  TASKS:\n");
    // The items print with fmt to the same stdio stream, so the order holds without flushing.
    for (Task* task : m_tasks)
        task->dump();
    std::printf("  EXPECTS:\n");
    std::printf("    TIMEOUT: %d ms\n", m_timeout);
    for (Expect* expect : m_expects)
        expect->dump();
    std::printf("\n");
}

// ---------------------------------------------------------------------------------------------
// Running

Result Playbook::overallResult() const
{
    const Result result = itemsResult();
    if (result == Completed && quietMs() > 0 && !m_quietOver)
        return Pending;
    return result;
}

Result Playbook::itemsResult() const
{
    // Completed and skipped items never change again, so the walk resumes where it stopped.
    while (m_openTask < m_tasks.size()
           && (m_tasks[m_openTask]->result() == Completed || m_tasks[m_openTask]->result() == Skipped))
        ++m_openTask;
    if (m_openTask < m_tasks.size())
        return m_tasks[m_openTask]->result();
    while (m_openExpect < m_expects.size() && m_expects[m_openExpect]->result() == Completed)
        ++m_openExpect;
    // An expectation that must not be met is satisfied while it waits; it may still fail, so
    // the walk does not move past it.
    for (qsizetype i = m_openExpect; i < m_expects.size(); ++i) {
        const Expect* expect = m_expects[i];
        if (expect->result() == Completed || (expect->result() == Pending && isAbsentExpect(expect)))
            continue;
        return expect->result();
    }
    return Completed;
}

int Playbook::quietMs() const
{
    int longest = 0;
    for (const Expect* expect : m_expects) {
        if (isAbsentExpect(expect))
            longest = qMax(longest, static_cast<const ExpectEvent*>(expect)->quietMs());
    }
    return longest;
}

bool Playbook::holdQuiet()
{
    if (m_quietOver || itemsResult() != Completed || quietMs() == 0)
        return false;
    if (!m_quietStarted) {
        m_quietStarted = true;
        KO_LOG(3, "({}) Tasks done, quiet for {} ms", m_test, quietMs());
        m_quietTimer->start(quietMs());
    }
    return true;
}

void Playbook::quietOver()
{
    KO_LOG(3, "({}) Quiet period over", m_test);
    m_quietOver = true;
    advance();
}

void Playbook::warnLongQuiet() const
{
    const int quiet = quietMs();
    if (quiet > m_timeout)
        KO_LOG(1, "({}) The quiet period of {} ms is longer than the test timeout of {} ms: the timeout ends the test",
               m_test, quiet, m_timeout);
}

// ---------------------------------------------------------------------------------------------
// A test's life: items finish as events reach them; the test is decided here only, once no
// event is being handed out (so every item has seen the event that decided it) and after the
// transports have handed over what they already held; finalize records that decision.

/// One event being handed to the items: a transport's, the test's timer, or the start of a
/// task. Nothing is decided while one is, the outermost decides when it ends.
class Playbook::Dispatch
{
public:
    Dispatch(Playbook& playbook, bool fromTransport) : m_playbook(playbook)
    {
        ++m_playbook.m_dispatching;
        if (fromTransport)
            ++m_playbook.m_deliveries;
    }
    ~Dispatch()
    {
        if (--m_playbook.m_dispatching == 0)
            m_playbook.advance();
    }
    Dispatch(const Dispatch&) = delete;
    Dispatch& operator=(const Dispatch&) = delete;

private:
    Playbook& m_playbook;
};

namespace {

// How settling ends. The WebSocket reads its socket when the event loop polls, and hands a
// message on one queued call later (TLS adds no turn: it decrypts as it reads), so data that
// came while the loop stood still (a CLI task's child ran) is delivered within two turns.
// Three turns without a delivery mean the transports held nothing more; a daemon that never
// stops sending is cut off after a bounded number of turns.
constexpr int SettleCalmTurns = 3;
constexpr int SettleMaxTurns = 200;

} // namespace

void Playbook::advance()
{
    if (m_stage != Stage::Running || m_dispatching > 0)
        return;
    if (holdQuiet())
        return;
    if (overallResult() != Pending) {
        startSettling();
        return;
    }
    if (m_currentTask && m_currentTask->result() != Pending && !m_nextTaskScheduled)
        scheduleNextTask();
}

void Playbook::startSettling()
{
    m_stage = Stage::Settling;
    // The items have decided: the test's time no longer runs out, nothing more starts.
    m_timer->stop();
    m_quietTimer->stop();
    m_settleTurns = 0;
    m_calmTurns = 0;
    m_settledAt = m_deliveries;
    QTimer::singleShot(0, this, &Playbook::settleTurn);
}

void Playbook::settleTurn()
{
    if (m_stage != Stage::Settling)
        return;
    ++m_settleTurns;
    if (m_deliveries != m_settledAt) {
        m_settledAt = m_deliveries;
        m_calmTurns = 0;
    } else {
        ++m_calmTurns;
    }
    if (m_calmTurns < SettleCalmTurns && m_settleTurns < SettleMaxTurns) {
        QTimer::singleShot(0, this, &Playbook::settleTurn);
        return;
    }
    decide();
}

void Playbook::decide()
{
    // What arrived while settling may only have failed an item: items never return to pending.
    m_result = overallResult();
    m_stage = Stage::Decided;
    KO_LOG(4, "({}) Decided: {}", m_test, resultName(m_result));
    if (m_result != Completed)
        noteOwed();
    // A page still on its way was asked for by this test; its late response must never
    // answer the request of the next test or attempt.
    if (m_browser)
        m_browser->cancel();
    Q_EMIT finished(m_test, m_result);
}

void Playbook::noteOwed()
{
    // What the attempt still waited for was asked for by its own requests; its late arrival
    // belongs to this attempt. A task that failed before it sent anything owes too: it fails
    // the same way in the next attempt, so discarding one notification there costs nothing.
    if (m_currentTask) {
        for (const ExpectEvent* awaited : m_currentTask->pendingWaitFor())
            m_owed.add(awaited);
    }
    for (const Expect* expect : std::as_const(m_expects)) {
        const auto* event = qobject_cast<const ExpectEvent*>(expect);
        if (event && !event->isAbsent() && (event->result() == Pending || event->result() == Timeout))
            m_owed.add(event);
    }
}

void Playbook::run()
{
    KO_LOG(4, "({}) Run", m_test);
    m_stage = Stage::Running;
    // Every run of a test, a repeated attempt too, starts without a session.
    m_cookieJar = std::make_shared<CookieJar>();
    if (m_testCase) {
        m_testCase->setAssertions(int(m_tasks.size() + m_expects.size()));
        m_testCase->restartTimer();
    }
    if (m_trace)
        m_trace->restart();
    storeCaseValues();
    warnLongQuiet();
    scheduleNextTask();
    // The stopwatch starts first, so the time a timeout reports is never less than the timeout.
    m_stopwatch.start();
    m_timer->start(m_timeout);
}

void Playbook::traceEvent(const QString& text)
{
    if (m_trace)
        m_trace->add(text);
}

void Playbook::reportTrace()
{
    if (!m_trace)
        return;
    const QStringList lines = m_trace->lines();
    KO_LOG(1, "({}) Trace of the test:", m_test);
    for (const QString& line : lines)
        KO_LOG(1, "  {}", line);
    if (m_testCase) {
        const qsizetype limit = m_application ? m_application->traceBudget().grant() : TraceBudget::PerTest;
        QString kept = reportedTrace(lines, limit);
        if (m_application)
            m_application->traceBudget().spend(kept.size());
        m_testCase->setTrace(std::move(kept));
    }
}

int Playbook::timeLeftMs() const
{
    const int left = m_timer->remainingTime();
    return left < 0 ? m_timeout : left;
}

void Playbook::scheduleNextTask()
{
    m_nextTaskScheduled = true;
    QTimer::singleShot(0, this, &Playbook::run_next_task);
}

void Playbook::run_next_task()
{
    m_nextTaskScheduled = false;
    KO_LOG(4, "({}) Run next task", m_test);
    // A test that has been decided (by its timer, say) starts nothing more.
    if (m_stage != Stage::Running)
        return;
    Dispatch dispatch(*this, false);
    if (m_currentIndex + 1 < m_tasks.size()) {
        m_currentTask = m_tasks[++m_currentIndex];
        KO_LOG(3, "({}) Executing task \"{}\"", m_test, m_currentTask->name());
        m_currentTask->run();
        return;
    }
    m_currentIndex = m_tasks.size();
    m_currentTask = nullptr;
    KO_LOG(4, "({}) No more tasks", m_test);
}

void Playbook::taskFinished(const Task* task, Result result)
{
    KO_LOG(3, "({}) Task \"{}\" finished with status \"{}\"", m_test, task->name(), resultName(result));
    advance();
}

void Playbook::expect_finished(Result result)
{
    KO_LOG(3, "({}) Except item finished with status \"{}\"", m_test, resultName(result));
    advance();
}

QList<PlaybookItem*> Playbook::timedOutItems() const
{
    QList<PlaybookItem*> items;
    for (Task* task : m_tasks) {
        if (task->result() == Pending)
            items.append(task);
    }
    // How far the quiet period got: only an expectation whose own quiet period the timeout cut
    // fails; one that must not be met and saw nothing is otherwise satisfied.
    const int quietElapsed = m_quietTimer->isActive() ? quietMs() - m_quietTimer->remainingTime() : INT_MAX;
    for (Expect* expect : m_expects) {
        if (expect->result() != Pending)
            continue;
        if (!isAbsentExpect(expect) || static_cast<const ExpectEvent*>(expect)->quietMs() > quietElapsed)
            items.append(expect);
    }
    return items;
}

void Playbook::timeout()
{
    if (m_stage != Stage::Running)
        return;
    Dispatch dispatch(*this, false);
    const QList<PlaybookItem*> items = timedOutItems();
    if (items.isEmpty())
        return;
    // Only the first item the timer ends decides and is reported; the others were merely
    // still waiting, and a failure each would bury the one that matters.
    PlaybookItem* first = items.first();
    if (auto* task = qobject_cast<Task*>(first)) {
        const QString waitingFor = task->pendingWaitForNames();
        task->finish(Timeout, failureOf(waitingFor.isEmpty()
                                            ? QStringLiteral("test timed out")
                                            : QStringLiteral("test timed out, STILL WAITING FOR %1").arg(waitingFor)));
    } else if (isAbsentExpect(static_cast<Expect*>(first))) {
        const int quiet = static_cast<const ExpectEvent*>(first)->quietMs();
        first->finish(Timeout, failureOf(QStringLiteral("test timed out during the quiet period of %1 ms").arg(quiet)));
    } else {
        first->finish(Timeout, failureOf(withNearMiss(QStringLiteral("test timed out"), first)));
    }
    if (m_trace && items.size() > 1) {
        QStringList others;
        for (qsizetype i = 1; i < items.size(); ++i)
            others.append(QStringLiteral("\"%1\"").arg(items[i]->name()));
        traceEvent(QStringLiteral("TIMEOUT also pending, not reported: %1").arg(others.join(QLatin1String(", "))));
    }
}

Result Playbook::finalize()
{
    // The decision is what is recorded: items that something reached afterwards change nothing.
    if (m_stage != Stage::Decided || m_recorded)
        return m_result;
    m_recorded = true;
    const Result result = m_result;
    const KoTime::Duration elapsed = m_stopwatch.stop();
    const auto line = m_location.line;
    const auto column = m_location.column;
    switch (result) {
    case Completed:
        KO_LOG(2, "[{}:{}] Test '{}' completed in {} (timeout {})", line, column, m_test, durationText(elapsed),
               timeoutText(m_timeout));
        if (m_testCase)
            m_testCase->setResult(TestPassed, Failure{}, elapsed);
        break;
    case Timeout: {
        KO_LOG(0, "[{}:{}] Test '{}' timed out after {} (timeout: {})", line, column, m_test,
               durationText(elapsed), timeoutText(m_timeout));
        if (m_testCase) {
            m_testCase->setResult(TestFailure, recordFailure(QStringLiteral("Timed out after %1").arg(durationText(elapsed))),
                                  elapsed);
            m_testCase->setTimedOut();
        }
        break;
    }
    default:
        KO_LOG(0, "[{}:{}] Test '{}' failed in {} (timeout {})", line, column, m_test, durationText(elapsed),
               timeoutText(m_timeout));
        if (m_testCase)
            m_testCase->setResult(TestFailure, Failure{}, elapsed);
        break;
    }
    reportItems();
    warnAboutNearMisses();
    recordWarnings();
    if (result != Completed) {
        reportPlace(result);
        reportTrace();
    }
    // The record holds what the reports need; the events of every test would otherwise stay
    // until the run ends.
    m_trace.reset();
    return result;
}

void Playbook::reportItems() const
{
    for (Task* task : std::as_const(m_tasks)) {
        if (task->result() == Skipped)
            KO_LOG(1, "({}) Task \"{}\" was skipped: {}", m_test, task->name(), task->skipText());
        else if (task->result() == Failed || task->result() == Timeout)
            task->report();
    }
    for (Expect* expect : std::as_const(m_expects)) {
        if (expect->result() == Failed || expect->result() == Timeout)
            expect->report();
    }
}

void Playbook::interrupt(const QString& cause, const QString& detail)
{
    if (m_recorded)
        return;
    // Its items had decided, and it let the transports hand over what they held: the error
    // that stops the run came from there (a failing transport fails the task first). The run
    // did not let it end, but the items say why, as its summary does.
    if (m_stage == Stage::Settling) {
        m_result = overallResult();
        m_stage = Stage::Decided;
        if (m_testCase)
            m_testCase->setResult(TestError, recordFailure(cause, detail));
    }
    if (m_stage == Stage::Decided) {
        finalize();
        return;
    }
    // It did not get to its end: it neither passed nor failed, and decides nothing more.
    m_recorded = true;
    m_stage = Stage::Decided;
    m_timer->stop();
    m_quietTimer->stop();
    if (m_testCase && !m_testCase->isFinished()) {
        m_testCase->setResult(TestError, recordFailure(cause, detail));
        reportTrace();
    }
    recordWarnings();
    m_trace.reset();
}

QString Playbook::withNearMiss(const QString& text, const PlaybookItem* item) const
{
    const auto* expect = qobject_cast<const ExpectEvent*>(item);
    const QString nearMiss = expect ? nearMissEvent(expect->eventName(), m_arrived) : QString();
    return nearMiss.isEmpty() ? text : QStringLiteral("%1; %2").arg(text, nearMiss);
}

void Playbook::warnAboutNearMisses()
{
    for (const Expect* expect : std::as_const(m_expects)) {
        if (!isAbsentExpect(expect) || expect->result() == Failed)
            continue;
        // A misspelt name holds for ever: nothing of that name comes.
        const auto* event = static_cast<const ExpectEvent*>(expect);
        if (const QString nearMiss = nearMissEvent(event->eventName(), m_arrived); !nearMiss.isEmpty())
            warn(QStringLiteral("absent event '%1' held, but %2").arg(event->eventName(), nearMiss));
    }
}

void Playbook::warn(const QString& text)
{
    KO_LOG(1, "({}) {}", m_test, text);
    m_warnings.append(text);
}

void Playbook::recordWarnings()
{
    const QStringList warnings = m_storage->takeWarnings() + std::exchange(m_warnings, {});
    if (!m_testCase)
        return;
    for (const QString& warning : warnings)
        m_testCase->addWarning(warning);
}

Position Playbook::failurePlace() const
{
    // The most precise place of the first item that went wrong: the check inside the task
    // when the failure names one, else the task or the expectation.
    QList<const PlaybookItem*> items;
    for (const Task* task : m_tasks)
        items.append(task);
    for (const Expect* expect : m_expects)
        items.append(expect);
    for (const PlaybookItem* item : std::as_const(items)) {
        if (item->result() != Failed && item->result() != Timeout)
            continue;
        const Failure& failure = item->failure();
        return failure.textLocation.value_or(failure.location.value_or(Position::of(item->location())));
    }
    return Position::of(m_location);
}

void Playbook::reportPlace(Result result) const
{
    // The lines before give line and column only, which do not say which of several files.
    if (m_file.isEmpty())
        return;
    // Counted from 1, as editors and compilers count, where libyaml counts from 0.
    const Position place = failurePlace().countedFrom(Position::Origin::One);
    KO_LOG(1, "{}:{}:{}: test '{}' {}", m_file, place.line(), place.column(), m_test,
           result == Timeout ? "timed out" : "failed");
}

// ---------------------------------------------------------------------------------------------
// Transport events

bool Playbook::handsOver() const
{
    // Before it runs a test has asked for nothing; once decided, it takes nothing more.
    if (m_stage == Stage::Running || m_stage == Stage::Settling)
        return true;
    KO_LOG(4, "({}) Not handed to the test: it {}", m_test, m_stage == Stage::Waiting ? "has not started" : "is decided");
    return false;
}

void Playbook::http_request(QString method, QString target)
{
    storeLocal(m_storage.get(), QStringLiteral("HTTP_TARGET"), fromText(target));
    if (m_trace)
        traceEvent(QStringLiteral("HTTP %1 %2").arg(method, traceExcerpt(target)));
}

void Playbook::http_response(int code_)
{
    KO_LOG(4, "({}) Check HTTP response {}", m_test, code_);
    Dispatch dispatch(*this, true);
    if (!handsOver())
        return;
    if (m_trace)
        traceEvent(QStringLiteral("HTTP status %1%2").arg(code_).arg(m_browser ? m_browser->responseSummary() : QString()));
    if (m_currentTask)
        m_currentTask->http_response(code_);
    for (Expect* expect : std::as_const(m_expects)) {
        if (expect->result() == Pending && expect->http_response(code_))
            break;
    }
}

void Playbook::http_json_result(QJsonObject json_, QString message_)
{
    KO_LOG(4, "({}) Check HTTP result", m_test);
    Dispatch dispatch(*this, true);
    if (!handsOver())
        return;
    if (m_currentTask)
        m_currentTask->http_json_result(json_, message_);
}

void Playbook::http_body(QString body_)
{
    KO_LOG(4, "({}) HTTP body", m_test);
    Dispatch dispatch(*this, true);
    if (!handsOver())
        return;
    if (m_trace)
        traceEvent(QStringLiteral("HTTP body: %1").arg(traceExcerpt(body_)));
    if (m_currentTask) {
        storeLocal(m_storage.get(), QStringLiteral("HTTP_BODY"), fromText(body_));
        m_currentTask->http_body(body_);
    }
}

void Playbook::http_request_finished(bool ok_)
{
    KO_LOG(4, "({}) HTTP request finished (ok: {})", m_test, ok_ ? "true" : "false");
    Dispatch dispatch(*this, true);
    if (!handsOver())
        return;
    if (m_trace && !ok_)
        traceEvent(QStringLiteral("HTTP request failed: %1").arg(m_browser ? m_browser->lastError() : QString()));
    if (m_currentTask && m_currentTask->result() == Pending) {
        const Browser* client = browser();
        const QString error =
            ok_ ? QString() : QStringLiteral("NETWORK ERROR: %1").arg(client ? client->lastError() : QString());
        m_currentTask->http_request_finished(!ok_, error);
    }
}

void Playbook::ws_event(QString event_, QJsonObject params_, QString message_)
{
    KO_LOG(4, "({}) Check JSONRPC notification event {}", m_test, event_);
    Dispatch dispatch(*this, true);
    const QJsonValue params(params_);
    if (QString owedTo; m_owed.settle(event_, params, &owedTo)) {
        KO_LOG(3, "({}) Notification {} discarded: an earlier attempt waited for {}", m_test, event_, owedTo);
        if (m_trace)
            traceEvent(QStringLiteral("RECV notification %1 (discarded: an earlier attempt waited for %2): %3")
                           .arg(event_, owedTo, traceExcerpt(message_)));
        return;
    }
    if (!handsOver())
        return;
    ++m_arrived[event_];
    // A notification may satisfy the running task's wait_for and, independently, the first
    // pending expectation that selects it: waiting for a message and expecting it during the
    // test are two questions about the same message. It is never counted twice by either side.
    // An expectation that it must not come is a third question, asked of every message.
    QStringList takers;
    bool taken = false;
    if (m_currentTask && m_currentTask->result() == Pending && m_currentTask->ws_event(event_, params, message_)) {
        KO_LOG(4, "({}) Notification {} taken by the wait_for of \"{}\"", m_test, event_, m_currentTask->name());
        if (m_trace)
            takers.append(QStringLiteral("the wait_for of \"%1\"").arg(m_currentTask->name()));
    }
    // An item that keeps waiting would not finish: under --strict the one whose check used an
    // undefined variable fails now, not whichever item finishes next.
    if (m_currentTask)
        m_currentTask->failsOnUndefinedVariable();
    for (Expect* expect : std::as_const(m_expects)) {
        // Every expectation that must not be met sees every notification, taken or not.
        const bool absent = isAbsentExpect(expect);
        const bool takes = expect->result() == Pending && !(taken && !absent) && expect->ws_event(event_, params, message_);
        if (expect->failsOnUndefinedVariable() || !takes)
            continue;
        KO_LOG(4, "({}) Notification {} taken by the expectation \"{}\"", m_test, event_, expect->name());
        if (m_trace)
            takers.append(QStringLiteral("the expectation \"%1\"").arg(expect->name()));
        taken = taken || !absent;
    }
    // Who took it comes first: the cut of a long message must not lose it.
    if (m_trace)
        traceEvent(QStringLiteral("RECV notification %1 (%2): %3")
                       .arg(event_,
                            takers.isEmpty() ? QStringLiteral("taken by none")
                                             : QLatin1String("taken by ") + takers.join(QLatin1String(" and ")),
                            traceExcerpt(message_)));
}

void Playbook::ws_result(QVariant id_, QJsonObject json_, QString message_)
{
    KO_LOG(4, "({}) Check JSONRPC result", m_test);
    Dispatch dispatch(*this, true);
    if (!handsOver())
        return;
    if (m_trace)
        traceEvent(QStringLiteral("RECV %1 id=%2: %3")
                       .arg(json_.contains(QLatin1String("error")) ? QStringLiteral("error") : QStringLiteral("answer"),
                            id_.toString(), traceExcerpt(message_)));
    if (m_currentTask && m_currentTask->result() == Pending)
        m_currentTask->ws_result(id_, json_, message_);
}

void Playbook::cli_process_finished(int exit_code)
{
    KO_LOG(4, "({}) Check CLI process exit code {}", m_test, exit_code);
    Dispatch dispatch(*this, true);
    if (!handsOver())
        return;
    if (m_currentTask && m_currentTask->result() == Pending)
        m_currentTask->cli_process_finished(exit_code);
}

} // namespace Tester
