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

/// The variables named by --secret and the values they have held during the run, kept out of
/// every output by one redactor (KoRedactor: the value and the forms it takes on the way show
/// as "***", also inside ordinary words); the saved variables file keeps the real values.
/// Outputs mask where text enters them, before they cut or escape it.
class Secrets
{
public:
    static Secrets& instance();

    void addName(const QString& name);
    bool isSecret(const QString& name) const { return m_names.contains(name); }
    bool isEmpty() const { return m_names.isEmpty(); }
    const QStringList& names() const { return m_names; }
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
