#include "morv/cli/table.h"

#include <algorithm>

#include "common/wire/frame.h"
#include "morv/tty/failure.h"
#include "morv/tty/text.h"

namespace morv::cli {

namespace {

// Shared by the rows that carry kWhereOptions. A letter of 0 means there is no short form, and an
// empty value name means the option takes no value.
constexpr OptionEntry kWhere[] = {
    {"ssh", 0, "DESTINATION", "the session lives on DESTINATION, reached through ssh"},
    {"ssh-option", 0, "OPTION", "passed to ssh as it is (repeatable), e.g. --ssh-option=-p2222"},
    {"agent", 0, "PATH", "the agent to run (default: morv-agent beside morv, or on PATH)"},
    {"install-agent", 0, "", "put the agent on an ssh host that lacks it, without asking"},
};

constexpr std::string_view kKeys =
    "keys while attached:\n"
    "  Ctrl-\\                detach at once (the session runs on)\n"
    "  Ctrl-V Ctrl-\\         send Ctrl-\\ itself to the program\n"
    "  Ctrl-C                while reconnecting: give up\n"
    "environment: MORV_DETACH_KEY sets the detach key, MORV_SSH the ssh command,\n"
    "             MORV_AGENT_DIR the agent's state directory, MORV_HISTORY the lines\n"
    "             a fresh attach writes above the screen (as --history), MORV_PREDICT\n"
    "             when typing shows before its echo (as --predict)\n";

// Help lines start their text in this column.
constexpr std::size_t kHelpColumn = 24;

bool is_help_word(std::string_view w) { return w == "--help" || w == "-h"; }

// The blank must follow the family at once: for the family "box", the row "box ls" belongs, but
// "box" and "boxes ls" do not.
bool in_family(const CommandEntry& row, std::string_view family) {
    return row.name.size() > family.size() && row.name.starts_with(family) && row.name[family.size()] == ' ';
}

// Aliases are words with one blank between them. At the last one find gives npos, so substr takes
// all that remains and it is compared before the loop ends.
bool names(const CommandEntry& row, std::string_view word) {
    if (row.name == word) return true;
    for (std::string_view rest = row.aliases; !rest.empty();) {
        auto blank = rest.find(' ');
        if (rest.substr(0, blank) == word) return true;
        if (blank == std::string_view::npos) break;
        rest.remove_prefix(blank + 1);
    }
    return false;
}

// A nonzero letter searches by letter and ignores the name; 0 searches by name. The row's own
// options come first, so they win over a shared one of the same name.
const OptionEntry* find_option(const CommandEntry& row, std::string_view name, char letter) {
    auto matches = [&](const OptionEntry& o) { return letter ? o.letter == letter : o.name == name; };
    for (const OptionEntry& o : row.options)
        if (matches(o)) return &o;
    if (row.flags & kWhereOptions)
        for (const OptionEntry& o : kWhere)
            if (matches(o)) return &o;
    return nullptr;
}

std::string synopsis(const CommandEntry& row) {
    // Appended piece by piece here and below: g++ 12 at -O3 warns wrongly
    // about the temporaries of "text" + string.
    std::string s = "morv ";
    s += row.name;
    if (!row.args.empty()) s.append(" ").append(row.args);
    return s;
}

std::string option_lines(std::span<const OptionEntry> options) {
    std::string out;
    for (const OptionEntry& o : options) {
        std::string left = "  ";
        if (o.letter) left += std::string("-") + o.letter + ", ";
        left += "--" + std::string(o.name);
        if (!o.value.empty()) left.append(" ").append(o.value);
        // Pads to the help column but leaves at least two blanks. "  --ssh DESTINATION" is 19
        // characters and gets 5; a left side of 23 gets 2, and its text starts one column late.
        left.append(left.size() + 2 > kHelpColumn ? 2 : kHelpColumn - left.size(), ' ');
        std::string_view help = o.help;
        // A line feed in the help starts a new line, indented with blanks alone so that it stays
        // under the first.
        for (auto nl = help.find('\n'); nl != std::string_view::npos; nl = help.find('\n')) {
            out += left + std::string(help.substr(0, nl)) + "\n";
            left.assign(kHelpColumn, ' ');
            help.remove_prefix(nl + 1);
        }
        out += left + std::string(help) + "\n";
    }
    return out;
}

// The word that reads more about a row: its family's, or its own.
std::string_view help_name(const CommandEntry& row) {
    auto blank = row.name.find(' ');
    return blank == std::string_view::npos ? row.name : row.name.substr(0, blank);
}

std::string family_synopsis(std::span<const CommandEntry> table, std::string_view family) {
    std::string text;
    // Both prefixes are seven characters wide, which keeps the synopses aligned under the first.
    for (const CommandEntry& row : table)
        if (in_family(row, family)) text += (text.empty() ? "usage: " : "       ") + synopsis(row) + "\n";
    return text;
}

// "ls, end or upgrade": the subcommands of a family.
std::string subcommand_list(std::span<const CommandEntry> table, std::string_view family) {
    std::vector<std::string_view> subs;
    for (const CommandEntry& row : table)
        if (in_family(row, family)) subs.push_back(row.name.substr(family.size() + 1));
    std::string out;
    for (std::size_t i = 0; i < subs.size(); ++i) {
        if (i > 0) out += i + 1 == subs.size() ? " or " : ", ";
        out += subs[i];
    }
    return out;
}

// A family is not declared anywhere; it exists as long as some row's name begins with the word and
// a blank.
bool is_family(std::span<const CommandEntry> table, std::string_view word) {
    return std::any_of(table.begin(), table.end(), [&](const CommandEntry& r) { return in_family(r, word); });
}

int print(const std::string& text, int fd) { return write_all(fd, text.data(), text.size()) ? tty::kExitOk : tty::kExitFailure; }

// Reads the words after the command's own against its row: options anywhere
// before "--", each taking its value as the next word or after "=".
std::string read_options(Invocation& inv, std::span<const std::string_view> args) {
    const CommandEntry& row = inv.command();
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view w = args[i];
        if (w == "--") {
            if (!(row.flags & kTakesProgram)) return "unexpected --";
            for (++i; i < args.size(); ++i) inv.program.emplace_back(args[i]);
            if (inv.program.empty()) return "no program after --";
            break;
        }
        const OptionEntry* o = nullptr;
        std::string_view given;  // after "="
        bool has_value = false;
        if (w.starts_with("--")) {
            std::string_view key = w.substr(2);
            if (auto eq = key.find('='); eq != std::string_view::npos) {
                given = key.substr(eq + 1);
                key = key.substr(0, eq);
                has_value = true;
            }
            o = find_option(row, key, 0);
            if (!o) return "unknown option " + std::string(w);
        } else if (w.size() == 2 && w[0] == '-' && w[1] != '-') {
            o = find_option(row, {}, w[1]);
        }
        // Any other word, "-" and "-x" included, is one of the command's.
        if (!o) {
            inv.words.emplace_back(w);
            continue;
        }
        if (o->value.empty()) {
            if (has_value) return "--" + std::string(o->name) + " takes no value";
            inv.add(o->name, "");
            continue;
        }
        if (o->value.starts_with('[')) {
            // An optional value: after "=", or a number as the next word.
            if (!has_value && i + 1 < args.size() && !args[i + 1].empty() &&
                std::all_of(args[i + 1].begin(), args[i + 1].end(), [](char c) { return c >= '0' && c <= '9'; }))
                given = args[++i];
            inv.add(o->name, std::string(given));
            continue;
        }
        if (!has_value && i + 1 < args.size()) {
            given = args[++i];
            has_value = true;
        }
        if (!has_value || given.empty()) return "--" + std::string(o->name) + " needs a value";
        inv.add(o->name, std::string(given));
    }
    if (inv.words.size() < row.min_words || inv.words.size() > row.max_words) return std::string(row.words_problem);
    return "";
}

int usage_of_family(std::span<const CommandEntry> table, std::string_view family, std::string_view problem) {
    print("morv: " + tty::printable(problem) + "\n" + family_synopsis(table, family) + "(morv help " + std::string(family) +
              " tells more)\n",
          2);
    return tty::kExitUsage;
}

int usage_of_all(std::span<const CommandEntry> table, std::string_view problem) {
    print("morv: " + tty::printable(problem) + "\n" + overview(table), 2);
    return tty::kExitUsage;
}

}  // namespace

std::span<const OptionEntry> where_options() { return kWhere; }

std::string_view session_keys_text() { return kKeys; }

bool Invocation::has(std::string_view option) const {
    return std::any_of(given_.begin(), given_.end(), [&](const auto& g) { return g.first == option; });
}

// Searches from the back, so the last entry for a repeated option wins. The result is empty both
// for an option not given and for one stored without a value; has() tells them apart.
std::string Invocation::value(std::string_view option) const {
    for (auto it = given_.rbegin(); it != given_.rend(); ++it)
        if (it->first == option) return it->second;
    return {};
}

// Keeps every entry in its order, for options that may be repeated, such as --ssh-option.
std::vector<std::string> Invocation::values(std::string_view option) const {
    std::vector<std::string> out;
    for (const auto& g : given_)
        if (g.first == option) out.push_back(g.second);
    return out;
}

// The first matching row wins. An alias cannot contain a blank, so a name of two words matches
// only a row's full name.
const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
    for (const CommandEntry& row : table)
        if (names(row, name)) return &row;
    return nullptr;
}

// Leaves one of three results: neither family nor invocation, with a problem; a family, with help
// or a problem; or an invocation, with help, a problem or nothing against running it. A row that
// matches the first word wins over a family of that name.
CommandLine read_command_line(std::span<const CommandEntry> table, std::span<const std::string_view> args) {
    CommandLine line;
    if (args.empty()) {
        line.problem = "no command";
        return line;
    }
    std::string_view first = args[0];
    const CommandEntry* row = find_command(table, first);
    std::size_t own = 1;  // words that name the row
    if (!row && is_family(table, first)) {
        // A view of the table's own text, which outlives the arguments.
        for (const CommandEntry& r : table)
            if (in_family(r, first)) line.family = r.name.substr(0, first.size());
        // The family's name alone is a problem that lists its subcommands; followed by a help word
        // it is a request for help.
        if (args.size() < 2 || is_help_word(args[1])) {
            line.help = args.size() >= 2;
            if (!line.help) line.problem = std::string(first) + " needs " + subcommand_list(table, first);
            return line;
        }
        // The joined name is a temporary, which is fine because only the pointer to the row is
        // kept.
        row = find_command(table, std::string(first) + " " + std::string(args[1]));
        if (!row) {
            line.problem = "unknown " + std::string(first) + " command " + std::string(args[1]);
            return line;
        }
        // Must be cleared once the row is found: run_command_line tests the family first and would
        // print its usage instead of running the command.
        line.family = {};
        own = 2;
    }
    if (!row) {
        line.problem = "unknown command " + std::string(first);
        return line;
    }
    line.invocation.emplace(table, *row);
    auto rest = args.subspan(own);
    // Looked for before the options are read, so that a mistake elsewhere on the line does not
    // hide the help. The search stops at --, which leaves a --help after it to the program.
    for (std::string_view w : rest) {
        if (w == "--") break;
        if (is_help_word(w)) line.help = true;
    }
    if (!line.help) line.problem = read_options(*line.invocation, rest);
    return line;
}

std::string overview(std::span<const CommandEntry> table) {
    std::string text = "usage:";
    bool first = true;
    auto line = [&](const std::string& s) {
        text += (first ? " " : "       ") + s + "\n";
        first = false;
    };
    for (const CommandEntry& row : table)
        if (row.section == Section::Agent) line(synopsis(row));
    // The rows of this section share one line, joined by " | ", unlike the others, which get a
    // line each.
    std::string about;
    for (const CommandEntry& row : table)
        if (row.section == Section::Morv) about += (about.empty() ? "" : " | ") + synopsis(row);
    if (!about.empty()) line(about);
    // Placed before the local sessions because the heading speaks of the commands above it.
    text += "options of every command above:\n" + option_lines(kWhere);
    text += "local sessions, kept by Morv Helper:\n";
    for (const CommandEntry& row : table)
        if (row.section == Section::Local) text += "       " + synopsis(row) + "\n";
    return text;
}

std::string help_of(std::span<const CommandEntry>, const CommandEntry& row) {
    std::string text = "usage: " + synopsis(row) + "\n" + std::string(row.summary) + "\n";
    text += "options:\n" + option_lines(row.options);
    if (row.flags & kWhereOptions) text += option_lines(kWhere);
    // Written out because read_command_line handles --help itself, without looking it up as an
    // option. Its blanks are counted by hand to match kHelpColumn, so the two must change
    // together.
    text += "  --help                this text\n";
    text += row.notes;
    if (row.flags & kSessionKeys) text += kKeys;
    return text;
}

std::string help_of_family(std::span<const CommandEntry> table, std::string_view family) {
    std::string text;
    for (const CommandEntry& row : table)
        if (in_family(row, family)) {
            // Puts an empty line between two commands, but none before the first.
            if (!text.empty()) text += "\n";
            text += help_of(table, row);
        }
    return text;
}

int usage_error(const Invocation& inv, std::string_view problem) {
    std::string_view more = help_name(inv.command());
    print("morv: " + tty::printable(problem) + "\nusage: " + synopsis(inv.command()) + "\n(morv " + std::string(more) +
              " --help tells more)\n",
          2);
    return tty::kExitUsage;
}

int run_command_line(std::span<const CommandEntry> table, int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + std::max(argc, 1));
    CommandLine line = read_command_line(table, args);
    if (!line.family.empty()) {
        if (line.help) return print(help_of_family(table, line.family), 1);
        return usage_of_family(table, line.family, line.problem);
    }
    if (!line.invocation) return usage_of_all(table, line.problem);
    if (line.help) return print(help_of(table, line.invocation->command()), 1);
    if (!line.problem.empty()) return usage_error(*line.invocation, line.problem);
    // A failure anywhere in a command is said here, in the one voice.
    try {
        return line.invocation->command().run(*line.invocation);
    } catch (const std::exception& e) {
        tty::failure(e.what());
        return tty::kExitFailure;
    }
}

}  // namespace morv::cli
