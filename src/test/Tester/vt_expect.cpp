#include "vt_expect.h"

#include "vt_format.h"
#include "vt_playbook_storage.h"
#include "vt_value.h"


#include <fmt/format.h>

namespace Tester {

bool Expect::http_response(int)
{
    return false;
}

bool Expect::ws_event(const QString&, const QJsonValue&, const QString&)
{
    return false;
}

ExpectHttp::ExpectHttp(Playbook* playbook, const YAML::Mark& location) : Expect(playbook, location) {}

YAML::EventPtr ExpectHttp::parse(YAML::EventPtr&& event)
{
    const YAML::Mark mark = event->start_mark;
    YAML::Scalar s = parser()->scalar(std::move(event));
    m_code = YAML::integer(s.text, mark, QStringLiteral("invalid HTTP result value %1").arg(s.text), 1);
    m_name = QStringLiteral("HTTP result");
    return std::move(s.next);
}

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
    return parser()->map(std::move(event), [this](YAML::EventPtr&& value, const QString& key, const YAML::Mark& keyMark) {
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
            m_count = YAML::integer(s.text, mark, QStringLiteral("invalid count value '%1'").arg(s.text), 1);
            return std::move(s.next);
        }
        if (key == QLatin1String("regexp")) {
            const YAML::Mark mark = value->start_mark;
            YAML::Scalar s = parser()->scalar(std::move(value));
            m_regexp = Pattern::parsed(s.text, storage(), mark, QStringLiteral("invalid regexp '%1': %2"));
            return std::move(s.next);
        }
        throw YAML::ParserError(QStringLiteral("unknown event key '%1'").arg(key), keyMark);
    });
}

YAML::EventPtr ExpectEvent::processCFields(YAML::EventPtr&& event)
{
    return processFieldList(std::move(event), m_cfields);
}

YAML::EventPtr ExpectEvent::processFields(YAML::EventPtr&& event)
{
    return processFieldList(std::move(event), m_fields);
}

YAML::EventPtr ExpectEvent::processFieldList(YAML::EventPtr&& event, QList<std::shared_ptr<Field>>& list)
{
    return parser()->sequence(std::move(event), [this, &list](YAML::EventPtr&& item) {
        auto field = std::make_shared<Field>(parser(), storage());
        list.append(field);
        return field->parse(std::move(item));
    });
}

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

bool ExpectEvent::ws_event(const QString& event, const QJsonValue& params, const QString& message)
{
    FieldStores stores;
    if (m_count < 1 || event != m_event || !selects(params, stores))
        return false;
    // Taken: from here on, what the conditions matched is kept.
    --m_count;
    storeAll(storage(), stores);
    stores.clear();

    if (m_regexp) {
        const QRegularExpression& re = m_regexp->expression(storage());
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
    for (const auto& field : m_fields)
        field->match(jsonPath(field->expandedName(), params), failures, stores);
    storeAll(storage(), stores);
    if (failures.isEmpty()) {
        if (m_count == 0)
            finish(Completed, Failure{});
        return true;
    }
    Failure failure = mergeFailures(failures);
    failure.response = jsonDisplayText(params);
    finish(Failed, failure);
    return true;
}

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
    fmt::print("\t  COUNT: {}\n", m_count);
    if (m_regexp)
        fmt::print("\t  REGEXP: {}\n", m_regexp->text());
    fmt::print("\t  FIELDS:\n");
    for (const auto& field : m_fields)
        field->dump(2);
}

} // namespace Tester
