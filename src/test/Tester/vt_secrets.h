#pragma once

#include <kocommon/KoLogger.h>
#include <kocommon/KoRedactor.h>

#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <string_view>

namespace Tester {

/// The variables named by --secret or by a playbook's `secret: true`, and the values they have
/// held during the run, kept out of every output by one redactor (KoRedactor: the value and the forms it takes on the way show
/// as "***", also inside ordinary words); the saved variables file keeps the real values.
/// Outputs mask where text enters them, before they cut or escape it.
class Secrets
{
public:
    static Secrets& instance();

    /// A name given by --secret.
    void addName(const QString& name);
    /// A name that a playbook stores into with `secret: true`. Unlike a --secret name, one
    /// that never gets a value is no mistake: the test that stores it may not have run.
    void addStoredName(const QString& name);
    bool isSecret(const QString& name) const { return m_names.contains(name) || m_storedNames.contains(name); }
    bool isEmpty() const { return m_names.isEmpty() && m_storedNames.isEmpty(); }
    /// Whether a playbook stores a secret: what the run receives is then logged only once it
    /// has been handled, when the value is known to be one.
    bool hasStoredNames() const { return !m_storedNames.isEmpty(); }
    /// Every secret name, of either origin.
    QStringList names() const { return m_names + m_storedNames; }
    /// Notes a value that the secret variable `name` holds now; an empty value has nothing to
    /// mask, but the name did get one.
    void noteValue(const QString& name, const QString& value);
    /// The secret names that no variable has had so far: they mask nothing.
    QStringList namesWithoutValue() const;

    QString mask(const QString& text) const { return m_redactor.isEmpty() ? text : m_redactor.redact(text); }
    /// The same for bytes that need not be UTF-8 (a dump).
    QByteArray maskBytes(const QByteArray& text) const { return m_redactor.redactBytes(QByteArrayView(text)); }
    /// The same for a UTF-8 log line.
    std::string mask(std::string_view text) const { return m_redactor.redactBytes(text); }
    /// The start of a text as a bounded quote shows it: masked first, then cut.
    KoRedactor::Excerpt excerpt(QStringView text, qsizetype limit) const { return m_redactor.excerpt(text, limit); }

private:
    QStringList m_names;
    QStringList m_storedNames;
    QSet<QString> m_named; ///< the names that got a value
    KoRedactor m_redactor;
};

/// Notes the values that the secret variables have now (global variables, environment).
void noteSecretValues();

/// At the end of a run: warns once about each --secret name that never got a value.
void warnAboutSecretsWithoutValue();

/// A log sink that masks the secrets before the lines reach the sink it wraps.
class MaskingSink : public KoLogger::Sink
{
public:
    explicit MaskingSink(std::unique_ptr<KoLogger::Sink> inner) : m_inner(std::move(inner)) {}
    void write(KoLogger::Level level, const char* file, int line, std::string_view message) override;

private:
    std::unique_ptr<KoLogger::Sink> m_inner;
};

} // namespace Tester
