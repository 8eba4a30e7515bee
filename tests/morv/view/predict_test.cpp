// Guessed echo drawn over the user's terminal: a terminal model takes
// everything the guesses write, around the program's real output, and must
// show the guesses where the program will echo, show none it should not, and
// end with exactly the program's own screen once they are put back.
#include <gtest/gtest.h>

#include "morv/tty/screen.h"
#include "morv/view/predict.h"

using morv::view::PredictMode;
using morv::view::Predictor;
using morv::tty::Screen;

namespace {

constexpr int kRows = 6, kCols = 40;

// A session whose program answers when the test says: the picture is the
// program's screen as the client reads it, the terminal what the user sees.
struct Session {
    explicit Session(PredictMode mode = PredictMode::Always, bool agent_counts = true)
        : predictor(mode), counts(agent_counts) {
        predictor.round_trip(200);
    }
    Screen picture{kRows, kCols}, terminal{kRows, kCols};
    Predictor predictor;
    bool counts;             // the agent says how much input the program had
    std::uint64_t now = 1000;
    std::uint64_t sent = 0;  // input bytes sent
    std::uint64_t had = 0;   // ... and given to the program

    void key(const std::string& k) {
        sent += k.size();
        predictor.typed(picture, k, sent, now);
        terminal.feed(predictor.draw(picture));
    }
    // Output the program wrote once it had every key sent so far (early:
    // before it had the last ones).
    void out(const std::string& bytes, bool early = false) {
        if (!early) had = sent;
        terminal.feed(predictor.put_back(picture));
        terminal.feed(bytes);
        picture.feed(bytes);
        predictor.output(picture, now, counts ? std::optional<std::uint64_t>(had) : std::nullopt);
        terminal.feed(predictor.draw(picture));
    }
    void later(std::uint64_t ms) {
        now += ms;
        predictor.judge(picture, now);
        terminal.feed(predictor.draw(picture));
    }
    std::string row(int r) {
        auto rows = terminal.text();
        return r < static_cast<int>(rows.size()) ? rows[static_cast<std::size_t>(r)] : "";
    }
};

// One step of a case: a key, the program's output, time passing, the line
// discipline changing; each followed by what the terminal's row shows.
struct Step {
    enum Kind { Key, Out, Early, Later, NoEcho } kind;
    std::string text;  // the key or the output; Later: milliseconds
    std::string shows;
    int row = 0;
};

void run(Session& s, const std::vector<Step>& steps) {
    int n = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE("step " + std::to_string(++n) + ": " + testing::PrintToString(st.text));
        switch (st.kind) {
            case Step::Key: s.key(st.text); break;
            case Step::Out: s.out(st.text); break;
            case Step::Early: s.out(st.text, true); break;
            case Step::Later: s.later(std::stoull(st.text)); break;
            case Step::NoEcho: s.predictor.line_discipline(false, true); break;
        }
        EXPECT_EQ(s.row(st.row), st.shows);
    }
    // Put back, the terminal is the program's screen, cell for cell.
    s.terminal.feed(s.predictor.put_back(s.picture));
    EXPECT_EQ(s.terminal.text(), s.picture.text());
    EXPECT_EQ(s.terminal.cursor(), s.picture.cursor());
    EXPECT_EQ(s.terminal.paint(true), s.picture.paint(true)) << "cells, colours, pen and cursor alike";
}

// A prompt whose first key the program has echoed: its epoch is confirmed.
std::vector<Step> echoed_prompt(std::vector<Step> then) {
    std::vector<Step> steps{
        {Step::Out, "$ ", "$"},
        {Step::Key, "l", "$"},  // nothing echoed in this epoch yet: not shown
        {Step::Out, "l", "$ l"},
    };
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

}  // namespace

TEST(Predictor, GuessesShowWhereTheProgramEchoesAndGoBackWhenWrong) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::uint64_t taken_back;
    };
    const std::vector<Case> cases{
        {"typing at the end of the line",
         echoed_prompt({{Step::Key, "s", "$ ls"},
                        {Step::Key, " -a", "$ ls -a"},
                        {Step::Out, "s", "$ ls -a"},
                        {Step::Out, " -a", "$ ls -a"}}),
         0},
        {"a wrong guess is taken back once the program has had the key",
         echoed_prompt({{Step::Key, "x", "$ lx"},
                        {Step::Out, "X", "$ lx"},  // its own echo may still come
                        {Step::Later, "40", "$ lX"}}),
         1},
        {"output before the program had the key leaves the guess",
         echoed_prompt({{Step::Key, "s", "$ ls"}, {Step::Early, "\a", "$ ls"}, {Step::Later, "500", "$ ls"},
                        {Step::Out, "s", "$ ls"}}),
         0},
        {"a key never answered is given up",
         echoed_prompt({{Step::Key, "s", "$ ls"}, {Step::Later, "3000", "$ l"}}), 1},
        {"backspace",
         echoed_prompt({{Step::Key, "s", "$ ls"},
                        {Step::Key, "\x7f", "$ l"},
                        {Step::Out, "s", "$ l"},
                        {Step::Out, "\b \b", "$ l"},
                        {Step::Key, "\x7f\x7f", "$"},
                        {Step::Out, "\b \b", "$"}}),
         0},
        {"left, then a character goes in before the rest",
         echoed_prompt({{Step::Key, "s", "$ ls"},
                        {Step::Out, "s", "$ ls"},
                        {Step::Key, "\x1b[D", "$ ls"},
                        {Step::Key, "X", "$ lXs"},
                        {Step::Key, "\x1bOC", "$ lXs"},
                        {Step::Key, "!", "$ lXs!"},
                        {Step::Out, "\b", "$ lXs!"},
                        {Step::Out, "Xs\b", "$ lXs!"},
                        {Step::Out, "\x1b[C!", "$ lXs!"}}),
         0},
        {"a right-hand prompt stays where it is",
         {{Step::Out, "$ \x1b[31G[rp]\x1b[3G", "$                             [rp]"},
          {Step::Key, "a", "$                             [rp]"},
          {Step::Out, "a", "$ a                           [rp]"},
          {Step::Key, "bc", "$ abc                         [rp]"},
          {Step::Out, "bc", "$ abc                         [rp]"}},
         0},
        {"Enter ends the epoch: the next line's keys wait for an echo",
         echoed_prompt({{Step::Key, "\r", "$ l"},
                        {Step::Key, "x", "$ l"},  // before the program answered Enter: not guessed
                        {Step::Out, "\r\n$ x", "$ x", 1},
                        {Step::Key, "y", "$ x", 1},
                        {Step::Out, "y", "$ xy", 1},
                        {Step::Key, "z", "$ xyz", 1}}),
         0},
        {"a password prompt shows nothing typed (the agent says echo is off)",
         echoed_prompt({{Step::Key, "\r", "$ l"},
                        {Step::Out, "\r\nPassword: ", "Password:", 1},
                        {Step::NoEcho, "", "Password:", 1},
                        {Step::Key, "s", "Password:", 1},
                        {Step::Key, "ecret", "Password:", 1},
                        {Step::Later, "2000", "Password:", 1}}),
         0},
        {"a password prompt shows nothing typed (an agent that does not say)",
         echoed_prompt({{Step::Key, "\r", "$ l"},
                        {Step::Out, "\r\nPassword: ", "Password:", 1},
                        {Step::Key, "s", "Password:", 1},
                        {Step::Key, "ecret", "Password:", 1},
                        {Step::Later, "3000", "Password:", 1}}),
         0},
        {"output that scrolls the line takes the guesses back",
         echoed_prompt({{Step::Key, "s", "$ ls"}, {Step::Out, "\r\n[1]+  Done\r\n", "$ l"}}), 1},
        {"a wide character in what moves right is not guessed at",
         echoed_prompt({{Step::Out, "\xe6\xbc\xa2x\x1b[3D", "$ l\xe6\xbc\xa2x"},
                        {Step::Key, "b", "$ l\xe6\xbc\xa2x"},
                        {Step::Out, "b\xe6\xbc\xa2x\x1b[3D", "$ lb\xe6\xbc\xa2x"},
                        {Step::Key, "c", "$ lb\xe6\xbc\xa2x"}}),
         0},
        {"a guess right up to the last column but one, none in it",
         {{Step::Out, "$ " + std::string(kCols - 5, '='), "$ " + std::string(kCols - 5, '=')},
          {Step::Key, "a", "$ " + std::string(kCols - 5, '=')},
          {Step::Out, "a", "$ " + std::string(kCols - 5, '=') + "a"},
          {Step::Key, "b", "$ " + std::string(kCols - 5, '=') + "ab"},
          {Step::Key, "c", "$ " + std::string(kCols - 5, '=') + "ab"}},
         0},
        {"coloured input is drawn in the program's pen",
         {{Step::Out, "\x1b[1;32m$ \x1b[0;33m", "$"},
          {Step::Key, "a", "$"},
          {Step::Out, "a", "$ a"},
          {Step::Key, "b", "$ ab"},
          {Step::Out, "b\x1b[0m", "$ ab"}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        run(s, c.steps);
        EXPECT_EQ(s.predictor.taken_back(), c.taken_back);
    }
}

// Without the agent's count of the input the program had, a guess is judged
// once its echo is overdue by the round trip.
TEST(Predictor, WithoutTheAgentsCountAGuessIsJudgedByTime) {
    Session s(PredictMode::Always, false);
    run(s, echoed_prompt({{Step::Key, "s", "$ ls"},
                          {Step::Out, "\a", "$ ls"},  // the bell of something else
                          {Step::Later, "100", "$ ls"},
                          {Step::Later, "1000", "$ l"}}));
    EXPECT_EQ(s.predictor.taken_back(), 1u);
}

TEST(Predictor, ModesOfFullScreenProgramsTurnGuessingOff) {
    for (const char* mode : {"\x1b[?1049h", "\x1b[?25l", "\x1b[?1000h", "\x1b[?1002h", "\x1b[4h", "\x1b[?6h"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(mode)));
        Session s;
        run(s, echoed_prompt({{Step::Key, "s", "$ ls"}}));
        // Turned on while a guess waits: it goes, and no key is guessed any
        // more, echoed or not.
        s.out(mode);
        for (const char* k : {"t", "u", "\x7f"}) {
            s.key(k);
            EXPECT_EQ(s.terminal.paint(true), s.picture.paint(true));
            s.out(k);
            s.key("v");
            EXPECT_EQ(s.terminal.paint(true), s.picture.paint(true));
            s.out("v");
        }
        EXPECT_EQ(s.predictor.taken_back(), 0u);
    }
}

// Adaptive guessing shows guesses only on a slow link, or once a key has
// waited long for its echo; on a very slow one they are underlined until
// the program confirms them.
TEST(Predictor, AdaptiveGuessesFollowTheRoundTrip) {
    struct Case {
        const char* what;
        std::vector<std::uint64_t> round_trips;  // as measured, in order
        std::uint64_t wait;  // before the second key's echo
        bool shown, underlined;
    };
    const std::vector<Case> cases{
        {"this host", {1, 1, 1, 1}, 0, false, false},
        {"this host, its first answer queued behind output", {400, 1, 1}, 0, false, false},
        {"a key that waited", {1, 1, 1, 1}, Predictor::kGlitchMs, true, false},
        {"across a continent", {70, 70, 70, 70}, 0, true, false},
        {"across an ocean", {200, 200, 200, 200}, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Predictor p(PredictMode::Adaptive);
        for (std::uint64_t ms : c.round_trips) p.round_trip(ms);
        Screen picture(kRows, kCols), terminal(kRows, kCols);
        std::uint64_t now = 1000, sent = 0;
        auto out = [&](std::string_view bytes) {
            terminal.feed(p.put_back(picture));
            terminal.feed(bytes);
            picture.feed(bytes);
            p.output(picture, now, sent);
            terminal.feed(p.draw(picture));
        };
        out("$ ");
        p.typed(picture, "a", ++sent, now);
        out("a");
        p.typed(picture, "b", ++sent, now);
        terminal.feed(p.draw(picture));
        if (c.wait) {
            now += c.wait;
            p.judge(picture, now);
            terminal.feed(p.draw(picture));
        }
        EXPECT_EQ(terminal.text(), std::vector<std::string>{c.shown ? "$ ab" : "$ a"});
        EXPECT_EQ(terminal.cell(0, 3).pen.find(";4m") != std::string::npos, c.underlined);
        out("b");
        EXPECT_EQ(terminal.paint(true), picture.paint(true)) << "confirmed: the program's own cells";
    }
}
