/*
 * Parses and runs the playbook expectations that wait for an HTTP status or a notification. The
 * base Expect declines every offer by returning false. ExpectHttp claims any response it is
 * offered and finishes on its code. ExpectEvent reads a mapping and checks the keys that depend on
 * `absent` only after the whole mapping is read. At run time an offered notification must first
 * match the name and every cfield; then the regexp and the fields check it, and matched stores go
 * to the sink or the test's storage. nextAttempt copies only the parsed definition, so a retried
 * task waits for the full count again while sharing the Field and Pattern objects.
 */
#include "vt_expect.h"

#include "vt_format.h"
#include "vt_main.h"
#include "vt_playbook.h"
#include "vt_playbook_storage.h"
#include "vt_value.h"
#include "vt_yaml.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <fmt/format.h>

namespace Tester {

// Default for items that do not wait for HTTP: returning false tells the caller this item did not
// take the response.
bool Expect::http_response(int)
{
    return false;
}

// Default for items that do not wait for notifications: returning false lets the caller offer the
// notification to another item.
bool Expect::ws_event(const QString&, const QJsonValue&, const QString&)
{
    return false;
}

ExpectHttp::ExpectHttp(Playbook* playbook, const YAML::Mark& location) : Expect(playbook, location) {}

YAML::EventPtr ExpectHttp::parse(YAML::EventPtr&& event)
{
    // The mark is read before the event is moved into the parser, so an invalid value can still be
    // reported at its own position.
    const YAML::Mark mark = event->start_mark;
    YAML::Scalar s = parser()->scalar(std::move(event));
    m_code = YAML::integer(s.text, mark, QStringLiteral("invalid HTTP result value %1").arg(s.text), 1);
    m_name = QStringLiteral("HTTP result");
    return std::move(s.next);
}

// Always returns true, so the response counts as taken whether or not the code matched. A match
// finishes with an empty Failure, which is ok; a mismatch names both codes, e.g. expecting 200 and
// getting 404 gives "EXPECTED 200, ACTUAL 404".
bool ExpectHttp::http_response(int code)
{
    if (code == m_code) {
        finish(Completed, Failure{});
    } else {
        finish(Failed, failureOf(QStringLiteral("EXPECTED %1, ACTUAL %2").arg(m_code).arg(code)));
    }
    return true;
}

void ExpectHttp::dump()
{
    fmt::print("\t- HTTP: {}\n", m_code);
}

ExpectEvent::ExpectEvent(Playbook* playbook, const YAML::Mark& location) : Expect(playbook, location) {}

YAML::EventPtr ExpectEvent::parse(YAML::EventPtr&& event)
{
    // Keys are handled in the order the mapping gives them. That is why keys that depend on
    // `absent` are only recorded here and judged after the map is done.
    YAML::EventPtr next = parser()->map(std::move(event), [this](YAML::EventPtr&& value, const QString& key,
                                                                  const YAML::Mark& keyMark) {
        // Recorded before dispatch, with their positions, so that the first of these keys given is
        // the one an `absent: true` error points at; "fields" is recorded and also parsed further
        // down.
        if (key == QLatin1String("count") || key == QLatin1String("fields") || key == QLatin1String("regexp"))
            m_checkKeys.append({key, keyMark});
        if (key == QLatin1String("absent")) {
            m_absentMark = keyMark;
            return parseAbsent(std::move(value));
        }
        if (key == QLatin1String("quiet")) {
            m_quietMark = keyMark;
            return parseQuiet(std::move(value));
        }
        if (key == QLatin1String("event")) {
            YAML::Scalar s = parser()->scalar(std::move(value));
            m_event = s.text;
            m_name = QStringLiteral("Event %1").arg(m_event);
            return std::move(s.next);
        }
        if (key == QLatin1String("cfields"))
            return processCFields(std::move(value));
        if (key == QLatin1String("fields"))
            return processFields(std::move(value));
        if (key == QLatin1String("count")) {
            const YAML::Mark mark = value->start_mark;
            YAML::Scalar s = parser()->scalar(std::move(value));
            // The expected count is kept apart from the remaining one, so copyDefinition can
            // restore the full count for a new attempt.
            m_count = YAML::integer(s.text, mark, QStringLiteral("invalid count value '%1'").arg(s.text), 1);
            m_expectedCount = m_count;
            return std::move(s.next);
        }
        if (key == QLatin1String("regexp")) {
            const YAML::Mark mark = value->start_mark;
            YAML::Scalar s = parser()->scalar(std::move(value));
            m_regexp = Pattern::parsed(s.text, storage(), mark, QStringLiteral("invalid regexp '%1': %2"));
            return std::move(s.next);
        }
        // Any other key, including a misspelled one, stops parsing here with the key's position.
        throw YAML::ParserError(QStringLiteral("unknown event key '%1'").arg(key), keyMark);
    });
    // Runs only after the whole mapping is read, so key order does not matter: `count: 2` given
    // before `absent: true` is still refused.
    checkAbsentKeys();
    return next;
}

YAML::EventPtr ExpectEvent::parseAbsent(YAML::EventPtr&& value)
{
    const YAML::Mark mark = value->start_mark;
    YAML::Scalar s = parser()->scalar(std::move(value));
    // Only the literal words true and false are accepted here; any other spelling is a parse error
    // with a hint.
    if (s.text != QLatin1String("true") && s.text != QLatin1String("false"))
        throw YAML::ParserError(QStringLiteral("invalid absent value '%1'").arg(s.text), mark,
                                QStringLiteral("expected true or false"));
    m_absent = s.text == QLatin1String("true");
    return std::move(s.next);
}

YAML::EventPtr ExpectEvent::parseQuiet(YAML::EventPtr&& value)
{
    const YAML::Mark mark = value->start_mark;
    YAML::Scalar s = parser()->scalar(std::move(value));
    const int quiet = YAML::integer(s.text, mark, QStringLiteral("invalid quiet value '%1'").arg(s.text), 0);
    const Options* options = m_playbook->options();
    // A playbook without options scales by 1.0, so the value given is used as it stands.
    m_quietMs = scaledTimeout(quiet, options ? options->timeoutMultiplier : 1.0);
    return std::move(s.next);
}

void ExpectEvent::checkAbsentKeys() const
{
    if (m_absent) {
        // A check or a count on a notification that must not come could never be applied.
        if (!m_checkKeys.isEmpty())
            throw YAML::ParserError(QStringLiteral("event key '%1' cannot be used with 'absent: true'").arg(m_checkKeys.first().first),
                                    m_checkKeys.first().second);
        return;
    }
    // `quiet` is refused without `absent: true`, and equally when `absent: false` is written out.
    if (m_quietMark)
        throw YAML::ParserError(QStringLiteral("event key 'quiet' needs 'absent: true'"), *m_quietMark);
}

void ExpectEvent::rejectDocumentOnlyKeys() const
{
    // A wait_for waits for a notification; one that must not come is the document's expectation.
    if (m_absentMark)
        throw YAML::ParserError(QStringLiteral("unknown key 'absent' in wait_for"), *m_absentMark);
    if (m_quietMark)
        throw YAML::ParserError(QStringLiteral("unknown key 'quiet' in wait_for"), *m_quietMark);
}

YAML::EventPtr ExpectEvent::processCFields(YAML::EventPtr&& event)
{
    return processFieldList(std::move(event), m_cfields);
}

YAML::EventPtr ExpectEvent::processFields(YAML::EventPtr&& event)
{
    return processFieldList(std::move(event), m_fields);
}

// The list is a reference to either m_cfields or m_fields. Each sequence item becomes a new Field
// that shares this parser and storage and parses its own mapping.
YAML::EventPtr ExpectEvent::processFieldList(YAML::EventPtr&& event, QList<std::shared_ptr<Field>>& list)
{
    return parser()->sequence(std::move(event), [this, &list](YAML::EventPtr&& item) {
        auto field = std::make_shared<Field>(parser(), storage());
        list.append(field);
        return field->parse(std::move(item));
    });
}

// Stops at the first condition that does not pick the message. A member missing from params
// rejects the message unless that condition has the absent flag. Stores from conditions that
// matched before a rejection stay in stores, but the callers drop them when the result is false.
bool ExpectEvent::selects(const QJsonValue& params, FieldStores& stores) const
{
    // Conditions only pick the message; their failures are not reported.
    QList<Failure> ignored;
    for (const auto& condition : m_cfields) {
        const QJsonValue member = jsonPath(condition->expandedName(), params);
        if (member.isUndefined() && !condition->isAbsent())
            return false;
        if (!condition->match(member, ignored, stores))
            return false;
    }
    return true;
}

// A notification is taken only while some count remains, its name matches and the cfields select
// it; any other case returns false so that the caller can offer it elsewhere. Example with count
// 2: the first taken notification leaves 1 and returns true without finishing, and the second
// leaves 0 and completes.
bool ExpectEvent::ws_event(const QString& event, const QJsonValue& params, const QString& message)
{
    FieldStores stores;
    if (m_count < 1 || event != m_event || !selects(params, stores))
        return false;
    // With `absent: true` the first selected notification fails the expectation at once; count,
    // regexp and fields were refused at parse time.
    if (m_absent)
        return failUnexpected(event, params);
    // Taken: from here on, what the conditions matched is kept.
    --m_count;
    // The conditions' stores are kept before the regexp and the fields run, so they stay kept even
    // when those checks fail.
    keep(stores);
    // Cleared so that the fields' stores that follow are not kept a second time with the
    // conditions' stores.
    stores.clear();

    // The regexp is applied to the raw message text, not to the parsed params.
    if (m_regexp) {
        const QRegularExpression& re = m_regexp->expression(storage());
        // An invalid expression fails the expectation with its pattern and error text instead of
        // being counted as a mismatch.
        if (!re.isValid()) {
            finish(Failed, failureOf(QStringLiteral("INVALID REGEXP: '%1': %2").arg(re.pattern(), re.errorString()), location()));
            return true;
        }
        if (!re.match(message).hasMatch()) {
            finish(Failed, failureOf(QStringLiteral("EXPECTED: '%1', ACTUAL: '%2'").arg(re.pattern(), valueExcerpt(message)), location()));
            return true;
        }
    }

    QList<Failure> failures;
    // Every field is matched, without stopping at the first failure, so that all failures are
    // collected into one report.
    for (const auto& field : m_fields)
        field->match(jsonPath(field->expandedName(), params), failures, stores);
    // The fields' stores are kept before the failures are looked at, so stores from fields that
    // matched are kept even when another field failed.
    keep(stores);
    // With no failure and a count still above zero, the notification is taken but the expectation
    // stays pending.
    if (failures.isEmpty()) {
        if (m_count == 0)
            finish(Completed, Failure{});
        return true;
    }
    Failure failure = mergeFailures(failures);
    // The merged failure carries the whole params as its response, so the report shows the
    // notification that failed.
    failure.response = jsonDisplayText(params);
    finish(Failed, failure);
    return true;
}

// A sink set by a retrying task receives the stores in place of the test's storage, which takes
// them directly otherwise.
void ExpectEvent::keep(const FieldStores& stores) const
{
    if (m_storeSink)
        m_storeSink(stores);
    else
        storeAll(storage(), stores);
}

ExpectEvent* ExpectEvent::nextAttempt() const
{
    // The new object is built with the same playbook and location and gets only the parsed
    // definition, so its result and remaining count start fresh.
    auto* fresh = new ExpectEvent(m_playbook, m_location);
    fresh->copyDefinition(*this);
    return fresh;
}

void ExpectEvent::copyDefinition(const ExpectEvent& parsed)
{
    m_name = parsed.m_name;
    m_event = parsed.m_event;
    // Fields and patterns keep nothing of a match: both attempts may share them.
    m_cfields = parsed.m_cfields;
    m_fields = parsed.m_fields;
    m_regexp = parsed.m_regexp;
    // The remaining count restarts from the expected one, e.g. `count: 3` with only 1 still to
    // come gives a copy that waits for 3.
    m_count = parsed.m_expectedCount;
    m_expectedCount = parsed.m_expectedCount;
    m_storeSink = parsed.m_storeSink;
    m_absent = parsed.m_absent;
    m_quietMs = parsed.m_quietMs;
    m_absentMark = parsed.m_absentMark;
    m_quietMark = parsed.m_quietMark;
    m_checkKeys = parsed.m_checkKeys;
}

// Tests only the name and the conditions. Neither the remaining count nor `absent` is consulted,
// and the conditions' stores are dropped.
bool ExpectEvent::selects(const QString& event, const QJsonValue& params) const
{
    FieldStores ignored;
    return event == m_event && selects(params, ignored);
}

bool ExpectEvent::failUnexpected(const QString& event, const QJsonValue& params)
{
    // params is shown as compact JSON of its object and then cut by valueExcerpt.
    const QString text = QString::fromUtf8(QJsonDocument(params.toObject()).toJson(QJsonDocument::Compact));
    finish(Failed, failureOf(QStringLiteral("UNEXPECTED NOTIFICATION %1 %2").arg(event, valueExcerpt(text)), location()));
    return true;
}

// Conditions come first, then checks, all within one pair of parentheses. The count shown is the
// one still to come and only when above 1, e.g. "event 'done' (id = 5) x2".
QString ExpectEvent::describe() const
{
    QString text = QStringLiteral("event '%1'").arg(m_event);
    if (!m_cfields.isEmpty() || !m_fields.isEmpty()) {
        QStringList parts;
        for (const auto& field : m_cfields)
            parts.append(field->describe());
        for (const auto& field : m_fields)
            parts.append(field->describe());
        text += QStringLiteral(" (%1)").arg(parts.join(QLatin1String(", ")));
    }
    if (m_count > 1)
        text += QStringLiteral(" x%1").arg(m_count);
    return text;
}

void ExpectEvent::dump()
{
    fmt::print("\t- EVENT: {}\n", name());
    if (!m_cfields.isEmpty()) {
        fmt::print("\t  CFIELDS:\n");
        for (const auto& field : m_cfields)
            field->dump(2);
    }
    if (m_absent) {
        // Count, regexp and fields cannot go with it: their lines would only mislead.
        fmt::print("\t  ABSENT: true\n");
        if (m_quietMark)
            fmt::print("\t  QUIET: {} ms\n", m_quietMs);
        return;
    }
    // What prints here is the count still to come, which is lower than the parsed count once
    // notifications have been taken.
    fmt::print("\t  COUNT: {}\n", m_count);
    if (m_regexp)
        fmt::print("\t  REGEXP: {}\n", m_regexp->text());
    fmt::print("\t  FIELDS:\n");
    for (const auto& field : m_fields)
        field->dump(2);
}

} // namespace Tester
