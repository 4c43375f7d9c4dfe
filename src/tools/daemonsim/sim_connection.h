#pragma once

#include "sim_options.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <functional>

class QTcpSocket;
class QWebSocket;

namespace DaemonSim {

/// One client connection: answers its requests and keeps its session values.
class Connection : public QObject
{
    Q_OBJECT

public:
    /// Takes ownership of the socket; the connection deletes itself when the socket disconnects.
    /// The wire is the socket's TCP connection, for the frames that the WebSocket API cannot send.
    Connection(QWebSocket* socket, QTcpSocket* wire, const Options& options, QObject* parent);

private:
    void received(const QString& message);
    void dispatch(const QJsonValue& id, const QString& method, const QJsonObject& params);
    /// Counts the calls under a key: a job that reports "done" from the done_after-th call on.
    void answerCounter(const QJsonValue& id, const QJsonObject& params);
    void notify(const QString& event, const QJsonObject& params, int seq, int count, int delayMs);

    void answer(const QJsonValue& id, const QJsonValue& result, std::function<void()> then = {});
    void answerError(const QJsonValue& id, int code, const QString& message);
    void deliver(const QJsonObject& message, std::function<void()> then);
    void write(const QString& text);
    void answerBadly();
    void floodPings();

    QWebSocket* m_socket;
    QTcpSocket* m_wire;
    const Options& m_options;
    int m_received = 0;
    bool m_answeredBadly = false;
    QHash<QString, QJsonValue> m_values;
    QHash<QString, int> m_counters;
};

} // namespace DaemonSim
