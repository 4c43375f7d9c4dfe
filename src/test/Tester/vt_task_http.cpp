/*
 * Reads an HTTP request task of a playbook from YAML events, prints it back for --dump, and runs
 * it. Parsing goes through the key table of its method. Each key's reader fills members, claimBody
 * allows at most one body key, and response header checks are validated as they are read. At run
 * time the target, token, query, headers, cookies and body are expanded against the test's
 * storage, built into an HttpRequest and handed to the browser. The http_ callbacks set
 * per-attempt flags, which resetAttempt clears, and checkCompleted completes the task only once
 * every awaited part has arrived.
 */
#include "vt_task_http.h"

#include "vt_browser.h"
#include "vt_format.h"
#include "vt_playbook.h"
#include "vt_playbook_storage.h"
#include "vt_trace.h"
#include "vt_value.h"

#include <kocommon/KoLog.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <fmt/format.h>

#include <array>

namespace Tester {

namespace {

// methodName and keyTable index this array by the HttpMethod value, so its order has to follow
// that enum.
constexpr std::array<const char*, 6> KindNames{"get", "post", "put", "patch", "delete", "head"};

QByteArray methodName(HttpMethod method)
{
    // For example "post" becomes "POST", which is sent as the method and used in the task's name
    // and log.
    return QByteArray(KindNames[size_t(method)]).toUpper();
}

/// A scalar of the playbook as `--dump` shows it inside a value: quoted when it was written so.
QString writtenText(const TaskHttp::Text& text)
{
    // A scalar written quoted as "42" shows as "42", and a plain 42 shows as 42, so --dump keeps
    // the difference that evaluation depends on.
    return text.quoted ? QStringLiteral("\"%1\"").arg(text.text) : text.text;
}

/// A `json` value as the playbook writes it, in flow style on one line.
QString writtenJson(const TaskHttp::JsonTemplate& json)
{
    using Shape = TaskHttp::JsonTemplate::Shape;
    // names runs parallel to items for a mapping. For example, a mapping with id: 1 and tags
    // holding a and "b" prints as {id: 1, tags: [a, "b"]}.
    if (json.shape == Shape::Scalar)
        return writtenText(json.scalar);
    QStringList items;
    for (size_t i = 0; i < json.items.size(); ++i) {
        const QString item = writtenJson(json.items[i]);
        items.append(json.shape == Shape::Mapping ? QStringLiteral("%1: %2").arg(json.names[qsizetype(i)], item) : item);
    }
    const QString inner = items.join(QLatin1String(", "));
    return json.shape == Shape::Mapping ? QLatin1Char('{') + inner + QLatin1Char('}') : QLatin1Char('[') + inner + QLatin1Char(']');
}

bool sameHeaderName(const QByteArray& a, const QString& b)
{
    // Header names are compared without regard to case, as HTTP treats them. The received bytes
    // are read as Latin-1.
    return QString::fromLatin1(a).compare(b, Qt::CaseInsensitive) == 0;
}

void dumpEntries(QLatin1String key, const QList<TaskHttp::Entry>& entries)
{
    if (entries.isEmpty())
        return;
    // The texts are printed as written, before expansion, under the uppercased key.
    fmt::print("\t  {}:\n", QString(key).toUpper());
    for (const TaskHttp::Entry& entry : entries)
        fmt::print("\t\t  {}: {}\n", entry.first, entry.second.text);
}

} // namespace

TaskHttp::TaskHttp(Playbook* playbook, const YAML::Mark& location, HttpMethod method)
    : Task(playbook, location), m_method(method)
{
}

QList<TaskKey<TaskHttp>> TaskHttp::ownKeys()
{
    // Each entry pairs a playbook key with the member that reads it and the member that prints it
    // for --dump.
    return {
        nameKey(),
        {"response", &TaskHttp::readResponse, &TaskHttp::dumpResponse},
        {"token", &TaskHttp::readToken, &TaskHttp::dumpToken},
        {"headers", &TaskHttp::readHeaders, &TaskHttp::dumpHeaders},
        {"query", &TaskHttp::readQuery, &TaskHttp::dumpQuery},
        {"cookies", &TaskHttp::readCookies, &TaskHttp::dumpCookies},
        {"json", &TaskHttp::readJson, &TaskHttp::dumpJson},
        {"form", &TaskHttp::readForm, &TaskHttp::dumpForm},
        {"multipart", &TaskHttp::readMultipart, &TaskHttp::dumpMultipart},
        {"body", &TaskHttp::readBody, &TaskHttp::dumpBody},
        {"content_type", &TaskHttp::readContentType, &TaskHttp::dumpContentType},
        {"follow", &TaskHttp::readFollow, &TaskHttp::dumpFollow},
        {"response_headers", &TaskHttp::readResponseHeaders, &TaskHttp::dumpResponseHeaders},
    };
}

const KeyTable<TaskHttp>& TaskHttp::keyTable(HttpMethod method)
{
    // The six tables are built once, on first use. They differ only in the kind name taken from
    // KindNames, and each adds the shared response and awaiting keys to this task's own keys.
    static const std::array<KeyTable<TaskHttp>, 6> tables{
        KeyTable<TaskHttp>{KindNames[0], ownKeys(), responseKeys(), awaitingKeys()},
        KeyTable<TaskHttp>{KindNames[1], ownKeys(), responseKeys(), awaitingKeys()},
        KeyTable<TaskHttp>{KindNames[2], ownKeys(), responseKeys(), awaitingKeys()},
        KeyTable<TaskHttp>{KindNames[3], ownKeys(), responseKeys(), awaitingKeys()},
        KeyTable<TaskHttp>{KindNames[4], ownKeys(), responseKeys(), awaitingKeys()},
        KeyTable<TaskHttp>{KindNames[5], ownKeys(), responseKeys(), awaitingKeys()},
    };
    return tables[size_t(method)];
}

YAML::EventPtr TaskHttp::parse(YAML::EventPtr&& event)
{
    YAML::Scalar target = parseKind(std::move(event));
    m_target = target.text;
    // The name is built from the target as written, so "POST /items/${id}" is shown without
    // expansion.
    m_name = QStringLiteral("%1 %2").arg(QString::fromLatin1(methodName(m_method)), m_target);
    YAML::EventPtr end = readKeys(*this, keyTable(m_method), std::move(target.next));
    // This is checked only after every key has been read, since the body key may come after
    // content_type in the mapping. The error points at the content_type value.
    if (m_contentType && m_bodyKey.isEmpty())
        throw YAML::ParserError(QStringLiteral("'content_type' needs a body: 'body', 'json', 'form' or 'multipart'"),
                                m_contentTypePosition);
    prepareRetry();
    return end;
}

void TaskHttp::resetAttempt()
{
    // Clearing these flags makes checkCompleted wait again for the status code, the result and the
    // body of the next attempt.
    m_codeReceived = false;
    m_resultReceived = false;
    m_bodyReceived = false;
}

// ---------------------------------------------------------------------------------------------
// Reading the keys

void TaskHttp::readResponse(const YAML::Scalar& value, const YAML::Mark& valueMark)
{
    m_responseCode = YAML::integer(value.text, valueMark, QStringLiteral("response code must be an integer"));
}

void TaskHttp::readToken(const YAML::Scalar& value, const YAML::Mark& valueMark)
{
    // The position is kept so that expanding the token at run time can point at the value in the
    // playbook.
    m_tokenPosition = valueMark;
    m_token = value.text;
}

YAML::EventPtr TaskHttp::readEntries(YAML::EventPtr&& event, QList<Entry>& entries, bool repeat)
{
    return parser()->map(std::move(event), [&](YAML::EventPtr&& value, const QString& name, const YAML::Mark&) {
        // Only the query accepts a list. For example, tag holding a and b gives two entries named
        // tag, which become tag=a&tag=b. Elsewhere any value that is not a scalar is refused.
        if (repeat && value->type == YAML_SEQUENCE_START_EVENT) {
            return parser()->sequence(std::move(value), [&](YAML::EventPtr&& item) {
                if (item->type != YAML_SCALAR_EVENT)
                    throw YAML::ParserError(QStringLiteral("expected a scalar"), item->start_mark);
                const YAML::Mark position = item->start_mark;
                YAML::Scalar scalar = parser()->scalar(std::move(item));
                entries.append(Entry(name, Text{scalar.text, scalar.quoted, position}));
                return std::move(scalar.next);
            });
        }
        if (value->type != YAML_SCALAR_EVENT)
            throw YAML::ParserError(QStringLiteral("expected a scalar"), value->start_mark);
        const YAML::Mark position = value->start_mark;
        YAML::Scalar scalar = parser()->scalar(std::move(value));
        entries.append(Entry(name, Text{scalar.text, scalar.quoted, position}));
        return std::move(scalar.next);
    });
}

YAML::EventPtr TaskHttp::readHeaders(YAML::EventPtr&& value, const KeyAt&)
{
    // Only the entries appended by this call are checked for a valid header name.
    const qsizetype before = m_headers.size();
    YAML::EventPtr next = readEntries(std::move(value), m_headers);
    for (qsizetype i = before; i < m_headers.size(); ++i) {
        // Names are never expanded: a bad one is a mistake of the playbook, found before it runs.
        if (!isHeaderName(m_headers[i].first.toUtf8()))
            throw YAML::ParserError(QStringLiteral("header name '%1' is not a valid token").arg(m_headers[i].first),
                                    m_headers[i].second.position);
    }
    return next;
}

YAML::EventPtr TaskHttp::readQuery(YAML::EventPtr&& value, const KeyAt&)
{
    return readEntries(std::move(value), m_query, true);
}

YAML::EventPtr TaskHttp::readCookies(YAML::EventPtr&& value, const KeyAt&)
{
    return readEntries(std::move(value), m_cookies);
}

void TaskHttp::claimBody(const KeyAt& key)
{
    // json, form, multipart and body all claim the single body. A second one is refused with both
    // key names. parse also uses m_bodyKey to require a body for content_type.
    if (!m_bodyKey.isEmpty())
        throw YAML::ParserError(QStringLiteral("'%1' cannot be used with '%2': a request has one body").arg(key.name, m_bodyKey),
                                key.mark);
    m_bodyKey = key.name;
}

YAML::EventPtr TaskHttp::readJsonValue(YAML::EventPtr&& value, JsonTemplate& into)
{
    // Each member appends its name and then an empty item, and the recursion fills that last item.
    // names and items therefore stay the same length and in the same order.
    if (value->type == YAML_MAPPING_START_EVENT) {
        into.shape = JsonTemplate::Shape::Mapping;
        return parser()->map(std::move(value), [this, &into](YAML::EventPtr&& member, const QString& name, const YAML::Mark&) {
            into.names.append(name);
            into.items.emplace_back();
            return readJsonValue(std::move(member), into.items.back());
        });
    }
    if (value->type == YAML_SEQUENCE_START_EVENT) {
        into.shape = JsonTemplate::Shape::Sequence;
        return parser()->sequence(std::move(value), [this, &into](YAML::EventPtr&& item) {
            into.items.emplace_back();
            return readJsonValue(std::move(item), into.items.back());
        });
    }
    // A scalar keeps its quoted flag and position, so it is evaluated at run time the way it was
    // written.
    const YAML::Mark position = value->start_mark;
    YAML::Scalar scalar = parser()->scalar(std::move(value));
    into.scalar = Text{scalar.text, scalar.quoted, position};
    return std::move(scalar.next);
}

YAML::EventPtr TaskHttp::readJson(YAML::EventPtr&& value, const KeyAt& key)
{
    claimBody(key);
    // Only the top level is restricted, because requestBody builds the document from an array or
    // an object. Scalars may appear inside them.
    if (value->type != YAML_MAPPING_START_EVENT && value->type != YAML_SEQUENCE_START_EVENT)
        throw YAML::ParserError(QStringLiteral("json must be a mapping or a sequence"), value->start_mark);
    m_json.emplace();
    return readJsonValue(std::move(value), *m_json);
}

YAML::EventPtr TaskHttp::readForm(YAML::EventPtr&& value, const KeyAt& key)
{
    claimBody(key);
    return readEntries(std::move(value), m_form);
}

YAML::EventPtr TaskHttp::readMultipart(YAML::EventPtr&& event, const KeyAt& at)
{
    claimBody(at);
    return parser()->map(std::move(event), [this](YAML::EventPtr&& value, const QString& name, const YAML::Mark&) {
        Part part;
        part.name = name;
        // A scalar value is a plain text field. Any other value is read as a mapping of file and
        // an optional type.
        if (value->type == YAML_SCALAR_EVENT) {
            const YAML::Mark position = value->start_mark;
            YAML::Scalar scalar = parser()->scalar(std::move(value));
            part.value = Text{scalar.text, scalar.quoted, position};
            m_multipart.append(part);
            return std::move(scalar.next);
        }
        const YAML::Mark start = value->start_mark;
        YAML::EventPtr next = parser()->map(std::move(value), [&](YAML::EventPtr&& item, const QString& key, const YAML::Mark& keyMark) {
            const YAML::Mark position = item->start_mark;
            YAML::Scalar scalar = parser()->scalar(std::move(item));
            if (key == QLatin1String("file")) {
                part.file = true;
                part.value = Text{scalar.text, scalar.quoted, position};
            } else if (key == QLatin1String("type")) {
                part.type = scalar.text;
            } else {
                throw YAML::ParserError(QStringLiteral("unknown key '%1' in a multipart file").arg(key), keyMark);
            }
            return std::move(scalar.next);
        });
        // A mapping with only type, or an empty one, is refused because it names no file.
        if (!part.file)
            throw YAML::ParserError(QStringLiteral("a multipart part is a text or {file: PATH, type: MIME}"), start);
        m_multipart.append(part);
        return next;
    });
}

YAML::EventPtr TaskHttp::readBody(YAML::EventPtr&& value, const KeyAt& at)
{
    claimBody(at);
    // A body is either text or a mapping whose only key is file. An empty mapping leaves m_body
    // unset and is refused below.
    if (value->type == YAML_SCALAR_EVENT) {
        const YAML::Mark position = value->start_mark;
        YAML::Scalar scalar = parser()->scalar(std::move(value));
        m_body = Text{scalar.text, scalar.quoted, position};
        return std::move(scalar.next);
    }
    const YAML::Mark start = value->start_mark;
    YAML::EventPtr next = parser()->map(std::move(value), [this](YAML::EventPtr&& item, const QString& key, const YAML::Mark& keyMark) {
        if (key != QLatin1String("file"))
            throw YAML::ParserError(QStringLiteral("unknown key '%1' in a body").arg(key), keyMark);
        const YAML::Mark position = item->start_mark;
        YAML::Scalar scalar = parser()->scalar(std::move(item));
        m_body = Text{scalar.text, scalar.quoted, position};
        m_bodyFromFile = true;
        return std::move(scalar.next);
    });
    if (!m_body)
        throw YAML::ParserError(QStringLiteral("a body is a text or {file: PATH}"), start);
    return next;
}

void TaskHttp::readContentType(const YAML::Scalar& value, const YAML::Mark& valueMark)
{
    // content_type is never expanded and is sent as written, so it can be checked as a
    // Content-Type value while the playbook is read.
    if (!headerRefusal(QStringLiteral("Content-Type"), value.text).isEmpty())
        throw YAML::ParserError(QStringLiteral("content_type contains a line break or NUL"), valueMark);
    m_contentType = value.text;
    m_contentTypePosition = valueMark;
}

void TaskHttp::readFollow(const YAML::Scalar& value, const YAML::Mark& valueMark)
{
    // Only the exact words true and false are accepted, and they are compared as written.
    if (value.text != QLatin1String("true") && value.text != QLatin1String("false"))
        throw YAML::ParserError(QStringLiteral("follow must be true or false"), valueMark);
    m_follow = value.text == QLatin1String("true");
}

YAML::EventPtr TaskHttp::readResponseHeaders(YAML::EventPtr&& value, const KeyAt&)
{
    return parser()->sequence(std::move(value), [this](YAML::EventPtr&& item) { return readHeaderCheck(std::move(item)); });
}

YAML::EventPtr TaskHttp::readHeaderCheck(YAML::EventPtr&& event)
{
    HeaderCheck check;
    check.position = event->start_mark;
    if (event->type != YAML_MAPPING_START_EVENT)
        throw YAML::ParserError(QStringLiteral("a response header check is a mapping with 'name'"), event->start_mark);
    YAML::EventPtr next = parser()->map(std::move(event), [&](YAML::EventPtr&& value, const QString& key, const YAML::Mark& keyMark) {
        const YAML::Mark position = value->start_mark;
        YAML::Scalar scalar = parser()->scalar(std::move(value));
        // Each key of a check takes a scalar. A regexp is parsed here, so a malformed one is
        // reported against the playbook.
        if (key == QLatin1String("name"))
            check.name = scalar.text;
        else if (key == QLatin1String("value"))
            check.value = Text{scalar.text, scalar.quoted, position};
        else if (key == QLatin1String("regexp"))
            check.regexp = Pattern::parsed(scalar.text, storage(), position, QStringLiteral("invalid regexp '%1': %2"));
        else if (key == QLatin1String("flags")) {
            // absent is the only flag, and surrounding blanks are ignored.
            if (scalar.text.trimmed() != QLatin1String("absent"))
                throw YAML::ParserError(QStringLiteral("unknown flag '%1' in a response header check").arg(scalar.text), position);
            check.absent = true;
        } else if (key == QLatin1String("store"))
            check.store = scalar.text;
        else if (key == QLatin1String("store_global"))
            check.storeGlobal = scalar.text;
        else
            throw YAML::ParserError(QStringLiteral("unknown key '%1' in a response header check").arg(key), keyMark);
        return std::move(scalar.next);
    });
    // A check must name a header. value and regexp exclude each other. absent, which expects no
    // header, takes neither of them and stores nothing.
    if (check.name.isEmpty())
        throw YAML::ParserError(QStringLiteral("a response header check needs 'name'"), check.position);
    if (check.value && check.regexp)
        throw YAML::ParserError(QStringLiteral("'value' and 'regexp' cannot be used together in a response header check"),
                                check.position);
    if (check.absent && (check.value || check.regexp || !check.store.isEmpty() || !check.storeGlobal.isEmpty()))
        throw YAML::ParserError(QStringLiteral("the 'absent' flag takes no value, regexp or store"), check.position);
    m_headerChecks.append(check);
    return next;
}

// ---------------------------------------------------------------------------------------------
// --dump

void TaskHttp::dump()
{
    // The method and target are printed as written, and then each key is printed through the table
    // of this method.
    fmt::print("\t{} {}\n", QString::fromLatin1(methodName(m_method)), m_target);
    dumpKeys(*this, keyTable(m_method));
}

void TaskHttp::dumpResponse(QLatin1String key) const
{
    if (m_responseCode)
        dumpLine(key, QString::number(*m_responseCode));
}

void TaskHttp::dumpToken(QLatin1String key) const
{
    if (!m_token.isEmpty())
        dumpLine(key, m_token);
}

void TaskHttp::dumpHeaders(QLatin1String key) const
{
    dumpEntries(key, m_headers);
}

void TaskHttp::dumpQuery(QLatin1String key) const
{
    dumpEntries(key, m_query);
}

void TaskHttp::dumpCookies(QLatin1String key) const
{
    dumpEntries(key, m_cookies);
}

void TaskHttp::dumpJson(QLatin1String key) const
{
    if (m_json)
        dumpLine(key, writtenJson(*m_json));
}

void TaskHttp::dumpForm(QLatin1String key) const
{
    dumpEntries(key, m_form);
}

void TaskHttp::dumpMultipart(QLatin1String key) const
{
    if (m_multipart.isEmpty())
        return;
    dumpHeading(key);
    for (const Part& part : m_multipart) {
        if (!part.file)
            fmt::print("\t\t  {}: {}\n", part.name, part.value.text);
        else if (part.type.isEmpty())
            fmt::print("\t\t  {}: FILE {}\n", part.name, part.value.text);
        else
            fmt::print("\t\t  {}: FILE {} ({})\n", part.name, part.value.text, part.type);
    }
}

void TaskHttp::dumpBody(QLatin1String key) const
{
    if (m_body)
        dumpLine(key, m_bodyFromFile ? QStringLiteral("FILE %1").arg(m_body->text) : m_body->text);
}

void TaskHttp::dumpContentType(QLatin1String key) const
{
    if (m_contentType)
        dumpLine(key, *m_contentType);
}

void TaskHttp::dumpFollow(QLatin1String key) const
{
    // Only a false follow is printed.
    if (!m_follow)
        dumpLine(key, QStringLiteral("false"));
}

void TaskHttp::dumpResponseHeaders(QLatin1String key) const
{
    if (m_headerChecks.isEmpty())
        return;
    dumpHeading(key);
    for (const HeaderCheck& check : m_headerChecks) {
        fmt::print("\t\t- NAME: {}\n", check.name);
        if (check.value)
            fmt::print("\t\t  VALUE: {}\n", check.value->text);
        if (check.regexp)
            fmt::print("\t\t  REGEXP: {}\n", check.regexp->text());
        if (check.absent)
            fmt::print("\t\t  FLAGS: absent\n");
        if (!check.store.isEmpty())
            fmt::print("\t\t  STORE: {}\n", check.store);
        if (!check.storeGlobal.isEmpty())
            fmt::print("\t\t  STORE_GLOBAL: {}\n", check.storeGlobal);
    }
}

// ---------------------------------------------------------------------------------------------
// Running

QString TaskHttp::expanded(const Text& text)
{
    return expand(storage(), text.text, false, &text.position);
}

QJsonValue TaskHttp::jsonValue(const JsonTemplate& json)
{
    switch (json.shape) {
    case JsonTemplate::Shape::Mapping: {
        QJsonObject object;
        for (size_t i = 0; i < json.items.size(); ++i)
            object.insert(json.names[qsizetype(i)], jsonValue(json.items[i]));
        return object;
    }
    case JsonTemplate::Shape::Sequence: {
        QJsonArray array;
        for (const JsonTemplate& item : json.items)
            array.append(jsonValue(item));
        return array;
    }
    case JsonTemplate::Shape::Scalar: break;
    }
    // Mapping names are used as written. Only scalars are evaluated, with their quoted flag, and
    // each is converted to JSON on its own.
    return toJson(evaluate(storage(), json.scalar.text, json.scalar.quoted, &json.scalar.position));
}

QString TaskHttp::playbookPath(const QString& path) const
{
    // A relative file is taken from the playbook's directory. When the playbook has no file, the
    // path is left as given.
    if (QFileInfo(path).isAbsolute() || m_playbook->file().isEmpty())
        return path;
    return QFileInfo(m_playbook->file()).dir().filePath(path);
}

std::optional<RequestBody> TaskHttp::requestBody()
{
    RequestBody body;
    // claimBody leaves at most one of these set, so the chain picks the one the playbook gave.
    // Without any of them the body stays empty. A json or text body sets its own content type
    // here, and content_type replaces whatever was set.
    if (m_json) {
        const QJsonValue json = jsonValue(*m_json);
        body.appendBytes(json.isArray() ? QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact)
                                        : QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact));
        body.contentType = "application/json";
    } else if (!m_form.isEmpty()) {
        QList<QPair<QString, QString>> fields;
        for (const Entry& entry : std::as_const(m_form))
            fields.append({entry.first, expanded(entry.second)});
        body = RequestBody::form(fields);
    } else if (!m_multipart.isEmpty()) {
        // A fresh UUID per request gives the multipart boundary, "playrun-" followed by 32 hex
        // digits, so each attempt gets its own boundary.
        MultipartBody multipart("playrun-" + QUuid::createUuid().toByteArray(QUuid::Id128));
        for (const Part& part : std::as_const(m_multipart)) {
            if (part.file)
                multipart.addFile(part.name, playbookPath(expanded(part.value)), part.type.toUtf8());
            else
                multipart.addField(part.name, expanded(part.value));
        }
        body = multipart.finish();
    } else if (m_body && m_bodyFromFile) {
        body.appendFile(playbookPath(expanded(*m_body)));
    } else if (m_body) {
        body.appendBytes(expanded(*m_body).toUtf8());
        body.contentType = "text/plain; charset=utf-8";
    }
    if (m_contentType)
        body.contentType = m_contentType->toUtf8();
    // A body file that cannot be read fails the task without a retry, and nothing is sent.
    if (const QString unreadable = body.unreadableFile(); !unreadable.isEmpty()) {
        finishWithoutRetry(failureOf(QStringLiteral("cannot read the body file %1").arg(unreadable)));
        return std::nullopt;
    }
    return body;
}

std::optional<HttpRequest> TaskHttp::request(const QString& target, const QString& token)
{
    HttpRequest request;
    request.method = methodName(m_method);
    request.target = target;
    request.token = token;
    request.follow = m_follow;
    request.jar = m_playbook->cookieJar();
    QByteArrayList query;
    for (const Entry& entry : std::as_const(m_query))
        query.append(QUrl::toPercentEncoding(entry.first) + '=' + QUrl::toPercentEncoding(expanded(entry.second)));
    if (!query.isEmpty())
        request.target += (target.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?')) + QString::fromLatin1(query.join('&'));
    // A refused value fails the task without a retry. The caller then abandons the whole request,
    // leaving later headers, cookies and the body unexpanded.
    const auto checked = [this](const QString& name, const QString& value) {
        const QString refusal = headerRefusal(name, value);
        if (!refusal.isEmpty())
            finishWithoutRetry(failureOf(refusal));
        return refusal.isEmpty();
    };
    for (const Entry& header : std::as_const(m_headers)) {
        const QString value = expanded(header.second);
        if (!checked(header.first, value))
            return std::nullopt;
        request.headers.append({header.first.toUtf8(), value.toUtf8()});
    }
    for (const Entry& cookie : std::as_const(m_cookies)) {
        const QString value = expanded(cookie.second);
        // Cookie values are checked by the same rules as a Cookie header, since they are sent in
        // one.
        if (!checked(QStringLiteral("Cookie"), value))
            return std::nullopt;
        request.cookies.append({cookie.first.toUtf8(), value.toUtf8()});
    }
    std::optional<RequestBody> body = requestBody();
    if (!body)
        return std::nullopt;
    request.body = std::move(*body);
    return request;
}

void TaskHttp::run()
{
    // Both are expanded before failsOnUndefinedVariable is asked. It is asked again after the
    // request is built, because the query, headers, cookies and body expand more text.
    const QString token = expand(storage(), m_token, false, &m_tokenPosition);
    const QString target = expand(storage(), m_target, false, &m_kindPosition);
    if (failsOnUndefinedVariable())
        return;
    if (const QString refusal = Browser::tokenRefusal(token, m_token); !refusal.isEmpty()) {
        finishWithoutRetry(failureOf(refusal));
        return;
    }
    std::optional<HttpRequest> request = this->request(target, token);
    // request() may already have finished the task through finishWithoutRetry, so the result is
    // checked before anything is sent.
    if (m_result != Pending || failsOnUndefinedVariable() || !request)
        return;
    // The token is a credential: the log says that one goes along, not which.
    if (token.isEmpty())
        KO_LOG(3, "executing {} {}", request->method, request->target);
    else
        KO_LOG(3, "executing {} {} (Skein token: '***')", request->method, request->target);
    Browser* client = browser();
    // The absence of a browser, and a fetch that returns false, both fail the task at once without
    // a retry.
    if (!client || !client->fetch(testCase(), *request))
        finishWithoutRetry(failureOf(QStringLiteral("HTTP %1 failed").arg(QString::fromLatin1(request->method))));
}

QList<Failure> TaskHttp::checkHeaders()
{
    QList<Failure> failures;
    const Browser* client = browser();
    // Without a browser the header list is empty, so every check other than absent reports "No
    // header".
    const QList<HttpRequest::Header> headers = client ? client->responseHeaders() : QList<HttpRequest::Header>{};
    for (const HeaderCheck& check : std::as_const(m_headerChecks)) {
        QList<QByteArray> values;
        // A repeated header gives several values, kept in the order received, and every value is
        // tried.
        for (const HttpRequest::Header& header : headers) {
            if (sameHeaderName(header.first, check.name))
                values.append(header.second);
        }
        const QByteArray name = check.name.toUtf8();
        const auto shown = [&name](const QByteArray& value) { return QString::fromUtf8(shownHeaderValue(name, value)); };
        if (check.absent) {
            // The failure quotes the first value, passed through shownHeaderValue and then cut by
            // valueExcerpt.
            if (!values.isEmpty())
                failures.append(failureOf(QStringLiteral("header '%1': EXPECTED absent, ACTUAL '%2'").arg(check.name, valueExcerpt(shown(values.first()))),
                                          check.position));
            continue;
        }
        if (values.isEmpty()) {
            failures.append(failureOf(QStringLiteral("No header '%1'").arg(check.name), check.position));
            continue;
        }
        std::optional<QString> matched;
        QString expected;
        // The expanded text must equal a decoded value exactly, and the first equal value is the
        // one stored.
        if (check.value) {
            expected = expanded(*check.value);
            for (const QByteArray& value : values) {
                if (!matched && QString::fromUtf8(value) == expected)
                    matched = QString::fromUtf8(value);
            }
        } else if (check.regexp) {
            // The expression comes from storage at run time and can turn out invalid only now.
            // That is reported for this check alone, and the other checks go on.
            const QRegularExpression& re = check.regexp->expression(storage());
            expected = re.pattern();
            if (!re.isValid()) {
                failures.append(failureOf(QStringLiteral("INVALID REGEXP: '%1': %2").arg(re.pattern(), re.errorString()), check.position));
                continue;
            }
            for (const QByteArray& value : values) {
                if (!matched && re.match(QString::fromUtf8(value)).hasMatch())
                    matched = QString::fromUtf8(value);
            }
        } else {
            // With neither value nor regexp, the header only has to be present, and its first
            // value is the one stored.
            matched = QString::fromUtf8(values.first());
        }
        if (!matched) {
            failures.append(failureOf(QStringLiteral("header '%1': EXPECTED '%2', ACTUAL '%3'")
                                          .arg(check.name, expected, valueExcerpt(shown(values.first()))),
                                      check.position));
            continue;
        }
        // Only a check that passed stores its value.
        storeHeader(check, *matched);
    }
    return failures;
}

void TaskHttp::storeHeader(const HeaderCheck& check, const QString& value)
{
    const QString shown = QString::fromUtf8(shownHeaderValue(check.name.toUtf8(), value.toUtf8()));
    // The lambda captures copies of the check and both values, since storeWhenPassed may run it
    // after this method has returned. The trace shows the value as shownHeaderValue gives it.
    const auto store = [this, check, value, shown] {
        if (!check.store.isEmpty()) {
            storeLocal(storage(), check.store, fromText(value));
            if (m_playbook->tracing())
                m_playbook->traceEvent(QStringLiteral("STORE %1 = %2").arg(check.store, traceExcerpt(shown)));
        }
        if (!check.storeGlobal.isEmpty()) {
            storeGlobal(check.storeGlobal, fromText(value));
            if (m_playbook->tracing())
                m_playbook->traceEvent(QStringLiteral("STORE_GLOBAL %1 = %2").arg(check.storeGlobal, traceExcerpt(shown)));
        }
    };
    if (storesAtOnce())
        store();
    else
        storeWhenPassed(store);
}

void TaskHttp::http_response(int code)
{
    // A second status code within the same attempt does not run the checks again.
    if (m_codeReceived) {
        checkCompleted();
        return;
    }
    m_codeReceived = true;
    QList<Failure> failures;
    // For example, response: 201 with 200 received gives "EXPECTED 201, ACTUAL 200". Header
    // failures are merged with it into one failure.
    if (m_responseCode && code != *m_responseCode)
        failures.append(failureOf(QStringLiteral("EXPECTED %1, ACTUAL %2").arg(*m_responseCode).arg(code)));
    failures += checkHeaders();
    if (!failures.isEmpty()) {
        finish(Failed, mergeFailures(failures));
        return;
    }
    checkCompleted();
}

void TaskHttp::http_json_result(const QJsonObject& json, const QString& message)
{
    Q_UNUSED(message);
    m_bodyReceived = true;
    // Without response checks, the JSON only feeds the stores. Under retry they are held, and only
    // for a pending attempt that is not between attempts.
    if (!hasResponseChecks()) {
        // With retry, only an attempt that has not failed stores.
        if (storesAtOnce())
            storeResult(json);
        else if (m_result == Pending && !betweenAttempts())
            holdResultStores(json);
        checkCompleted();
        return;
    }
    // The response is checked against the first JSON result of the attempt only.
    if (!m_resultReceived) {
        m_resultReceived = true;
        checkResponse(json);
    }
    checkCompleted();
}

void TaskHttp::http_body(const QString& body)
{
    // The body flag is set before anything else, so a task that stores its result, and was waiting
    // for the body, can complete here.
    if (!m_bodyReceived) {
        m_bodyReceived = true;
        checkCompleted();
    }
    // This fails only when response checks expected JSON and no JSON result came first. The
    // failure shows an excerpt of the text and, when the browser gives one, the reason it was not
    // JSON.
    if (!hasResponseChecks() || m_resultReceived)
        return;
    m_resultReceived = true;
    QString text = QStringLiteral("EXPECTED a JSON result, ACTUAL: '%1'").arg(valueExcerpt(body));
    if (const Browser* client = browser(); client && !client->notJsonReason().isEmpty())
        text += QStringLiteral(" (%1)").arg(client->notJsonReason());
    finish(Failed, failureOf(text));
}

void TaskHttp::http_request_finished(bool failed, const QString& error)
{
    // A task that has already finished keeps its result, even when the transfer fails afterwards.
    if (m_result == Pending && failed)
        finishWithoutRetry(failureOf(error));
}

void TaskHttp::checkCompleted()
{
    if (m_result != Pending)
        return;
    // The status code is awaited only when a code or a header check needs it, and the JSON result
    // only when response checks need it.
    if ((m_responseCode || !m_headerChecks.isEmpty()) && !m_codeReceived)
        return;
    if (hasResponseChecks() && !m_resultReceived)
        return;
    // The status code comes before the body: a task that stores the result waits for it, or
    // the test could end, and the run move on, before the body is stored.
    if ((!m_store.isEmpty() || !m_storeGlobal.isEmpty()) && !m_bodyReceived)
        return;
    // isWaiting is asked last, after every part of the response has arrived.
    if (isWaiting())
        return;
    finish(Completed);
}

} // namespace Tester
