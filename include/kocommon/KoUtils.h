#pragma once

#include <string>
#include <string_view>

namespace KoUtils {

/// The last component of a path: the text after the last '/' (the whole path when it has none).
std::string basename(const std::string& path);

/// The text with every control character that a terminal acts on (C0 but tab and line feed, and DEL)
/// written as \xNN, the notation of the JUnit report; other bytes, UTF-8 included, are kept.
std::string escapeControls(std::string_view text);

} // namespace KoUtils
