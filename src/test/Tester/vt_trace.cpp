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
