#include "vt_playbook_tasks.h"

#include "vt_browser.h"
#include "vt_expect.h"
#include "vt_field.h"
#include "vt_format.h"
#include "vt_playbook.h"
#include "vt_playbook_storage.h"
#include "vt_value.h"
#include "vt_websocket.h"

#include <kocommon/KoLog.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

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
    return displayText(fromJson(value, false));
}

/// A decimal integer that fits in 32 bits, or nothing.
std::optional<int> toInt32(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? std::optional<int>(value) : std::nullopt;
}

Failure failureWithText(const QString& text, const YAML::Mark& textLocation = {})
{
    Failure failure;
    failure.ok = false;
    failure.text = text;
    failure.textLocation = textLocation;
    return failure;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Task

Task::Task(Playbook* playbook, const YAML::Mark& location, Kind kind)
    : PlaybookItem(playbook, location), m_kind(kind)
{
}

Task::~Task() = default;

bool Task::http_response(int) { return false; }
bool Task::http_json_result(const QJsonObject&, const QString&) { return false; }
bool Task::http_body(const QString&) { return false; }
bool Task::ws_result(const QVariant&, const QJsonObject&, const QString&) { return false; }
bool Task::http_request_finished(bool, const QString&) { return false; }
bool Task::cli_process_finished(int) { return false; }
void Task::checkCompleted() {}

bool Task::ws_event(const QString& event, const QJsonValue& params, const QString& message)
{
    if (m_waitFor.isEmpty() || m_result != Pending)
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
    YAML::Scalar scalar = parser()->scalar(std::move(event));
    m_location = scalar.next->start_mark;
    return scalar;
}

YAML::EventPtr Task::parseKeys(YAML::EventPtr&& event, const YAML::MapCallback& handler)
{
    YAML::EventPtr current = std::move(event);
    while (current->type != YAML_MAPPING_END_EVENT) {
        const YAML::Mark keyMark = current->start_mark;
        YAML::Scalar key = parser()->scalar(std::move(current));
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
    return {};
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
            return expect->parse(std::move(item));
        });
    });
}

YAML::EventPtr Task::parseError(const YAML::EventPtr& event)
{
    const YAML::Mark start = event->start_mark;
    std::optional<int> code;
    std::optional<QString> message;
    std::optional<QString> regexp;
    YAML::EventPtr next = parser()->map(YAML::EventPtr(event), [&](YAML::EventPtr&& value, const QString& key,
                                                                   const YAML::Mark& keyMark) {
        const YAML::Mark valueMark = value->start_mark;
        if (key == QLatin1String("code")) {
            YAML::Scalar scalar = parser()->scalar(std::move(value));
            code = toInt32(scalar.text);
            if (!code)
                throw YAML::ParserError(QStringLiteral("error code must be an integer"), valueMark);
            return std::move(scalar.next);
        }
        if (key == QLatin1String("message")) {
            YAML::Scalar scalar = parser()->scalar(std::move(value));
            message = scalar.text;
            return std::move(scalar.next);
        }
        if (key == QLatin1String("regexp")) {
            YAML::Scalar scalar = parser()->scalar(std::move(value));
            const QString pattern = expand(storage(), scalar.text, true);
            const QRegularExpression compiled(pattern);
            if (!compiled.isValid())
                throw YAML::ParserError(
                    QStringLiteral("invalid regexp '%1': %2").arg(pattern, compiled.errorString()), valueMark);
            regexp = scalar.text;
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
    store(m_store, [this](const QString& name, const Value& value) { storeLocal(storage(), name, value); });
    store(m_storeGlobal, [](const QString& name, const Value& value) { storeGlobal(name, value); });
}

void Task::checkResponse(const QJsonObject& response)
{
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
            finish(Failed, failureWithText(QStringLiteral("ERROR '%1'").arg(message)));
            return;
        }
        if (m_resultMatcher || !m_fields.isEmpty()) {
            if (!hasResult) {
                finish(Failed, failureWithText(QStringLiteral("NO RESULT")));
                return;
            }
            if (m_resultMatcher)
                m_resultMatcher->match(result, failures);
            for (const auto& field : std::as_const(m_fields))
                field->match(jsonPath(field->expandedName(), result), failures);
        }
    } else if (!hasError && !hasResult) {
        failures.append(failureWithText(QStringLiteral("EXPECTED an error, ACTUAL no response"), m_errorPosition));
    } else if (!hasError) {
        failures.append(failureWithText(
            QStringLiteral("EXPECTED an error, ACTUAL result '%1'").arg(jsonShortText(result)), m_errorPosition));
    } else {
        failures.append(checkError(response));
    }

    if (failures.isEmpty())
        return;
    Failure merged = mergeFailures(failures);
    if (hasResult)
        merged.response = jsonDisplayText(result);
    else if (hasError)
        merged.response = jsonDisplayText(error);
    finish(Failed, merged);
}

const QRegularExpression& Task::errorRegexp(const QString& pattern) const
{
    // The pattern only changes when a variable in it does: compile it again only then.
    if (m_errorRegexpCache.pattern() != pattern)
        m_errorRegexpCache.setPattern(pattern);
    return m_errorRegexpCache;
}

QList<Failure> Task::checkError(const QJsonObject& response) const
{
    QList<Failure> failures;
    const QJsonObject error = response.value(QLatin1String("error")).toObject();
    if (m_errorCode) {
        const QJsonValue code = error.value(QLatin1String("code"));
        if (code.toInt(0) != *m_errorCode) {
            failures.append(failureWithText(QStringLiteral("error code: EXPECTED '%1', ACTUAL '%2'")
                                                .arg(QString::number(*m_errorCode), jsonShortText(code)),
                                            m_errorPosition));
        }
    }
    const QString message = error.value(QLatin1String("message")).toString();
    if (m_errorMessage && *m_errorMessage != message) {
        failures.append(failureWithText(
            QStringLiteral("error message: EXPECTED '%1', ACTUAL '%2'").arg(*m_errorMessage, message),
            m_errorPosition));
    }
    if (m_errorRegexp) {
        const QString pattern = expand(storage(), *m_errorRegexp, true);
        const QRegularExpression& regexp = errorRegexp(pattern);
        if (!regexp.isValid()) {
            failures.append(failureWithText(
                QStringLiteral("INVALID REGEXP: '%1': %2").arg(pattern, regexp.errorString()), m_errorPosition));
        } else if (!regexp.match(message).hasMatch()) {
            failures.append(failureWithText(
                QStringLiteral("error message: EXPECTED '%1', ACTUAL '%2'").arg(pattern, message), m_errorPosition));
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
            fmt::print("\t\t  REGEXP: {}\n", *m_errorRegexp);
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
}

// ---------------------------------------------------------------------------------------------
// TaskGet

TaskGet::TaskGet(Playbook* playbook, const YAML::Mark& location) : Task(playbook, location, KindGet) {}

YAML::EventPtr TaskGet::parse(YAML::EventPtr&& event)
{
    YAML::Scalar target = parseKind(std::move(event));
    m_target = target.text;
    m_name = QStringLiteral("GET %1").arg(m_target);
    return parseKeys(std::move(target.next), [this](YAML::EventPtr&& value, const QString& key,
                                                    const YAML::Mark& keyMark) {
        return parseKey(std::move(value), key, keyMark);
    });
}

YAML::EventPtr TaskGet::parseKey(YAML::EventPtr&& event, const QString& key, const YAML::Mark& position)
{
    if (YAML::EventPtr next = parseCommonKey(event, key, position))
        return next;
    if (key == QLatin1String("response")) {
        const YAML::Mark valueMark = event->start_mark;
        YAML::Scalar scalar = parser()->scalar(std::move(event));
        m_responseCode = toInt32(scalar.text);
        if (!m_responseCode)
            throw YAML::ParserError(QStringLiteral("response code must be an integer"), valueMark);
        return std::move(scalar.next);
    }
    if (key == QLatin1String("token")) {
        YAML::Scalar scalar = parser()->scalar(std::move(event));
        m_token = scalar.text;
        return std::move(scalar.next);
    }
    throw YAML::ParserError(QStringLiteral("unknown key '%1' in get task").arg(key), position);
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
    const QString token = expand(storage(), m_token, false);
    const QString target = expand(storage(), m_target, false);
    if (token.isEmpty())
        KO_LOG(3, "executing GET {}", target);
    else
        KO_LOG(3, "executing GET {} (Skein token: '{}')", target, token);
    Browser* client = browser();
    const bool issued = client && client->get(testCase(), target, token);
    if (!issued)
        finish(Failed, failureWithText(QStringLiteral("HTTP GET failed")));
    return issued;
}

bool TaskGet::http_response(int code)
{
    const bool first = m_responseCode && !m_codeReceived;
    if (first) {
        m_codeReceived = true;
        if (code != *m_responseCode)
            finish(Failed, failureWithText(QStringLiteral("EXPECTED %1, ACTUAL %2").arg(*m_responseCode).arg(code)));
    }
    checkCompleted();
    return first;
}

bool TaskGet::http_json_result(const QJsonObject& json, const QString& message)
{
    Q_UNUSED(message);
    m_bodyReceived = true;
    if (!hasResponseChecks()) {
        storeResult(json);
        checkCompleted();
        return false;
    }
    if (!m_resultReceived) {
        m_resultReceived = true;
        checkResponse(json);
    }
    checkCompleted();
    return true;
}

bool TaskGet::http_body(const QString& body)
{
    if (!m_bodyReceived) {
        m_bodyReceived = true;
        checkCompleted();
    }
    if (!hasResponseChecks() || m_resultReceived)
        return false;
    m_resultReceived = true;
    finish(Failed, failureWithText(QStringLiteral("EXPECTED a JSON result, ACTUAL: '%1'").arg(body)));
    return true;
}

bool TaskGet::http_request_finished(bool failed, const QString& error)
{
    if (m_result == Pending && failed)
        finish(Failed, failureWithText(error));
    return true;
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
    return parseKeys(std::move(method.next), [this](YAML::EventPtr&& value, const QString& key,
                                                    const YAML::Mark& keyMark) {
        return parseKey(std::move(value), key, keyMark);
    });
}

YAML::EventPtr TaskRpc::parseKey(YAML::EventPtr&& event, const QString& key, const YAML::Mark& position)
{
    if (YAML::EventPtr next = parseCommonKey(event, key, position))
        return next;
    if (key == QLatin1String("params"))
        return parseParams(std::move(event));
    throw YAML::ParserError(QStringLiteral("unknown key '%1' in rpc task").arg(key), position);
}

YAML::EventPtr TaskRpc::parseParams(YAML::EventPtr&& event)
{
    return parser()->map(std::move(event), [this](YAML::EventPtr&& value, const QString& key, const YAML::Mark&) {
        YAML::Scalar scalar = parser()->scalar(std::move(value));
        const Param param{key, scalar.text, scalar.quoted};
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
            finish(Failed, failureWithText(
                               QStringLiteral("param '%1': '%2' is not defined").arg(param.name, variable), m_location));
            return std::nullopt;
        }
        return toJson(value);
    }

    static const QRegularExpression jsonLike(QStringLiteral("^(\\{.*\\}|\\[.*\\])$"));
    const QString text = expand(storage(), param.text, false);
    const bool bracketed = text.startsWith(QLatin1Char('{')) || text.startsWith(QLatin1Char('['));
    if (bracketed && jsonLike.match(text).hasMatch()) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
        if (document.isArray())
            return document.array();
        if (document.isObject())
            return document.object();
        finish(Failed, failureWithText(QStringLiteral("param '%1' is not valid JSON after expansion: %2: %3")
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
    KO_LOG(3, "executing JSONRPC {}", m_method);
    Websocket* client = websocket();
    m_requestId = client ? client->send(m_method, params) : QVariant();
    return !m_requestId.isNull();
}

bool TaskRpc::ws_result(const QVariant& id, const QJsonObject& json, const QString& message)
{
    Q_UNUSED(message);
    if (m_requestId.isNull() || id != m_requestId)
        return false;
    if (!json.contains(QLatin1String("result")) && !json.contains(QLatin1String("error"))) {
        finish(Failed, failureWithText(QStringLiteral("NO RESPONSE")));
        return true;
    }
    checkResponse(json);
    m_resultReceived = true;
    checkCompleted();
    return true;
}

void TaskRpc::checkCompleted()
{
    if (m_result == Pending && m_resultReceived && !isWaiting())
        finish(Completed);
}

} // namespace Tester
