#include <kocommon/KoUtils.h>

namespace KoUtils {

std::string basename(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace KoUtils
