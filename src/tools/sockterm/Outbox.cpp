#include "Outbox.h"

#include "JsonRpc.h"

Outbox::Outbox(QObject* parent)
    : QObject(parent)
{
    m_deadline.setSingleShot(true);
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(QuietMs);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (m_awaitedId)
            emit unanswered(*m_awaitedId, m_waitMs);
        endCall();
    });
    connect(&m_quiet, &QTimer::timeout, this, &Outbox::endCall);
}

void Outbox::pace(int waitMs)
{
    m_paced = waitMs > 0;
    m_waitMs = waitMs;
}

void Outbox::setGate(Gate gate)
{
    m_gate = gate;
    if (gate == Gate::Open) {
        sendNext();
        return;
    }
    // A call whose connection is gone gets no answer on another one.
    m_deadline.stop();
    m_quiet.stop();
    m_callRunning = false;
    m_awaitedId.reset();
    if (gate == Gate::Discard) {
        m_held.clear();
        emit idle();
    }
}

void Outbox::add(const QString& text)
{
    if (m_gate == Gate::Discard)
        return;
    m_held.append({text});
    if (m_gate == Gate::Open && !m_callRunning)
        sendNext();
}

void Outbox::addReconnect()
{
    // Typed, it is meant now, even while a connection is being made. Read, it keeps its place:
    // the texts before it go first, on the connection they were read for.
    if (!m_paced || (isIdle() && m_gate != Gate::Hold)) {
        emit reconnectDue();
        return;
    }
    m_held.append({QString(), true});
}

void Outbox::messageReceived(const QString& text)
{
    if (!m_callRunning)
        return;
    if (m_awaitedId) {
        if (JsonRpc::answerId(text) != m_awaitedId)
            return;
        m_awaitedId.reset();
    }
    m_quiet.start(); // after the answer, every message puts the next call off again
}

void Outbox::sendNext()
{
    while (m_gate == Gate::Open && !m_callRunning && !m_held.isEmpty()) {
        const Entry entry = m_held.takeFirst();
        if (entry.reconnect) {
            emit reconnectDue();
            return;
        }
        const QString& text = entry.text;
        if (m_paced) {
            // Only a request is answered; any other text goes on at once.
            m_awaitedId = JsonRpc::requestId(text);
            m_callRunning = m_awaitedId.has_value();
            if (m_callRunning)
                m_deadline.start(m_waitMs);
        }
        emit ready(text);
    }
    if (isIdle())
        emit idle();
}

void Outbox::endCall()
{
    m_deadline.stop();
    m_quiet.stop();
    m_callRunning = false;
    m_awaitedId.reset();
    sendNext();
}
