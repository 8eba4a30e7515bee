// morv attach across a link that holds every packet 100 ms each way (a
// network namespace of the test's own, a delaying switch, a real sshd),
// where it shows typing before the echo comes back: read by a terminal model
// with a scrollback, as the user's terminal keeps it. Nothing typed at a
// prompt that echoes nothing is ever drawn, a wrong guess gives way to what
// the program wrote, and what scrolls into the history is exactly what it is
// without guessing.
#include <gtest/gtest.h>

#include <functional>

#include "support/agent_harness.h"
#include "support/far_host.h"
#include "support/pty_fixture.h"

extern "C" {
#include <vterm.h>
}

using namespace morv::test;

namespace {

constexpr int kDelayMs = 100;
constexpr int kRows = 24, kCols = 80;

// A terminal as the user has it: a screen, and the lines that scrolled off
// its top, with the underlining of each cell (a guess on a slow link is
// underlined until it is confirmed).
class TerminalModel {
public:
    TerminalModel() : vt_(vterm_new(kRows, kCols)) {
        vterm_set_utf8(vt_, 1);
        VTermScreen* s = vterm_obtain_screen(vt_);
        static const VTermScreenCallbacks callbacks = [] {
            VTermScreenCallbacks cb{};
            cb.sb_pushline = [](int cols, const VTermScreenCell* cells, void* self) {
                std::string line;
                for (int c = 0; c < cols; ++c) line += text_of(cells[c]);
                static_cast<TerminalModel*>(self)->scrollback_.push_back(trimmed(line));
                return 1;
            };
            return cb;
        }();
        vterm_screen_set_callbacks(s, &callbacks, this);
        vterm_screen_enable_altscreen(s, 1);
        vterm_screen_reset(s, 1);
    }
    ~TerminalModel() { vterm_free(vt_); }
    TerminalModel(const TerminalModel&) = delete;
    TerminalModel& operator=(const TerminalModel&) = delete;

    // Takes what the client wrote since last time.
    void follow(PtyProcess& p) {
        p.pump();
        const std::string& all = p.screen();
        if (all.size() > seen_) vterm_input_write(vt_, all.data() + seen_, all.size() - seen_);
        seen_ = all.size();
    }
    bool until(PtyProcess& p, const std::function<bool()>& want, std::chrono::milliseconds timeout = 30s) {
        return wait_until([&] {
            follow(p);
            return want();
        }, timeout);
    }

    std::string row(int r) const {
        std::string line;
        for (int c = 0; c < kCols; ++c) line += text_of(cell(r, c));
        return trimmed(line);
    }
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (int r = 0; r < kRows; ++r) out.push_back(row(r));
        return out;
    }
    std::pair<int, int> cursor() const {
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
        return {pos.row, pos.col};
    }
    std::string cursor_row() const { return row(cursor().first); }
    bool underlined(int r, int c) const { return cell(r, c).attrs.underline != 0; }
    bool any_underlined() const {
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCols; ++c)
                if (underlined(r, c)) return true;
        return false;
    }
    const std::vector<std::string>& scrollback() const { return scrollback_; }

private:
    VTermScreenCell cell(int r, int c) const {
        VTermScreenCell cell{};
        vterm_screen_get_cell(vterm_obtain_screen(vt_), VTermPos{r, c}, &cell);
        return cell;
    }
    static std::string text_of(const VTermScreenCell& c) {
        if (c.chars[0] == 0 || c.chars[0] > 0x7e) return " ";  // the tests type ASCII
        return std::string(1, static_cast<char>(c.chars[0]));
    }
    static std::string trimmed(std::string s) {
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }

    VTerm* vt_;
    std::size_t seen_ = 0;
    std::vector<std::string> scrollback_;
};

// bash with its line editor at the far end, in a directory of its own.
std::string bash_in(const std::string& dir) {
    return "cd '" + dir + "' && exec env PS1='$ ' HISTFILE=/dev/null INPUTRC=/dev/null bash --norc --noprofile";
}

// zsh with a right-hand prompt, which its line editor keeps at the right edge.
constexpr const char* kRightPrompt = "[rp]";
std::string zsh_in(const std::string& dir) {
    return "cd '" + dir + "' && exec env PS1='$ ' RPROMPT='" + kRightPrompt + "' HISTFILE=/dev/null zsh -f";
}

// A row as the line editor's line: without a right-hand prompt at its end.
std::string line_of(std::string row, std::string_view right = kRightPrompt) {
    if (row.ends_with(right)) row.erase(row.size() - right.size());
    while (!row.empty() && row.back() == ' ') row.pop_back();
    return row;
}

// Types keys one at a time, each once the terminal shows what the one
// before did; a guess drawn before the echo lets the next key go sooner.
void type_keys(PtyProcess& p, TerminalModel& t, const std::string& keys, const std::string& prompt = "$ ") {
    std::string line = prompt;
    for (char k : keys) {
        line += k;
        p.type(std::string(1, k));
        // The model's rows end at their last visible character.
        const std::string shown = line.substr(0, line.find_last_not_of(' ') + 1);
        ASSERT_TRUE(t.until(p, [&] { return t.cursor_row() == shown; })) << shown << "\n" << t.cursor_row();
    }
}

// The session's first prompt, once the client is attached.
void at_prompt(PtyProcess& p, TerminalModel& t) {
    ASSERT_TRUE(t.until(p, [&] { return line_of(t.cursor_row()) == "$" && t.cursor().second == 2; }, 60s))
        << p.screen();
}

}  // namespace

// Guessing is on across this link (the guesses are underlined, as on a link
// this slow), yet not one character of an answer to a prompt that echoes
// nothing is ever sent to the terminal.
TEST(ClientSlowLink, APasswordPromptShowsNoTypedCharacter) {
    FarHost far(kDelayMs);
    if (!far.why_not.empty()) GTEST_SKIP() << far.why_not;
    TempDir home;
    PtyProcess p = far.attach("pw", bash_in(home.path()), {"--predict", "adaptive"});
    TerminalModel t;
    at_prompt(p, t);
    // Once the line editor has echoed a key, the next ones are guessed.
    p.type("e");
    ASSERT_TRUE(t.until(p, [&] { return t.cursor_row() == "$ e"; }));
    p.type("c");
    ASSERT_TRUE(t.until(p, [&] { return t.underlined(t.cursor().first, 3); })) << "no guess drawn";
    type_keys(p, t, "ho ready", "$ ec");
    p.type("\r");
    ASSERT_TRUE(t.until(p, [&] { return t.row(1) == "ready"; }));

    // A paste of the command, then the answers typed key by key.
    p.type("for i in 1 2 3; do read -rs -p \"pw$i: \" x; echo \"got:${#x}\"; done\r");
    for (int i = 1; i <= 3; ++i) {
        const std::string prompt = "pw" + std::to_string(i) + ":";
        ASSERT_TRUE(t.until(p, [&] { return t.cursor_row() == prompt; })) << p.screen();
        const std::size_t from = p.screen().size();
        for (char k : std::string("qzqzq")) p.type(std::string(1, k));
        p.type("\r");
        const std::string got = "got:5";
        ASSERT_TRUE(p.wait_for(got, 30s, from)) << p.screen().substr(from);
        const std::string between = p.screen().substr(from, p.screen().find(got, from) - from);
        EXPECT_EQ(between.find_first_of("qz"), std::string::npos) << testing::PrintToString(between);
    }
    p.type("\x1c");
    EXPECT_EQ(p.wait(10s), 0);
}

// A program that echoes letters as capitals: its first key's echo (a digit)
// shows that it echoes, the next key is guessed as typed, and the capital
// the program writes takes its place.
TEST(ClientSlowLink, AWrongGuessGivesWayToWhatTheProgramWrote) {
    FarHost far(kDelayMs);
    if (!far.why_not.empty()) GTEST_SKIP() << far.why_not;
    const std::string echoer =
        "exec python3 -c \"import os, tty\n"
        "tty.setraw(0)\n"
        "os.write(1, b'ready\\r\\n')\n"
        "while True:\n"
        "    c = os.read(0, 1)\n"
        "    if c == b'.': break\n"
        "    os.write(1, c.upper())\"";
    PtyProcess p = far.attach("caps", echoer, {"--predict", "adaptive"});
    TerminalModel t;
    ASSERT_TRUE(t.until(p, [&] { return t.row(0) == "ready"; }, 60s)) << p.screen();
    p.type("1");
    ASSERT_TRUE(t.until(p, [&] { return t.row(1) == "1"; }));
    const std::size_t from = p.screen().size();
    p.type("x");
    ASSERT_TRUE(t.until(p, [&] { return t.row(1) == "1X" && !t.any_underlined(); })) << t.row(1);
    EXPECT_NE(p.screen().find('x', from), std::string::npos) << "the guess was drawn";
    EXPECT_EQ(t.cursor(), std::pair(1, 2));
    p.type(".");
    EXPECT_EQ(p.wait(30s), 0);
}

// An editing run in a line editor (typing, backspaces, arrows, Ctrl-U, tab
// completion, history recall, output that scrolls), in bash and in zsh with
// a right-hand prompt, leaves the same history and screen on the terminal
// with guesses as without.
TEST(ClientSlowLink, TheScrollbackIsTheSameCellsAsWithoutGuessing) {
    FarHost far(kDelayMs);
    if (!far.why_not.empty()) GTEST_SKIP() << far.why_not;
    TempDir home;
    std::string lines;
    for (int i = 1; i <= 30; ++i) lines += "alpha line " + std::to_string(i) + "\n";
    write_file(home / "alpha.txt", lines);
    write_file(home / "beta.txt", "beta\n");

    struct Run {
        std::vector<std::string> scrollback, screen;
        bool guessed = false;
    };
    int runs = 0;
    auto edit = [&](const std::string& shell, const std::string& mode) {
        Run r;
        PtyProcess p = far.attach("edit" + std::to_string(++runs), shell, {"--predict", mode});
        TerminalModel t;
        at_prompt(p, t);
        struct Step {
            std::string keys;
            std::string line;  // the cursor's row once the keys have done their part
        };
        const std::vector<Step> steps{
            {"e", "$ e"},     {"cho one", "$ echo one"}, {"\x7f\x7f\x7f", "$ echo"},  {"two", "$ echo two"},
            {"\x1b[D\x1b[D\x1b[D", "$ echo two"},        {"x", "$ echo xtwo"},        {"\x1b[C", "$ echo xtwo"},
            {"\x05\x15", "$"},    {"cat al", "$ cat al"},    {"\t", "$ cat alpha.txt"},
            {"\x7f", "$ cat alpha.txt"},  // the blank the completion added
            {"\r", "$"},     {"\x1b[A", "$ cat alpha.txt"},   {"\x7f\x7f\x7f\x7f\x7f\x7f\x7f", "$ cat al"},
            {"\x15", "$"},    {"ls", "$ ls"},            {"\r", "$"},                 {"echo done", "$ echo done"},
            {"\r", "$"},
        };
        for (const Step& s : steps) {
            SCOPED_TRACE(testing::PrintToString(s.keys));
            // Each key on its own, as typed, not waiting for the echo.
            for (std::size_t i = 0; i < s.keys.size(); i += s.keys[i] == '\x1b' ? 3 : 1)
                p.type(s.keys.substr(i, s.keys[i] == '\x1b' ? 3 : 1));
            EXPECT_TRUE(t.until(p, [&] {
                r.guessed = r.guessed || t.any_underlined();
                return line_of(t.cursor_row()) == s.line && !t.any_underlined();
            })) << t.cursor_row();
        }
        EXPECT_TRUE(t.until(p, [&] {
            const auto rows = t.rows();
            return std::find(rows.begin(), rows.end(), "done") != rows.end() && line_of(t.cursor_row()) == "$";
        }));
        r.scrollback = t.scrollback();
        r.screen = t.rows();
        p.type("\x1c");
        EXPECT_EQ(p.wait(10s), 0);
        return r;
    };
    for (const std::string& shell : {bash_in(home.path()), zsh_in(home.path())}) {
        SCOPED_TRACE(shell);
        const Run plain = edit(shell, "never");
        const Run guessed = edit(shell, "adaptive");
        EXPECT_FALSE(plain.guessed);
        EXPECT_TRUE(guessed.guessed) << "guessing was on";
        EXPECT_FALSE(plain.scrollback.empty()) << "the output scrolled";
        EXPECT_EQ(guessed.scrollback, plain.scrollback);
        EXPECT_EQ(guessed.screen, plain.screen);
    }
}
