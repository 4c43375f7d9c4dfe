#pragma once

#include <kocommon/KoLogger.h>

#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <string_view>

namespace Tester {

/// The variables named by --secret and the values they have held during the run. Every
/// report (log lines, failure texts, traces, --dump, JUnit) shows each value, and its base64
/// and URL-encoded forms, as "***"; the saved variables file keeps the real values.
/// A value is masked wherever it appears, also inside ordinary words.
class Secrets
{
public:
    static Secrets& instance();

    void addName(const QString& name);
    bool isSecret(const QString& name) const { return m_names.contains(name); }
    bool isEmpty() const { return m_names.isEmpty(); }
    const QStringList& names() const { return m_names; }
    /// Notes a value that a secret variable holds; an empty value has nothing to mask.
    void addValue(const QString& value);

    QString mask(const QString& text) const;
    /// The same for bytes that need not be UTF-8 (a dump).
    QByteArray maskBytes(const QByteArray& text) const;
    /// The same for a UTF-8 log line; the line itself when nothing is masked.
    std::string mask(std::string_view text) const;

private:
    QStringList m_names;
    QStringList m_forms; // every value and its encoded forms, longest first
};

/// Notes the values that the secret variables have now (global variables, environment).
void noteSecretValues();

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
