#include "vt_secrets.h"

#include "vt_playbook_storage.h"
#include "vt_value.h"

#include <QByteArray>
#include <QUrl>

#include <algorithm>

namespace Tester {

namespace {

const QString Mask = QStringLiteral("***");

} // namespace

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

void Secrets::addValue(const QString& value)
{
    if (value.isEmpty())
        return;
    const QByteArray utf8 = value.toUtf8();
    const QString forms[] = {
        value,
        QString::fromLatin1(utf8.toBase64()),
        QString::fromLatin1(utf8.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)),
        QString::fromLatin1(QUrl::toPercentEncoding(value)),
    };
    for (const QString& form : forms) {
        if (!form.isEmpty() && !m_forms.contains(form))
            m_forms.append(form);
    }
    // A secret that holds another one is masked whole, not around the shorter one.
    std::stable_sort(m_forms.begin(), m_forms.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
}

QString Secrets::mask(const QString& text) const
{
    if (m_forms.isEmpty())
        return text;
    QString out = text;
    for (const QString& form : m_forms)
        out.replace(form, Mask);
    return out;
}

QByteArray Secrets::maskBytes(const QByteArray& text) const
{
    QByteArray out = text;
    for (const QString& form : m_forms)
        out.replace(form.toUtf8(), "***");
    return out;
}

std::string Secrets::mask(std::string_view text) const
{
    if (m_forms.isEmpty())
        return std::string(text);
    return mask(QString::fromUtf8(text.data(), qsizetype(text.size()))).toStdString();
}

void noteSecretValues()
{
    Secrets& secrets = Secrets::instance();
    for (const QString& name : secrets.names()) {
        const Value value = lookup(nullptr, name);
        if (!value.isUndefined())
            secrets.addValue(displayText(value));
    }
}

void MaskingSink::write(KoLogger::Level level, const char* file, int line, std::string_view message)
{
    const Secrets& secrets = Secrets::instance();
    if (secrets.isEmpty()) {
        m_inner->write(level, file, line, message);
        return;
    }
    const std::string masked = secrets.mask(message);
    m_inner->write(level, file, line, masked);
}

} // namespace Tester
