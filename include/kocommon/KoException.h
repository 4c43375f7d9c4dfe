#pragma once

#include <stdexcept>
#include <string>

/// The common library's exception: a message plus an optional detail text and code.
class KoException : public std::runtime_error
{
public:
    explicit KoException(const std::string& message, std::string text = {}, int code = 0)
        : std::runtime_error(message), m_text(std::move(text)), m_code(code)
    {
    }

    const std::string& text() const noexcept { return m_text; }
    int code() const noexcept { return m_code; }

private:
    std::string m_text;
    int m_code;
};
