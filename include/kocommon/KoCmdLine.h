#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

/// Walks a command line by an option table, one item per option or plain argument.
///
/// Accepted forms: "-x value", "-xvalue", "--long value", "--long=value", grouped flags
/// such as "-vv", and "--", after which every word is a plain argument.
class KoCmdLine
{
public:
    enum ArgKind { NoArgument = 1, RequiredArgument = 2 };
    enum Code { PlainArgument = 1, UnknownOption = 2, MissingArgument = 3 };

    struct Option
    {
        int shortOption;        ///< the option character; 0 ends the table
        const char* longOption; ///< the long name without dashes, or nullptr
        int argKind;            ///< NoArgument or RequiredArgument
    };

    struct Item
    {
        std::string text;                    ///< the command-line word as written
        int code = 0;                        ///< the option character, or a Code
        std::optional<std::string> argument; ///< the option's argument or the plain word
    };

    class Iterator
    {
    public:
        const Item& operator*() const { return m_item; }
        const Item* operator->() const { return &m_item; }
        void next();
        bool operator==(const Iterator& other) const;

    private:
        friend class KoCmdLine;
        Iterator(const KoCmdLine* cmdLine, int word);
        void parse();
        void parseLong(const std::string& word);
        void parseShort(const std::string& word);
        const Option* findShort(int c) const;

        const KoCmdLine* m_cmdLine;
        int m_word;        ///< index of the word the current item starts at
        size_t m_char = 1; ///< position inside a group of short flags
        int m_consumed = 0;
        bool m_plainOnly = false;
        Item m_item;
    };

    KoCmdLine(const Option* table, int argc, char** argv);

    /// A program's own options followed by a group that programs share (such as
    /// KoTls::CommandLineOptions), as one table ended as the constructor wants it.
    template <std::size_t N, std::size_t M>
    static constexpr std::array<Option, N + M + 1> join(const Option (&own)[N], const Option (&shared)[M])
    {
        std::array<Option, N + M + 1> table{};
        for (std::size_t i = 0; i < N; ++i)
            table[i] = own[i];
        for (std::size_t i = 0; i < M; ++i)
            table[N + i] = shared[i];
        return table;
    }

    Iterator begin() const { return Iterator(this, 1); }
    Iterator end() const { return Iterator(this, m_argc); }

private:
    const Option* m_table;
    int m_argc;
    char** m_argv;
};
