#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVarLengthArray>

#include <yaml.h>

#include <climits>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace YAML {

/// A position in the input as libyaml reports it: index, line and column, counted from 0.
using Mark = yaml_mark_t;

/// One libyaml event, released with the last shared pointer to it.
struct Event : yaml_event_t
{
    Event() : yaml_event_t{} {}
    ~Event() { yaml_event_delete(this); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    yaml_event_type_t eventType() const { return type; }
    const Mark& position() const { return start_mark; }
};

using EventPtr = std::shared_ptr<Event>;

/// Invalid playbook content: a message, where it was found and, said after the position,
/// why or how to write it instead (may be empty).
class ParserError : public std::runtime_error
{
public:
    ParserError(const QString& message, const Mark& mark, const QString& detail = {})
        : std::runtime_error(message.toStdString()), m_mark(mark), m_detail(detail)
    {
    }
    const Mark& mark() const noexcept { return m_mark; }
    const QString& detail() const noexcept { return m_detail; }

private:
    Mark m_mark;
    QString m_detail;
};

/// "line:column" of a mark, counted from 1 as messages show positions.
QString positionText(const Mark& mark);

/// A scalar's text, whether it was written in quotes (without a tag), and the event after it.
struct Scalar
{
    EventPtr next;
    QString text;
    bool quoted = false;
};

/// How an integer scalar may be written: decimal only, or in C notation as well (0x for
/// hexadecimal, a leading 0 for octal).
enum class Notation { Decimal, C };

/// An integer scalar of a playbook (a timeout, a count, an exit code, a status) within
/// [min, max]; a word, a fraction or a number out of range throws ParserError(message, mark).
/// `detail` says after the position which forms are accepted.
int integer(const QString& text, const Mark& mark, const QString& message, int min = INT_MIN, int max = INT_MAX,
            Notation notation = Notation::Decimal, const QString& detail = {});

/// A yes-or-no scalar of a playbook, written `true` or `false`; anything else throws
/// ParserError(message, mark) that says so.
bool boolean(const QString& text, const Mark& mark, const QString& message);

/// The keys of one mapping read so far, for the repeated-key check. Most mappings hold a few
/// keys, which a search through a small array on the stack finds sooner than hashing them into
/// a table of their own; past `linearLimit` keys a hash takes over, so that a mapping of many
/// keys still costs a constant time per key.
class KeySet
{
public:
    /// Adds `key` given at `mark`; when it was given before, leaves the set as it was and
    /// returns where it was first given, else nullptr.
    const Mark* insert(const QString& key, const Mark& mark);

    static constexpr qsizetype linearLimit = 32;

private:
    struct Entry
    {
        QString key;
        Mark mark;
    };
    QVarLengthArray<Entry, 8> m_few;
    QHash<QString, Mark> m_many;
};

/// Handles one mapping entry: the value's first event, the key and the key's position;
/// returns the event after the value.
using MapCallback = std::function<EventPtr(EventPtr&&, const QString&, const Mark&)>;

/// Handles one sequence item given its first event; returns the event after the item.
using SequenceCallback = std::function<EventPtr(EventPtr&&)>;

/// Pulls events from one playbook file. Each parse function takes the first event of its
/// node and returns the first event after it.
///
/// Anchors, aliases and merge keys are resolved here, so that the playbook classes never see
/// them: an alias gives again the events of the node its anchor marks (with that node's
/// positions, so that an error inside points at the text that holds it), and a plain `<<` key
/// of a mapping is replaced by the entries of the mapping, or of each mapping of the list, it
/// names, where it stands, less the keys that the mapping gives itself and, in a list, those
/// that an earlier mapping gave.
class Parser
{
public:
    explicit Parser(FILE* file);
    /// Gives the events of a document that an earlier parser recorded, in order: the same
    /// document read again without its file (which may have changed or been a pipe).
    explicit Parser(QList<EventPtr> recorded);
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    /// What a key given twice in one mapping does. Allowed, the later value replaces or adds
    /// to the earlier one, a mistake nobody sees: a warning or a parse error makes it seen.
    enum class DuplicateKeys { Allow, Warn, Reject };
    /// `source` names the file in the warnings.
    void setDuplicateKeys(DuplicateKeys policy, const QByteArray& source);
    /// Notes one key of the mapping whose keys `seen` holds; warns about or rejects a repeat.
    void noteKey(KeySet& seen, const QString& key, const Mark& mark) const;

    EventPtr next();
    /// Keeps every event read from the file from now on, until takeRecording(): anchors,
    /// aliases and merge keys as written, resolved again when the recording is read.
    void startRecording();
    QList<EventPtr> takeRecording();
    Scalar scalar(EventPtr&& event);
    EventPtr map(EventPtr&& event, const MapCallback& callback);
    EventPtr sequence(EventPtr&& event, const SequenceCallback& callback);

    /// How deeply map and sequence may nest. Their callbacks recurse into them, so an
    /// unbounded depth would let a hostile file exhaust the stack.
    static constexpr int maxDepth = 256;
    /// How many nodes (scalars, sequences, mappings) the aliases of one parser may repeat. Each
    /// alias repeats its anchor's whole node, so a file of a few lines that nests them (a
    /// "billion laughs") would otherwise take all memory and time; real playbooks repeat a few
    /// thousand.
    static constexpr qsizetype maxNodes = 1000000;

private:
    class DepthGuard;

    /// Events [begin, end) of m_anchored: the node that one anchor marks.
    struct Span
    {
        qsizetype begin = 0;
        qsizetype end = 0;
    };
    /// A node that an alias gives again: what is left of it, and where the outermost alias
    /// that led here stands.
    struct Repeat
    {
        Span span;
        qsizetype next = 0;
        Mark alias{};
    };
    /// An anchored node whose events are still being read.
    struct OpenAnchor
    {
        QByteArray name;
        qsizetype begin = 0;
        int depth = 0;
    };
    /// A sequence or mapping that next() has opened; for a mapping, what merge keys need.
    struct Level
    {
        bool mapping = false;
        bool expectKey = true;
        bool merged = false;
        QList<EventPtr> keys; // the scalar keys given so far
    };

    /// The next event of the file or of the recorded document.
    EventPtr read();
    /// The next event with aliases replaced by the events of their anchors.
    EventPtr expanded();
    /// Keeps what an anchor marks; returns the event's index in m_anchored, or -1.
    qsizetype noteAnchors(const EventPtr& event);
    void startRepeat(const Event& alias, qsizetype index, bool fromFile);
    void countNode(const Event& event);
    /// Follows the nesting of what next() gives, and replaces a merge key by its entries.
    EventPtr resolve(EventPtr&& event);
    bool isMergeKey(const Event& event) const;
    EventPtr merge(EventPtr&& key);
    /// The events of the node that starts with `first`, read with next().
    QList<EventPtr> node(EventPtr&& first);
    void nodeDone(const EventPtr& scalar);

    /// libyaml's own account of the error that stopped it: its problem, with the problem's
    /// position when that differs from `reported`, and what it was reading.
    QString problemText(const Mark& reported) const;

    yaml_parser_t m_parser;
    Mark m_lastMark{}; // where the last event that parsed began; errors point there
    std::optional<QList<EventPtr>> m_replay;
    qsizetype m_replayed = 0;
    std::optional<QList<EventPtr>> m_recording;
    // Anchors live for one document: the events of anchored nodes, their spans by name, the
    // node each alias among those events names, and the anchored nodes still being read.
    QList<EventPtr> m_anchored;
    QHash<QByteArray, Span> m_anchors;
    QHash<qsizetype, Span> m_aliasSpans;
    std::vector<OpenAnchor> m_open;
    int m_fileDepth = 0;
    std::vector<Repeat> m_repeats;
    qsizetype m_nodes = 0;
    std::vector<Level> m_levels;
    std::deque<EventPtr> m_ready; // resolved events that next() gives before reading on
    DuplicateKeys m_duplicateKeys = DuplicateKeys::Allow;
    QByteArray m_source;
    int m_depth = 0;
};

} // namespace YAML
