/*
 * Checks one member of a notification's JSON against a field definition. The definition is parsed
 * from a mapping holding a name, a value or a regexp, a type, a store, secret, flags and nested
 * fields. Conflicts between keys are checked after the whole mapping is read, so key order does
 * not matter. match reports into the caller's failure list and appends values to store into the
 * caller's FieldStores instead of storing them; the caller or storeAll decides when they land.
 * Names and values without a `${` reference are fixed at parse time; the others are expanded at
 * each use.
 */
#include "vt_field.h"

#include "vt_format.h"
#include "vt_playbook_storage.h"
#include "vt_secrets.h"
#include "vt_suggest.h"

#include <fmt/format.h>

namespace Tester {

namespace {

bool hasReference(const QString& text)
{
    // Any "${" counts as a reference, so such a name or value is expanded again at each use
    // instead of being fixed once.
    return text.contains(QLatin1String("${"));
}

} // namespace

Field::Field(YAML::Parser* parser, Storage* storage) : m_parser(parser), m_storage(storage) {}

YAML::EventPtr Field::parse(YAML::EventPtr&& event)
{
    const YAML::Mark mapMark = event->start_mark;
    YAML::EventPtr next = m_parser->map(std::move(event), [this](YAML::EventPtr&& value, const QString& key, const YAML::Mark& keyMark) {
        return processKey(std::move(value), key, keyMark);
    });
    // Falls back to the mapping's start when no name or value set a position (line still 0).
    if (m_location.line == 0)
        m_location = mapMark;
    checkAbsent(mapMark);
    declareSecretStore();
    return next;
}

YAML::EventPtr Field::processKey(YAML::EventPtr&& event, const QString& key, const YAML::Mark& keyMark)
{
    if (key == QLatin1String("name")) {
        YAML::Scalar s = m_parser->scalar(std::move(event));
        m_name = s.text;
        m_hasName = true;
        m_nameHasVariables = hasReference(m_name);
        // The name takes precedence for the position: a value only sets it while it is unset, and
        // the name overwrites it whichever key came first.
        m_location = s.next->start_mark;
        return std::move(s.next);
    }
    if (key == QLatin1String("value"))
        return setValue(std::move(event));
    if (key == QLatin1String("regexp"))
        return parseRegexp(std::move(event));
    if (key == QLatin1String("type")) {
        YAML::Scalar s = m_parser->scalar(std::move(event));
        if (!isFieldTypeName(s.text))
            throw YAML::ParserError(QStringLiteral("invalid type '%1' in a field").arg(s.text), keyMark,
                                    QStringLiteral("valid types are %1").arg(wordList(fieldTypeNames())));
        m_type = s.text;
        return std::move(s.next);
    }
    if (key == QLatin1String("store") || key == QLatin1String("store_global")) {
        YAML::Scalar s = m_parser->scalar(std::move(event));
        // A later store or store_global key replaces the name given by an earlier one.
        m_storeName = s.text;
        // store after store_global keeps the global scope.
        if (key == QLatin1String("store_global"))
            m_storeGlobal = true;
        return std::move(s.next);
    }
    if (key == QLatin1String("secret")) {
        const YAML::Mark valueMark = event->start_mark;
        YAML::Scalar s = m_parser->scalar(std::move(event));
        // True keeps the value's position for the error raised if no store follows; false clears
        // an earlier `secret: true`.
        if (YAML::boolean(s.text, valueMark, QStringLiteral("invalid secret value '%1' in a field").arg(s.text)))
            m_secret = valueMark;
        else
            m_secret.reset();
        return std::move(s.next);
    }
    if (key == QLatin1String("flags"))
        return parseFlags(std::move(event), keyMark);
    if (key == QLatin1String("fields"))
        return parseFields(std::move(event));
    static const QStringList fieldKeys{QStringLiteral("name"),  QStringLiteral("value"),        QStringLiteral("regexp"),
                                       QStringLiteral("type"),  QStringLiteral("store"),        QStringLiteral("store_global"),
                                       QStringLiteral("secret"), QStringLiteral("flags"), QStringLiteral("fields")};
    throw YAML::ParserError(QStringLiteral("unknown key '%1' in a field").arg(key), keyMark, didYouMean(key, fieldKeys));
}

YAML::EventPtr Field::setValue(YAML::EventPtr&& event)
{
    const YAML::Mark mark = event->start_mark;
    YAML::Scalar s = m_parser->scalar(std::move(event));
    m_value = s.text;
    m_valueQuoted = s.quoted;
    m_hasValue = true;
    // A constant value is evaluated once here; one with a reference is evaluated at each match
    // because a variable may change between matches.
    if (hasReference(m_value))
        m_constantValue.reset();
    else
        m_constantValue = evaluate(m_storage, m_value, m_valueQuoted);
    if (m_location.line == 0)
        m_location = mark;
    return std::move(s.next);
}

YAML::EventPtr Field::parseRegexp(YAML::EventPtr&& event)
{
    const YAML::Mark mark = event->start_mark;
    YAML::Scalar s = m_parser->scalar(std::move(event));
    m_regexp = Pattern::parsed(s.text, m_storage, mark, QStringLiteral("invalid regexp: '%1': %2"));
    return std::move(s.next);
}

YAML::EventPtr Field::parseFlags(YAML::EventPtr&& event, const YAML::Mark& keyMark)
{
    YAML::Scalar s = m_parser->scalar(std::move(event));
    QStringList flags;
    // Pieces are comma separated with spaces trimmed; empty pieces are ignored and duplicates kept
    // once, e.g. "absent, ,absent" gives just absent. A second flags key replaces the first set.
    for (const QString& piece : s.text.split(QLatin1Char(','))) {
        const QString flag = piece.trimmed();
        if (flag.isEmpty())
            continue;
        if (flag != QLatin1String("base64") && flag != QLatin1String("absent"))
            throw YAML::ParserError(QStringLiteral("unknown flag '%1' in a field").arg(flag), keyMark);
        if (!flags.contains(flag))
            flags.append(flag);
    }
    m_flags = flags;
    m_absent = m_flags.contains(QLatin1String("absent"));
    m_base64 = m_flags.contains(QLatin1String("base64"));
    return std::move(s.next);
}

YAML::EventPtr Field::parseFields(YAML::EventPtr&& event)
{
    return m_parser->sequence(std::move(event), [this](YAML::EventPtr&& item) {
        auto field = std::make_shared<Field>(m_parser, m_storage);
        m_fields.append(field);
        return field->parse(std::move(item));
    });
}

void Field::checkAbsent(const YAML::Mark& mapMark) const
{
    if (!m_absent)
        return;
    const char* conflict = nullptr;
    // The first conflict found, checked in the order value, regexp, type, store and fields, is
    // reported at the start of the mapping.
    if (m_hasValue)
        conflict = "value";
    else if (m_regexp)
        conflict = "regexp";
    else if (!m_type.isEmpty())
        conflict = "type";
    else if (!m_storeName.isEmpty())
        conflict = m_storeGlobal ? "store_global" : "store";
    else if (!m_fields.isEmpty())
        conflict = "fields";
    if (conflict)
        throw YAML::ParserError(QStringLiteral("'%1' cannot be used with the 'absent' flag").arg(QLatin1String(conflict)), mapMark);
}

void Field::declareSecretStore() const
{
    if (!m_secret)
        return;
    // A secret without a store name is an error. Otherwise the store name is registered with
    // Secrets so that values stored under it can be masked.
    if (m_storeName.isEmpty())
        throw YAML::ParserError(QStringLiteral("'secret' needs 'store' or 'store_global' in the same field"), *m_secret);
    Secrets::instance().addStoredName(m_storeName);
}

QString Field::expandedName() const
{
    return m_nameHasVariables ? expand(m_storage, m_name, false, &m_location) : m_name;
}

Value Field::expectedValue() const
{
    return m_constantValue ? *m_constantValue : evaluate(m_storage, m_value, m_valueQuoted, &m_location);
}

void storeAll(Storage* storage, const FieldStores& stores)
{
    // The stores are written in list order, each to the global scope or to the given storage as
    // its flag says.
    for (const FieldStore& store : stores) {
        if (store.global)
            storeGlobal(store.name, store.value);
        else
            storeLocal(storage, store.name, store.value);
    }
}

bool Field::match(const QJsonValue& json, QList<Failure>& failures, FieldStores& stores) const
{
    // The checks run in the order absence, nested fields, type, value or regexp, then store. Each
    // failing check returns at once, so a field adds at most one failure of its own.
    if (json.isUndefined()) {
        if (m_absent)
            return true;
        addFailure(failures, QStringLiteral("No field '%1'").arg(expandedName()));
        return false;
    }
    if (m_absent) {
        addFailure(failures, QStringLiteral("'%1': EXPECTED absent, ACTUAL '%2'").arg(expandedName(), actualText(json, false)));
        return false;
    }
    if (!m_fields.isEmpty())
        return matchObject(json, failures, stores);

    if (!m_type.isEmpty()) {
        bool ok;
        // A bool, number or string is converted to a Value and checked by isOfType with
        // NumericTolerance; arrays, objects and null are compared by their JSON type name.
        switch (json.type()) {
        case QJsonValue::Bool:
        case QJsonValue::Double:
        case QJsonValue::String:
            ok = isOfType(fromJson(json, false), m_type, NumericTolerance);
            break;
        default:
            ok = jsonTypeName(json) == m_type;
        }
        if (!ok) {
            addFailure(failures, QStringLiteral("'%1' type: EXPECTED '%2', ACTUAL '%3'").arg(expandedName(), m_type, jsonTypeName(json)));
            return false;
        }
    }

    // The base64 flag decodes the member for the comparison and the shown actual value only.
    if ((m_hasValue || m_regexp) && !matchValue(fromJson(json, m_base64))) {
        const QString expected = m_hasValue ? displayText(expectedValue()) : m_regexp->text();
        const QString note = m_hasValue ? alikeTypesNote(expectedValue(), fromJson(json, m_base64)) : QString();
        addFailure(failures, QStringLiteral("'%1' value: EXPECTED '%2', ACTUAL '%3'").arg(expandedName(), expected, actualText(json, m_base64))
                                 + note);
        return false;
    }

    // The stored value is the member as received, never base64-decoded.
    if (!m_storeName.isEmpty()) {
        const Value value = fromJson(json, false);
        // Masked from the match on: the store may wait for the attempt to pass, or be dropped.
        noteIfSecret(m_storeName, value);
        stores.append(FieldStore{m_storeName, value, m_storeGlobal});
    }
    return true;
}

bool Field::matchValue(const Value& actual) const
{
    // A constant value was evaluated at parse time; any other value is evaluated again, and the
    // regexp is used only when no value is given.
    if (m_hasValue && m_constantValue)
        return compare(*m_constantValue, actual, NumericTolerance) == 0;
    if (m_hasValue)
        return compare(expectedValue(), actual, NumericTolerance) == 0;
    // A variable may turn the pattern invalid after parsing: that is a mismatch.
    return m_regexp->matches(m_storage, displayText(actual));
}

bool Field::matchObject(const QJsonValue& json, QList<Failure>& failures, FieldStores& stores) const
{
    if (!json.isObject()) {
        addFailure(failures, QStringLiteral("'%1' type: EXPECTED 'object', ACTUAL '%2'").arg(expandedName(), jsonTypeName(json)));
        return false;
    }
    bool ok = true;
    for (const auto& field : m_fields)
        ok = field->match(jsonPath(field->expandedName(), json), failures, stores) && ok;
    return ok;
}

QString Field::actualText(const QJsonValue& json, bool base64) const
{
    // Arrays and objects are shown by a placeholder instead of their content.
    if (json.isArray())
        return QStringLiteral("{array}");
    if (json.isObject())
        return QStringLiteral("[object]");
    return valueExcerpt(displayText(fromJson(json, base64)));
}

void Field::addFailure(QList<Failure>& failures, const QString& text) const
{
    failures.append(failureOf(text, m_location));
}

QString Field::describe() const
{
    const QString name = expandedName();
    if (m_absent)
        return QStringLiteral("%1 absent").arg(name);
    if (m_hasValue) {
        const QString shown = displayText(expectedValue());
        // The evaluated value is added in parentheses only when it differs from the text as
        // written, e.g. a value "${id}" that evaluates to 7 gives "id = ${id} (7)".
        if (shown == m_value)
            return QStringLiteral("%1 = %2").arg(name, m_value);
        return QStringLiteral("%1 = %2 (%3)").arg(name, m_value, shown);
    }
    if (m_regexp)
        return QStringLiteral("%1 =~ %2").arg(name, m_regexp->text());
    if (!m_type.isEmpty())
        return QStringLiteral("%1 : %2").arg(name, m_type);
    return name;
}

void Field::dump(int indent) const
{
    // The empty string is padded with tabs to indent characters, so each nesting level indents one
    // tab further.
    fmt::print("{:\t<{}}- NAME: {}\n", "", indent, m_name);
    if (!m_flags.isEmpty())
        fmt::print("{:\t<{}}  FLAGS: {}\n", "", indent, m_flags.join(QLatin1Char(',')));
    if (m_hasValue)
        fmt::print("{:\t<{}}  VALUE: {}\n", "", indent, m_value);
    if (m_regexp)
        fmt::print("{:\t<{}}  REGEX: {}\n", "", indent, m_regexp->text());
    if (!m_type.isEmpty())
        fmt::print("{:\t<{}}  TYPE: {}\n", "", indent, m_type);
    if (!m_storeName.isEmpty())
        fmt::print("{:\t<{}}  {}: {}\n", "", indent, m_storeGlobal ? "STORE_GLOBAL" : "STORE", m_storeName);
    if (m_secret)
        fmt::print("{:\t<{}}  SECRET: true\n", "", indent);
    if (!m_fields.isEmpty()) {
        fmt::print("{:\t<{}}  FIELDS:\n", "", indent);
        for (const auto& field : m_fields)
            field->dump(indent + 1);
    }
}

} // namespace Tester
