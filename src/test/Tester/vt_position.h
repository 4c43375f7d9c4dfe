#pragma once

#include "vt_yaml.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace Tester {

/// A place in a playbook file. libyaml counts lines and columns from 0, and so do the failure
/// texts ("[4:2] ... at 7:9"); people, editors and the FILE:LINE:COLUMN line count from 1. A
/// position knows which count it holds and changes it only when asked to.
class Position
{
public:
    enum class Origin : uint8_t { Zero, One };

    constexpr Position(uint64_t line, uint64_t column, Origin origin) : m_line(line), m_column(column), m_origin(origin) {}
    /// Where a libyaml mark points, counted from 0 as libyaml counts.
    static constexpr Position of(const YAML::Mark& mark) { return {mark.line, mark.column, Origin::Zero}; }

    constexpr uint64_t line() const { return m_line; }
    constexpr uint64_t column() const { return m_column; }
    constexpr Origin origin() const { return m_origin; }

    /// The same place, counted from `origin`.
    constexpr Position countedFrom(Origin origin) const
    {
        if (origin == m_origin)
            return *this;
        return origin == Origin::One ? Position(m_line + 1, m_column + 1, origin) : Position(m_line - 1, m_column - 1, origin);
    }
    /// "line:column" as this position counts them.
    QString text() const { return QStringLiteral("%1:%2").arg(m_line).arg(m_column); }

    friend constexpr bool operator==(const Position&, const Position&) = default;

private:
    uint64_t m_line;
    uint64_t m_column;
    Origin m_origin;
};

/// A position that may be unknown: a failure of the run itself (a set-up step, a transport)
/// has none, and a failure whose text is about the item as a whole names no entry. A first
/// line is a position like any other.
using Place = std::optional<Position>;

} // namespace Tester
