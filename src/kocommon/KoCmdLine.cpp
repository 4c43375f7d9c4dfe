/*
 * Walks argv as a sequence of items: plain arguments, options with their argument, and error codes
 * for unknown options or missing arguments. An Iterator holds the current word, the letter inside
 * a group of short flags (`m_char`) and how many words the current item used (`m_consumed`).
 * parse() fills the item for that position, and next() moves on by the words consumed. After a
 * lone "--" every later word is a plain argument.
 */
#include <kocommon/KoCmdLine.h>

#include <cstring>

// An argc below 1 counts as 1, so a missing argv[0] leaves no words to walk rather than a negative
// count.
KoCmdLine::KoCmdLine(const Option* table, int argc, char** argv)
    : m_table(table), m_argc(argc < 1 ? 1 : argc), m_argv(argv)
{
}

KoCmdLine::Iterator::Iterator(const KoCmdLine* cmdLine, int word) : m_cmdLine(cmdLine), m_word(word)
{
    parse();
}

// Every end iterator compares equal, because parse() resets `m_char` to 1 once the words run out.
bool KoCmdLine::Iterator::operator==(const Iterator& other) const
{
    return m_cmdLine == other.m_cmdLine && m_word == other.m_word && m_char == other.m_char;
}

void KoCmdLine::Iterator::next()
{
    if (m_word >= m_cmdLine->m_argc)
        return;
    // Inside a group of short flags ("-vvd") the next item is the next letter.
    if (m_consumed == 0 && m_char + 1 < std::strlen(m_cmdLine->m_argv[m_word])) {
        ++m_char;
        parse();
        return;
    }
    // An option that took its argument from the next word consumed 2, so both words are skipped.
    m_word += m_consumed == 0 ? 1 : m_consumed;
    m_char = 1;
    parse();
}

const KoCmdLine::Option* KoCmdLine::Iterator::findShort(int c) const
{
    // The table ends at the first entry whose short code, long name and argument kind are all
    // zero.
    for (const Option* o = m_cmdLine->m_table; o->shortOption || o->longOption || o->argKind; ++o)
        if (o->shortOption == c)
            return o;
    return nullptr;
}

void KoCmdLine::Iterator::parse()
{
    m_item = Item{};
    m_consumed = 0;
    if (m_word >= m_cmdLine->m_argc) {
        m_char = 1;
        return;
    }
    const std::string word = m_cmdLine->m_argv[m_word];
    m_item.text = word;
    // "--" is taken only once; a second "--" after it is a plain argument.
    if (!m_plainOnly && word == "--") {
        m_plainOnly = true;
        ++m_word;
        parse();
        return;
    }
    // A lone "-" is shorter than 2 and counts as a plain argument.
    if (m_plainOnly || word.size() < 2 || word[0] != '-') {
        m_item.code = PlainArgument;
        m_item.argument = word;
        m_consumed = 1;
        m_char = 0;
        return;
    }
    if (word[1] == '-')
        parseLong(word);
    else
        parseShort(word);
}

void KoCmdLine::Iterator::parseLong(const std::string& word)
{
    m_char = 0;
    m_consumed = 1;
    const auto equals = word.find('=');
    // "--name=value" gives "name", and "--name" gives everything after the dashes.
    const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const Option* found = nullptr;
    // The loop does not stop at a match, so the last entry with that name wins.
    for (const Option* o = m_cmdLine->m_table; o->shortOption || o->longOption || o->argKind; ++o)
        if (o->longOption && name == o->longOption)
            found = o;
    if (!found) {
        m_item.code = UnknownOption;
        return;
    }
    // A value given with '=' to an option that takes none makes the whole word an unknown option.
    if (found->argKind != RequiredArgument) {
        m_item.code = equals == std::string::npos ? found->shortOption : int(UnknownOption);
        return;
    }
    if (equals != std::string::npos) {
        m_item.code = found->shortOption;
        m_item.argument = word.substr(equals + 1);
    } else if (m_word + 1 < m_cmdLine->m_argc) {
        m_item.code = found->shortOption;
        m_item.argument = m_cmdLine->m_argv[m_word + 1];
        m_consumed = 2;
    } else {
        m_item.code = MissingArgument;
    }
}

void KoCmdLine::Iterator::parseShort(const std::string& word)
{
    const unsigned char c = static_cast<unsigned char>(word[m_char]);
    const Option* found = findShort(c);
    // An unknown letter ends its group: `m_consumed` becomes 1, so the rest of the letters are
    // dropped.
    if (!found) {
        m_item.code = UnknownOption;
        m_consumed = 1;
        return;
    }
    if (found->argKind != RequiredArgument) {
        m_item.code = found->shortOption;
        return; // m_consumed stays 0: more flags of the group may follow
    }
    m_consumed = 1;
    // In "-ofile" the rest of the word, "file", is the argument; "-o file" takes the next word
    // instead.
    if (m_char + 1 < word.size()) {
        m_item.code = found->shortOption;
        m_item.argument = word.substr(m_char + 1);
    } else if (m_word + 1 < m_cmdLine->m_argc) {
        m_item.code = found->shortOption;
        m_item.argument = m_cmdLine->m_argv[m_word + 1];
        m_consumed = 2;
    } else {
        m_item.code = MissingArgument;
    }
}
