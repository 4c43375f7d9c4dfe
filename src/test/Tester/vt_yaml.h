#pragma once

#include <QString>

#include <yaml.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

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

/// Invalid playbook content: a message and where it was found.
class ParserError : public std::runtime_error
{
public:
    ParserError(const QString& message, const Mark& mark)
        : std::runtime_error(message.toStdString()), m_mark(mark)
    {
    }
    const Mark& mark() const noexcept { return m_mark; }

private:
    Mark m_mark;
};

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
int integer(const QString& text, const Mark& mark, const QString& message, int min = INT_MIN, int max = INT_MAX,
            Notation notation = Notation::Decimal);

/// Handles one mapping entry: the value's first event, the key and the key's position;
/// returns the event after the value.
using MapCallback = std::function<EventPtr(EventPtr&&, const QString&, const Mark&)>;

/// Handles one sequence item given its first event; returns the event after the item.
using SequenceCallback = std::function<EventPtr(EventPtr&&)>;

/// Pulls events from one playbook file. Each parse function takes the first event of its
/// node and returns the first event after it.
class Parser
{
public:
    explicit Parser(FILE* file);
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    EventPtr next();
    Scalar scalar(EventPtr&& event);
    EventPtr map(EventPtr&& event, const MapCallback& callback);
    EventPtr sequence(EventPtr&& event, const SequenceCallback& callback);

    /// How deeply map and sequence may nest. Their callbacks recurse into them, so an
    /// unbounded depth would let a hostile file exhaust the stack.
    static constexpr int maxDepth = 256;

private:
    class DepthGuard;

    yaml_parser_t m_parser;
    EventPtr m_last;
    int m_depth = 0;
};

} // namespace YAML
