#include "vt_trace.h"

#include <algorithm>

namespace Tester {

QString traceExcerpt(const QString& text, qsizetype limit)
{
    return traceExcerpt(QStringView(text), text.size(), limit);
}

QString traceExcerpt(QStringView text, qsizetype length, qsizetype limit)
{
    // Cut before copying: a 10 MB frame must not be copied whole to keep 4 KiB of it.
    qsizetype kept = std::min(length, limit);
    if (kept > 0 && kept < length && text.at(kept - 1).isHighSurrogate())
        --kept;
    QString out;
    out.reserve(kept + 48);
    for (const QChar c : text.left(kept)) {
        if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            out += QLatin1String("\\r");
        else
            out += c;
    }
    if (kept < length)
        out += QStringLiteral(" [... %1 more characters cut]").arg(length - kept);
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
