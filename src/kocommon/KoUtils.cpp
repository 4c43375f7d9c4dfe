#include <kocommon/KoUtils.h>

namespace KoUtils {

namespace {

bool isTerminalControl(unsigned char c)
{
    return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f;
}

bool isContinuation(unsigned char c)
{
    return (c & 0xc0) == 0x80;
}

/// The length of the UTF-8 character that starts at `at`, or 0 when none does there.
std::size_t utf8Length(std::string_view text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
    if (length == 0 || lead > 0xf4 || at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i)
        if (!isContinuation(static_cast<unsigned char>(text[at + i])))
            return 0;
    return length;
}

void appendEscaped(std::string& out, unsigned int code)
{
    static constexpr char Hex[] = "0123456789abcdef";
    out += "\\x";
    out += Hex[code >> 4];
    out += Hex[code & 0xf];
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
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (isTerminalControl(byte))
                appendEscaped(out, byte);
            else
                out += char(byte);
            continue;
        }
        // A terminal reads U+0080-U+009F (0xc2 0x80-0x9f) as the C1 controls, CSI among them, and
        // one in an 8-bit mode reads a stray byte 0x80-0x9f the same way.
        const std::size_t length = utf8Length(text, i);
        if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            appendEscaped(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else if (length > 0) {
            out.append(text.substr(i, length));
            i += length - 1;
        } else if (byte <= 0x9f) {
            appendEscaped(out, byte);
        } else {
            out += char(byte);
        }
    }
    return out;
}

} // namespace KoUtils
