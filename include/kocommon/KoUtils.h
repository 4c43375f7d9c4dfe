#pragma once

#include <string>

namespace KoUtils {

/// The last component of a path: the text after the last '/' (the whole path when it has none).
std::string basename(const std::string& path);

} // namespace KoUtils
