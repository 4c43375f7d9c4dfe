/*
 * Turns libyaml's event stream into a pull interface that playbook readers walk with map, sequence
 * and scalar callbacks. Raw events come from read, either from the file or from a replayed
 * recording. They pass through expanded, which keeps the events of anchored nodes and replays
 * their spans for aliases under a node limit. Then resolve tracks mapping levels and rewrites a
 * plain '<<' key by splicing in the merged entries. Duplicate keys are checked per mapping through
 * KeySet under the policy from setDuplicateKeys, and integer and boolean turn scalar text into
 * values or throw ParserError at the given mark.
 */
#include "vt_yaml.h"

#include "vt_format.h"
#include "vt_position.h"

#include <kocommon/KoLog.h>

#include <QStringDecoder>

#include <algorithm>
#include <cstring>

namespace YAML {

namespace {

// A zero mark for errors that have no event to point at, such as a parser that could not start or
// a missing event.
const Mark noMark{};

} // namespace

/// Counts one level of map or sequence nesting for as long as it lives.
class Parser::DepthGuard
{
public:
    // Throws before incrementing, so a refused level leaves m_depth unchanged and the destructor
    // only undoes levels that were counted.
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

// The libyaml parser is freed before throwing on a null file, because a destructor does not run
// for a constructor that throws.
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

// Holding m_replay is what makes read take events from the recorded list instead of from libyaml.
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

// Every event, from a replay or from libyaml, is appended to an open recording, and its start
// becomes m_lastMark for later errors. Reading past the end of a replay is an error at the last
// event's mark.
EventPtr Parser::read()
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

namespace {

// Sequences and mappings open and close nodes over several events; a scalar or an alias is a whole
// node in one event.
bool opensNode(const Event& event)
{
    return event.type == YAML_SEQUENCE_START_EVENT || event.type == YAML_MAPPING_START_EVENT;
}

bool closesNode(const Event& event)
{
    return event.type == YAML_SEQUENCE_END_EVENT || event.type == YAML_MAPPING_END_EVENT;
}

// An alias event holds the name it refers to in the same kind of field, so callers that want only
// defining anchors must check the type first.
const yaml_char_t* anchorOf(const Event& event)
{
    switch (event.type) {
    case YAML_SCALAR_EVENT:
        return event.data.scalar.anchor;
    case YAML_SEQUENCE_START_EVENT:
        return event.data.sequence_start.anchor;
    case YAML_MAPPING_START_EVENT:
        return event.data.mapping_start.anchor;
    case YAML_ALIAS_EVENT:
        return event.data.alias.anchor;
    default:
        return nullptr;
    }
}

// An event without an anchor gives an empty array.
QByteArray anchorName(const Event& event)
{
    const yaml_char_t* anchor = anchorOf(event);
    return anchor ? QByteArray(reinterpret_cast<const char*>(anchor)) : QByteArray();
}

/// Whether two keys are the same scalar; keys of other kinds never are.
bool sameKey(const Event& a, const Event& b)
{
    if (a.type != YAML_SCALAR_EVENT || b.type != YAML_SCALAR_EVENT)
        return false;
    const auto& x = a.data.scalar;
    const auto& y = b.data.scalar;
    // Compares raw bytes only, ignoring style and tag, so a quoted 'a' and a plain a are the same
    // key; an empty value is never passed to memcmp.
    return x.length == y.length && (x.length == 0 || std::memcmp(x.value, y.value, x.length) == 0);
}

/// How many events, from `begin`, the node that starts there takes.
qsizetype nodeLength(const QList<EventPtr>& events, qsizetype begin)
{
    // The do-while takes at least one event, so a scalar or alias has length 1. Example: from 0 in
    // [MapStart, Scalar, Scalar, MapEnd] the depth runs 1, 1, 1, 0, giving 4. An unclosed node
    // stops at the list's end.
    qsizetype end = begin;
    int depth = 0;
    do {
        if (opensNode(*events.at(end)))
            ++depth;
        else if (closesNode(*events.at(end)))
            --depth;
        ++end;
    } while (depth > 0 && end < events.size());
    return end - begin;
}

/// One entry of a mapping among its events: the key's first event, and the events of key and
/// value, [begin, end).
struct Entry
{
    EventPtr key;
    qsizetype begin = 0;
    qsizetype end = 0;
};

/// The entries of a mapping whose first key starts at `first` of its events, up to its end.
QList<Entry> entriesOf(const QList<EventPtr>& events, qsizetype first)
{
    QList<Entry> entries;
    qsizetype at = first;
    // Example with first 1 on [MapStart, k1, v1, k2, MapStart, a, b, MapEnd, MapEnd]: k1 spans
    // [1,3) and k2 spans [3,8), and the loop stops at index 8.
    while (at < events.size() && events.at(at)->type != YAML_MAPPING_END_EVENT) {
        const qsizetype valueAt = at + nodeLength(events, at);
        const qsizetype end = valueAt + nodeLength(events, valueAt);
        entries.append(Entry{events.at(at), at, end});
        at = end;
    }
    return entries;
}

bool hasKey(const QList<EventPtr>& keys, const Event& key)
{
    return std::any_of(keys.cbegin(), keys.cend(), [&key](const EventPtr& k) { return sameKey(*k, key); });
}

} // namespace

// Keeps in m_anchored every event read while an anchored node is open, returning its index there,
// or -1 when none is. Example: '&a [x]' stores SequenceStart at 0 with an OpenAnchor at depth 0,
// then x at 1. SequenceEnd at 2 brings the depth back to 0, which records a as Span [0,3).
qsizetype Parser::noteAnchors(const EventPtr& event)
{
    if (event->type == YAML_DOCUMENT_START_EVENT) {
        // An anchor names a node of its own document only.
        m_anchored.clear();
        m_anchors.clear();
        m_aliasSpans.clear();
        m_open.clear();
        m_fileDepth = 0;
    }
    // The depth drops before the anchor check and rises after it, so a node's start and end events
    // see the same depth, the one its OpenAnchor holds.
    if (closesNode(*event))
        --m_fileDepth;
    // Aliases are left out because their anchor field names a reference, not a definition.
    if (event->type != YAML_ALIAS_EVENT && anchorOf(*event))
        m_open.push_back(OpenAnchor{anchorName(*event), m_anchored.size(), m_fileDepth});
    if (opensNode(*event))
        ++m_fileDepth;
    if (m_open.empty())
        return -1;
    const qsizetype index = m_anchored.size();
    m_anchored.append(event);
    while (!opensNode(*event) && !m_open.empty() && m_open.back().depth == m_fileDepth) {
        // Inserting replaces an earlier anchor of the same name, so aliases after this point name
        // the newer node.
        m_anchors.insert(m_open.back().name, Span{m_open.back().begin, index + 1});
        m_open.pop_back();
    }
    return index;
}

// An alias read from the file is looked up now. If it lies inside an anchored node (index >= 0),
// its span is kept under its index, so replaying that outer node later repeats the same target
// even after the name is redefined. An alias met during a replay takes that stored span.
void Parser::startRepeat(const Event& alias, qsizetype index, bool fromFile)
{
    Span span = m_aliasSpans.value(index);
    if (fromFile) {
        // Resolved where the alias stands: an anchor given again later names another node.
        const QByteArray name = anchorName(alias);
        const auto found = m_anchors.constFind(name);
        if (found == m_anchors.constEnd()) {
            // An anchor that is still open has not ended, so an alias to it would stand inside its
            // own node.
            const bool inside = std::any_of(m_open.cbegin(), m_open.cend(), [&name](const OpenAnchor& open) {
                return open.name == name;
            });
            const QString shown = QString::fromUtf8(name);
            if (inside)
                throw ParserError(QStringLiteral("alias '*%1' stands inside the node that '&%1' marks").arg(shown),
                                  alias.start_mark, QStringLiteral("a node cannot hold itself"));
            throw ParserError(QStringLiteral("alias '*%1' names no anchor").arg(shown), alias.start_mark,
                              QStringLiteral("'&%1' must mark a node before the alias, in the same document").arg(shown));
        }
        span = *found;
        if (index >= 0)
            m_aliasSpans.insert(index, span);
    }
    // Nested repeats start from aliases inside replayed spans, so errors point at the alias of the
    // outermost repeat, the one that stands in the file.
    const Mark outermost = m_repeats.empty() ? alias.start_mark : m_repeats.front().alias;
    m_repeats.push_back(Repeat{span, span.begin, outermost});
}

void Parser::countNode(const Event& event)
{
    // Only what aliases repeat counts: the file's own nodes are bounded by its size, and a
    // suite of many tests in one file may well hold millions of them.
    if (m_repeats.empty() || (event.type != YAML_SCALAR_EVENT && !opensNode(event)))
        return;
    // Only scalars and node starts count: a sequence of three scalars repeated once adds four.
    if (++m_nodes <= maxNodes)
        return;
    throw ParserError(QStringLiteral("more than %1 nodes once aliases are expanded").arg(maxNodes),
                      m_repeats.front().alias,
                      QStringLiteral("each alias repeats the whole node that its anchor marks, and this one reaches the limit"));
}

// Events come from the file while no repeat runs, otherwise from the innermost repeat's span. A
// finished repeat is popped and the loop goes on. An alias is never returned; it pushes a new
// repeat, so nested aliases expand depth first. Replayed events skip noteAnchors, so anchors
// inside a repeated node are not defined again.
EventPtr Parser::expanded()
{
    for (;;) {
        EventPtr event;
        qsizetype index = -1;
        const bool fromFile = m_repeats.empty();
        if (fromFile) {
            event = read();
            index = noteAnchors(event);
        } else {
            Repeat& repeat = m_repeats.back();
            if (repeat.next == repeat.span.end) {
                m_repeats.pop_back();
                continue;
            }
            index = repeat.next++;
            event = m_anchored.at(index);
        }
        if (event->type == YAML_ALIAS_EVENT) {
            startRepeat(*event, index, fromFile);
            continue;
        }
        countNode(*event);
        return event;
    }
}

// Events queued by merge skip resolve, because merge read them through next and they were resolved
// then.
EventPtr Parser::next()
{
    if (!m_ready.empty()) {
        EventPtr event = std::move(m_ready.front());
        m_ready.pop_front();
        return event;
    }
    return resolve(expanded());
}

bool Parser::isMergeKey(const Event& event) const
{
    // Only a key position of a mapping counts: as a value or a sequence item, '<<' is plain text.
    if (event.type != YAML_SCALAR_EVENT || m_levels.empty() || !m_levels.back().mapping || !m_levels.back().expectKey)
        return false;
    // Only the plain key: a quoted "<<" is a key like any other.
    const auto& scalar = event.data.scalar;
    return scalar.style == YAML_PLAIN_SCALAR_STYLE && scalar.length == 2 && std::memcmp(scalar.value, "<<", 2) == 0;
}

// Called when a whole node ends in the current level. In a mapping it flips between key and value
// and keeps scalar keys for merge; a non-scalar key comes as null and only flips the state.
void Parser::nodeDone(const EventPtr& scalar)
{
    if (m_levels.empty() || !m_levels.back().mapping)
        return;
    Level& level = m_levels.back();
    if (level.expectKey && scalar)
        level.keys.append(scalar);
    level.expectKey = !level.expectKey;
}

// Keeps one Level per open map or sequence, popped at its end, after which the finished node
// counts as one node of the parent. A plain '<<' key is never returned; merge consumes it with its
// value and returns what replaces it.
EventPtr Parser::resolve(EventPtr&& event)
{
    if (event->type == YAML_SCALAR_EVENT) {
        if (isMergeKey(*event))
            return merge(std::move(event));
        nodeDone(event);
    } else if (opensNode(*event)) {
        // The depth guard of map and sequence stops a deep file first; this one bounds the
        // recursion of merge keys nested in merged values.
        if (m_levels.size() >= 2 * size_t(maxDepth))
            throw ParserError(QStringLiteral("failed to parse input"), event->start_mark);
        Level level;
        level.mapping = event->type == YAML_MAPPING_START_EVENT;
        m_levels.push_back(std::move(level));
    } else if (closesNode(*event)) {
        if (!m_levels.empty())
            m_levels.pop_back();
        nodeDone(nullptr);
    }
    return std::move(event);
}

// Pulls further events through next, so aliases and merges inside the node are already resolved; a
// scalar gives a list of one.
QList<EventPtr> Parser::node(EventPtr&& first)
{
    QList<EventPtr> events;
    int depth = 0;
    EventPtr event = std::move(first);
    for (;;) {
        if (opensNode(*event))
            ++depth;
        else if (closesNode(*event))
            --depth;
        events.append(std::move(event));
        if (depth <= 0)
            return events;
        event = next();
    }
}

// Reads the value of '<<', then the rest of the mapping up to and including its end. It queues the
// merged entries whose keys appear neither before '<<' nor in the rest, followed by the rest. The
// mapping's reader thus sees an ordinary mapping without '<<'.
EventPtr Parser::merge(EventPtr&& key)
{
    const size_t at = m_levels.size() - 1;
    if (m_levels[at].merged)
        throw ParserError(QStringLiteral("'<<' is given twice in one mapping"), key->start_mark,
                          QStringLiteral("merge several mappings with one '<<: [*a, *b]'"));
    m_levels[at].merged = true;
    // '<<' itself skipped nodeDone, so this marks the key as taken; the value's nodeDone then sets
    // the level back to expecting a key.
    m_levels[at].expectKey = false;
    const QList<EventPtr> explicitBefore = m_levels[at].keys;

    const QList<EventPtr> value = node(next());
    QList<QList<EventPtr>> sources; // each merged mapping's events
    if (value.first()->type == YAML_MAPPING_START_EVENT) {
        sources.append(value);
    } else if (value.first()->type == YAML_SEQUENCE_START_EVENT) {
        // Items lie between the sequence's start at 0 and its end at size-1; each item is read as
        // a whole node through nodeLength.
        for (qsizetype item = 1; item < value.size() - 1;) {
            const qsizetype length = nodeLength(value, item);
            if (value.at(item)->type != YAML_MAPPING_START_EVENT)
                throw ParserError(QStringLiteral("'<<' takes a mapping or a list of mappings"), value.at(item)->start_mark,
                                  QStringLiteral("this item of the list is not a mapping"));
            sources.append(value.mid(item, length));
            item += length;
        }
    } else {
        throw ParserError(QStringLiteral("'<<' takes a mapping or a list of mappings"), value.first()->start_mark,
                          QStringLiteral("such as '<<: *defaults' or '<<: [*a, *b]'"));
    }

    // The rest of this mapping, its end included: its keys win over the merged ones.
    QList<EventPtr> rest;
    // ends is computed before the depth changes, so only this mapping's own end, met at depth 0,
    // stops the loop, while the ends of nested values do not.
    for (int depth = 0;;) {
        EventPtr event = next();
        const bool ends = closesNode(*event) && depth == 0;
        depth += opensNode(*event) ? 1 : closesNode(*event) ? -1 : 0;
        rest.append(std::move(event));
        if (ends)
            break;
    }
    QList<EventPtr> given = explicitBefore;
    for (const Entry& entry : entriesOf(rest, 0))
        given.append(entry.key);

    QList<EventPtr> resolved;
    for (const QList<EventPtr>& source : std::as_const(sources)) {
        // Starting at 1 skips the source's MapStart; appending each key to given makes an earlier
        // source win over a later one.
        for (const Entry& entry : entriesOf(source, 1)) {
            if (hasKey(given, *entry.key))
                continue;
            given.append(entry.key);
            resolved.append(source.mid(entry.begin, entry.end - entry.begin));
        }
    }
    resolved.append(rest);
    // Inserting at the front keeps these events ahead of anything still queued.
    m_ready.insert(m_ready.begin(), resolved.cbegin(), resolved.cend());
    // Hands back the first event of the rewritten mapping in place of '<<': a merged key, the
    // rest's first key, or the mapping's end.
    return next();
}

// The recording holds raw events from read with aliases and '<<' unresolved, so a Parser built on
// it resolves them again. A second call drops what was captured so far.
void Parser::startRecording()
{
    m_recording.emplace();
}

// Without startRecording this returns an empty list.
QList<EventPtr> Parser::takeRecording()
{
    QList<EventPtr> recorded = m_recording.value_or(QList<EventPtr>());
    m_recording.reset();
    return recorded;
}

// Adds a position only where it differs from the mark the error is reported at, so the same place
// is not named twice.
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

// m_source names the playbook in the warning that noteKey logs.
void Parser::setDuplicateKeys(DuplicateKeys policy, const QByteArray& source)
{
    m_duplicateKeys = policy;
    m_source = source;
}

// Returns the mark of the first insert of key, or null after adding it. Up to linearLimit keys
// live in a list searched in order; the insert that finds it full moves them all into m_many,
// which is used alone from then on.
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

// Allow skips the set entirely. Reject throws at the second occurrence with the first one's
// position. Any other policy logs both positions and lets the parse go on.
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
    // Without a leading UTF-8 byte order mark the plain conversion keeps every character;
    // otherwise ConvertInitialBom keeps U+FEFF as text.
    if (size < 3 || std::memcmp(data, "\xef\xbb\xbf", 3) != 0)
        return QString::fromUtf8(data, size);
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decoder(QByteArrayView(data, size));
}

} // namespace

// Reads the scalar, then pulls the event after it into result.next, so callers chain from one node
// to the next. A null value leaves the text empty.
Scalar Parser::scalar(EventPtr&& event)
{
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

// Each key must be a scalar. The callback gets the value's first event with the key text and mark,
// and must return the event after the value. A null return is an error at the last event read.
// Returns the event after the mapping's end.
EventPtr Parser::map(EventPtr&& event, const MapCallback& callback)
{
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

// The callback gets each item's first event and returns the one after the item; the sequence
// counts against maxDepth through DepthGuard.
EventPtr Parser::sequence(EventPtr&& event, const SequenceCallback& callback)
{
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

// Marks count from zero; the text counts lines and columns from one.
QString positionText(const Mark& mark)
{
    return Tester::Position::of(mark).countedFrom(Tester::Position::Origin::One).text();
}

// Notation::C gives toInt base 0, reading 0x as hex and a leading 0 as octal; any other notation
// reads decimal only. Example: '0x10' gives 16 in C notation and fails otherwise. The range min to
// max is inclusive.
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

// Only the lowercase words are accepted: True or yes fail with the message.
bool boolean(const QString& text, const Mark& mark, const QString& message)
{
    if (text == QLatin1String("true"))
        return true;
    if (text == QLatin1String("false"))
        return false;
    throw ParserError(message, mark, QStringLiteral("write true or false"));
}

} // namespace YAML
