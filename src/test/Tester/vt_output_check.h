#pragma once

#include "vt_pattern.h"
#include "vt_yaml.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace Tester {

class OutputCheck;
class Storage;

/// Acts on the text of one capture group of an output check's match.
class CaptureAction : public QObject
{
    Q_OBJECT

public:
    explicit CaptureAction(OutputCheck* check);

    /// False when the captured text does not satisfy the action; error() says why.
    virtual bool apply(const QString& captured) = 0;

    const QString& error() const { return m_error; }

protected:
    OutputCheck* m_check;
    Storage* m_storage;
    QString m_error;
};

/// Stores the captured text, typed, into a local or global variable.
class StoreCapture : public CaptureAction
{
    Q_OBJECT

public:
    StoreCapture(OutputCheck* check, bool global, const QString& name);
    bool apply(const QString& captured) override;

private:
    bool m_global;
    QString m_name;
};

/// Compares the captured text with an expected text (expanded when applied).
class EqCapture : public CaptureAction
{
    Q_OBJECT

public:
    EqCapture(OutputCheck* check, const QString& expected);
    bool apply(const QString& captured) override;

private:
    QString m_expected;
};

/// One entry of a CLI task's stdout or stderr list: a pattern that must occur in the text,
/// and capture actions applied to the groups of the first match that satisfies all of them.
class OutputCheck : public QObject
{
    Q_OBJECT

public:
    OutputCheck(YAML::Parser* parser, Storage* storage, QObject* parent);

    /// Reads one check mapping; returns the event after it.
    YAML::EventPtr parse(YAML::EventPtr event);
    /// Reads the "captures" sequence; returns the event after it.
    YAML::EventPtr process_captures(YAML::EventPtr&& event);

    /// Runs the check against an output text; on failure error() holds the reason.
    bool check(const QString& text);
    void dump() const;

    Storage* storage() const { return m_storage; }
    const QString& label() const { return m_label; }
    const YAML::Mark& location() const { return m_location; }
    const QString& error() const { return m_error; }
    bool isOptional() const { return m_optional; }

private:
    YAML::EventPtr parseLabel(YAML::EventPtr&& event, bool optional);

    YAML::Parser* m_parser;
    Storage* m_storage;
    bool m_labelGiven = false;
    QString m_label;
    YAML::Mark m_location{};
    QString m_error;
    bool m_optional = false;
    std::optional<Pattern> m_regexp;
    QList<CaptureAction*> m_captures;
};

} // namespace Tester
