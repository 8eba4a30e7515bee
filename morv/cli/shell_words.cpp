/*
 * Walks the text once from left to right, growing one word at a time, and returns either the words
 * or a short reason why it stopped. Pieces that touch go into the same word however each is
 * quoted, so a"b c"'d' gives the one word ab cd. A word ends at a blank outside quotes or at the
 * end of the text.
 */
#include "morv/cli/shell_words.h"

#include <cstdlib>
#include <optional>

namespace morv::cli {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Inside double quotes a backslash escapes only these, as in the shell.
bool escapable_in_double_quotes(char c) { return c == '"' || c == '\\' || c == '$' || c == '`' || c == '\n'; }

}  // namespace

std::variant<std::vector<std::string>, std::string> split_shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::optional<std::string> word;  // set once the current word has begun (even as '')
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (blank(c)) {
            if (word) words.push_back(std::move(*word));
            word.reset();
            ++i;
            continue;
        }
        if (!word) {
            word.emplace();
            // ~ or ~/... at the start of a word, unquoted: the home directory.
            const char* home = std::getenv("HOME");
            // Tested only as a word begins, so a~ and '~' keep the tilde. Just the ~ is consumed:
            // ~/x becomes HOME followed by /x, while ~bob stays as typed, and so does ~ when HOME
            // is unset or empty.
            if (c == '~' && home && *home && (i + 1 == text.size() || text[i + 1] == '/' || blank(text[i + 1]))) {
                *word += home;
                ++i;
                continue;
            }
        }
        if (c == '\\') {
            if (i + 1 == text.size()) return std::string("a backslash ends it");
            // A backslash before a line feed joins the lines.
            if (text[i + 1] != '\n') *word += text[i + 1];
            i += 2;
        } else if (c == '\'') {
            auto end = text.find('\'', i + 1);
            if (end == std::string_view::npos) return std::string("a ' is not closed");
            *word += text.substr(i + 1, end - i - 1);
            i = end + 1;
        } else if (c == '"') {
            ++i;
            while (true) {
                if (i == text.size()) return std::string("a \" is not closed");
                char d = text[i];
                if (d == '"') break;
                // Before any other character the backslash itself is kept, so "a\b" stays three
                // characters long.
                if (d == '\\' && i + 1 < text.size() && escapable_in_double_quotes(text[i + 1])) {
                    if (text[i + 1] != '\n') *word += text[i + 1];
                    i += 2;
                    continue;
                }
                *word += d;
                ++i;
            }
            ++i;
        } else {
            *word += c;
            ++i;
        }
    }
    // The last word may have no blank after it to push it.
    if (word) words.push_back(std::move(*word));
    if (words.empty()) return std::string("it holds no command");
    return words;
}

}  // namespace morv::cli
