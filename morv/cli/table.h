// The command table: one row per command, holding its name, its options and
// its usage text. The command line is read against the rows and `help` is
// written from them, so neither can drift from the other; a new command is
// one more row and the function it runs.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morv::cli {

struct OptionEntry {
    std::string_view name;   // the word after "--"
    char letter = 0;         // also given as "-x"; 0 for none
    // What its value is called in usage ("KEY"); empty for a flag; in
    // brackets ("[N]") for a value that may be left out, given after "=" or
    // as a number in the next word.
    std::string_view value;
    std::string_view help;   // one line for help; a "\n" continues it below
};

// Where a command sits in the overview.
enum class Section {
    Agent,  // sessions of the agent, here or over ssh
    Local,  // local sessions, kept by Morv Helper
    Morv,   // about morv itself (help, version)
};

// Parts that rows share.
enum RowFlags : unsigned {
    kWhereOptions = 1u << 0,  // the options that name the agent (--ssh, --agent, ...)
    kTakesProgram = 1u << 1,  // "-- PROGRAM [ARG...]" may end the line
    kSessionKeys = 1u << 2,   // help tells the keys of a session shown here
    kStartsAgent = 1u << 3,   // may start the agent's daemon where none runs (it creates sessions)
};

class Invocation;
using CommandFn = int (*)(const Invocation&);

struct CommandEntry {
    // "attach", or a word and its subcommand ("helper ls").
    std::string_view name;
    std::string_view args;     // usage after the name
    std::string_view summary;  // what it does, for help
    std::span<const OptionEntry> options;
    unsigned flags = 0;
    Section section = Section::Agent;
    // How many words (NAME, TEXT, ...) it takes, and what is said otherwise.
    std::size_t min_words = 0, max_words = 0;
    std::string_view words_problem;
    CommandFn run = nullptr;
    std::string_view aliases;  // other spellings of the name, blank-separated
    std::string_view notes;    // more for help, after the options
};

// The options that name the agent, shared by every row with kWhereOptions.
std::span<const OptionEntry> where_options();

// One command line read against its row.
class Invocation {
public:
    Invocation(std::span<const CommandEntry> table, const CommandEntry& command) : table_(table), command_(&command) {}

    const CommandEntry& command() const { return *command_; }
    std::span<const CommandEntry> table() const { return table_; }

    std::vector<std::string> words;    // the words that are not options, before "--"
    std::vector<std::string> program;  // behind "--"

    bool has(std::string_view option) const;
    // The value last given for the option; empty when none was.
    std::string value(std::string_view option) const;
    // Every value given for the option, in order.
    std::vector<std::string> values(std::string_view option) const;

    void add(std::string_view option, std::string value) { given_.emplace_back(option, std::move(value)); }

private:
    std::span<const CommandEntry> table_;
    const CommandEntry* command_;
    std::vector<std::pair<std::string_view, std::string>> given_;
};

// What a command line comes to before anything runs.
struct CommandLine {
    std::optional<Invocation> invocation;  // set when it names a row
    std::string problem;                   // why it cannot run; empty when it can
    // The word of a command with subcommands, when the line goes no further
    // ("helper"); help and usage then show all of its rows.
    std::string_view family;
    bool help = false;  // --help or -h was given
};

// args are the words after the program's name.
CommandLine read_command_line(std::span<const CommandEntry> table, std::span<const std::string_view> args);

// Reads the line, prints help or the usage problem, or runs the row.
int run_command_line(std::span<const CommandEntry> table, int argc, char** argv);

// Texts from the table.
std::string overview(std::span<const CommandEntry> table);
std::string help_of(std::span<const CommandEntry> table, const CommandEntry& row);
std::string help_of_family(std::span<const CommandEntry> table, std::string_view family);
// What a session shown on this terminal answers to, for help.
std::string_view session_keys_text();

// The row called name (or its alias); nullptr for none. A family's word
// alone names no row.
const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name);

// A usage problem of an invocation: the problem, the row's usage, and where
// to read more, on standard error. Returns the usage exit status.
int usage_error(const Invocation& inv, std::string_view problem);

}  // namespace morv::cli
