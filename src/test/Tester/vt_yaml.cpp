#include "vt_yaml.h"

#include "vt_format.h"
#include "vt_position.h"

#include <kocommon/KoLog.h>

#include <QStringDecoder>

#include <cstring>

namespace YAML {

namespace {

const Mark noMark{};

} // namespace

/// Counts one level of map or sequence nesting for as long as it lives.
class Parser::DepthGuard
{
public:
    DepthGuard(Parser& parser, const Event& event) : m_parser(parser)
    {
        if (m_parser.m_depth >= maxDepth)
            throw ParserError(QStringLiteral("failed to parse input"), event.start_mark);
        ++m_parser.m_depth;
    }
    ~DepthGuard() { --m_parser.m_depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    Parser& m_parser;
};

Parser::Parser(FILE* file)
{
    if (!yaml_parser_initialize(&m_parser))
        throw ParserError(QStringLiteral("failed to initialize parser"), noMark);
    if (!file) {
        yaml_parser_delete(&m_parser);
        throw ParserError(QStringLiteral("failed to initialize parser"), noMark);
    }
    yaml_parser_set_input_file(&m_parser, file);
}

Parser::Parser(QList<EventPtr> recorded) : m_replay(std::move(recorded))
{
    // Initialised without an input, so that the destructor has one thing to release.
    if (!yaml_parser_initialize(&m_parser))
        throw ParserError(QStringLiteral("failed to initialize parser"), noMark);
}

Parser::~Parser()
{
    yaml_parser_delete(&m_parser);
}

EventPtr Parser::next()
{
    if (m_replay) {
        if (m_replayed >= m_replay->size())
            throw ParserError(QStringLiteral("failed to parse input"), m_lastMark);
        EventPtr event = m_replay->at(m_replayed++);
        m_lastMark = event->start_mark;
        if (m_recording)
            m_recording->append(event);
        return event;
    }
    auto event = std::make_shared<Event>();
    // Errors point at the last event that parsed; libyaml's own position follows in the detail.
    if (!yaml_parser_parse(&m_parser, event.get()))
        throw ParserError(QStringLiteral("failed to parse input"), m_lastMark, problemText(m_lastMark));
    m_lastMark = event->start_mark;
    if (m_recording)
        m_recording->append(event);
    return event;
}

void Parser::startRecording()
{
    m_recording.emplace();
}

QList<EventPtr> Parser::takeRecording()
{
    QList<EventPtr> recorded = m_recording.value_or(QList<EventPtr>());
    m_recording.reset();
    return recorded;
}

QString Parser::problemText(const Mark& reported) const
{
    if (!m_parser.problem)
        return {};
    QString text = QString::fromUtf8(m_parser.problem);
    if (m_parser.error == YAML_READER_ERROR) {
        // An input error is the file's: its caller knows the reason better than "input error".
        if (m_parser.problem_value == -1)
            return {};
        return QStringLiteral("%1 at byte %2").arg(text).arg(m_parser.problem_offset);
    }
    const Mark& problem = m_parser.problem_mark;
    if (problem.line != reported.line || problem.column != reported.column)
        text += QStringLiteral(" at ") + positionText(problem);
    if (m_parser.context) {
        text += QStringLiteral(", ") + QString::fromUtf8(m_parser.context);
        const Mark& context = m_parser.context_mark;
        if (context.line != problem.line || context.column != problem.column)
            text += QStringLiteral(" at ") + positionText(context);
    }
    return text;
}

void Parser::setDuplicateKeys(DuplicateKeys policy, const QByteArray& source)
{
    m_duplicateKeys = policy;
    m_source = source;
}

const Mark* KeySet::insert(const QString& key, const Mark& mark)
{
    if (m_many.isEmpty()) {
        for (const Entry& entry : m_few) {
            if (entry.key == key)
                return &entry.mark;
        }
        if (m_few.size() < linearLimit) {
            m_few.append(Entry{key, mark});
            return nullptr;
        }
        for (const Entry& entry : m_few)
            m_many.insert(entry.key, entry.mark);
        m_few.clear();
    }
    const auto earlier = m_many.constFind(key);
    if (earlier != m_many.constEnd())
        return &*earlier;
    m_many.insert(key, mark);
    return nullptr;
}

void Parser::noteKey(KeySet& seen, const QString& key, const Mark& mark) const
{
    if (m_duplicateKeys == DuplicateKeys::Allow)
        return;
    const Mark* earlier = seen.insert(key, mark);
    if (!earlier)
        return;
    if (m_duplicateKeys == DuplicateKeys::Reject)
        throw ParserError(QStringLiteral("duplicate key '%1'").arg(key), mark,
                          QStringLiteral("first given at %1").arg(positionText(*earlier)));
    KO_LOG(1, "Playbook '{}': key '{}' is given twice in one mapping, at {} and at {}", m_source, key,
           positionText(*earlier), positionText(mark));
}

namespace {

// QString::fromUtf8 drops a byte order mark at the start, which in a scalar ("\ufeffhello") is
// part of the text; libyaml has already taken the one of the stream.
QString scalarText(const char* data, qsizetype size)
{
    if (size < 3 || std::memcmp(data, "\xef\xbb\xbf", 3) != 0)
        return QString::fromUtf8(data, size);
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decoder(QByteArrayView(data, size));
}

} // namespace

void refuseAlias(const EventPtr& event)
{
    if (!event || event->type != YAML_ALIAS_EVENT)
        return;
    const auto* anchor = reinterpret_cast<const char*>(event->data.alias.anchor);
    const QString name = QString::fromUtf8(anchor ? anchor : "");
    throw ParserError(QStringLiteral("alias '*%1' is not supported").arg(name), event->start_mark,
                      QStringLiteral("write out the value that '&%1' marks").arg(name));
}

Scalar Parser::scalar(EventPtr&& event)
{
    refuseAlias(event);
    if (!event || event->type != YAML_SCALAR_EVENT)
        throw ParserError(QStringLiteral("expected a scalar"), event ? event->start_mark : noMark);
    Scalar result;
    const auto& data = event->data.scalar;
    if (data.value)
        result.text = scalarText(reinterpret_cast<const char*>(data.value), qsizetype(data.length));
    result.quoted = data.quoted_implicit != 0;
    event.reset();
    result.next = next();
    return result;
}

EventPtr Parser::map(EventPtr&& event, const MapCallback& callback)
{
    refuseAlias(event);
    if (!event || event->type != YAML_MAPPING_START_EVENT)
        throw ParserError(QStringLiteral("expected a map"), event ? event->start_mark : noMark);
    const DepthGuard depth(*this, *event);
    event.reset();
    EventPtr current = next();
    KeySet seen;
    while (current->type != YAML_MAPPING_END_EVENT) {
        const Mark keyMark = current->start_mark;
        Scalar key = scalar(std::move(current));
        noteKey(seen, key.text, keyMark);
        current = callback(std::move(key.next), key.text, keyMark);
        if (!current)
            throw ParserError(QStringLiteral("expected a scalar"), m_lastMark);
    }
    return next();
}

EventPtr Parser::sequence(EventPtr&& event, const SequenceCallback& callback)
{
    refuseAlias(event);
    if (!event || event->type != YAML_SEQUENCE_START_EVENT)
        throw ParserError(QStringLiteral("expected a sequence"), event ? event->start_mark : noMark);
    const DepthGuard depth(*this, *event);
    event.reset();
    EventPtr current = next();
    while (current->type != YAML_SEQUENCE_END_EVENT) {
        current = callback(std::move(current));
        if (!current)
            throw ParserError(QStringLiteral("failed to parse input"), m_lastMark);
    }
    return next();
}

QString positionText(const Mark& mark)
{
    return Tester::Position::of(mark).countedFrom(Tester::Position::Origin::One).text();
}

int integer(const QString& text, const Mark& mark, const QString& message, int min, int max, Notation notation,
            const QString& detail)
{
    // Qt also reads a 0b prefix as binary; playbooks do not know that notation.
    const bool binary = text.startsWith(QLatin1String("0b"), Qt::CaseInsensitive);
    bool ok = false;
    const int value = text.toInt(&ok, notation == Notation::C ? 0 : 10);
    if (!ok || (notation == Notation::C && binary) || value < min || value > max)
        throw ParserError(message, mark, detail);
    return value;
}

} // namespace YAML
