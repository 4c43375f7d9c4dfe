#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace Tester {

struct Options;
class TestCase;
class TestSuite;

/// Issues the HTTP GET requests of GET tasks against the web server.
class Browser : public QObject
{
    Q_OBJECT

public:
    Browser(const Options* options, QObject* parent);

    bool init(TestSuite* suite);
    /// Issues one request; false when none could be issued. The outcome arrives as signals.
    bool get(TestCase* record, const QString& target, const QString& token);
    void close();

    const QString& lastError() const { return m_lastError; }
    bool isReady() const { return m_ready; }

    /// The server address and the target joined by exactly one slash.
    static QString joinTarget(const QString& serverAddress, const QString& target);
    /// Why the token cannot go into a request header, empty when it can. `source` is the token
    /// as the playbook writes it, named in the reason when variables made the token.
    static QString tokenRefusal(const QString& token, const QString& source);

Q_SIGNALS:
    void ready();
    void error();
    void request(QString target);
    void http_response(int result_);
    void json_result(QJsonObject json_, QString message_);
    void http_body(QString body_);
    void request_finished(bool ok_);

private:
    void replyError(QNetworkReply* reply);
    void replyFinished(QNetworkReply* reply);
    bool processReply(QNetworkReply* reply);

    const Options* m_options;
    bool m_ready = false;
    TestCase* m_report = nullptr;
    QNetworkAccessManager* m_manager;
    QString m_lastError;
    bool m_ok = false;
};

} // namespace Tester
