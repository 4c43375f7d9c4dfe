#pragma once

// Debian's chromium, headless, driven through the DevTools protocol over a QWebSocket: open a
// page, record every network request it makes, evaluate expressions in it. The browser runs in
// a process group of its own, which the owner ends as a whole (its helpers included).

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWebSocket>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

class HeadlessChromium
{
public:
    HeadlessChromium() = default;
    HeadlessChromium(const HeadlessChromium&) = delete;
    HeadlessChromium& operator=(const HeadlessChromium&) = delete;
    ~HeadlessChromium() { stop(); }

    static QString program() { return QStandardPaths::findExecutable(QStringLiteral("chromium")); }

    /// Starts the browser, connects to it and opens an empty page; false with a reason.
    bool start(QString* error)
    {
        if (program().isEmpty())
            return fail(error, QStringLiteral("chromium is not installed (scripts/install-deps)"));
        QStringList arguments{QStringLiteral("--headless"), QStringLiteral("--disable-gpu"),
                              QStringLiteral("--no-first-run"), QStringLiteral("--no-default-browser-check"),
                              QStringLiteral("--disable-background-networking"), QStringLiteral("--disable-extensions"),
                              QStringLiteral("--remote-debugging-port=0"),
                              QStringLiteral("--user-data-dir=") + m_profile.path(), QStringLiteral("about:blank")};
        // The sandbox needs user namespaces that root in a container does not get.
        if (::geteuid() == 0)
            arguments.prepend(QStringLiteral("--no-sandbox"));
        m_process.setProgram(program());
        m_process.setArguments(arguments);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return fail(error, QStringLiteral("chromium did not start: ") + m_process.errorString());
        m_pid = m_process.processId();

        // The browser writes its port and path there once it listens.
        QStringList active;
        (void)QTest::qWaitFor([&] {
            QFile file(m_profile.filePath(QStringLiteral("DevToolsActivePort")));
            if (file.open(QIODevice::ReadOnly))
                active = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            return active.size() >= 2 || m_process.state() != QProcess::Running;
        }, 30000);
        if (active.size() < 2)
            return fail(error, QStringLiteral("chromium wrote no DevToolsActivePort"));

        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString& text) { received(text); });
        m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(active[0], active[1])));
        if (!QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::ConnectedState; }, 10000))
            return fail(error, QStringLiteral("no DevTools connection: ") + m_socket.errorString());

        const QJsonObject target = call(QStringLiteral("Target.createTarget"), {{"url", "about:blank"}}, QString());
        const QJsonObject attached = call(QStringLiteral("Target.attachToTarget"),
                                          {{"targetId", target["targetId"]}, {"flatten", true}}, QString());
        m_session = attached["sessionId"].toString();
        if (m_session.isEmpty())
            return fail(error, QStringLiteral("could not attach to a page"));
        return true;
    }

    /// Sends a command to the page (or to the browser with an empty session); its result, or
    /// an empty object after an error or 15 s without an answer.
    QJsonObject call(const QString& method, const QJsonObject& params = {}, const std::optional<QString>& session = std::nullopt)
    {
        const int id = ++m_lastId;
        QJsonObject message{{"id", id}, {"method", method}, {"params", params}};
        const QString sessionId = session.value_or(m_session);
        if (!sessionId.isEmpty())
            message["sessionId"] = sessionId;
        m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
        if (!QTest::qWaitFor([&] { return m_replies.contains(id); }, 15000))
            return {};
        return m_replies.take(id)["result"].toObject();
    }

    /// Records the page's network requests, loads the file and waits for its load event.
    bool open(const QString& path, const QString& fragment = {})
    {
        QUrl url = QUrl::fromLocalFile(path);
        if (!fragment.isEmpty())
            url.setFragment(fragment);
        call(QStringLiteral("Network.enable"));
        call(QStringLiteral("Page.enable"));
        // From a blank page, so that a new fragment of the same file loads it again.
        for (const QUrl& next : {QUrl(QStringLiteral("about:blank")), url}) {
            m_events.clear();
            call(QStringLiteral("Page.navigate"), {{"url", next.toString()}});
            if (!QTest::qWaitFor([&] { return !events(QStringLiteral("Page.loadEventFired")).isEmpty(); }, 30000))
                return false;
        }
        return true;
    }

    /// The value of an expression in the page, or an error object's description as a text.
    QJsonValue evaluate(const QString& expression)
    {
        const QJsonObject result = call(QStringLiteral("Runtime.evaluate"),
                                        {{"expression", expression}, {"returnByValue", true}});
        if (result.contains("exceptionDetails"))
            return QStringLiteral("EXCEPTION: ") + result["exceptionDetails"].toObject()["text"].toString();
        return result["result"].toObject()["value"];
    }

    /// The params of every event of this name that the page sent so far.
    QList<QJsonObject> events(const QString& method) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject& event : m_events) {
            if (event["method"].toString() == method)
                found.append(event["params"].toObject());
        }
        return found;
    }

    /// Every URL the page asked for since it was opened.
    QStringList requestedUrls() const
    {
        QStringList urls;
        for (const QJsonObject& event : events(QStringLiteral("Network.requestWillBeSent")))
            urls.append(event["request"].toObject()["url"].toString());
        return urls;
    }

    /// Ends the browser and its helpers: their whole process group.
    void stop()
    {
        m_socket.abort();
        if (m_pid > 0) {
            ::kill(-pid_t(m_pid), SIGKILL);
            m_process.waitForFinished(5000);
            m_pid = 0;
        }
    }

private:
    bool fail(QString* error, const QString& why)
    {
        if (error)
            *error = why;
        stop();
        return false;
    }

    void received(const QString& text)
    {
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        if (message.contains("id"))
            m_replies.insert(message["id"].toInt(), message);
        else
            m_events.append(message);
    }

    QTemporaryDir m_profile;
    QProcess m_process;
    qint64 m_pid = 0;
    QWebSocket m_socket;
    QString m_session;
    int m_lastId = 0;
    QHash<int, QJsonObject> m_replies;
    QList<QJsonObject> m_events;
};
