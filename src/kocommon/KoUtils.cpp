#include <kocommon/KoUtils.h>

namespace KoUtils {

namespace {

bool isTerminalControl(unsigned char c)
{
    return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f;
}

} // namespace

std::string basename(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A peer's "ESC ] 0 ; ... BEL" retitles the user's terminal and "ESC [ 2 J" clears it; shown escaped they
// are harmless and still readable.
std::string escapeControls(std::string_view text)
{
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!isTerminalControl(byte)) {
            out += c;
            continue;
        }
        out += "\\x";
        out += Hex[byte >> 4];
        out += Hex[byte & 0xf];
    }
    return out;
}

} // namespace KoUtils
