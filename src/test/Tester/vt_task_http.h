#pragma once

#include "vt_http_request.h"
#include "vt_pattern.h"
#include "vt_playbook_tasks.h"

#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace Tester {

/// The methods of the HTTP task kinds, each a kind of its own in playbooks ("post: login.php").
enum class HttpMethod { Get, Post, Put, Patch, Delete, Head };

/// A scalar of an HTTP task as the playbook writes it, expanded when the request is made.
struct HttpText
{
    QString text;
    bool quoted = false;
    YAML::Mark position{};
};

/// A `json` value as written: a scalar, a mapping or a sequence of such values. Outside the
/// task's class, so that it is a complete type wherever the class holds one.
struct HttpJsonTemplate
{
    enum class Shape { Scalar, Mapping, Sequence };
    Shape shape = Shape::Scalar;
    HttpText scalar;
    QStringList names;                   // of a mapping's members, in order
    std::vector<HttpJsonTemplate> items; // a mapping's members or a sequence's items
};

/// Sends one request to the web server and checks the status code, the headers and a JSON
/// body. One class for every method: the kinds differ in their name only.
class TaskHttp : public Task
{
    Q_OBJECT

public:
    TaskHttp(Playbook* playbook, const YAML::Mark& location, HttpMethod method);

    /// The table of the method's kind; every method's has the same keys.
    static const KeyTable<TaskHttp>& keyTable(HttpMethod method);
    YAML::EventPtr parse(YAML::EventPtr&& event) override;
    void dump() override;
    void run() override;
    void http_response(int code) override;
    void http_json_result(const QJsonObject& json, const QString& message) override;
    void http_body(const QString& body) override;
    void http_request_finished(bool failed, const QString& error) override;
    void checkCompleted() override;

    using Text = HttpText;
    using Entry = QPair<QString, Text>;
    using JsonTemplate = HttpJsonTemplate;

    /// One part of a `multipart` body: a text field, or a file with its type.
    struct Part
    {
        QString name;
        Text value; // the text, or the file's path
        bool file = false;
        QString type;
    };

    /// One `response_headers` check.
    struct HeaderCheck
    {
        QString name;
        std::optional<Text> value;
        std::optional<Pattern> regexp;
        bool absent = false;
        QString store;
        QString storeGlobal;
        YAML::Mark position{};
    };

private:
    static QList<TaskKey<TaskHttp>> ownKeys();

    void readResponse(const YAML::Scalar& value, const YAML::Mark& valueMark);
    void readToken(const YAML::Scalar& value, const YAML::Mark& valueMark);
    YAML::EventPtr readHeaders(YAML::EventPtr&& value, const KeyAt& key);
    YAML::EventPtr readQuery(YAML::EventPtr&& value, const KeyAt& key);
    YAML::EventPtr readCookies(YAML::EventPtr&& value, const KeyAt& key);
    YAML::EventPtr readJson(YAML::EventPtr&& value, const KeyAt& key);
    YAML::EventPtr readForm(YAML::EventPtr&& value, const KeyAt& key);
    YAML::EventPtr readMultipart(YAML::EventPtr&& value, const KeyAt& key);
    YAML::EventPtr readBody(YAML::EventPtr&& value, const KeyAt& key);
    void readContentType(const YAML::Scalar& value, const YAML::Mark& valueMark);
    void readFollow(const YAML::Scalar& value, const YAML::Mark& valueMark);
    YAML::EventPtr readResponseHeaders(YAML::EventPtr&& value, const KeyAt& key);
    /// A mapping of names to scalars; `repeat` lets a sequence of scalars repeat a name.
    YAML::EventPtr readEntries(YAML::EventPtr&& value, QList<Entry>& entries, bool repeat = false);
    YAML::EventPtr readJsonValue(YAML::EventPtr&& value, JsonTemplate& into);
    YAML::EventPtr readHeaderCheck(YAML::EventPtr&& value);
    /// Notes the body key being read: a request has one body.
    void claimBody(const KeyAt& key);

    void dumpResponse(QLatin1String key) const;
    void dumpToken(QLatin1String key) const;
    void dumpHeaders(QLatin1String key) const;
    void dumpQuery(QLatin1String key) const;
    void dumpCookies(QLatin1String key) const;
    void dumpJson(QLatin1String key) const;
    void dumpForm(QLatin1String key) const;
    void dumpMultipart(QLatin1String key) const;
    void dumpBody(QLatin1String key) const;
    void dumpContentType(QLatin1String key) const;
    void dumpFollow(QLatin1String key) const;
    void dumpResponseHeaders(QLatin1String key) const;

    /// The request as it goes out now, variables expanded; nothing when the task has failed.
    std::optional<HttpRequest> request(const QString& target, const QString& token);
    /// The body of the request, nothing when the task has failed because of it.
    std::optional<RequestBody> requestBody();
    QString expanded(const Text& text);
    QJsonValue jsonValue(const JsonTemplate& json);
    /// A path of the playbook, relative to the playbook file's folder.
    QString playbookPath(const QString& path) const;
    QList<Failure> checkHeaders();
    void storeHeader(const HeaderCheck& check, const QString& value);
    void resetAttempt() override;

    HttpMethod m_method;
    QString m_target;
    std::optional<int> m_responseCode;
    QString m_token;
    YAML::Mark m_tokenPosition{};
    QList<Entry> m_headers;
    QList<Entry> m_query;
    QList<Entry> m_cookies;
    QString m_bodyKey; // the key of the body, empty without one
    std::optional<JsonTemplate> m_json;
    QList<Entry> m_form;
    QList<Part> m_multipart;
    std::optional<Text> m_body;
    bool m_bodyFromFile = false;
    std::optional<QString> m_contentType;
    YAML::Mark m_contentTypePosition{};
    bool m_follow = true;
    QList<HeaderCheck> m_headerChecks;
    bool m_codeReceived = false;
    bool m_resultReceived = false;
    bool m_bodyReceived = false;
};

} // namespace Tester
