// MORV_SSH cut into words as a shell would cut them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "morv/cli/shell_words.h"

using morv::cli::split_shell_words;

TEST(ShellWords, CutAsAShellCutsThem) {
    ::setenv("HOME", "/home/me", 1);
    struct Case {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"ssh", {"ssh"}},
        {"  ssh \t -F  ~/.ssh/work\n", {"ssh", "-F", "/home/me/.ssh/work"}},
        {"ssh -o 'ProxyCommand nc %h %p'", {"ssh", "-o", "ProxyCommand nc %h %p"}},
        {R"(ssh -o "User=\"me\" \$x \a")", {"ssh", "-o", R"(User="me" $x \a)"}},
        {R"(my\ ssh a\'b)", {"my ssh", "a'b"}},
        {"a''b '' \"\"", {"ab", "", ""}},
        {"~ ~/x a~ '~/q' ~user", {"/home/me", "/home/me/x", "a~", "~/q", "~user"}},
        {"$HOME/bin/ssh `x` *", {"$HOME/bin/ssh", "`x`", "*"}},
        {"a\\\nb", {"ab"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = split_shell_words(c.text);
        ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(r)) << std::get<std::string>(r);
        EXPECT_EQ(std::get<std::vector<std::string>>(r), c.words);
    }
}

TEST(ShellWords, WhatCannotBeCutIsSaidWhy) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"ssh -o 'Port 22", "a ' is not closed"},
        {"ssh \"-p 22", "a \" is not closed"},
        {"ssh \\", "a backslash ends it"},
        {"", "it holds no command"},
        {" \t\n", "it holds no command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = split_shell_words(c.text);
        ASSERT_TRUE(std::holds_alternative<std::string>(r));
        EXPECT_EQ(std::get<std::string>(r), c.why);
    }
}
