#include "vt_playbook.h"

#include "vt_app.h"
#include "vt_browser.h"
#include "vt_expect.h"
#include "vt_file_name.h"
#include "vt_format.h"
#include "vt_main.h"
#include "vt_playbook_storage.h"
#include "vt_playbook_tasks.h"
#include "vt_reporter.h"
#include "vt_selection.h"
#include "vt_suggest.h"
#include "vt_trace.h"

#include <kocommon/KoLog.h>

#include <QFile>
#include <QTimer>

#include <climits>
#include <cmath>
#include <cstdio>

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
    static const QStringList kinds{QStringLiteral("rpc"), QStringLiteral("get"), QStringLiteral("exec"),
                                   QStringLiteral("assert")};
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
    // Without a record, a document without a name that fails would fail the run while the
    // report showed nothing failed: CI would read it as a success.
    if (!m_hasTestName && m_suite)
        m_testCase = m_suite->addTest(unnamedTestName());
    return next;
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
        m_testCase = m_suite ? m_suite->addTest(m_test) : nullptr;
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
    static const QStringList documentKeys{QStringLiteral("test"), QStringLiteral("description"),
                                          QStringLiteral("timeout"), QStringLiteral("tags"),
                                          QStringLiteral("tasks"), QStringLiteral("expect")};
    throw YAML::ParserError(QStringLiteral("unknown key"), mark, namedKey(key, documentKeys));
}

YAML::EventPtr Playbook::processTags(YAML::EventPtr&& event)
{
    return m_parser->sequence(std::move(event), [this](YAML::EventPtr&& item) {
        const YAML::Mark mark = item->start_mark;
        YAML::refuseAlias(item);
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

Task* Playbook::createTask(const QString& kind, const YAML::Mark& mark)
{
    if (kind == QLatin1String("get"))
        return new TaskGet(this, mark);
    if (kind == QLatin1String("rpc"))
        return new TaskRpc(this, mark);
    if (kind == QLatin1String("exec"))
        return new TaskCli(this, mark);
    if (kind == QLatin1String("assert"))
        return new TaskAssert(this, mark);
    return nullptr;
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
            connect(task, &PlaybookItem::finished, this, &Playbook::task_finished);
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
    std::printf("\nTEST: %s\n", m_test.toLocal8Bit().constData());
    std::printf("  DESCRIPTION: %s\n", m_description.toLocal8Bit().constData());
    // Only documents with tags print the line, so the dump of others stays as it was.
    if (!m_tags.isEmpty())
        std::printf("  TAGS: %s\n", m_tags.join(QLatin1String(", ")).toLocal8Bit().constData());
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
    checkFinished();
}

void Playbook::warnLongQuiet() const
{
    const int quiet = quietMs();
    if (quiet > m_timeout)
        KO_LOG(1, "({}) The quiet period of {} ms is longer than the test timeout of {} ms: the timeout ends the test",
               m_test, quiet, m_timeout);
}

void Playbook::checkFinished()
{
    if (m_result != Pending)
        return;
    if (holdQuiet())
        return;
    const Result result = overallResult();
    if (result == Pending)
        return;
    m_result = result;
    m_timer->stop();
    m_quietTimer->stop();
    Q_EMIT finished(m_test, result);
}

void Playbook::run()
{
    KO_LOG(4, "({}) Run", m_test);
    if (m_testCase) {
        m_testCase->setAssertions(int(m_tasks.size() + m_expects.size()));
        m_testCase->restartTimer();
    }
    if (m_trace)
        m_trace->restart();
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
    if (m_testCase)
        m_testCase->setTrace(lines.join(QLatin1Char('\n')));
}

int Playbook::timeLeftMs() const
{
    const int left = m_timer->remainingTime();
    return left < 0 ? m_timeout : left;
}

void Playbook::scheduleNextTask()
{
    QTimer::singleShot(0, this, &Playbook::run_next_task);
}

void Playbook::run_next_task()
{
    KO_LOG(4, "({}) Run next task", m_test);
    // A test that has been decided (by its timer, say) starts nothing more.
    if (m_result != Pending)
        return;
    if (m_currentIndex + 1 < m_tasks.size()) {
        m_currentTask = m_tasks[++m_currentIndex];
        KO_LOG(3, "({}) Executing task \"{}\"", m_test, m_currentTask->name());
        m_currentTask->run();
        return;
    }
    m_currentIndex = m_tasks.size();
    m_currentTask = nullptr;
    KO_LOG(4, "({}) No more tasks", m_test);
    checkFinished();
}

void Playbook::task_finished(Result result)
{
    if (!m_currentTask)
        return;
    KO_LOG(3, "({}) Task \"{}\" finished with status \"{}\"", m_test, m_currentTask->name(), resultName(result));
    checkFinished();
    if (m_result == Pending)
        scheduleNextTask();
}

void Playbook::expect_finished(Result result)
{
    KO_LOG(3, "({}) Except item finished with status \"{}\"", m_test, resultName(result));
    checkFinished();
}

void Playbook::timeout()
{
    for (Task* task : std::as_const(m_tasks)) {
        if (task->result() != Pending)
            continue;
        const QString waitingFor = task->pendingWaitForNames();
        task->finish(Timeout, failureOf(waitingFor.isEmpty()
                                            ? QStringLiteral("test timed out")
                                            : QStringLiteral("test timed out, STILL WAITING FOR %1").arg(waitingFor)));
    }
    // How far the quiet period got: only an expectation whose own quiet period the timeout cut
    // fails; one that must not be met and saw nothing is otherwise satisfied.
    const int quietElapsed = m_quietTimer->isActive() ? quietMs() - m_quietTimer->remainingTime() : INT_MAX;
    for (Expect* expect : std::as_const(m_expects)) {
        if (expect->result() != Pending)
            continue;
        if (!isAbsentExpect(expect)) {
            expect->finish(Timeout, failureOf(QStringLiteral("test timed out")));
            continue;
        }
        const int quiet = static_cast<const ExpectEvent*>(expect)->quietMs();
        if (quiet > quietElapsed)
            expect->finish(Timeout, failureOf(QStringLiteral("test timed out during the quiet period of %1 ms").arg(quiet)));
    }
}

Result Playbook::finalize()
{
    const Result result = overallResult();
    if (result == Pending)
        return result;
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
    if (result != Completed) {
        reportPlace(result);
        reportTrace();
    }
    return result;
}

YAML::Mark Playbook::failurePlace() const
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
        if (failure.textLocation.line != 0)
            return failure.textLocation;
        return failure.location.line != 0 ? failure.location : item->location();
    }
    return m_location;
}

void Playbook::reportPlace(Result result) const
{
    // The lines before give line and column only, which do not say which of several files.
    if (m_file.isEmpty())
        return;
    const YAML::Mark place = failurePlace();
    // Counted from 1, as editors and compilers count, where libyaml counts from 0.
    KO_LOG(1, "{}:{}:{}: test '{}' {}", m_file, place.line + 1, place.column + 1, m_test,
           result == Timeout ? "timed out" : "failed");
}

// ---------------------------------------------------------------------------------------------
// Transport events

void Playbook::http_request(QString target)
{
    storeLocal(m_storage.get(), QStringLiteral("HTTP_TARGET"), fromText(target));
    if (m_trace)
        traceEvent(QStringLiteral("HTTP GET %1").arg(traceExcerpt(target)));
}

void Playbook::http_response(int code_)
{
    KO_LOG(4, "({}) Check HTTP response {}", m_test, code_);
    if (m_trace)
        traceEvent(QStringLiteral("HTTP status %1%2").arg(code_).arg(m_browser ? m_browser->responseSummary() : QString()));
    if (m_currentTask)
        m_currentTask->http_response(code_);
    for (Expect* expect : std::as_const(m_expects)) {
        if (expect->result() == Pending && expect->http_response(code_))
            break;
    }
    checkFinished();
}

void Playbook::http_json_result(QJsonObject json_, QString message_)
{
    KO_LOG(4, "({}) Check HTTP result", m_test);
    if (m_currentTask)
        m_currentTask->http_json_result(json_, message_);
    checkFinished();
}

void Playbook::http_body(QString body_)
{
    KO_LOG(4, "({}) HTTP body", m_test);
    if (m_trace)
        traceEvent(QStringLiteral("HTTP body: %1").arg(traceExcerpt(body_)));
    if (m_currentTask) {
        storeLocal(m_storage.get(), QStringLiteral("HTTP_BODY"), fromText(body_));
        m_currentTask->http_body(body_);
    }
    checkFinished();
}

void Playbook::http_request_finished(bool ok_)
{
    KO_LOG(4, "({}) HTTP request finished (ok: {})", m_test, ok_ ? "true" : "false");
    if (m_trace && !ok_)
        traceEvent(QStringLiteral("HTTP request failed: %1").arg(m_browser ? m_browser->lastError() : QString()));
    if (m_currentTask && m_currentTask->result() == Pending) {
        const Browser* client = browser();
        const QString error =
            ok_ ? QString() : QStringLiteral("NETWORK ERROR: %1").arg(client ? client->lastError() : QString());
        m_currentTask->http_request_finished(!ok_, error);
    }
    checkFinished();
}

void Playbook::ws_event(QString event_, QJsonObject params_, QString message_)
{
    KO_LOG(4, "({}) Check JSONRPC notification event {}", m_test, event_);
    const QJsonValue params(params_);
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
    checkFinished();
}

void Playbook::ws_result(QVariant id_, QJsonObject json_, QString message_)
{
    KO_LOG(4, "({}) Check JSONRPC result", m_test);
    if (m_trace)
        traceEvent(QStringLiteral("RECV %1 id=%2: %3")
                       .arg(json_.contains(QLatin1String("error")) ? QStringLiteral("error") : QStringLiteral("answer"),
                            id_.toString(), traceExcerpt(message_)));
    if (m_currentTask && m_currentTask->result() == Pending)
        m_currentTask->ws_result(id_, json_, message_);
    checkFinished();
}

void Playbook::cli_process_finished(int exit_code)
{
    KO_LOG(4, "({}) Check CLI process exit code {}", m_test, exit_code);
    if (m_currentTask && m_currentTask->result() == Pending)
        m_currentTask->cli_process_finished(exit_code);
    checkFinished();
}

} // namespace Tester
