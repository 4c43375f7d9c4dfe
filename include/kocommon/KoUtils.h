#pragma once

#include <string>
#include <string_view>

namespace KoUtils {

/// The last component of a path: the text after the last '/' (the whole path when it has none).
std::string basename(const std::string& path);

/// The text with every control character that a terminal acts on (C0 but tab and line feed, DEL, and
/// C1: U+0080-U+009F in UTF-8, or a byte 0x80-0x9F that belongs to no UTF-8 character) written as
/// \xNN with the character's code, the notation of the JUnit report; other bytes, UTF-8 included,
/// are kept.
std::string escapeControls(std::string_view text);

} // namespace KoUtils
