#include "vt_trace.h"

#include "vt_secrets.h"

namespace Tester {

QString traceExcerpt(const QString& text, qsizetype limit)
{
    return traceExcerpt(QStringView(text), text.size(), limit);
}

QString traceExcerpt(QStringView start, qsizetype length, qsizetype limit)
{
    // Masked, then cut, then put on one line: a secret cut first would show its start, and
    // one with a line break would no longer be found once the break reads "\n". The cut
    // searches only a bounded start: a 10 MB frame is not copied to keep 4 KiB of it.
    const KoRedactor::Excerpt cut = Secrets::instance().excerpt(start, limit);
    QString out;
    out.reserve(cut.text.size() + 48);
    for (const QChar c : cut.text) {
        if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            out += QLatin1String("\\r");
        else
            out += c;
    }
    const qsizetype leftOut = cut.leftOut + (length - start.size());
    if (leftOut > 0)
        out += QStringLiteral(" [... %1 more characters cut]").arg(leftOut);
    return out;
}

void Trace::add(const QString& text)
{
    if (qsizetype(m_events.size()) >= MaxEvents) {
        m_events.pop_front();
        ++m_dropped;
    }
    m_events.push_back(Event{m_clock.nsecsElapsed(), traceExcerpt(text, MaxEventText)});
}

QString reportedTrace(const QStringList& lines, qsizetype limit)
{
    qsizetype whole = 0;
    for (const QString& line : lines)
        whole += line.size() + 1;
    if (whole <= limit + 1)
        return lines.join(QLatin1Char('\n'));
    // The last events are the ones nearest the failure; room is kept for the note.
    const qsizetype room = limit - 96;
    qsizetype kept = 0;
    qsizetype first = lines.size();
    while (first > 0 && kept + lines[first - 1].size() + 1 <= room) {
        --first;
        kept += lines[first].size() + 1;
    }
    // A single event longer than the room is still shown: it is cut to a few KiB already.
    if (first == lines.size() && first > 0)
        --first;
    const QString note = QStringLiteral("[... %1 earlier lines (%2 characters) left out of the report]")
                             .arg(first)
                             .arg(whole - kept);
    return (QStringList{note} + lines.mid(first)).join(QLatin1Char('\n'));
}

QStringList Trace::lines() const
{
    QStringList out;
    out.reserve(qsizetype(m_events.size()) + 1);
    if (m_dropped > 0)
        out.append(QStringLiteral("[... %1 earlier events dropped]").arg(m_dropped));
    for (const Event& event : m_events)
        out.append(QStringLiteral("+%1 ms %2").arg(QString::number(double(event.nanoseconds) / 1e6, 'f', 3), event.text));
    return out;
}

} // namespace Tester
