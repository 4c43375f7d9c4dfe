/*
 * Lets fmt format QString as UTF-8 and QByteArray as raw bytes, reusing the string_view formatter
 * so width, fill and alignment work as for plain strings.
 */
#pragma once

#include <QByteArray>
#include <QString>

#include <fmt/format.h>

#include <string_view>

// Lets log lines and printed output take Qt texts directly, written as UTF-8.
template <>
struct fmt::formatter<QString> : fmt::formatter<std::string_view>
{
    template <typename FormatContext>
    auto format(const QString& text, FormatContext& ctx) const -> decltype(ctx.out())
    {
        // The view below points into this copy, which lives until the base formatter has written
        // it.
        const QByteArray utf8 = text.toUtf8();
        return fmt::formatter<std::string_view>::format(std::string_view(utf8.constData(), size_t(utf8.size())), ctx);
    }
};

template <>
struct fmt::formatter<QByteArray> : fmt::formatter<std::string_view>
{
    template <typename FormatContext>
    auto format(const QByteArray& bytes, FormatContext& ctx) const -> decltype(ctx.out())
    {
        // The bytes go out unconverted, whatever their encoding.
        return fmt::formatter<std::string_view>::format(std::string_view(bytes.constData(), size_t(bytes.size())), ctx);
    }
};
