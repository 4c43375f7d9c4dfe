/*
 * Reads the rpc, exec and assert tasks of a playbook from YAML events, runs them against the
 * daemon session, a child process or the stored variables, and judges what comes back. Task holds
 * what the kinds share: key tables for result, fields, error, store, secret, wait_for and retry,
 * the checks on a JSON-RPC reply, and the retry steps. Each kind parses its head scalar and its
 * keys, then calls prepareRetry. When run, it finishes at once or sets a flag of its own and calls
 * checkCompleted, which finishes only once that flag is set and no awaited notification is
 * pending. A failed attempt of a retried task can be held by holdsFinish and rerun by
 * runNextAttempt after the interval. Stores made during such an attempt wait in storeWhenPassed
 * and run only when a later finish is Completed.
 */
#include "vt_playbook_tasks.h"

#include "vt_browser.h"
#include "vt_expect.h"
#include "vt_field.h"
#include "vt_format.h"
#include "vt_main.h"
#include "vt_playbook.h"
#include "vt_output_check.h"
#include "vt_output_text.h"
#include "vt_playbook_storage.h"
#include "vt_process.h"
#include "vt_secrets.h"
#include "vt_trace.h"
#include "vt_value.h"
#include "vt_websocket.h"

#include <kocommon/KoException.h>
#include <kocommon/KoLog.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTimer>

#include <fmt/format.h>

namespace Tester {

namespace {

/// How much of a program's output past what a quote shows is made text too, so that a
/// secret across the cut is found whole and masked.
constexpr qsizetype SecretReach = 4 * 1024;

/// A JSON value in one short word or its scalar text, as failure texts quote it.
QString jsonShortText(const QJsonValue& value)
{
    // An array or object is named by a placeholder word instead of its content, and a missing
    // value by __undef__. Any scalar is quoted through its display text, cut to an excerpt.
    if (value.isArray())
        return QStringLiteral("{array}");
    if (value.isObject())
        return QStringLiteral("[object]");
    if (value.isUndefined())
        return QStringLiteral("__undef__");
    return valueExcerpt(displayText(fromJson(value, false)));
}

/// Whether a reply's error code is the expected one: only a JSON number that is exactly that
/// integer is (a string, a fraction, null, a missing code or one out of range never is).
bool sameErrorCode(const QJsonValue& code, int expected)
{
    // The integer is widened to double and compared exactly. With expected 32602, a code of
    // 32602.0 matches, while 32602.5, the string "32602" or null do not, because isDouble is false
    // for anything but a JSON number.
    return code.isDouble() && code.toDouble() == double(expected);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Task

Task::Task(Playbook* playbook, const YAML::Mark& location) : PlaybookItem(playbook, location) {}

Task::~Task() = default;

// Each of these reactions does nothing here, so a kind of task ignores every reply, body or
// process end it does not override.
void Task::http_response(int) {}
void Task::http_json_result(const QJsonObject&, const QString&) {}
void Task::http_body(const QString&) {}
void Task::ws_result(const QVariant&, const QJsonObject&, const QString&) {}
void Task::http_request_finished(bool, const QString&) {}
void Task::cli_process_finished(int) {}
void Task::checkCompleted() {}

// Offers a notification to the task's awaited expectations and returns whether one of them took
// it. Nothing is taken once the task is decided or between attempts.
bool Task::ws_event(const QString& event, const QJsonValue& params, const QString& message)
{
    // Between attempts nothing is awaited: the failed attempt's notifications decide nothing.
    if (m_waitFor.isEmpty() || m_result != Pending || m_betweenAttempts)
        return false;
    bool taken = false;
    // Only one expectation takes a notification: the loop stops at the first pending one that
    // accepts it, so two alike expectations are met by two notifications.
    for (ExpectEvent* expect : std::as_const(m_waitFor)) {
        if (expect->result() == Pending && expect->ws_event(event, params, message)) {
            taken = true;
            break;
        }
    }
    if (!taken)
        return false;
    // Any expectation that has failed fails the whole task with its own failure, not only the one
    // that took this notification.
    for (ExpectEvent* expect : std::as_const(m_waitFor)) {
        if (expect->result() == Failed) {
            finish(Failed, expect->failure());
            return true;
        }
    }
    // All passed so far: the kind of task decides whether its own part, such as the reply or the
    // process end, is also in.
    checkCompleted();
    return true;
}

// True while at least one expectation is still pending; with no wait_for at all it is false, so
// checkCompleted does not wait.
bool Task::isWaiting() const
{
    return std::any_of(m_waitFor.cbegin(), m_waitFor.cend(),
                       [](const ExpectEvent* expect) { return expect->result() == Pending; });
}

// Keeps the order of wait_for, for the caller that must report or hand on what was not yet met.
QList<const ExpectEvent*> Task::pendingWaitFor() const
{
    QList<const ExpectEvent*> pending;
    for (const ExpectEvent* expect : m_waitFor) {
        if (expect->result() == Pending)
            pending.append(expect);
    }
    return pending;
}

QString Task::pendingWaitForNames() const
{
    // The pending expectations' descriptions joined by ", ", such as "a, b", and empty when none
    // is pending.
    QStringList names;
    for (const ExpectEvent* expect : m_waitFor) {
        if (expect->result() == Pending)
            names.append(expect->describe());
    }
    return names.join(QStringLiteral(", "));
}

YAML::Scalar Task::parseKind(YAML::EventPtr&& event)
{
    // The position of the kind key is kept so a failure can point at the method, command or
    // variable it names.
    m_kindPosition = event->start_mark;
    YAML::Scalar scalar = parser()->scalar(std::move(event));
    // The task's place becomes the start of the event after the head scalar, that is its next key
    // or the mapping's end.
    m_location = scalar.next->start_mark;
    return scalar;
}

// Walks the keys of a task mapping until its end event and returns that end event. The handler
// consumes each value and returns the event that follows it.
YAML::EventPtr Task::parseKeys(YAML::EventPtr&& event, const YAML::MapCallback& handler)
{
    YAML::EventPtr current = std::move(event);
    YAML::KeySet seen;
    while (current->type != YAML_MAPPING_END_EVENT) {
        const YAML::Mark keyMark = current->start_mark;
        YAML::Scalar key = parser()->scalar(std::move(current));
        // Every key passes through noteKey with the set of keys seen so far in this mapping,
        // together with its mark.
        parser()->noteKey(seen, key.text, keyMark);
        current = handler(std::move(key.next), key.text, keyMark);
    }
    return current;
}

TaskKey<Task> Task::nameKey()
{
    return {"name", &Task::readName, &Task::dumpName};
}

// Keys that judge a JSON-RPC reply and keep parts of it; exec tasks take only the awaiting keys.
QList<TaskKey<Task>> Task::responseKeys()
{
    return {
        {"result", &Task::readResult, &Task::dumpResult},
        {"fields", &Task::readFields, &Task::dumpFields},
        {"error", &Task::readError, &Task::dumpError},
        {"store", &Task::readStore, &Task::dumpStore},
        {"store_global", &Task::readStoreGlobal, &Task::dumpStoreGlobal},
        {"secret", &Task::readSecret, &Task::dumpSecret},
    };
}

QList<TaskKey<Task>> Task::awaitingKeys()
{
    return {
        {"wait_for", &Task::readWaitFor, &Task::dumpWaitFor},
        {"retry", &Task::readRetry, &Task::dumpRetry},
    };
}

void Task::readName(const YAML::Scalar& value, const YAML::Mark&)
{
    m_name = value.text;
}

YAML::EventPtr Task::readResult(YAML::EventPtr&& value, const KeyAt&)
{
    // A scalar compares the whole result with one value. A mapping is parsed as a Field, which may
    // not carry a name, since the result itself is the thing matched.
    auto matcher = std::make_shared<Field>(parser(), storage());
    if (value->type == YAML_SCALAR_EVENT) {
        m_resultMatcher = matcher;
        return matcher->setValue(std::move(value));
    }
    YAML::EventPtr next = matcher->parse(std::move(value));
    // The matcher is kept only after this check, so a refused mapping leaves no matcher behind.
    if (matcher->hasName())
        throw YAML::ParserError(QStringLiteral("'name' cannot be used in a result"), matcher->location());
    m_resultMatcher = matcher;
    return next;
}

YAML::EventPtr Task::readFields(YAML::EventPtr&& value, const KeyAt&)
{
    // Each item becomes a Field, appended before it is parsed, so fields keep the order in which
    // they are written.
    return parser()->sequence(std::move(value), [this](YAML::EventPtr&& item) {
        auto field = std::make_shared<Field>(parser(), storage());
        m_fields.append(field);
        return field->parse(std::move(item));
    });
}

void Task::readStore(const YAML::Scalar& value, const YAML::Mark&)
{
    m_store = value.text;
}

void Task::readStoreGlobal(const YAML::Scalar& value, const YAML::Mark&)
{
    m_storeGlobal = value.text;
}

void Task::readSecret(const YAML::Scalar& value, const YAML::Mark& valueMark)
{
    // The mark of a true value is kept so the error in declareSecretStores points at it. A false
    // value clears any earlier one.
    if (YAML::boolean(value.text, valueMark, QStringLiteral("invalid secret value '%1'").arg(value.text)))
        m_secret = valueMark;
    else
        m_secret.reset();
}

// Registers the variable named by store and store_global as holding a secret. Only the part before
// the first dot is registered, since that is the variable the value lands in; "token.id" registers
// "token".
void Task::declareSecretStores() const
{
    if (!m_secret)
        return;
    // Put beside the wrong key it would mask nothing, and the value would show everywhere.
    if (m_store.isEmpty() && m_storeGlobal.isEmpty())
        throw YAML::ParserError(QStringLiteral("'secret' needs 'store' or 'store_global' in the same task"), *m_secret,
                                QStringLiteral("a field or an output capture that stores takes a 'secret: true' of its own"));
    // Both kinds of store are registered when both are given; an empty one is passed over.
    for (const QString& store : {m_store, m_storeGlobal}) {
        if (!store.isEmpty())
            Secrets::instance().addStoredName(store.section(QLatin1Char('.'), 0, 0));
    }
}

// Reads a retry mapping such as "attempts: 3, interval: 500", meaning three runs in all with 500
// ms between them. Both keys are required, and any other key is an error at that key.
YAML::EventPtr Task::readRetry(YAML::EventPtr&& event, const KeyAt& at)
{
    const YAML::Mark& position = at.mark;
    if (event->type != YAML_MAPPING_START_EVENT)
        throw YAML::ParserError(QStringLiteral("retry must be a mapping with 'attempts' and 'interval'"),
                                event->start_mark);
    Retry retry;
    retry.position = position;
    bool hasAttempts = false;
    bool hasInterval = false;
    YAML::EventPtr next = parser()->map(std::move(event), [&](YAML::EventPtr&& value, const QString& key,
                                                              const YAML::Mark& keyMark) {
        const YAML::Mark valueMark = value->start_mark;
        if (key == QLatin1String("attempts")) {
            YAML::Scalar scalar = parser()->scalar(std::move(value));
            // One attempt would be no retry: the first run counts as an attempt.
            retry.attempts = YAML::integer(scalar.text, valueMark,
                                           QStringLiteral("invalid attempts value '%1'").arg(scalar.text), 2, INT_MAX,
                                           YAML::Notation::Decimal,
                                           QStringLiteral("attempts counts every run of the task: a whole number, at least 2"));
            hasAttempts = true;
            return std::move(scalar.next);
        }
        if (key == QLatin1String("interval")) {
            YAML::Scalar scalar = parser()->scalar(std::move(value));
            // The interval is a whole number of milliseconds, 0 or more, with no upper bound given
            // here.
            retry.intervalMs = YAML::integer(scalar.text, valueMark,
                                             QStringLiteral("invalid interval value '%1'").arg(scalar.text), 0);
            hasInterval = true;
            return std::move(scalar.next);
        }
        throw YAML::ParserError(QStringLiteral("unknown key '%1' in retry").arg(key), keyMark);
    });
    // Checked after the whole mapping is read, so the error points at the retry key itself.
    if (!hasAttempts || !hasInterval)
        throw YAML::ParserError(QStringLiteral("retry requires 'attempts' and 'interval'"), position);
    m_retry = retry;
    return next;
}

// Runs after every key of the task is read, since it needs secret, store and wait_for.
void Task::prepareRetry()
{
    declareSecretStores();
    if (!m_retry)
        return;
    // For a retried task, what an expectation would store goes through storeWhenPassed, so a
    // failed attempt leaves no variables behind.
    for (ExpectEvent* expect : std::as_const(m_waitFor)) {
        expect->setStoreSink([this](const FieldStores& stores) {
            storeWhenPassed([this, stores] { storeAll(storage(), stores); });
        });
    }
}

// Returns true when a finish with this result must not take effect now, and may add the attempt
// count to the failure text. Tasks without retry never hold.
bool Task::holdsFinish(Result result, Failure& failure)
{
    if (!m_retry)
        return false;
    // A timeout always ends the task. The pending retry timer is stopped, and the text says how
    // many attempts ran unless the first attempt was still running.
    if (result == Timeout) {
        if (m_retryTimer)
            m_retryTimer->stop();
        if (m_attempt == 1 && !m_betweenAttempts)
            return false;
        const QString attempts = m_attempt == 1 ? QStringLiteral("after 1 attempt")
                                                : QStringLiteral("after %1 attempts").arg(m_attempt);
        // With 2 attempts and text "NO RESULT", this gives "NO RESULT after 2 attempts"; with
        // empty text, just "after 2 attempts".
        failure.text = failure.text.isEmpty() ? attempts : QStringLiteral("%1 %2").arg(failure.text, attempts);
        return false;
    }
    // What the failed attempt still receives (a late body, say) decides nothing.
    if (m_betweenAttempts)
        return true;
    if (result == Completed) {
        // The stores held by storeWhenPassed run in the order they were added, then are dropped.
        for (const auto& store : std::as_const(m_heldStores))
            store();
        m_heldStores.clear();
        return false;
    }
    if (result != Failed)
        return false;
    // A failure that another attempt cannot change ends the task at once. The count is added only
    // if earlier attempts ran.
    if (m_withoutRetry) {
        if (m_attempt > 1)
            failure.text = QStringLiteral("%1 (after %2 attempts)").arg(failure.text).arg(m_attempt);
        return false;
    }
    // With attempts 3, the third failure ends the task as "text (after 3 attempts)". A decided
    // playbook also stops the retries.
    if (m_attempt >= m_retry->attempts || m_playbook->result() != Pending) {
        failure.text = QStringLiteral("%1 (after %2 attempts)").arg(failure.text).arg(m_attempt);
        return false;
    }
    // The interval is scaled with the playbook's timeout multiplier, 1.0 when there are no
    // options, as the other timeouts are.
    const double multiplier = m_playbook->options() ? m_playbook->options()->timeoutMultiplier : 1.0;
    const int interval = scaledTimeout(m_retry->intervalMs, multiplier);
    KO_LOG(3, "({}) Task \"{}\" attempt {} of {} failed, trying again in {} ms: {}", m_playbook->name(), m_name,
           m_attempt, m_retry->attempts, interval, failure.text);
    if (m_playbook->tracing())
        m_playbook->traceEvent(QStringLiteral("RETRY \"%1\" after attempt %2: %3")
                                   .arg(m_name, QString::number(m_attempt), traceExcerpt(failure.text)));
    m_betweenAttempts = true;
    // What this attempt still waits for answers its own request, whenever it comes.
    for (const ExpectEvent* awaited : pendingWaitFor())
        m_playbook->owed().add(awaited);
    // One single-shot timer is made on first need and parented to the task, then reused for every
    // later interval.
    if (!m_retryTimer) {
        m_retryTimer = new QTimer(this);
        m_retryTimer->setSingleShot(true);
        // The user states the interval: a coarse timer would start the next attempt up to 5 % early.
        m_retryTimer->setTimerType(Qt::PreciseTimer);
        connect(m_retryTimer, &QTimer::timeout, this, &Task::runNextAttempt);
    }
    m_retryTimer->start(interval);
    return true;
}

void Task::finishWithoutRetry(const Failure& failure)
{
    // Setting the flag first lets holdsFinish see that this failure must not be retried.
    m_withoutRetry = true;
    finish(Failed, failure);
}

void Task::failForUndefinedVariable(const Failure& failure)
{
    // A variable that is not defined now stays undefined for another attempt, so the task ends at
    // once.
    finishWithoutRetry(failure);
}

// Starts the next attempt when the retry timer fires.
void Task::runNextAttempt()
{
    // The test's timer bounds the attempts: a decided test or task starts nothing more.
    if (m_result != Pending || m_playbook->result() != Pending)
        return;
    ++m_attempt;
    m_betweenAttempts = false;
    // Stores held by the failed attempt are dropped, since that attempt never passed.
    m_heldStores.clear();
    // Every attempt waits for notifications of its own, with new expectations; the failed
    // attempt's stay as they ended (what they still awaited is owed to that attempt).
    for (ExpectEvent*& expect : m_waitFor)
        expect = expect->nextAttempt();
    // The kind of task clears its per-attempt state before run sends or starts anything again.
    resetAttempt();
    KO_LOG(3, "({}) Task \"{}\" attempt {} of {}", m_playbook->name(), m_name, m_attempt, m_retry->attempts);
    run();
}

YAML::EventPtr Task::readWaitFor(YAML::EventPtr&& event, const KeyAt&)
{
    // wait_for takes only the key "events", a list of expectations.
    return parser()->map(std::move(event), [this](YAML::EventPtr&& value, const QString& key,
                                                       const YAML::Mark& keyMark) {
        if (key != QLatin1String("events"))
            throw YAML::ParserError(QStringLiteral("unknown key '%1' in wait_for").arg(key), keyMark);
        return parser()->sequence(std::move(value), [this](YAML::EventPtr&& item) {
            // Each expectation is appended before it is parsed, then keys that only make sense in
            // a document of their own are refused.
            auto* expect = new ExpectEvent(m_playbook, item->start_mark);
            m_waitFor.append(expect);
            YAML::EventPtr next = expect->parse(std::move(item));
            expect->rejectDocumentOnlyKeys();
            return next;
        });
    });
}

// Reads an error expectation with an optional integer code and either an exact message or a
// regexp. An empty mapping still expects an error, and then any error object passes.
YAML::EventPtr Task::readError(YAML::EventPtr&& event, const KeyAt&)
{
    const YAML::Mark start = event->start_mark;
    std::optional<int> code;
    std::optional<QString> message;
    std::optional<Pattern> regexp;
    YAML::EventPtr next = parser()->map(std::move(event), [&](YAML::EventPtr&& value, const QString& key,
                                                                   const YAML::Mark& keyMark) {
        const YAML::Mark valueMark = value->start_mark;
        if (key == QLatin1String("code")) {
            YAML::Scalar scalar = parser()->scalar(std::move(value));
            code = YAML::integer(scalar.text, valueMark, QStringLiteral("error code must be an integer"));
            return std::move(scalar.next);
        }
        if (key == QLatin1String("message")) {
            YAML::Scalar scalar = parser()->scalar(std::move(value));
            message = scalar.text;
            return std::move(scalar.next);
        }
        if (key == QLatin1String("regexp")) {
            YAML::Scalar scalar = parser()->scalar(std::move(value));
            // The pattern is parsed now, so a broken regexp is reported at its value; it is
            // expanded against the stored variables when checked.
            regexp = Pattern::parsed(scalar.text, storage(), valueMark, QStringLiteral("invalid regexp '%1': %2"));
            return std::move(scalar.next);
        }
        throw YAML::ParserError(QStringLiteral("unknown key '%1' in an error").arg(key), keyMark);
    });
    // An exact message and a pattern on the same text would contradict or repeat each other, so
    // only one is allowed.
    if (message && regexp)
        throw YAML::ParserError(QStringLiteral("'message' and 'regexp' cannot be used together in an error"), start);
    m_errorCode = code;
    m_errorMessage = message;
    m_errorRegexp = regexp;
    m_errorPosition = start;
    m_expectError = true;
    return next;
}

// Only objects and arrays are refused by the store, so only they are warned about. Scalars and
// null pass silently.
void Task::warnAboutUnstorable(const QString& store, const QString& variable, const QJsonValue& value) const
{
    // Said here, where the mistake is: else the test fails only where the variable is used.
    if (!value.isObject() && !value.isArray())
        return;
    // For an object, the example names its first key: storing "user" from {"id": 1, "name": "a"}
    // suggests "user.id". A list gets the generic example.
    const QStringList members = value.isObject() ? value.toObject().keys() : QStringList();
    const QString example = members.isEmpty() ? QStringLiteral("name.path.in.result") : store + QLatin1Char('.') + members.first();
    KO_LOG(1, "({}) {} stores '{}': the value there is {}, and only a string, number, boolean or null is kept, so '{}' "
              "is __undef__; name a member to store, such as '{}'",
           m_playbook->name(), m_name, store, value.isObject() ? "an object" : "a list", variable, example);
}

// Resolves store and store_global against the reply and passes each variable, value and global
// flag to take, local first. A reply without a result member stores nothing.
void Task::forEachResultStore(const QJsonObject& response,
                              const std::function<void(const QString&, const Value&, bool)>& take,
                              bool warnUnstorable) const
{
    if (!response.contains(QLatin1String("result")))
        return;
    const QJsonValue json(response);
    const auto store = [this, &json, &take, warnUnstorable](const QString& name, bool global) {
        if (name.isEmpty())
            return;
        // "token.a.b" stores into "token" the value at ".result.a.b"; a name with no dot stores
        // the whole result.
        const qsizetype dot = name.indexOf(QLatin1Char('.'));
        const QString variable = dot < 0 ? name : name.left(dot);
        const QString path = dot < 0 ? QStringLiteral(".result") : QLatin1String(".result") + name.mid(dot);
        const QJsonValue value = jsonPath(path, json);
        if (warnUnstorable)
            warnAboutUnstorable(name, variable, value);
        // fromJson with false turns the looked-up JSON into a stored Value; objects and lists end
        // up undefined, as the warning says.
        take(variable, fromJson(value, false), global);
    };
    store(m_store, false);
    store(m_storeGlobal, true);
}

void Task::holdResultStores(const QJsonObject& response)
{
    // A secret value is masked from the answer on, though it is stored only if the attempt passes.
    forEachResultStore(response, [](const QString& name, const Value& value, bool) { noteIfSecret(name, value); });
    // The reply is copied into the held store, which runs only if the attempt finishes Completed.
    storeWhenPassed([this, response] { storeResult(response); });
}

void Task::storeResult(const QJsonObject& response)
{
    // Stores each value and traces it when tracing is on; the warning about objects and lists is
    // given only here, where the store really happens.
    forEachResultStore(response, [this](const QString& name, const Value& value, bool global) {
        if (global)
            storeGlobal(name, value);
        else
            storeLocal(storage(), name, value);
        if (m_playbook->tracing())
            m_playbook->traceEvent(QStringLiteral("%1 %2 = %3")
                                       .arg(global ? QLatin1String("STORE_GLOBAL") : QLatin1String("STORE"), name,
                                            traceExcerpt(displayText(value))));
    }, true);
}

// Judges a JSON-RPC reply against result, fields and error, and finishes Failed with every failure
// merged. On success it does not finish: the caller waits for awaited notifications.
void Task::checkResponse(const QJsonObject& response)
{
    // When storesAtOnce holds, the result is stored before any check, whether the checks then pass
    // or not.
    if (storesAtOnce())
        storeResult(response);
    const bool hasResult = response.contains(QLatin1String("result"));
    const bool hasError = response.contains(QLatin1String("error"));
    const QJsonValue result = response.value(QLatin1String("result"));
    const QJsonValue error = response.value(QLatin1String("error"));

    QList<Failure> failures;
    // Without an error key, any error in the reply fails the task at once, before result and
    // fields are looked at.
    if (!m_expectError) {
        if (hasError) {
            const QString message = error.isObject()
                                        ? error.toObject().value(QLatin1String("message")).toString()
                                        : QStringLiteral("<undef>");
            // At the method (or target) the error answers: the task's place is where its next key
            // starts, past the end of the file for a task of one line at its end.
            finish(Failed, failureOf(QStringLiteral("ERROR '%1'").arg(valueExcerpt(message)), m_kindPosition));
            return;
        }
        // A reply without a result fails only when a result or fields were declared to be matched.
        if (m_resultMatcher || !m_fields.isEmpty()) {
            if (!hasResult) {
                finish(Failed, failureOf(QStringLiteral("NO RESULT")));
                return;
            }
            FieldStores stores;
            if (m_resultMatcher)
                m_resultMatcher->match(result, failures, stores);
            // Each field is looked up by its expanded name as a path inside the result, so a name
            // can depend on stored variables.
            for (const auto& field : std::as_const(m_fields))
                field->match(jsonPath(field->expandedName(), result), failures, stores);
            // Field stores either happen now or wait for a passing attempt. A failing check keeps
            // them from being held at all.
            if (storesAtOnce())
                storeAll(storage(), stores);
            else if (failures.isEmpty())
                storeWhenPassed([this, stores] { storeAll(storage(), stores); });
        }
    } else if (!hasError && !hasResult) {
        failures.append(failureOf(QStringLiteral("EXPECTED an error, ACTUAL no response"), m_errorPosition));
    } else if (!hasError) {
        failures.append(failureOf(
            QStringLiteral("EXPECTED an error, ACTUAL result '%1'").arg(jsonShortText(result)), m_errorPosition));
    } else {
        failures.append(checkError(response));
    }

    // A passing reply's result stores are held until the task completes, if they were not already
    // made.
    if (failures.isEmpty()) {
        if (!storesAtOnce())
            holdResultStores(response);
        return;
    }
    // The merged failure quotes the result if there was one, else the error.
    Failure merged = mergeFailures(failures);
    if (hasResult)
        merged.response = jsonDisplayText(result);
    else if (hasError)
        merged.response = jsonDisplayText(error);
    finish(Failed, merged);
}

// Compares the reply's error with code, message and regexp and returns a failure for each
// mismatch, so all are reported together.
QList<Failure> Task::checkError(const QJsonObject& response) const
{
    QList<Failure> failures;
    const QJsonValue errorMember = response.value(QLatin1String("error"));
    // Anything but an object carries no code and no message to compare.
    if (!errorMember.isObject()) {
        failures.append(failureOf(QStringLiteral("error: EXPECTED an object, ACTUAL '%1'").arg(jsonDisplayText(errorMember)),
                                  m_errorPosition));
        return failures;
    }
    const QJsonObject error = errorMember.toObject();
    if (m_errorCode) {
        const QJsonValue code = error.value(QLatin1String("code"));
        if (!sameErrorCode(code, *m_errorCode)) {
            failures.append(failureOf(QStringLiteral("error code: EXPECTED '%1', ACTUAL '%2'")
                                                .arg(QString::number(*m_errorCode), jsonShortText(code)),
                                            m_errorPosition));
        }
    }
    // A missing or non-string message reads as the empty string for both the exact and the pattern
    // check.
    const QString message = error.value(QLatin1String("message")).toString();
    if (m_errorMessage && *m_errorMessage != message) {
        failures.append(failureOf(
            QStringLiteral("error message: EXPECTED '%1', ACTUAL '%2'").arg(*m_errorMessage, valueExcerpt(message)),
            m_errorPosition));
    }
    if (m_errorRegexp) {
        // The pattern is expanded with the current variables, so it may fail to compile only now;
        // that is reported as a failure, not as a crash.
        const QRegularExpression& regexp = m_errorRegexp->expression(storage());
        if (!regexp.isValid()) {
            failures.append(failureOf(
                QStringLiteral("INVALID REGEXP: '%1': %2").arg(regexp.pattern(), regexp.errorString()), m_errorPosition));
        } else if (!regexp.match(message).hasMatch()) {
            failures.append(failureOf(
                QStringLiteral("error message: EXPECTED '%1', ACTUAL '%2'").arg(regexp.pattern(), valueExcerpt(message)), m_errorPosition));
        }
    }
    return failures;
}

void Task::dumpLine(QLatin1String key, const QString& value)
{
    // Prints a key in capitals under the task, such as "store" with "token" as "STORE: token".
    fmt::print("\t  {}: {}\n", QString(key).toUpper(), value);
}

void Task::dumpHeading(QLatin1String key)
{
    fmt::print("\t  {}:\n", QString(key).toUpper());
}

void Task::dumpName(QLatin1String key) const
{
    dumpLine(key, m_name);
}

// Each dump prints its key only when that key was given, so the dump shows what the playbook
// wrote.
void Task::dumpResult(QLatin1String key) const
{
    if (!m_resultMatcher)
        return;
    dumpHeading(key);
    m_resultMatcher->dump(2);
}

void Task::dumpFields(QLatin1String key) const
{
    if (m_fields.isEmpty())
        return;
    dumpHeading(key);
    for (const auto& field : m_fields)
        field->dump(2);
}

void Task::dumpError(QLatin1String key) const
{
    if (!m_expectError)
        return;
    dumpHeading(key);
    if (m_errorCode)
        fmt::print("\t\t  CODE: {}\n", *m_errorCode);
    if (m_errorMessage)
        fmt::print("\t\t  MESSAGE: {}\n", *m_errorMessage);
    if (m_errorRegexp)
        fmt::print("\t\t  REGEXP: {}\n", m_errorRegexp->text());
}

void Task::dumpStore(QLatin1String key) const
{
    if (!m_store.isEmpty())
        dumpLine(key, m_store);
}

void Task::dumpStoreGlobal(QLatin1String key) const
{
    if (!m_storeGlobal.isEmpty())
        dumpLine(key, m_storeGlobal);
}

void Task::dumpSecret(QLatin1String key) const
{
    if (m_secret)
        dumpLine(key, QStringLiteral("true"));
}

void Task::dumpWaitFor(QLatin1String key) const
{
    if (m_waitFor.isEmpty())
        return;
    dumpHeading(key);
    for (ExpectEvent* expect : m_waitFor)
        expect->dump();
}

void Task::dumpRetry(QLatin1String key) const
{
    if (!m_retry)
        return;
    dumpHeading(key);
    fmt::print("\t\t  ATTEMPTS: {}\n", m_retry->attempts);
    fmt::print("\t\t  INTERVAL: {}\n", m_retry->intervalMs);
}

// ---------------------------------------------------------------------------------------------
// TaskRpc

TaskRpc::TaskRpc(Playbook* playbook, const YAML::Mark& location) : Task(playbook, location) {}

const KeyTable<TaskRpc>& TaskRpc::keyTable()
{
    // Built once on first use. The rpc kind takes name, params, the reply keys and the awaiting
    // keys.
    static const KeyTable<TaskRpc> table{"rpc",
                                         {
                                             nameKey(),
                                             {"params", &TaskRpc::readParams, &TaskRpc::dumpParams},
                                         },
                                         responseKeys(), awaitingKeys()};
    return table;
}

YAML::EventPtr TaskRpc::parse(YAML::EventPtr&& event)
{
    // The head scalar is the method name, which also names the task, such as "JSONRPC ping".
    YAML::Scalar method = parseKind(std::move(event));
    m_method = method.text;
    m_name = QStringLiteral("JSONRPC %1").arg(m_method);
    YAML::EventPtr end = readKeys(*this, std::move(method.next));
    // After all keys, so the secret and wait_for settings are known.
    prepareRetry();
    return end;
}

void TaskRpc::resetAttempt()
{
    // A cleared id makes ws_result ignore the reply to the failed attempt's request.
    m_requestId = QVariant();
    m_resultReceived = false;
}

YAML::EventPtr TaskRpc::readParams(YAML::EventPtr&& event, const KeyAt&)
{
    // Every param is a scalar, kept as text with its quoting and position and turned into JSON
    // only when the task runs.
    return parser()->map(std::move(event), [this](YAML::EventPtr&& value, const QString& key, const YAML::Mark&) {
        // A task key indented one step too far lands here; its own message would only speak of JSON.
        if (value->type != YAML_SCALAR_EVENT && keyTable().find(key))
            throw YAML::ParserError(QStringLiteral("'%1' is inside 'params'").arg(key), value->start_mark,
                                    QStringLiteral("'%1' belongs to the task: indent it as far as 'params'").arg(key));
        if (value->type != YAML_SCALAR_EVENT)
            throw YAML::ParserError(QStringLiteral("expected a scalar"), value->start_mark,
                                    QStringLiteral("nested values are written as quoted JSON, such as '{\"a\": [1, 2]}'"));
        const YAML::Mark position = value->start_mark;
        YAML::Scalar scalar = parser()->scalar(std::move(value));
        const Param param{key, scalar.text, scalar.quoted, position};
        // A repeated param name replaces the earlier one in its place: "a: 1, b: 2, a: 3" sends a
        // as 3 and b as 2, in that order.
        const auto same = std::find_if(m_params.begin(), m_params.end(),
                                       [&key](const Param& p) { return p.name == key; });
        if (same == m_params.end())
            m_params.append(param);
        else
            *same = param;
        return std::move(scalar.next);
    });
}

void TaskRpc::dump()
{
    fmt::print("\tJSONRPC {}\n", m_method);
    dumpKeys(*this);
}

void TaskRpc::dumpParams(QLatin1String key) const
{
    if (m_params.isEmpty())
        return;
    dumpHeading(key);
    for (const Param& param : std::as_const(m_params))
        fmt::print("\t\t  {}: {}\n", param.name, param.text);
}

// Turns one param into JSON, or finishes the task Failed and returns nothing. A reference to a
// whole variable takes its stored value, and bracketed text is parsed as JSON after expansion.
// Quoted text stays a string, and other text is typed by fromText.
std::optional<QJsonValue> TaskRpc::paramValue(const Param& param)
{
    // The variable keeps its own type, so a stored number stays a number rather than becoming
    // text.
    if (const QString variable = variableName(param.text, param.quoted); !variable.isEmpty()) {
        const Value value = lookup(storage(), variable);
        if (value.isUndefined()) {
            finish(Failed, failureOf(
                               QStringLiteral("param '%1': '%2' is not defined").arg(param.name, variable), m_location));
            return std::nullopt;
        }
        return toJson(value);
    }

    static const QRegularExpression jsonLike(QStringLiteral("^(\\{.*\\}|\\[.*\\])$"));
    const QString text = expand(storage(), param.text, false, &param.position);
    // A cheap look at the first character comes before the pattern; text that looks like JSON but
    // does not parse fails rather than being sent as a string.
    const bool bracketed = text.startsWith(QLatin1Char('{')) || text.startsWith(QLatin1Char('['));
    if (bracketed && jsonLike.match(text).hasMatch()) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
        if (document.isArray())
            return document.array();
        if (document.isObject())
            return document.object();
        finish(Failed, failureOf(QStringLiteral("param '%1' is not valid JSON after expansion: %2: %3")
                                           .arg(param.name, error.errorString(), text),
                                       m_location));
        return std::nullopt;
    }
    // Quoting keeps "42" a string; unquoted 42 goes through fromText.
    if (param.quoted)
        return QJsonValue(text);
    return toJson(fromText(text));
}

void TaskRpc::run()
{
    QJsonObject params;
    // A param that fails has already finished the task, so run stops without sending.
    for (const Param& param : std::as_const(m_params)) {
        const std::optional<QJsonValue> value = paramValue(param);
        if (!value)
            return;
        params.insert(param.name, *value);
    }
    // Expansions above may have met undefined variables; the task stops here rather than send a
    // partial request.
    if (failsOnUndefinedVariable())
        return;
    KO_LOG(3, "executing JSONRPC {}", m_method);
    Websocket* client = websocket();
    // Without a session there is no id, and that failure ends the task without a retry, since
    // another attempt cannot create a session.
    m_requestId = client ? client->send(m_method, params) : QVariant();
    if (m_playbook->tracing())
        m_playbook->traceEvent(QStringLiteral("SEND rpc %1 id=%2 params=%3")
                                   .arg(m_method, m_requestId.toString(),
                                        traceExcerpt(QString::fromUtf8(QJsonDocument(params).toJson(QJsonDocument::Compact)))));
    if (m_requestId.isNull())
        finishWithoutRetry(failureOf(QStringLiteral("NOT SENT: there is no daemon session")));
}

void TaskRpc::ws_result(const QVariant& id, const QJsonObject& json, const QString& message)
{
    Q_UNUSED(message);
    // Only the reply to this attempt's request counts; a null id means nothing is awaited.
    if (m_requestId.isNull() || id != m_requestId)
        return;
    // A reply with neither member gives nothing to check, so the task fails before any check or
    // store.
    if (!json.contains(QLatin1String("result")) && !json.contains(QLatin1String("error"))) {
        finish(Failed, failureOf(QStringLiteral("NO RESPONSE")));
        return;
    }
    checkResponse(json);
    // Set even after checkResponse failed; checkCompleted then finishes only while the task is
    // still pending.
    m_resultReceived = true;
    checkCompleted();
}

void TaskRpc::checkCompleted()
{
    // The reply must be in and every awaited notification met before the task completes.
    if (m_result == Pending && m_resultReceived && !isWaiting())
        finish(Completed);
}

// ---------------------------------------------------------------------------------------------
// TaskCli

TaskCli::TaskCli(Playbook* playbook, const YAML::Mark& location) : Task(playbook, location) {}

const KeyTable<TaskCli>& TaskCli::keyTable()
{
    // The dump of an exec task has only ever shown its command, skip and awaited notifications.
    static const KeyTable<TaskCli> table{"exec",
                                         {
                                             {"name", &TaskCli::readName},
                                             {"skip", &TaskCli::readSkip, &TaskCli::dumpSkip},
                                             {"exit", &TaskCli::readExit},
                                             {"if_has_var", &TaskCli::readIfHasVar},
                                             {"stdout", &TaskCli::readStdout},
                                             {"stderr", &TaskCli::readStderr},
                                         },
                                         awaitingKeys()};
    return table;
}

YAML::EventPtr TaskCli::parse(YAML::EventPtr&& event)
{
    YAML::Scalar command = parseKind(std::move(event));
    try {
        // split parses quoting and may throw; its message becomes a parse error at the event after
        // the command.
        Command words = split(command.text);
        m_program = std::move(words.program);
        m_arguments = std::move(words.arguments);
    } catch (const KoException& e) {
        throw YAML::ParserError(QString::fromStdString(e.what()), command.next->position());
    }
    m_name = QStringLiteral("EXEC %1").arg(m_program);
    YAML::EventPtr end = readKeys(*this, std::move(command.next));
    prepareRetry();
    return end;
}

void TaskCli::resetAttempt()
{
    // The process end of the failed attempt must not count for the next.
    m_processFinished = false;
}

void TaskCli::readSkip(const YAML::Scalar& value, const YAML::Mark&)
{
    // Any value skips the task; its text is kept only for the dump.
    m_skip = true;
    m_skipText = value.text;
}

void TaskCli::readExit(const YAML::Scalar& value, const YAML::Mark& valueMark)
{
    // Without this key the exit code is not checked at all.
    m_exitCode = YAML::integer(value.text, valueMark, QStringLiteral("exit code must be an integer"));
}

void TaskCli::readIfHasVar(const YAML::Scalar& value, const YAML::Mark&)
{
    m_ifHasVar = value.text;
}

YAML::EventPtr TaskCli::readStdout(YAML::EventPtr&& value, const KeyAt&)
{
    return parseChecks(std::move(value), m_stdoutChecks);
}

YAML::EventPtr TaskCli::readStderr(YAML::EventPtr&& value, const KeyAt&)
{
    return parseChecks(std::move(value), m_stderrChecks);
}

// Each check is parented to the task and appended before it is parsed, so checks run in written
// order.
YAML::EventPtr TaskCli::parseChecks(YAML::EventPtr&& event, QList<OutputCheck*>& checks)
{
    return parser()->sequence(std::move(event), [this, &checks](YAML::EventPtr&& item) {
        auto* check = new OutputCheck(parser(), storage(), this);
        checks.append(check);
        return check->parse(std::move(item));
    });
}

void TaskCli::dump()
{
    fmt::print("\tEXEC {}\n", m_program);
    dumpKeys(*this);
}

void TaskCli::dumpSkip(QLatin1String key) const
{
    if (m_skip)
        dumpLine(key, m_skipText);
}

void TaskCli::run()
{
    // A skipped task is marked Skipped; a missing if_has_var variable instead finishes it as
    // Completed without running it.
    if (m_skip) {
        finish(Skipped);
        return;
    }
    if (m_ifHasVar && lookup(storage(), *m_ifHasVar).isUndefined()) {
        KO_LOG(3, "Task {} skipped, because the condition variable '{}' does not exist", m_name, *m_ifHasVar);
        finish(Completed);
        return;
    }

    QStringList arguments;
    arguments.reserve(m_arguments.size());
    // Only the arguments are expanded with stored variables; the program name is used as written.
    for (const QString& argument : std::as_const(m_arguments))
        arguments.append(expand(storage(), argument, false, &m_kindPosition));
    if (failsOnUndefinedVariable())
        return;
    const QString commandLine = QStringLiteral("%1 %2").arg(m_program, arguments.join(QLatin1Char(' ')));
    KO_LOG(3, "executing CLI command '{}'", commandLine);

    // The process runner reports the child's end through cli_process_finished before it returns.
    // The child gets what is left of the test's time, so several slow programs cannot each
    // overrun the test timeout.
    m_playbook->traceEvent(QStringLiteral("EXEC %1").arg(traceExcerpt(commandLine)));
    // Without an exit code the program could not be started or run, which another attempt cannot
    // change.
    const std::optional<int> exitCode = process()->run(m_program, arguments, m_playbook->timeLeftMs());
    if (!exitCode)
        finishWithoutRetry(failureOf(QStringLiteral("EXEC '%1' failed: %2").arg(commandLine, process()->lastError())));
}

// Judges a finished child by exit code and output checks, then either finishes Failed once with
// every verdict or lets checkCompleted wait for notifications.
void TaskCli::cli_process_finished(int exit_code)
{
    m_processFinished = true;
    // The output stays bytes: a failure and a trace quote only the start of each stream, and
    // the checks make each stream text on its own (as text 64 MiB kept are 128 MiB).
    const QByteArray& standardOutput = process()->keptOutput();
    const QByteArray& standardError = process()->keptError();
    if (m_playbook->tracing()) {
        // A few KiB more than are shown: a secret across the cut is masked whole.
        const TextStart out = textStart(standardOutput, 1024 + SecretReach);
        const TextStart err = textStart(standardError, 1024 + SecretReach);
        m_playbook->traceEvent(QStringLiteral("EXIT %1; stdout: %2; stderr: %3")
                                   .arg(QString::number(exit_code), traceExcerpt(out.text, out.length, 1024),
                                        traceExcerpt(err.text, err.length, 1024)));
    }
    // A failure quotes up to 64 KiB of each stream, and text past that is read too so a secret
    // across the cut is masked.
    const auto excerpt = [](const QByteArray& output) {
        const TextStart start = textStart(output, 64 * 1024 + SecretReach);
        return outputExcerpt(start.text, start.length);
    };

    // Every verdict on the child goes into one failure, so the task finishes once with all.
    QList<Failure> failures;
    if (m_exitCode && *m_exitCode != exit_code) {
        Failure failure = failureOf(QStringLiteral("EXPECTED EXIT CODE %1 ACTUAL %2.").arg(*m_exitCode).arg(exit_code));
        failure.stdout = excerpt(standardOutput);
        failure.stderr = excerpt(standardError);
        failures.append(failure);
    }
    // The checks stop at the first one that fails, stdout's before stderr's.
    std::optional<Failure> failedCheck = firstFailedCheck(m_stdoutChecks, standardOutput, QStringLiteral("stdout"));
    if (!failedCheck)
        failedCheck = firstFailedCheck(m_stderrChecks, standardError, QStringLiteral("stderr"));
    // Outputs are attached to the check's failure only if the exit code failure has not already
    // quoted them.
    if (failedCheck && failures.isEmpty()) {
        // What the program said and how it ended explain a missing match as they explain an exit code.
        failedCheck->exitCode = exit_code;
        failedCheck->stdout = excerpt(standardOutput);
        failedCheck->stderr = excerpt(standardError);
    }
    if (failedCheck)
        failures.append(*failedCheck);
    if (failures.isEmpty())
        checkCompleted();
    else
        finish(Failed, mergeFailures(failures));
}

// Turns the whole stream into text once, and only when there are checks, then returns the first
// failing check's failure at that check's position.
std::optional<Failure> TaskCli::firstFailedCheck(const QList<OutputCheck*>& checks, const QByteArray& output,
                                                 const QString& stream)
{
    if (checks.isEmpty())
        return std::nullopt;
    const QString text = QString::fromUtf8(output);
    for (OutputCheck* check : checks) {
        if (!check->check(text))
            return failureOf(QStringLiteral("%1 check \"%2\" failed: %3").arg(stream, check->label(), check->error()),
                             check->location());
    }
    return std::nullopt;
}

void TaskCli::checkCompleted()
{
    if (m_result == Pending && m_processFinished && !isWaiting())
        finish(Completed);
}

// ---------------------------------------------------------------------------------------------
// TaskAssert

namespace {

/// The keys of the operators, in the order of TaskAssert::Operator.
constexpr const char* OperatorKeys[] = {"eq", "ne", "gt", "lt", "regexp"};

/// "'eq', 'ne', 'gt', 'lt', 'regexp'", as the errors about the operators list them.
QString operatorList()
{
    // Joins the operator keys in quotes, so the error text follows OperatorKeys.
    QStringList quoted;
    for (const char* key : OperatorKeys)
        quoted.append(QStringLiteral("'%1'").arg(QLatin1String(key)));
    return quoted.join(QLatin1String(", "));
}

QString operatorSymbol(TaskAssert::Operator op)
{
    switch (op) {
    case TaskAssert::Eq: return QStringLiteral("==");
    case TaskAssert::Ne: return QStringLiteral("!=");
    case TaskAssert::Gt: return QStringLiteral(">");
    case TaskAssert::Lt: return QStringLiteral("<");
    case TaskAssert::Regexp: return QStringLiteral("=~");
    }
    // Reached only for a value outside the enum.
    return QStringLiteral("?");
}

/// Whether gt and lt mean something for the two values: numbers of any kind, or one type.
bool orderable(const Value& a, const Value& b)
{
    // 2 and 2.5 are orderable, and so are two strings; "a" and 1 are not, so gt and lt refuse them
    // before comparing.
    return (a.isNumber() && b.isNumber()) || a.type() == b.type();
}

} // namespace

TaskAssert::TaskAssert(Playbook* playbook, const YAML::Mark& location) : Task(playbook, location) {}

const KeyTable<TaskAssert>& TaskAssert::keyTable()
{
    // An assert takes a name and one operator key; retry is refused with its own reason.
    static const KeyTable<TaskAssert> table{
        "assert",
        {
            nameKey(),
            {OperatorKeys[Eq], &TaskAssert::readOperator, &TaskAssert::dumpOperator},
            {OperatorKeys[Ne], &TaskAssert::readOperator, &TaskAssert::dumpOperator},
            {OperatorKeys[Gt], &TaskAssert::readOperator, &TaskAssert::dumpOperator},
            {OperatorKeys[Lt], &TaskAssert::readOperator, &TaskAssert::dumpOperator},
            {OperatorKeys[Regexp], &TaskAssert::readOperator, &TaskAssert::dumpOperator},
        },
        QList<RefusedKey>{
            {QLatin1String("retry"),
             QLatin1String("'retry' cannot be used in an assert task: the values it compares do not change")},
        }};
    return table;
}

YAML::EventPtr TaskAssert::parse(YAML::EventPtr&& event)
{
    YAML::Scalar variable = parseKind(std::move(event));
    m_variable = variable.text;
    m_name = QStringLiteral("ASSERT %1").arg(m_variable);
    YAML::EventPtr end = readKeys(*this, std::move(variable.next));
    // readOperator refuses a second operator, and this refuses none at all, so exactly one is
    // given.
    if (!m_operatorGiven)
        throw YAML::ParserError(QStringLiteral("assert requires exactly one of %1").arg(operatorList()), m_location);
    return end;
}

YAML::EventPtr TaskAssert::readOperator(YAML::EventPtr&& event, const KeyAt& key)
{
    if (m_operatorGiven)
        throw YAML::ParserError(QStringLiteral("assert accepts only one of %1").arg(operatorList()), key.mark);
    m_operatorGiven = true;
    // The operator is the key's index in OperatorKeys: "gt" is index 2, Gt. The table only holds
    // these keys, so a match is always found.
    const auto named = std::find_if(std::begin(OperatorKeys), std::end(OperatorKeys),
                                    [&key](const char* op) { return QLatin1String(op) == key.name; });
    m_operator = Operator(named - std::begin(OperatorKeys));

    const YAML::Mark valuePosition = event->position();
    YAML::Scalar scalar = parser()->scalar(std::move(event));
    // A regexp is parsed now so a bad pattern fails at parse time; any other operator keeps the
    // text, quoting and position to evaluate at run time.
    if (m_operator != Regexp) {
        m_operand = Operand{scalar.text, scalar.quoted, valuePosition};
        return std::move(scalar.next);
    }
    m_pattern = Pattern::parsed(scalar.text, storage(), valuePosition, QStringLiteral("invalid regexp: '%1': %2"));
    return std::move(scalar.next);
}

void TaskAssert::dump()
{
    fmt::print("\tASSERT {}\n", m_variable);
    dumpKeys(*this);
}

void TaskAssert::dumpOperator(QLatin1String key) const
{
    // All five operator keys share this dump; only the one that was given prints.
    if (QLatin1String(OperatorKeys[m_operator]) != key)
        return;
    if (m_operator == Regexp)
        dumpLine(key, m_pattern ? m_pattern->text() : QString());
    else
        dumpLine(key, m_operand ? m_operand->text : QString());
}

// Looks up the variable, compares it with the operand or pattern and finishes Completed or Failed
// right away, since an assert awaits nothing.
void TaskAssert::run()
{
    const Value actual = lookup(storage(), m_variable);
    if (actual.isUndefined()) {
        fail(QStringLiteral("'%1' is not defined").arg(m_variable));
        return;
    }

    // The pattern is expanded now and matched against the value's display text, so a number is
    // matched as written.
    if (m_operator == Regexp && m_pattern) {
        const QRegularExpression& re = m_pattern->expression(storage());
        traceComparison(actual, re.pattern());
        if (!re.isValid())
            fail(QStringLiteral("INVALID REGEXP: '%1': %2").arg(re.pattern(), re.errorString()));
        else if (re.match(displayText(actual)).hasMatch())
            finish(Completed);
        else
            fail(QStringLiteral("'%1' (%2) EXPECTED =~ '%3'").arg(m_variable, valueExcerpt(displayText(actual)), re.pattern()));
        return;
    }

    // The operand is evaluated with its quoting, so "5" quoted is a string and 5 unquoted a
    // number.
    const Value expected = m_operand ? evaluate(storage(), m_operand->text, m_operand->quoted, &m_operand->position)
                                     : evaluate(storage(), QString(), false);
    if ((m_operator == Gt || m_operator == Lt) && !orderable(actual, expected)) {
        fail(QStringLiteral("'%1' (%2) cannot be ordered against '%3': incompatible types")
                 .arg(m_variable, valueExcerpt(displayText(actual)), valueExcerpt(displayText(expected))));
        return;
    }
    // compare gives the sign of actual against expected, with NumericTolerance for numbers: a
    // positive order passes gt, zero passes eq.
    const int order = compare(actual, expected, NumericTolerance);
    bool passed = false;
    switch (m_operator) {
    case Eq: passed = order == 0; break;
    case Ne: passed = order != 0; break;
    case Gt: passed = order > 0; break;
    case Lt: passed = order < 0; break;
    // Regexp was handled above, so it never reaches this switch.
    case Regexp: break;
    }
    traceComparison(actual, displayText(expected));
    if (passed)
        finish(Completed);
    else
        fail(QStringLiteral("'%1' (%2) EXPECTED %3 '%4'")
                 .arg(m_variable, valueExcerpt(displayText(actual)), operatorSymbol(m_operator), valueExcerpt(displayText(expected)))
             + alikeTypesNote(expected, actual));
}

// Empty because run always finishes the task itself.
void TaskAssert::checkCompleted()
{
}

void TaskAssert::traceComparison(const Value& actual, const QString& expected)
{
    // The trace quotes up to 1024 characters of each side.
    if (m_playbook->tracing())
        m_playbook->traceEvent(QStringLiteral("ASSERT '%1' (%2) %3 '%4'")
                                   .arg(m_variable, traceExcerpt(displayText(actual), 1024), operatorSymbol(m_operator),
                                        traceExcerpt(expected, 1024)));
}

void TaskAssert::fail(const QString& text)
{
    finish(Failed, failureOf(text));
}

} // namespace Tester
