#pragma once

#include "vt_yaml.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryFile>

#include <cstdio>
#include <memory>

/// A YAML text in a temporary file with a parser over it, for the parse functions of playbook
/// classes. root() reads up to the first event of the (first) document's root node.
class YamlSource
{
public:
    explicit YamlSource(const QByteArray& text)
    {
        if (m_file.open()) {
            m_file.write(text);
            m_file.flush();
            m_stream = std::fopen(QFile::encodeName(m_file.fileName()).constData(), "rb");
        }
        if (m_stream)
            m_parser = std::make_unique<YAML::Parser>(m_stream);
    }
    ~YamlSource()
    {
        m_parser.reset();
        if (m_stream)
            std::fclose(m_stream);
    }
    YamlSource(const YamlSource&) = delete;
    YamlSource& operator=(const YamlSource&) = delete;

    bool isOpen() const { return m_parser != nullptr; }
    YAML::Parser* parser() { return m_parser.get(); }

    /// Skips the stream and document start events.
    YAML::EventPtr root()
    {
        m_parser->next();
        m_parser->next();
        return m_parser->next();
    }

private:
    QTemporaryFile m_file;
    FILE* m_stream = nullptr;
    std::unique_ptr<YAML::Parser> m_parser;
};

/// "message at line:column", counted from 1 as the runner reports positions.
inline QString errorText(const YAML::ParserError& error)
{
    return QStringLiteral("%1 at %2:%3")
        .arg(QString::fromStdString(error.what()), QString::number(error.mark().line + 1),
             QString::number(error.mark().column + 1));
}
