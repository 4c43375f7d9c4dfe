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
#include "vt_suggest.h"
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

/// A JSON value in one short word or its scalar text, as failure texts quote it.
QString jsonShortText(const QJsonValue& value)
{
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
// The keys each task kind reads, for the suggestion after an unknown key.
const QStringList& getKeys()
{
    static const QStringList keys{QStringLiteral("name"), QStringLiteral("result"), QStringLiteral("fields"), QStringLiteral("error"),
                                     QStringLiteral("store"), QStringLiteral("store_global"), QStringLiteral("wait_for"),
                                     QStringLiteral("retry"),
                                  QStringLiteral("response"), QStringLiteral("token")};
    return keys;
}

const QStringList& rpcKeys()
{
    static const QStringList keys{QStringLiteral("name"), QStringLiteral("result"), QStringLiteral("fields"), QStringLiteral("error"),
                                     QStringLiteral("store"), QStringLiteral("store_global"), QStringLiteral("wait_for"),
                                     QStringLiteral("retry"),
                                  QStringLiteral("params")};
    return keys;
}

const QStringList& execKeys()
{
    static const QStringList keys{QStringLiteral("name"),   QStringLiteral("skip"),   QStringLiteral("exit"),
                                  QStringLiteral("if_has_var"), QStringLiteral("stdout"), QStringLiteral("stderr"),
                                  QStringLiteral("wait_for"), QStringLiteral("retry")};
    return keys;
}

const QStringList& assertKeys()
{
    static const QStringList keys{QStringLiteral("name"), QStringLiteral("eq"), QStringLiteral("ne"),
                                  QStringLiteral("gt"),   QStringLiteral("lt"), QStringLiteral("regexp")};
    return keys;
}

bool sameErrorCode(const QJsonValue& code, int expected)
{
    return code.isDouble() && code.toDouble() == double(expected);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Task

Task::Task(Playbook* playbook, const YAML::Mark& location, Kind kind)
    : PlaybookItem(playbook, location), m_kind(kind)
{
}

Task::~Task() = default;

void Task::http_response(int) {}
void Task::http_json_result(const QJsonObject&, const QString&) {}
void Task::http_body(const QString&) {}
void Task::ws_result(const QVariant&, const QJsonObject&, const QString&) {}
void Task::http_request_finished(bool, const QString&) {}
void Task::cli_process_finished(int) {}
void Task::checkCompleted() {}

bool Task::ws_event(const QString& event, const QJsonValue& params, const QString& message)
{
    // Between attempts nothing is awaited: the failed attempt's notifications decide nothing.
    if (m_waitFor.isEmpty() || m_result != Pending || m_betweenAttempts)
        return false;
    bool taken = false;
    for (ExpectEvent* expect : std::as_const(m_waitFor)) {
        if (expect->result() == Pending && expect->ws_event(event, params, message)) {
            taken = true;
            break;
        }
    }
    if (!taken)
        return false;
    for (ExpectEvent* expect : std::as_const(m_waitFor)) {
        if (expect->result() == Failed) {
            finish(Failed, expect->failure());
            return true;
        }
    }
    checkCompleted();
    return true;
}

bool Task::isWaiting() const
{
    return std::any_of(m_waitFor.cbegin(), m_waitFor.cend(),
                       [](const ExpectEvent* expect) { return expect->result() == Pending; });
}

QString Task::pendingWaitForNames() const
{
    QStringList names;
    for (const ExpectEvent* expect : m_waitFor) {
        if (expect->result() == Pending)
            names.append(expect->describe());
    }
    return names.join(QStringLiteral(", "));
}

YAML::Scalar Task::parseKind(YAML::EventPtr&& event)
{
    m_kindPosition = event->start_mark;
    YAML::Scalar scalar = parser()->scalar(std::move(event));
    m_location = scalar.next->start_mark;
    return scalar;
}

YAML::EventPtr Task::parseKeys(YAML::EventPtr&& event, const YAML::MapCallback& handler)
{
    YAML::EventPtr current = std::move(event);
    YAML::KeySet seen;
    while (current->type != YAML_MAPPING_END_EVENT) {
        const YAML::Mark keyMark = current->start_mark;
        YAML::Scalar key = parser()->scalar(std::move(current));
        parser()->noteKey(seen, key.text, keyMark);
        current = handler(std::move(key.next), key.text, keyMark);
    }
    return current;
}

YAML::EventPtr Task::parseCommonKey(const YAML::EventPtr& event, const QString& key, const YAML::Mark& position)
{
    Q_UNUSED(position);
    if (key == QLatin1String("name")) {
        YAML::Scalar name = parser()->scalar(YAML::EventPtr(event));
        m_name = name.text;
        return std::move(name.next);
    }
    if (key == QLatin1String("result")) {
        auto matcher = std::make_shared<Field>(parser(), storage());
        if (event->type == YAML_SCALAR_EVENT) {
            m_resultMatcher = matcher;
            return matcher->setValue(YAML::EventPtr(event));
        }
        YAML::EventPtr next = matcher->parse(YAML::EventPtr(event));
        if (matcher->hasName())
            throw YAML::ParserError(QStringLiteral("'name' cannot be used in a result"), matcher->location());
        m_resultMatcher = matcher;
        return next;
    }
    if (key == QLatin1String("fields")) {
        return parser()->sequence(YAML::EventPtr(event), [this](YAML::EventPtr&& item) {
            auto field = std::make_shared<Field>(parser(), storage());
            m_fields.append(field);
            return field->parse(std::move(item));
        });
    }
    if (key == QLatin1String("error"))
        return parseError(event);
    if (key == QLatin1String("store")) {
        YAML::Scalar store = parser()->scalar(YAML::EventPtr(event));
        m_store = store.text;
        return std::move(store.next);
    }
    if (key == QLatin1String("store_global")) {
        YAML::Scalar store = parser()->scalar(YAML::EventPtr(event));
        m_storeGlobal = store.text;
        return std::move(store.next);
    }
    if (key == QLatin1String("wait_for"))
        return parseWaitFor(event);
    if (key == QLatin1String("retry"))
        return parseRetry(YAML::EventPtr(event), position);
    return {};
}

YAML::EventPtr Task::parseRetry(YAML::EventPtr&& event, const YAML::Mark& position)
{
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
            retry.attempts = YAML::integer(scalar.text, valueMark,
                                           QStringLiteral("invalid attempts value '%1'").arg(scalar.text), 2);
            hasAttempts = true;
            return std::move(scalar.next);
        }
        if (key == QLatin1String("interval")) {
            YAML::Scalar scalar = parser()->scalar(std::move(value));
            retry.intervalMs = YAML::integer(scalar.text, valueMark,
                                             QStringLiteral("invalid interval value '%1'").arg(scalar.text), 0);
            hasInterval = true;
            return std::move(scalar.next);
        }
        throw YAML::ParserError(QStringLiteral("unknown key '%1' in retry").arg(key), keyMark);
    });
    if (!hasAttempts || !hasInterval)
        throw YAML::ParserError(QStringLiteral("retry requires 'attempts' and 'interval'"), position);
    m_retry = retry;
    return next;
}

void Task::prepareRetry()
{
    if (!m_retry)
        return;
    for (ExpectEvent* expect : std::as_const(m_waitFor)) {
        expect->setStoreSink([this](const FieldStores& stores) {
            storeWhenPassed([this, stores] { storeAll(storage(), stores); });
        });
    }
}

bool Task::holdsFinish(Result result, Failure& failure)
{
    if (!m_retry)
        return false;
    if (result == Timeout) {
        if (m_retryTimer)
            m_retryTimer->stop();
        if (m_attempt == 1 && !m_betweenAttempts)
            return false;
        const QString attempts = m_attempt == 1 ? QStringLiteral("after 1 attempt")
                                                : QStringLiteral("after %1 attempts").arg(m_attempt);
        failure.text = failure.text.isEmpty() ? attempts : QStringLiteral("%1 %2").arg(failure.text, attempts);
        return false;
    }
    // What the failed attempt still receives (a late body, say) decides nothing.
    if (m_betweenAttempts)
        return true;
    if (result == Completed) {
        for (const auto& store : std::as_const(m_heldStores))
            store();
        m_heldStores.clear();
        return false;
    }
    if (result != Failed)
        return false;
    if (m_withoutRetry) {
        if (m_attempt > 1)
            failure.text = QStringLiteral("%1 (after %2 attempts)").arg(failure.text).arg(m_attempt);
        return false;
    }
    if (m_attempt >= m_retry->attempts || m_playbook->result() != Pending) {
        failure.text = QStringLiteral("%1 (after %2 attempts)").arg(failure.text).arg(m_attempt);
        return false;
    }
    const double multiplier = m_playbook->options() ? m_playbook->options()->timeoutMultiplier : 1.0;
    const int interval = scaledTimeout(m_retry->intervalMs, multiplier);
    KO_LOG(3, "({}) Task \"{}\" attempt {} of {} failed, trying again in {} ms: {}", m_playbook->name(), m_name,
           m_attempt, m_retry->attempts, interval, failure.text);
    if (m_playbook->tracing())
        m_playbook->traceEvent(QStringLiteral("RETRY \"%1\" after attempt %2: %3")
                                   .arg(m_name, QString::number(m_attempt), traceExcerpt(failure.text)));
    m_betweenAttempts = true;
    if (!m_retryTimer) {
        m_retryTimer = new QTimer(this);
        m_retryTimer->setSingleShot(true);
        connect(m_retryTimer, &QTimer::timeout, this, &Task::runNextAttempt);
    }
    m_retryTimer->start(interval);
    return true;
}

void Task::finishWithoutRetry(const Failure& failure)
{
    m_withoutRetry = true;
    finish(Failed, failure);
}

void Task::failForUndefinedVariable(const Failure& failure)
{
    finishWithoutRetry(failure);
}

void Task::runNextAttempt()
{
    // The test's timer bounds the attempts: a decided test or task starts nothing more.
    if (m_result != Pending || m_playbook->result() != Pending)
        return;
    ++m_attempt;
    m_betweenAttempts = false;
    m_heldStores.clear();
    // Every attempt waits for notifications of its own.
    for (ExpectEvent* expect : std::as_const(m_waitFor))
        expect->rearm();
    resetAttempt();
    KO_LOG(3, "({}) Task \"{}\" attempt {} of {}", m_playbook->name(), m_name, m_attempt, m_retry->attempts);
    run();
}

YAML::EventPtr Task::parseWaitFor(const YAML::EventPtr& event)
{
    return parser()->map(YAML::EventPtr(event), [this](YAML::EventPtr&& value, const QString& key,
                                                       const YAML::Mark& keyMark) {
        if (key != QLatin1String("events"))
            throw YAML::ParserError(QStringLiteral("unknown key '%1' in wait_for").arg(key), keyMark);
        return parser()->sequence(std::move(value), [this](YAML::EventPtr&& item) {
            auto* expect = new ExpectEvent(m_playbook, item->start_mark);
            m_waitFor.append(expect);
            YAML::EventPtr next = expect->parse(std::move(item));
            expect->rejectDocumentOnlyKeys();
            return next;
        });
    });
}

YAML::EventPtr Task::parseError(const YAML::EventPtr& event)
{
    const YAML::Mark start = event->start_mark;
    std::optional<int> code;
    std::optional<QString> message;
    std::optional<Pattern> regexp;
    YAML::EventPtr next = parser()->map(YAML::EventPtr(event), [&](YAML::EventPtr&& value, const QString& key,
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
            regexp = Pattern::parsed(scalar.text, storage(), valueMark, QStringLiteral("invalid regexp '%1': %2"));
            return std::move(scalar.next);
        }
        throw YAML::ParserError(QStringLiteral("unknown key '%1' in an error").arg(key), keyMark);
    });
    if (message && regexp)
        throw YAML::ParserError(QStringLiteral("'message' and 'regexp' cannot be used together in an error"), start);
    m_errorCode = code;
    m_errorMessage = message;
    m_errorRegexp = regexp;
    m_errorPosition = start;
    m_expectError = true;
    return next;
}

void Task::storeResult(const QJsonObject& response)
{
    if (!response.contains(QLatin1String("result")))
        return;
    const QJsonValue json(response);
    const auto store = [&json](const QString& name, auto&& storeValue) {
        if (name.isEmpty())
            return;
        const qsizetype dot = name.indexOf(QLatin1Char('.'));
        const QString variable = dot < 0 ? name : name.left(dot);
        const QString path = dot < 0 ? QStringLiteral(".result") : QLatin1String(".result") + name.mid(dot);
        storeValue(variable, fromJson(jsonPath(path, json), false));
    };
    store(m_store, [this](const QString& name, const Value& value) {
        storeLocal(storage(), name, value);
        if (m_playbook->tracing())
            m_playbook->traceEvent(QStringLiteral("STORE %1 = %2").arg(name, traceExcerpt(displayText(value))));
    });
    store(m_storeGlobal, [this](const QString& name, const Value& value) {
        storeGlobal(name, value);
        if (m_playbook->tracing())
            m_playbook->traceEvent(QStringLiteral("STORE_GLOBAL %1 = %2").arg(name, traceExcerpt(displayText(value))));
    });
}

void Task::checkResponse(const QJsonObject& response)
{
    if (storesAtOnce())
        storeResult(response);
    const bool hasResult = response.contains(QLatin1String("result"));
    const bool hasError = response.contains(QLatin1String("error"));
    const QJsonValue result = response.value(QLatin1String("result"));
    const QJsonValue error = response.value(QLatin1String("error"));

    QList<Failure> failures;
    if (!m_expectError) {
        if (hasError) {
            const QString message = error.isObject()
                                        ? error.toObject().value(QLatin1String("message")).toString()
                                        : QStringLiteral("<undef>");
            finish(Failed, failureOf(QStringLiteral("ERROR '%1'").arg(valueExcerpt(message))));
            return;
        }
        if (m_resultMatcher || !m_fields.isEmpty()) {
            if (!hasResult) {
                finish(Failed, failureOf(QStringLiteral("NO RESULT")));
                return;
            }
            FieldStores stores;
            if (m_resultMatcher)
                m_resultMatcher->match(result, failures, stores);
            for (const auto& field : std::as_const(m_fields))
                field->match(jsonPath(field->expandedName(), result), failures, stores);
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

    if (failures.isEmpty()) {
        if (!storesAtOnce())
            storeWhenPassed([this, response] { storeResult(response); });
        return;
    }
    Failure merged = mergeFailures(failures);
    if (hasResult)
        merged.response = jsonDisplayText(result);
    else if (hasError)
        merged.response = jsonDisplayText(error);
    finish(Failed, merged);
}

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
    const QString message = error.value(QLatin1String("message")).toString();
    if (m_errorMessage && *m_errorMessage != message) {
        failures.append(failureOf(
            QStringLiteral("error message: EXPECTED '%1', ACTUAL '%2'").arg(*m_errorMessage, valueExcerpt(message)),
            m_errorPosition));
    }
    if (m_errorRegexp) {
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

void Task::dumpCommon() const
{
    if (m_resultMatcher) {
        fmt::print("\t  RESULT:\n");
        m_resultMatcher->dump(2);
    }
    if (!m_fields.isEmpty()) {
        fmt::print("\t  FIELDS:\n");
        for (const auto& field : m_fields)
            field->dump(2);
    }
    if (m_expectError) {
        fmt::print("\t  ERROR:\n");
        if (m_errorCode)
            fmt::print("\t\t  CODE: {}\n", *m_errorCode);
        if (m_errorMessage)
            fmt::print("\t\t  MESSAGE: {}\n", *m_errorMessage);
        if (m_errorRegexp)
            fmt::print("\t\t  REGEXP: {}\n", m_errorRegexp->text());
    }
    if (!m_store.isEmpty())
        fmt::print("\t  STORE: {}\n", m_store);
    if (!m_storeGlobal.isEmpty())
        fmt::print("\t  STORE_GLOBAL: {}\n", m_storeGlobal);
    if (m_skip)
        fmt::print("\t  SKIP: {}\n", m_skipText);
    if (!m_waitFor.isEmpty()) {
        fmt::print("\t  WAIT_FOR:\n");
        for (ExpectEvent* expect : m_waitFor)
            expect->dump();
    }
    if (m_retry) {
        fmt::print("\t  RETRY:\n");
        fmt::print("\t\t  ATTEMPTS: {}\n", m_retry->attempts);
        fmt::print("\t\t  INTERVAL: {}\n", m_retry->intervalMs);
    }
}

// ---------------------------------------------------------------------------------------------
// TaskGet

TaskGet::TaskGet(Playbook* playbook, const YAML::Mark& location) : Task(playbook, location, KindGet) {}

YAML::EventPtr TaskGet::parse(YAML::EventPtr&& event)
{
    YAML::Scalar target = parseKind(std::move(event));
    m_target = target.text;
    m_name = QStringLiteral("GET %1").arg(m_target);
    YAML::EventPtr end = parseKeys(std::move(target.next), [this](YAML::EventPtr&& value, const QString& key,
                                                                  const YAML::Mark& keyMark) {
        return parseKey(std::move(value), key, keyMark);
    });
    prepareRetry();
    return end;
}

void TaskGet::resetAttempt()
{
    m_codeReceived = false;
    m_resultReceived = false;
    m_bodyReceived = false;
}

YAML::EventPtr TaskGet::parseKey(YAML::EventPtr&& event, const QString& key, const YAML::Mark& position)
{
    if (YAML::EventPtr next = parseCommonKey(event, key, position))
        return next;
    if (key == QLatin1String("response")) {
        const YAML::Mark valueMark = event->start_mark;
        YAML::Scalar scalar = parser()->scalar(std::move(event));
        m_responseCode = YAML::integer(scalar.text, valueMark, QStringLiteral("response code must be an integer"));
        return std::move(scalar.next);
    }
    if (key == QLatin1String("token")) {
        m_tokenPosition = event->start_mark;
        YAML::Scalar scalar = parser()->scalar(std::move(event));
        m_token = scalar.text;
        return std::move(scalar.next);
    }
    throw YAML::ParserError(QStringLiteral("unknown key '%1' in get task").arg(key), position, didYouMean(key, getKeys()));
}

void TaskGet::dump()
{
    fmt::print("\tGET {}\n", m_target);
    fmt::print("\t  NAME: {}\n", m_name);
    if (m_responseCode)
        fmt::print("\t  RESPONSE: {}\n", *m_responseCode);
    if (!m_token.isEmpty())
        fmt::print("\t  TOKEN: {}\n", m_token);
    dumpCommon();
}

bool TaskGet::run()
{
    const QString token = expand(storage(), m_token, false, &m_tokenPosition);
    const QString target = expand(storage(), m_target, false, &m_kindPosition);
    if (failsOnUndefinedVariable())
        return false;
    if (const QString refusal = Browser::tokenRefusal(token, m_token); !refusal.isEmpty()) {
        finishWithoutRetry(failureOf(refusal));
        return false;
    }
    if (token.isEmpty())
        KO_LOG(3, "executing GET {}", target);
    else
        KO_LOG(3, "executing GET {} (Skein token: '{}')", target, token);
    Browser* client = browser();
    const bool issued = client && client->get(testCase(), target, token);
    if (!issued)
        finishWithoutRetry(failureOf(QStringLiteral("HTTP GET failed")));
    return issued;
}

void TaskGet::http_response(int code)
{
    const bool first = m_responseCode && !m_codeReceived;
    if (first) {
        m_codeReceived = true;
        if (code != *m_responseCode)
            finish(Failed, failureOf(QStringLiteral("EXPECTED %1, ACTUAL %2").arg(*m_responseCode).arg(code)));
    }
    checkCompleted();
}

void TaskGet::http_json_result(const QJsonObject& json, const QString& message)
{
    Q_UNUSED(message);
    m_bodyReceived = true;
    if (!hasResponseChecks()) {
        // With retry, only an attempt that has not failed stores.
        if (storesAtOnce())
            storeResult(json);
        else if (m_result == Pending && !betweenAttempts())
            storeWhenPassed([this, json] { storeResult(json); });
        checkCompleted();
        return;
    }
    if (!m_resultReceived) {
        m_resultReceived = true;
        checkResponse(json);
    }
    checkCompleted();
}

void TaskGet::http_body(const QString& body)
{
    if (!m_bodyReceived) {
        m_bodyReceived = true;
        checkCompleted();
    }
    if (!hasResponseChecks() || m_resultReceived)
        return;
    m_resultReceived = true;
    QString text = QStringLiteral("EXPECTED a JSON result, ACTUAL: '%1'").arg(valueExcerpt(body));
    if (const Browser* client = browser(); client && !client->notJsonReason().isEmpty())
        text += QStringLiteral(" (%1)").arg(client->notJsonReason());
    finish(Failed, failureOf(text));
}

void TaskGet::http_request_finished(bool failed, const QString& error)
{
    if (m_result == Pending && failed)
        finishWithoutRetry(failureOf(error));
}

void TaskGet::checkCompleted()
{
    if (m_result != Pending)
        return;
    if (m_responseCode && !m_codeReceived)
        return;
    if (hasResponseChecks() && !m_resultReceived)
        return;
    // The status code comes before the body: a task that stores the result waits for it, or
    // the test could end, and the run move on, before the body is stored.
    if ((!m_store.isEmpty() || !m_storeGlobal.isEmpty()) && !m_bodyReceived)
        return;
    if (isWaiting())
        return;
    finish(Completed);
}

// ---------------------------------------------------------------------------------------------
// TaskRpc

TaskRpc::TaskRpc(Playbook* playbook, const YAML::Mark& location) : Task(playbook, location, KindRpc) {}

YAML::EventPtr TaskRpc::parse(YAML::EventPtr&& event)
{
    YAML::Scalar method = parseKind(std::move(event));
    m_method = method.text;
    m_name = QStringLiteral("JSONRPC %1").arg(m_method);
    YAML::EventPtr end = parseKeys(std::move(method.next), [this](YAML::EventPtr&& value, const QString& key,
                                                                  const YAML::Mark& keyMark) {
        return parseKey(std::move(value), key, keyMark);
    });
    prepareRetry();
    return end;
}

void TaskRpc::resetAttempt()
{
    m_requestId = QVariant();
    m_resultReceived = false;
}

YAML::EventPtr TaskRpc::parseKey(YAML::EventPtr&& event, const QString& key, const YAML::Mark& position)
{
    if (YAML::EventPtr next = parseCommonKey(event, key, position))
        return next;
    if (key == QLatin1String("params"))
        return parseParams(std::move(event));
    throw YAML::ParserError(QStringLiteral("unknown key '%1' in rpc task").arg(key), position, didYouMean(key, rpcKeys()));
}

YAML::EventPtr TaskRpc::parseParams(YAML::EventPtr&& event)
{
    return parser()->map(std::move(event), [this](YAML::EventPtr&& value, const QString& key, const YAML::Mark&) {
        YAML::refuseAlias(value);
        if (value->type != YAML_SCALAR_EVENT)
            throw YAML::ParserError(QStringLiteral("expected a scalar"), value->start_mark,
                                    QStringLiteral("nested values are written as quoted JSON, such as '{\"a\": [1, 2]}'"));
        const YAML::Mark position = value->start_mark;
        YAML::Scalar scalar = parser()->scalar(std::move(value));
        const Param param{key, scalar.text, scalar.quoted, position};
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
    fmt::print("\t  NAME: {}\n", m_name);
    if (!m_params.isEmpty()) {
        fmt::print("\t  PARAMS:\n");
        for (const Param& param : std::as_const(m_params))
            fmt::print("\t\t  {}: {}\n", param.name, param.text);
    }
    dumpCommon();
}

std::optional<QJsonValue> TaskRpc::paramValue(const Param& param)
{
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
    if (param.quoted)
        return QJsonValue(text);
    return toJson(fromText(text));
}

bool TaskRpc::run()
{
    QJsonObject params;
    for (const Param& param : std::as_const(m_params)) {
        const std::optional<QJsonValue> value = paramValue(param);
        if (!value)
            return false;
        params.insert(param.name, *value);
    }
    if (failsOnUndefinedVariable())
        return false;
    KO_LOG(3, "executing JSONRPC {}", m_method);
    Websocket* client = websocket();
    m_requestId = client ? client->send(m_method, params) : QVariant();
    if (m_playbook->tracing())
        m_playbook->traceEvent(QStringLiteral("SEND rpc %1 id=%2 params=%3")
                                   .arg(m_method, m_requestId.toString(),
                                        traceExcerpt(QString::fromUtf8(QJsonDocument(params).toJson(QJsonDocument::Compact)))));
    if (m_requestId.isNull()) {
        finishWithoutRetry(failureOf(QStringLiteral("NOT SENT: there is no daemon session")));
        return false;
    }
    return true;
}

void TaskRpc::ws_result(const QVariant& id, const QJsonObject& json, const QString& message)
{
    Q_UNUSED(message);
    if (m_requestId.isNull() || id != m_requestId)
        return;
    if (!json.contains(QLatin1String("result")) && !json.contains(QLatin1String("error"))) {
        finish(Failed, failureOf(QStringLiteral("NO RESPONSE")));
        return;
    }
    checkResponse(json);
    m_resultReceived = true;
    checkCompleted();
}

void TaskRpc::checkCompleted()
{
    if (m_result == Pending && m_resultReceived && !isWaiting())
        finish(Completed);
}

// ---------------------------------------------------------------------------------------------
// TaskCli

TaskCli::TaskCli(Playbook* playbook, const YAML::Mark& location)
    : Task(playbook, location, KindCli)
{
}

YAML::EventPtr TaskCli::parse(YAML::EventPtr&& event)
{
    YAML::Scalar command = parseKind(std::move(event));
    try {
        Command words = split(command.text);
        m_program = std::move(words.program);
        m_arguments = std::move(words.arguments);
    } catch (const KoException& e) {
        throw YAML::ParserError(QString::fromStdString(e.what()), command.next->position());
    }
    m_name = QStringLiteral("EXEC %1").arg(m_program);
    YAML::EventPtr end = parseKeys(std::move(command.next), [this](YAML::EventPtr&& value, const QString& key,
                                                                   const YAML::Mark& position) {
        return parseKey(std::move(value), key, position);
    });
    prepareRetry();
    return end;
}

void TaskCli::resetAttempt()
{
    m_processFinished = false;
}

YAML::EventPtr TaskCli::parseKey(YAML::EventPtr&& event, const QString& key, const YAML::Mark& position)
{
    if (key == QLatin1String("name")) {
        YAML::Scalar scalar = parser()->scalar(std::move(event));
        m_name = scalar.text;
        return std::move(scalar.next);
    }
    if (key == QLatin1String("skip")) {
        YAML::Scalar scalar = parser()->scalar(std::move(event));
        m_skip = true;
        m_skipText = scalar.text;
        return std::move(scalar.next);
    }
    if (key == QLatin1String("exit")) {
        const YAML::Mark valuePosition = event->position();
        YAML::Scalar scalar = parser()->scalar(std::move(event));
        m_exitCode = YAML::integer(scalar.text, valuePosition, QStringLiteral("exit code must be an integer"));
        return std::move(scalar.next);
    }
    if (key == QLatin1String("if_has_var")) {
        YAML::Scalar scalar = parser()->scalar(std::move(event));
        m_ifHasVar = scalar.text;
        return std::move(scalar.next);
    }
    if (key == QLatin1String("stdout"))
        return parseChecks(std::move(event), m_stdoutChecks);
    if (key == QLatin1String("stderr"))
        return parseChecks(std::move(event), m_stderrChecks);
    if (key == QLatin1String("wait_for"))
        return parseWaitFor(event);
    if (key == QLatin1String("retry"))
        return parseRetry(std::move(event), position);
    throw YAML::ParserError(QStringLiteral("unknown key '%1' in exec task").arg(key), position,
                            didYouMean(key, execKeys()));
}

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
    dumpCommon();
}

bool TaskCli::run()
{
    if (m_skip) {
        finish(Skipped);
        return true;
    }
    if (m_ifHasVar && lookup(storage(), *m_ifHasVar).isUndefined()) {
        KO_LOG(3, "Task {} skipped, because the condition variable '{}' does not exist", m_name, *m_ifHasVar);
        finish(Completed);
        return true;
    }

    QStringList arguments;
    arguments.reserve(m_arguments.size());
    for (const QString& argument : std::as_const(m_arguments))
        arguments.append(expand(storage(), argument, false, &m_kindPosition));
    if (failsOnUndefinedVariable())
        return false;
    const QString commandLine = QStringLiteral("%1 %2").arg(m_program, arguments.join(QLatin1Char(' ')));
    KO_LOG(3, "executing CLI command '{}'", commandLine);

    // The process runner reports the child's end through cli_process_finished before it returns.
    // The child gets what is left of the test's time, so several slow programs cannot each
    // overrun the test timeout.
    m_playbook->traceEvent(QStringLiteral("EXEC %1").arg(traceExcerpt(commandLine)));
    const std::optional<int> exitCode = process()->run(m_program, arguments, m_playbook->timeLeftMs());
    if (!exitCode)
        finishWithoutRetry(failureOf(QStringLiteral("EXEC '%1' failed: %2").arg(commandLine, process()->lastError())));
    return exitCode.has_value();
}

void TaskCli::cli_process_finished(int exit_code)
{
    m_processFinished = true;
    // The output stays bytes: a failure and a trace quote only the start of each stream, and
    // the checks make each stream text on its own (as text 64 MiB kept are 128 MiB).
    const QByteArray& standardOutput = process()->keptOutput();
    const QByteArray& standardError = process()->keptError();
    if (m_playbook->tracing()) {
        const TextStart out = textStart(standardOutput, 1024);
        const TextStart err = textStart(standardError, 1024);
        m_playbook->traceEvent(QStringLiteral("EXIT %1; stdout: %2; stderr: %3")
                                   .arg(QString::number(exit_code), traceExcerpt(out.text, out.length, 1024),
                                        traceExcerpt(err.text, err.length, 1024)));
    }
    const auto excerpt = [](const QByteArray& output) {
        const TextStart start = textStart(output, 64 * 1024);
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

QString operatorSymbol(TaskAssert::Operator op)
{
    switch (op) {
    case TaskAssert::Eq: return QStringLiteral("==");
    case TaskAssert::Ne: return QStringLiteral("!=");
    case TaskAssert::Gt: return QStringLiteral(">");
    case TaskAssert::Lt: return QStringLiteral("<");
    case TaskAssert::Regexp: return QStringLiteral("=~");
    }
    return QStringLiteral("?");
}

/// Whether gt and lt mean something for the two values: numbers of any kind, or one type.
bool orderable(const Value& a, const Value& b)
{
    return (a.isNumber() && b.isNumber()) || a.type() == b.type();
}

} // namespace

TaskAssert::TaskAssert(Playbook* playbook, const YAML::Mark& location)
    : Task(playbook, location, KindAssert)
{
}

YAML::EventPtr TaskAssert::parse(YAML::EventPtr&& event)
{
    YAML::Scalar variable = parseKind(std::move(event));
    m_variable = variable.text;
    m_name = QStringLiteral("ASSERT %1").arg(m_variable);
    YAML::EventPtr end = parseKeys(std::move(variable.next), [this](YAML::EventPtr&& value, const QString& key, const YAML::Mark& position) {
        return parseKey(std::move(value), key, position);
    });
    if (!m_operatorGiven)
        throw YAML::ParserError(QStringLiteral("assert requires exactly one of 'eq', 'ne', 'gt', 'lt', 'regexp'"),
                                m_location);
    return end;
}

YAML::EventPtr TaskAssert::parseKey(YAML::EventPtr&& event, const QString& key, const YAML::Mark& position)
{
    if (key == QLatin1String("name")) {
        YAML::Scalar scalar = parser()->scalar(std::move(event));
        m_name = scalar.text;
        return std::move(scalar.next);
    }
    static const QStringList operators{QStringLiteral("eq"), QStringLiteral("ne"), QStringLiteral("gt"),
                                       QStringLiteral("lt"), QStringLiteral("regexp")};
    const qsizetype op = operators.indexOf(key);
    if (key == QLatin1String("retry"))
        throw YAML::ParserError(
            QStringLiteral("'retry' cannot be used in an assert task: the values it compares do not change"), position);
    if (op < 0)
        throw YAML::ParserError(QStringLiteral("unknown key '%1' in assert task").arg(key), position,
                                didYouMean(key, assertKeys()));
    if (m_operatorGiven)
        throw YAML::ParserError(QStringLiteral("assert accepts only one of 'eq', 'ne', 'gt', 'lt', 'regexp'"), position);
    m_operatorGiven = true;
    m_operator = Operator(op);

    const YAML::Mark valuePosition = event->position();
    YAML::Scalar scalar = parser()->scalar(std::move(event));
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
    fmt::print("\t  NAME: {}\n", m_name);
    switch (m_operator) {
    case Eq: fmt::print("\t  EQ: {}\n", m_operand ? m_operand->text : QString()); break;
    case Ne: fmt::print("\t  NE: {}\n", m_operand ? m_operand->text : QString()); break;
    case Gt: fmt::print("\t  GT: {}\n", m_operand ? m_operand->text : QString()); break;
    case Lt: fmt::print("\t  LT: {}\n", m_operand ? m_operand->text : QString()); break;
    case Regexp: fmt::print("\t  REGEXP: {}\n", m_pattern ? m_pattern->text() : QString()); break;
    }
}

bool TaskAssert::run()
{
    const Value actual = lookup(storage(), m_variable);
    if (actual.isUndefined()) {
        fail(QStringLiteral("'%1' is not defined").arg(m_variable));
        return true;
    }

    if (m_operator == Regexp && m_pattern) {
        const QRegularExpression& re = m_pattern->expression(storage());
        traceComparison(actual, re.pattern());
        if (!re.isValid())
            fail(QStringLiteral("INVALID REGEXP: '%1': %2").arg(re.pattern(), re.errorString()));
        else if (re.match(displayText(actual)).hasMatch())
            finish(Completed);
        else
            fail(QStringLiteral("'%1' (%2) EXPECTED =~ '%3'").arg(m_variable, valueExcerpt(displayText(actual)), re.pattern()));
        return true;
    }

    const Value expected = m_operand ? evaluate(storage(), m_operand->text, m_operand->quoted, &m_operand->position)
                                     : evaluate(storage(), QString(), false);
    if ((m_operator == Gt || m_operator == Lt) && !orderable(actual, expected)) {
        fail(QStringLiteral("'%1' (%2) cannot be ordered against '%3': incompatible types")
                 .arg(m_variable, valueExcerpt(displayText(actual)), valueExcerpt(displayText(expected))));
        return true;
    }
    const int order = compare(actual, expected, NumericTolerance);
    bool passed = false;
    switch (m_operator) {
    case Eq: passed = order == 0; break;
    case Ne: passed = order != 0; break;
    case Gt: passed = order > 0; break;
    case Lt: passed = order < 0; break;
    case Regexp: break;
    }
    traceComparison(actual, displayText(expected));
    if (passed)
        finish(Completed);
    else
        fail(QStringLiteral("'%1' (%2) EXPECTED %3 '%4'")
                 .arg(m_variable, valueExcerpt(displayText(actual)), operatorSymbol(m_operator), valueExcerpt(displayText(expected)))
             + alikeTypesNote(expected, actual));
    return true;
}

void TaskAssert::checkCompleted()
{
}

void TaskAssert::traceComparison(const Value& actual, const QString& expected)
{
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
