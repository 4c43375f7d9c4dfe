/*
 * Keeps one process-wide register of secret names, from --secret and from playbooks, together with
 * a redactor that is fed every value those names have held. noteSecretValues looks each name up
 * and gives its displayed text to the redactor. MaskingSink then passes each log line through that
 * redactor before it reaches the wrapped sink. Only values noted before a line is written are
 * masked in it. warnAboutSecretsWithoutValue reports the --secret names that no value ever
 * reached.
 */
#include "vt_secrets.h"

#include "vt_format.h"
#include "vt_playbook_storage.h"
#include "vt_value.h"

#include <kocommon/KoLog.h>

namespace Tester {

Secrets& Secrets::instance()
{
    static Secrets secrets;
    return secrets;
}

void Secrets::addName(const QString& name)
{
    if (!m_names.contains(name))
        m_names.append(name);
}

void Secrets::addStoredName(const QString& name)
{
    if (!m_storedNames.contains(name))
        m_storedNames.append(name);
}

void Secrets::noteValue(const QString& name, const QString& value)
{
    // The name counts as having a value even when the value is empty, so namesWithoutValue stops
    // listing it.
    m_named.insert(name);
    m_redactor.addSecret(value);
}

QStringList Secrets::namesWithoutValue() const
{
    // Only --secret names are walked here. Names stored by a playbook never appear, since a test
    // that never ran may be the reason they got no value.
    QStringList names;
    for (const QString& name : m_names) {
        if (!m_named.contains(name))
            names.append(name);
    }
    return names;
}

void noteSecretValues()
{
    Secrets& secrets = Secrets::instance();
    for (const QString& name : secrets.names()) {
        // An undefined variable leaves its name unmarked, so the warning at the end of the run
        // still lists it.
        const Value value = lookup(nullptr, name);
        if (!value.isUndefined())
            secrets.noteValue(name, displayText(value));
    }
}

void warnAboutSecretsWithoutValue()
{
    // A misspelt name masks nothing: the value it was meant for shows everywhere.
    for (const QString& name : Secrets::instance().namesWithoutValue())
        KO_LOG(1, "--secret {}: no variable of that name got a value during the run, so nothing was masked for it", name);
}

void MaskingSink::write(KoLogger::Level level, const char* file, int line, std::string_view message)
{
    const Secrets& secrets = Secrets::instance();
    // With no secret names at all, the line goes straight through without a redaction pass.
    if (secrets.isEmpty()) {
        m_inner->write(level, file, line, message);
        return;
    }
    const std::string masked = secrets.mask(message);
    m_inner->write(level, file, line, masked);
}

} // namespace Tester
