#pragma once

#include "vt_pattern.h"
#include "vt_playbook_item.h"
#include "vt_task_keys.h"
#include "vt_yaml.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVariant>

class QTimer;

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>

namespace Tester {

class ExpectEvent;
class Field;
class Value;

/// What all task kinds share: response checks, store variables, awaited notifications,
/// retries and the keys that declare them.
///
/// A task is parsed from the value of its kind key (the first key of its mapping) and then
/// reads every remaining key of that mapping itself, so parse returns the mapping's end event.
/// Each kind reads and dumps its keys through its table (`keyTable()`, see vt_task_keys.h); the
/// keys that several kinds share are declared here once.
class Task : public PlaybookItem
{
    Q_OBJECT

public:
    Task(Playbook* playbook, const YAML::Mark& location);
    ~Task() override;

    const QString& skipText() const { return m_skipText; }

    /// Starts the task; a task that cannot start finishes itself.
    virtual void run() = 0;
    virtual void http_response(int code);
    virtual void http_json_result(const QJsonObject& json, const QString& message);
    virtual void http_body(const QString& body);
    virtual void ws_result(const QVariant& id, const QJsonObject& json, const QString& message);
    virtual void http_request_finished(bool failed, const QString& error);
    virtual void cli_process_finished(int exit_code);
    /// Finishes the task as Completed when everything it waits for has arrived.
    virtual void checkCompleted();

    /// Offers a notification to the awaited notifications; true when one of them took it.
    bool ws_event(const QString& event, const QJsonValue& params, const QString& message);
    /// The awaited notifications still pending.
    QList<const ExpectEvent*> pendingWaitFor() const;
    /// The awaited notifications still pending, described and joined with ", ".
    QString pendingWaitForNames() const;
    bool isWaiting() const;

protected:
    /// Reads the kind's scalar (the command, target or method); the task's position becomes
    /// the start of the event after it.
    YAML::Scalar parseKind(YAML::EventPtr&& event);
    /// Reads the remaining keys of the task's mapping with its kind's table; returns the
    /// mapping's end.
    template <class T>
    YAML::EventPtr readKeys(T& self, YAML::EventPtr&& event)
    {
        return readKeys(self, T::keyTable(), std::move(event));
    }
    /// The same with a table of the kind's own: one class may serve several kinds.
    template <class T>
    YAML::EventPtr readKeys(T& self, const KeyTable<T>& table, YAML::EventPtr&& event)
    {
        return parseKeys(std::move(event), [&](YAML::EventPtr&& value, const QString& key, const YAML::Mark& keyMark) {
            const TaskKey<T>* known = table.find(key);
            if (!known)
                throw keyError(table.kind, table.names(), table.refused, key, keyMark);
            return known->read(self, *parser(), std::move(value), KeyAt{key, keyMark});
        });
    }
    /// Prints the `--dump` lines of the task's keys, in its table's order.
    template <class T>
    static void dumpKeys(const T& self)
    {
        dumpKeys(self, T::keyTable());
    }
    template <class T>
    static void dumpKeys(const T& self, const KeyTable<T>& table)
    {
        for (const TaskKey<T>& key : table.keys) {
            if (key.dump)
                (self.*key.dump)(key.name);
        }
    }

    /// The name, as every kind but exec shows it in `--dump`.
    static TaskKey<Task> nameKey();
    /// The keys that check a JSON-RPC style reply and store from it.
    static QList<TaskKey<Task>> responseKeys();
    /// The keys that make a task wait for notifications and try again.
    static QList<TaskKey<Task>> awaitingKeys();

    void readName(const YAML::Scalar& value, const YAML::Mark& valueMark);
    YAML::EventPtr readResult(YAML::EventPtr&& value, const KeyAt& key);
    YAML::EventPtr readFields(YAML::EventPtr&& value, const KeyAt& key);
    YAML::EventPtr readError(YAML::EventPtr&& value, const KeyAt& key);
    void readStore(const YAML::Scalar& value, const YAML::Mark& valueMark);
    void readStoreGlobal(const YAML::Scalar& value, const YAML::Mark& valueMark);
    void readSecret(const YAML::Scalar& value, const YAML::Mark& valueMark);
    YAML::EventPtr readWaitFor(YAML::EventPtr&& value, const KeyAt& key);
    YAML::EventPtr readRetry(YAML::EventPtr&& value, const KeyAt& key);

    void dumpName(QLatin1String key) const;
    void dumpResult(QLatin1String key) const;
    void dumpFields(QLatin1String key) const;
    void dumpError(QLatin1String key) const;
    void dumpStore(QLatin1String key) const;
    void dumpStoreGlobal(QLatin1String key) const;
    void dumpSecret(QLatin1String key) const;
    void dumpWaitFor(QLatin1String key) const;
    void dumpRetry(QLatin1String key) const;
    /// "KEY: value", the line of a key with one value.
    static void dumpLine(QLatin1String key, const QString& value);
    /// "KEY:", the line before the lines of a key's items.
    static void dumpHeading(QLatin1String key);
    /// Called when the task's mapping has been read: with retry, what the awaited
    /// notifications would store waits for the attempt to pass like the task's own values;
    /// and what `secret: true` stores is masked from now on.
    void prepareRetry();
    /// Forgets what the last attempt received, before the next one runs.
    virtual void resetAttempt() {}
    /// Whether values may be stored now: with retry only from the attempt that passes.
    bool storesAtOnce() const { return !m_retry; }
    /// Keeps a store of the running attempt, made when the attempt passes.
    void storeWhenPassed(std::function<void()> store) { m_heldStores.append(std::move(store)); }
    /// Whether the last attempt failed and the next one has not started yet.
    bool betweenAttempts() const { return m_betweenAttempts; }
    bool holdsFinish(Result result, Failure& failure) override;
    /// Fails the task at once: the daemon or the server could not be asked, so another
    /// attempt would not know more.
    void finishWithoutRetry(const Failure& failure);
    /// Fails at once: another attempt would expand the same texts.
    void failForUndefinedVariable(const Failure& failure) override;

    /// Whether the reply must carry a result or an error to be checked.
    bool hasResponseChecks() const { return m_resultMatcher || !m_fields.isEmpty() || m_expectError; }
    /// Checks a JSON-RPC style reply (members "result" and/or "error"); may finish the task Failed.
    void checkResponse(const QJsonObject& response);
    QList<Failure> checkError(const QJsonObject& response) const;
    void storeResult(const QJsonObject& response);
    /// Keeps the stores of a reply until the attempt passes.
    void holdResultStores(const QJsonObject& response);
    /// Gives `take` each variable that `store` and `store_global` take from a reply, with its
    /// value and whether it is global.
    void forEachResultStore(const QJsonObject& response,
                            const std::function<void(const QString&, const Value&, bool)>& take,
                            bool warnUnstorable = false) const;
    /// Warns that a store names an object or a list, which no variable can hold.
    void warnAboutUnstorable(const QString& store, const QString& variable, const QJsonValue& value) const;

    QString m_skipText;
    std::shared_ptr<Field> m_resultMatcher;
    QList<std::shared_ptr<Field>> m_fields;
    std::optional<int> m_errorCode;
    std::optional<QString> m_errorMessage;
    std::optional<Pattern> m_errorRegexp;
    YAML::Mark m_errorPosition{};
    bool m_expectError = false;
    QString m_store;
    QString m_storeGlobal;
    std::optional<YAML::Mark> m_secret; // where `secret: true` was given
    QList<ExpectEvent*> m_waitFor;
    YAML::Mark m_kindPosition{}; // of the kind's value: the command, target, method or variable

private:
    /// Reads the remaining keys of the task's mapping with the handler; returns the mapping end.
    YAML::EventPtr parseKeys(YAML::EventPtr&& event, const YAML::MapCallback& handler);
    void runNextAttempt();
    /// Makes the variables of `store` and `store_global` secret when `secret: true` asks.
    void declareSecretStores() const;

    /// How often a failed task runs again: its attempts in all and the pause between them.
    struct Retry
    {
        int attempts = 0;
        int intervalMs = 0; // as written, before the multiplier
        YAML::Mark position{};
    };
    std::optional<Retry> m_retry;
    int m_attempt = 1;
    bool m_betweenAttempts = false;
    bool m_withoutRetry = false;
    QList<std::function<void()>> m_heldStores;
    QTimer* m_retryTimer = nullptr;
};

/// Calls one JSON-RPC method of the daemon and checks the reply.
class TaskRpc : public Task
{
    Q_OBJECT

public:
    TaskRpc(Playbook* playbook, const YAML::Mark& location);

    static const KeyTable<TaskRpc>& keyTable();
    YAML::EventPtr parse(YAML::EventPtr&& event) override;
    void dump() override;
    void run() override;
    void ws_result(const QVariant& id, const QJsonObject& json, const QString& message) override;
    void checkCompleted() override;

    /// A parameter as written: its name, its text and whether the text was quoted.
    struct Param
    {
        QString name;
        QString text;
        bool quoted = false;
        YAML::Mark position{}; // of the value
    };

private:
    YAML::EventPtr readParams(YAML::EventPtr&& value, const KeyAt& key);
    void dumpParams(QLatin1String key) const;
    /// The parameter's JSON value, or nothing when the task has failed because of it.
    std::optional<QJsonValue> paramValue(const Param& param);
    void resetAttempt() override;

    QString m_method;
    QList<Param> m_params; // in document order; a repeated name replaces the earlier entry
    QVariant m_requestId;
    bool m_resultReceived = false;
};

class OutputCheck;


/// Runs one program as a child process and checks its exit code and its output.
class TaskCli : public Task
{
    Q_OBJECT

public:
    TaskCli(Playbook* playbook, const YAML::Mark& location);

    static const KeyTable<TaskCli>& keyTable();
    YAML::EventPtr parse(YAML::EventPtr&& event) override;
    void dump() override;
    void run() override;
    void cli_process_finished(int exit_code) override;
    void checkCompleted() override;

private:
    void readSkip(const YAML::Scalar& value, const YAML::Mark& valueMark);
    void readExit(const YAML::Scalar& value, const YAML::Mark& valueMark);
    void readIfHasVar(const YAML::Scalar& value, const YAML::Mark& valueMark);
    YAML::EventPtr readStdout(YAML::EventPtr&& value, const KeyAt& key);
    YAML::EventPtr readStderr(YAML::EventPtr&& value, const KeyAt& key);
    YAML::EventPtr parseChecks(YAML::EventPtr&& event, QList<OutputCheck*>& checks);
    void dumpSkip(QLatin1String key) const;
    void resetAttempt() override;
    /// The failure of the first check that the output does not pass, or nothing. The output
    /// becomes text only here, while its checks search it.
    static std::optional<Failure> firstFailedCheck(const QList<OutputCheck*>& checks, const QByteArray& output,
                                                   const QString& stream);

    QString m_program;
    QStringList m_arguments;
    bool m_skip = false;
    std::optional<QString> m_ifHasVar;
    std::optional<int> m_exitCode;
    QList<OutputCheck*> m_stdoutChecks;
    QList<OutputCheck*> m_stderrChecks;
    bool m_processFinished = false;
};

/// Compares one variable with a value or a regular expression, at once when it runs.
class TaskAssert : public Task
{
    Q_OBJECT

public:
    enum Operator : uint8_t { Eq = 0, Ne = 1, Gt = 2, Lt = 3, Regexp = 4 };

    TaskAssert(Playbook* playbook, const YAML::Mark& location);

    static const KeyTable<TaskAssert>& keyTable();
    YAML::EventPtr parse(YAML::EventPtr&& event) override;
    void dump() override;
    void run() override;
    void checkCompleted() override;

private:
    YAML::EventPtr readOperator(YAML::EventPtr&& value, const KeyAt& key);
    void dumpOperator(QLatin1String key) const;
    void fail(const QString& text);
    /// Puts the values compared into the trace.
    void traceComparison(const Value& actual, const QString& expected);

    QString m_variable;
    Operator m_operator = Eq;
    bool m_operatorGiven = false;
    struct Operand
    {
        QString text;
        bool quoted = false;
        YAML::Mark position{};
    };

    std::optional<Operand> m_operand;
    std::optional<Pattern> m_pattern;
};

} // namespace Tester
