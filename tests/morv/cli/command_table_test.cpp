// The command table's reader and help, driven with a small table of its own
// (so that the cases do not move with morv's commands), and morv's own table
// checked for rows that would shadow or contradict each other.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "morv/cli/command_table.h"
#include "morv/cli/table.h"

namespace morv::cli {

namespace {

int ran(const Invocation&) { return 0; }

constexpr OptionEntry kGoOptions[] = {
    {"key", 0, "KEY", "a value"},
    {"quiet", 'q', "", "a flag"},
};

constexpr CommandEntry kTable[] = {
    {.name = "go",
     .args = "NAME",
     .summary = "goes",
     .options = kGoOptions,
     .flags = kWhereOptions | kTakesProgram,
     .min_words = 1,
     .max_words = 1,
     .words_problem = "go takes one NAME",
     .run = ran,
     .aliases = "g"},
    {.name = "box ls", .summary = "lists", .section = Section::Local, .words_problem = "box ls takes nothing", .run = ran},
    {.name = "box end",
     .args = "NAME",
     .section = Section::Local,
     .min_words = 1,
     .max_words = 1,
     .words_problem = "box end takes one NAME",
     .run = ran},
};

CommandLine read(std::vector<std::string_view> args) { return read_command_line(kTable, args); }

}  // namespace

TEST(CommandTable, ReadsOptionsWordsAndTheProgram) {
    struct Case {
        std::vector<std::string_view> args;
        std::string problem;
        std::vector<std::string> words, program;
        std::string key;  // --key's value
        bool quiet = false;
    };
    const std::vector<Case> cases{
        {{"go", "n"}, "", {"n"}, {}, "", false},
        {{"g", "n"}, "", {"n"}, {}, "", false},
        {{"go", "--key", "k", "n"}, "", {"n"}, {}, "k", false},
        {{"go", "n", "--key=k"}, "", {"n"}, {}, "k", false},
        {{"go", "--key=a", "--key", "b", "n"}, "", {"n"}, {}, "b", false},
        // A value that looks like an option is still the value.
        {{"go", "--key", "--quiet", "n"}, "", {"n"}, {}, "--quiet", false},
        {{"go", "-q", "n"}, "", {"n"}, {}, "", true},
        {{"go", "--quiet", "n"}, "", {"n"}, {}, "", true},
        // Single-dash words that are no option's letter are words.
        {{"go", "-x"}, "", {"-x"}, {}, "", false},
        {{"go", "-"}, "", {"-"}, {}, "", false},
        {{"go", "n", "--", "prog", "--key", "-q"}, "", {"n"}, {"prog", "--key", "-q"}, "", false},
        {{"go", "n", "--"}, "no program after --", {"n"}, {}, "", false},
        // The names are still counted when "--" comes before them.
        {{"go", "--", "prog"}, "go takes one NAME", {}, {"prog"}, "", false},
        {{"go", "--quiet", "--", "prog"}, "go takes one NAME", {}, {"prog"}, "", true},
        {{"go"}, "go takes one NAME", {}, {}, "", false},
        {{"go", "a", "b"}, "go takes one NAME", {"a", "b"}, {}, "", false},
        {{"go", "--key"}, "--key needs a value", {}, {}, "", false},
        {{"go", "--key=", "n"}, "--key needs a value", {}, {}, "", false},
        {{"go", "--quiet=1", "n"}, "--quiet takes no value", {}, {}, "", false},
        {{"go", "--loud", "n"}, "unknown option --loud", {}, {}, "", false},
        // A row without kWhereOptions does not know them.
        {{"box", "end", "--ssh", "h", "n"}, "unknown option --ssh", {}, {}, "", false},
        {{"box", "end", "n", "--", "p"}, "unexpected --", {"n"}, {}, "", false},
        {{"box", "ls", "x"}, "box ls takes nothing", {"x"}, {}, "", false},
    };
    for (const Case& c : cases) {
        std::string line;
        for (auto a : c.args) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        CommandLine r = read(c.args);
        ASSERT_TRUE(r.invocation.has_value());
        EXPECT_FALSE(r.help);
        EXPECT_EQ(r.problem, c.problem);
        if (!c.problem.empty()) continue;
        EXPECT_EQ(r.invocation->words, c.words);
        EXPECT_EQ(r.invocation->program, c.program);
        EXPECT_EQ(r.invocation->value("key"), c.key);
        EXPECT_EQ(r.invocation->has("quiet"), c.quiet);
    }
}

TEST(CommandTable, SharedOptionsRepeatAndKeepTheirOrder) {
    CommandLine r = read({"go", "--ssh-option", "-p1", "n", "--ssh-option=-v", "--ssh", "far", "--install-agent"});
    ASSERT_TRUE(r.invocation);
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.invocation->values("ssh-option"), (std::vector<std::string>{"-p1", "-v"}));
    EXPECT_EQ(r.invocation->value("ssh"), "far");
    EXPECT_TRUE(r.invocation->has("install-agent"));
    EXPECT_FALSE(r.invocation->has("agent"));
}

TEST(CommandTable, FindsTheRowThroughItsFamilyOrSaysWhatIsMissing) {
    struct Case {
        std::vector<std::string_view> args;
        std::string row;  // empty: no row
        std::string family;
        bool help;
        std::string problem;
    };
    const std::vector<Case> cases{
        {{}, "", "", false, "no command"},
        {{"frob"}, "", "", false, "unknown command frob"},
        {{"box"}, "", "box", false, "box needs ls or end"},
        {{"box", "--help"}, "", "box", true, ""},
        {{"box", "up"}, "", "box", false, "unknown box command up"},
        {{"box", "ls"}, "box ls", "", false, ""},
        {{"box", "end", "n", "-h"}, "box end", "", true, ""},
        // Help anywhere before "--" wins over what is wrong with the rest.
        {{"go", "--loud", "--help"}, "go", "", true, ""},
        // Behind "--" it is the program's.
        {{"go", "n", "--", "p", "--help"}, "go", "", false, ""},
    };
    for (const Case& c : cases) {
        std::string line;
        for (auto a : c.args) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        CommandLine r = read(c.args);
        EXPECT_EQ(r.invocation ? std::string(r.invocation->command().name) : std::string(), c.row);
        EXPECT_EQ(r.family, c.family);
        EXPECT_EQ(r.help, c.help);
        EXPECT_EQ(r.problem, c.problem);
    }
}

TEST(CommandTable, HelpShowsEveryOptionOfTheRow) {
    std::string go = help_of(kTable, kTable[0]);
    EXPECT_EQ(go.rfind("usage: morv go NAME\ngoes\noptions:\n", 0), 0u) << go;
    for (const char* line : {"  --key KEY             a value\n", "  -q, --quiet           a flag\n",
                             "  --ssh DESTINATION     ", "  --install-agent       ", "  --help                this text\n"})
        EXPECT_NE(go.find(line), std::string::npos) << line << " in\n" << go;
    std::string box = help_of_family(kTable, "box");
    EXPECT_NE(box.find("usage: morv box ls\n"), std::string::npos) << box;
    EXPECT_NE(box.find("usage: morv box end NAME\n"), std::string::npos) << box;
    EXPECT_EQ(box.find("--ssh"), std::string::npos) << box;
    std::string all = overview(kTable);
    EXPECT_NE(all.find("usage: morv go NAME\n"), std::string::npos) << all;
    EXPECT_NE(all.find("       morv box end NAME\n"), std::string::npos) << all;
}

// Two rows answering to one word, or an option a row shares with the
// agent's options, would make one of them unreachable.
TEST(CommandTable, MorvsRowsAndOptionsAreEachReachable) {
    std::set<std::string> spellings;
    for (const CommandEntry& row : command_table()) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_NE(row.run, nullptr);
        EXPECT_FALSE(row.summary.empty());
        EXPECT_LE(row.min_words, row.max_words);
        EXPECT_TRUE(spellings.insert(std::string(row.name)).second);
        std::string_view rest = row.aliases;
        while (!rest.empty()) {
            auto blank = rest.find(' ');
            EXPECT_TRUE(spellings.insert(std::string(rest.substr(0, blank))).second) << rest;
            rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        }
        std::set<std::string> options{"help"};
        std::set<char> letters{'h'};
        auto add = [&](const OptionEntry& o) {
            EXPECT_TRUE(options.insert(std::string(o.name)).second) << o.name;
            if (o.letter) {
                EXPECT_TRUE(letters.insert(o.letter).second) << o.letter;
            }
        };
        for (const OptionEntry& o : row.options) add(o);
        if (row.flags & kWhereOptions)
            for (const OptionEntry& o : where_options()) add(o);
    }
}

// A "--" before a row's names are all given is a usage error of that row, at
// every position, for every row that takes a program: nothing runs.
TEST(CommandTable, MorvsRowsRefuseAProgramBeforeTheirNames) {
    int rows = 0;
    for (const CommandEntry& row : command_table()) {
        if (!(row.flags & kTakesProgram) || row.min_words == 0) continue;
        ++rows;
        for (std::size_t given = 0; given < row.min_words; ++given) {
            std::vector<std::string> words;
            for (std::string_view rest = row.name; !rest.empty();) {
                auto blank = rest.find(' ');
                words.emplace_back(rest.substr(0, blank));
                rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
            }
            words.insert(words.end(), given, "n");
            words.insert(words.end(), {"--", "x"});
            std::string line;
            for (const std::string& w : words) line += " " + w;
            SCOPED_TRACE(line);
            std::vector<std::string_view> args(words.begin(), words.end());
            CommandLine r = read_command_line(command_table(), args);
            ASSERT_TRUE(r.invocation);
            EXPECT_EQ(r.problem, row.words_problem);

            std::vector<char*> argv{const_cast<char*>("morv")};
            for (std::string& w : words) argv.push_back(w.data());
            EXPECT_EQ(run_command_line(command_table(), static_cast<int>(argv.size()), argv.data()), 2);
        }
    }
    EXPECT_GE(rows, 4) << "attach, new, send and run take a program";
}

}  // namespace morv::cli
