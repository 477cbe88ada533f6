#include "platform/windows_command_line.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvex::platform {
namespace {

// How a child's C runtime splits its command line: the program name runs to the
// next quote when it starts with one; then 2n backslashes before a quote give n
// backslashes and a quote that opens or closes quoting, 2n+1 give n backslashes
// and a literal quote, and other backslashes are literal.
std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    if (!line.empty() && line[0] == '"') {
        const std::size_t close = line.find('"', 1);
        words.emplace_back(line.substr(1, close - 1));
        i = close == std::string_view::npos ? line.size() : close + 1;
    } else {
        const std::size_t blank = line.find_first_of(" \t");
        words.emplace_back(line.substr(0, blank));
        i = blank == std::string_view::npos ? line.size() : blank;
    }

    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i == line.size()) {
            return words;
        }
        std::string word;
        bool in_quotes = false;
        while (i < line.size() && (in_quotes || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '\\') {
                std::size_t run = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++run;
                    ++i;
                }
                if (i < line.size() && line[i] == '"') {
                    word.append(run / 2, '\\');
                    if (run % 2 == 1) {
                        word += '"';
                        ++i;
                    }
                } else {
                    word.append(run, '\\');
                }
            } else if (line[i] == '"') {
                if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
                    word += '"';
                    i += 2;
                } else {
                    in_quotes = !in_quotes;
                    ++i;
                }
            } else {
                word += line[i];
                ++i;
            }
        }
        words.push_back(std::move(word));
    }
}

struct CommandLineCase {
    std::string program;
    std::string arg;
    std::string line;
};

TEST(WindowsCommandLine, QuotesTheProgramAndEncodesTheArgumentAsOne) {
    const CommandLineCase cases[] = {
        // plain text stays as it is
        {R"(C:\core.exe)", "run", R"("C:\core.exe" run)"},
        {R"(C:\core.exe)", R"(a\b\c)", R"("C:\core.exe" a\b\c)"},
        {R"(C:\core.exe)", R"(dir\)", R"("C:\core.exe" dir\)"},
        {R"(C:\core.exe)", R"(dir\\)", R"("C:\core.exe" dir\\)"},
        {R"(C:\Program Files\core.exe)", "x", R"("C:\Program Files\core.exe" x)"},
        // UTF-8 passes through byte for byte
        {"C:\\c\xc3\xb6re.exe", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac\xf0\x9f\x98\x80",
         "\"C:\\c\xc3\xb6re.exe\" \"gr\xc3\xbc\xc3\x9f \xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"core", "\xe2\x82\xac", "\"core\" \xe2\x82\xac"},
        // the empty argument is written as two quotes
        {"core", "", R"("core" "")"},
        // blanks and tabs make it quoted
        {"core", "a b", R"("core" "a b")"},
        {"core", " ", R"("core" " ")"},
        {"core", "a\tb", "\"core\" \"a\tb\""},
        {"core", "\t", "\"core\" \"\t\""},
        // quotes are escaped, and the backslashes directly before them doubled
        {"core", R"(say "hi")", R"("core" "say \"hi\"")"},
        {"core", R"(a"b)", R"("core" a\"b)"},
        {"core", R"(")", R"("core" \")"},
        {"core", R"(a\"b)", R"("core" a\\\"b)"},
        {"core", R"(a\\"b)", R"("core" a\\\\\"b)"},
        {"core", R"(a\\b"c)", R"("core" a\\b\"c)"},
        {"core", R"(\"x \")", R"("core" "\\\"x \\\"")"},
        // backslashes at the end are doubled only when a closing quote follows them
        {"core", R"(dir\ x\)", R"("core" "dir\ x\\")"},
        {"core", R"(a b\\)", R"("core" "a b\\\\")"},
        {"core", R"(\)", R"("core" \)"},
        {"core", R"( \)", R"("core" " \\")"},
    };

    for (const CommandLineCase& c : cases) {
        SCOPED_TRACE("arg: [" + c.arg + "]");
        const std::string line = windows_command_line(c.program, c.arg);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(split_command_line(line), (std::vector<std::string>{c.program, c.arg}));
    }
}

// Every short argument built from the characters that matter reaches the child
// as exactly itself, whatever their order.
TEST(WindowsCommandLine, EveryShortArgumentArrivesAsItself) {
    constexpr std::string_view kAlphabet = "a \t\"\\";
    std::vector<std::string> args{""};
    for (std::size_t length = 1; length <= 5; ++length) {
        std::vector<std::string> longer;
        for (const std::string& prefix : args) {
            if (prefix.size() + 1 != length) {
                continue;
            }
            for (const char c : kAlphabet) {
                longer.push_back(prefix + c);
            }
        }
        args.insert(args.end(), longer.begin(), longer.end());
    }

    for (const std::string& arg : args) {
        const std::string line = windows_command_line(R"(C:\dir with blank\core.exe)", arg);
        EXPECT_EQ(split_command_line(line), (std::vector<std::string>{R"(C:\dir with blank\core.exe)", arg}))
            << "arg: [" << arg << "] line: [" << line << "]";
    }
}

}  // namespace
}  // namespace quorvex::platform
