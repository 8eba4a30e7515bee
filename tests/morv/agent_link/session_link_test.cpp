// The session link over a transport the test holds the far end of (a socket
// pair): the test plays the agent, answering, sending output and breaking
// the connection, and the link has to attach again from the exact byte it
// reached, say what it skipped, and give up or fail as it should.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <deque>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "common/base/clock.h"
#include "common/base/fd.h"
#include "common/wire/frame.h"
#include "morv/agent_link/session_link.h"
#include "morv/tty/failure.h"

namespace morv::link {

namespace {

constexpr std::uint64_t kDeadlineMs = 20000;

class PairTransport final : public Transport {
public:
    PairTransport(UniqueFd end, int status) : end_(std::move(end)), status_(status) {}
    int in_fd() const override { return end_.get(); }
    int out_fd() const override { return end_.get(); }
    int side_fd() const override { return -1; }
    void read_side() override {}
    ssize_t receive(char* buf, std::size_t n) override { return read_stream(end_.get(), buf, n); }
    bool send(ByteQueue& frames) override { return buf_flush(frames, end_.get()); }
    bool keepalive() const override { return false; }
    const std::string& found_agent() const override { return none_; }
    int close(int) override {
        end_.reset();
        return status_;
    }
    std::string failure(int status) const override { return "the pair ended with status " + std::to_string(status); }

private:
    UniqueFd end_;
    int status_;  // what the pair "ended with"
    std::string none_;
};

// The agent's end of one connection.
struct FarEnd {
    UniqueFd fd;
    FrameDecoder decoder;

    // The next request, waiting for it.
    Frame take() {
        const std::uint64_t until = now_ms() + kDeadlineMs;
        for (;;) {
            Frame f;
            if (decoder.take(f) == FrameDecoder::Result::Frame) return f;
            pollfd p{fd.get(), POLLIN, 0};
            if (now_ms() >= until || ::poll(&p, 1, static_cast<int>(until - now_ms())) <= 0) {
                ADD_FAILURE() << "no request came";
                return {};
            }
            char buf[4096];
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n <= 0) {
                ADD_FAILURE() << "the link closed";
                return {};
            }
            decoder.feed(buf, static_cast<std::size_t>(n));
        }
    }
    void put(std::string_view text, std::string_view payload = {}) {
        ByteQueue q;
        queue_text(q, text);
        buf_append(q, payload.data(), payload.size());
        ASSERT_TRUE(write_all(fd.get(), q.head(), q.pending()));
    }
    // Hello and attach answered; the attach request is given back.
    Frame greet(std::uint64_t from) {
        EXPECT_EQ(take().op(), "hello");
        Frame attach = take();
        EXPECT_EQ(attach.op(), "attach");
        put(R"({"op":"ok","version":2})");
        put(R"({"op":"ok","from":)" + std::to_string(from) + "}");
        return attach;
    }
};

struct Recorder : SessionLink::Handler {
    std::string attach_request(AttachRequest a) override {
        resumes.push_back(a.since);
        a.name = "s";
        return link::attach_request(a);
    }
    bool attached(const Frame& reply) override {
        attaches.push_back(reply.num("from"));
        answers.push_back("attach");
        return true;
    }
    void behind_attach() override {
        if (!link || link->ever_attached()) return;
        for (const std::string& text : behind) link->request(text, kBehind);
    }
    void reply(const Frame& f, int tag) override {
        answers.push_back(std::string(f.op()) + " " + std::to_string(tag));
    }
    void attach_refused(const Frame& reply) override { failure = "refused: " + std::string(reply.str("message")); }
    void output(std::string_view bytes, std::uint64_t offset) override {
        EXPECT_EQ(offset, next_offset) << "output out of order";
        next_offset = offset + bytes.size();
        seen += bytes;
    }
    void skipped(std::uint64_t from, std::uint64_t to) override {
        skips.push_back({from, to});
        next_offset = to;
    }
    void pushed(const Frame& f) override { pushes.push_back(std::string(f.op())); }
    void down() override { ++downs; }
    void failed(std::string why) override { failure = std::move(why); }

    static constexpr int kBehind = 7;
    SessionLink* link = nullptr;      // set where the test asks behind the attach
    std::vector<std::string> behind;  // asked behind each attach until one is answered
    std::vector<std::string> answers;  // the attach's and the owner's, in the order they came
    std::vector<std::optional<std::uint64_t>> resumes;
    std::vector<std::int64_t> attaches;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> skips;
    std::vector<std::string> pushes;
    std::string seen;
    std::uint64_t next_offset = 0;
    int downs = 0;
    std::optional<std::string> failure;
};

// A link whose transports are socket pairs; refusing makes the next opens
// fail as an unreachable host does.
struct Fixture {
    view::Timers timers;
    Recorder rec;
    std::deque<FarEnd> ends;
    int opens = 0;
    bool refusing = false;
    int status = 3;  // of the transports opened from now on, when they close
    SessionLink link;

    explicit Fixture(std::uint64_t give_up_ms = view::kNever)
        : link(SessionLinkOptions{.target = {}, .name = "s", .give_up_ms = give_up_ms, .open = [this](const Target&) {
                   ++opens;
                   if (refusing) throw tty::Failure("host unreachable");
                   int sv[2];
                   EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
                   ends.push_back({UniqueFd(sv[1]), {}});
                   set_blocking(ends.back().fd.get());
                   return std::unique_ptr<Transport>(std::make_unique<PairTransport>(UniqueFd(sv[0]), status));
               }}, timers, rec) {}

    static void set_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

    // Rounds of the link's loop until done() holds; false at the deadline.
    template <typename Done>
    bool run_until(Done done) {
        const std::uint64_t until = now_ms() + kDeadlineMs;
        while (!done()) {
            if (now_ms() >= until) return false;
            view::Round round;
            link.plan(round);
            round.wait(timers.timeout(now_ms(), 100));
            link.on_ready(round);
            link.flush();
            timers.fire_due(now_ms());
        }
        return true;
    }
};

}  // namespace

TEST(SessionLink, ReattachesFromTheExactByteAfterABreakAndAfterASkip) {
    Fixture fx;
    fx.link.start();
    ASSERT_TRUE(fx.run_until([&] { return !fx.ends.empty(); }));
    fx.ends.back().greet(0);
    fx.ends.back().put(R"({"op":"data","n":5})", "hello");
    fx.ends.back().put(R"({"op":"state","busy":true})");
    ASSERT_TRUE(fx.run_until([&] { return fx.rec.seen == "hello" && fx.rec.pushes.size() == 1; }));

    // The connection breaks: the link tries again, from byte 5.
    fx.ends.back().fd.reset();
    ASSERT_TRUE(fx.run_until([&] { return fx.ends.size() == 2 && fx.ends.back().fd; }));
    ASSERT_TRUE(fx.run_until([&] { return fx.rec.downs == 1; }));
    Frame again = fx.ends.back().greet(5);
    EXPECT_EQ(again.num("since", -1), 5);
    fx.ends.back().put(R"({"op":"data","n":3})", " wo");
    // The agent moved the link past output trimmed from its log.
    fx.ends.back().put(R"({"op":"data","n":3,"from":20})", "rld");
    ASSERT_TRUE(fx.run_until([&] { return fx.rec.seen == "hello world"; }));
    EXPECT_EQ(fx.link.position(), 23u);
    ASSERT_EQ(fx.rec.skips.size(), 1u);
    EXPECT_EQ(fx.rec.skips[0], std::make_pair(std::uint64_t{8}, std::uint64_t{20}));

    // Answered from further on (trimmed meanwhile): that too is a skip.
    fx.ends.back().fd.reset();
    ASSERT_TRUE(fx.run_until([&] { return fx.ends.size() == 3 && fx.ends.back().fd; }));
    EXPECT_EQ(fx.ends.back().greet(40).num("since", -1), 23);
    ASSERT_TRUE(fx.run_until([&] { return fx.rec.attaches.size() == 3; }));
    ASSERT_EQ(fx.rec.skips.size(), 2u);
    EXPECT_EQ(fx.rec.skips[1], std::make_pair(std::uint64_t{23}, std::uint64_t{40}));
    EXPECT_EQ(fx.rec.resumes, (std::vector<std::optional<std::uint64_t>>{std::nullopt, 5, 23}));
    EXPECT_FALSE(fx.rec.failure);
}

TEST(SessionLink, GivesUpReconnectingAfterItsTimeSayingWhy) {
    Fixture fx(300);
    fx.link.start();
    ASSERT_TRUE(fx.run_until([&] { return !fx.ends.empty(); }));
    fx.ends.back().greet(0);
    ASSERT_TRUE(fx.run_until([&] { return fx.link.attached(); }));
    fx.refusing = true;
    fx.ends.back().fd.reset();
    ASSERT_TRUE(fx.run_until([&] { return fx.rec.failure.has_value(); }));
    EXPECT_EQ(*fx.rec.failure, "gave up reconnecting to the agent for s: host unreachable");
    // Tried more than once meanwhile, and nothing after giving up.
    EXPECT_GT(fx.opens, 2);
    EXPECT_FALSE(fx.timers.next());
}

// What the owner asks behind an attach travels with it, before any answer
// (the far end is read without the link's loop turning); it is asked again
// on a connection that replaces one whose attach was never answered, and
// the answers come to the owner in the order asked.
TEST(SessionLink, RequestsBehindTheAttachGoInItsFlightAndAreAnsweredInOrder) {
    Fixture fx;
    fx.rec.link = &fx.link;
    fx.rec.behind = {R"({"op":"claim"})", R"({"op":"commands","since":1})"};
    fx.link.start();
    ASSERT_EQ(fx.ends.size(), 1u);
    EXPECT_EQ(fx.ends[0].take().op(), "hello");
    EXPECT_EQ(fx.ends[0].take().op(), "attach");
    EXPECT_EQ(fx.ends[0].take().op(), "claim");
    EXPECT_EQ(fx.ends[0].take().op(), "commands");
    // Greeted, then lost before the attach was answered: tried again.
    fx.ends[0].put(R"({"op":"ok","version":2})");
    ASSERT_TRUE(fx.run_until([&] { return fx.link.waiting_for(Recorder::kBehind) && fx.link.queued() == 0; }));
    fx.ends[0].fd.reset();
    ASSERT_TRUE(fx.run_until([&] { return fx.ends.size() == 2; }));
    FarEnd& second = fx.ends[1];
    second.greet(0);
    EXPECT_EQ(second.take().op(), "claim");
    EXPECT_EQ(second.take().op(), "commands");
    second.put(R"({"op":"ok","claimed":true})");
    second.put(R"({"op":"error","message":"unknown op"})");
    ASSERT_TRUE(fx.run_until([&] { return fx.rec.answers.size() == 3; }));
    EXPECT_EQ(fx.rec.answers, (std::vector<std::string>{"attach", "ok 7", "error 7"}));
    EXPECT_FALSE(fx.rec.failure.has_value());
}

TEST(SessionLink, AFirstLinkThatBreaksBeforeAnyAnswerFailsAtOnce) {
    for (bool open_fails : {false, true}) {
        SCOPED_TRACE(open_fails);
        Fixture fx;
        fx.refusing = open_fails;
        fx.link.start();
        if (!open_fails) {
            ASSERT_TRUE(fx.run_until([&] { return !fx.ends.empty(); }));
            fx.ends.back().fd.reset();
        }
        ASSERT_TRUE(fx.run_until([&] { return fx.rec.failure.has_value(); }));
        EXPECT_EQ(*fx.rec.failure, open_fails ? "host unreachable" : "the pair ended with status 3");
        EXPECT_EQ(fx.opens, 1);
        EXPECT_EQ(fx.rec.downs, 0);
    }
}

// A relay killed before its answers came through was on its way to the
// agent: the link tries again, as for a link lost later; a crash fails.
TEST(SessionLink, AFirstLinkKilledOnItsWayIsTriedAgain) {
    struct Case {
        int status;
        bool tried_again;
    } cases[] = {{128 + SIGKILL, true}, {128 + SIGTERM, true}, {128 + SIGHUP, true}, {128 + SIGSEGV, false}, {1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Fixture fx;
        fx.status = c.status;
        fx.link.start();
        ASSERT_TRUE(fx.run_until([&] { return !fx.ends.empty(); }));
        fx.status = 3;
        fx.ends.back().fd.reset();
        if (c.tried_again) {
            ASSERT_TRUE(fx.run_until([&] { return fx.ends.size() == 2; }));
            fx.ends.back().greet(0);
            ASSERT_TRUE(fx.run_until([&] { return !fx.rec.answers.empty(); }));
            EXPECT_EQ(fx.rec.answers.front(), "attach");
            EXPECT_FALSE(fx.rec.failure.has_value());
        } else {
            ASSERT_TRUE(fx.run_until([&] { return fx.rec.failure.has_value(); }));
            EXPECT_EQ(*fx.rec.failure, "the pair ended with status " + std::to_string(c.status));
            EXPECT_EQ(fx.opens, 1);
        }
    }
}

TEST(SessionLink, RefusalsAreTheOwnersAndAHelloRefusedEndsTheLink) {
    Fixture fx;
    fx.link.start();
    ASSERT_TRUE(fx.run_until([&] { return !fx.ends.empty(); }));
    FarEnd& end = fx.ends.back();
    end.take();
    end.take();
    end.put(R"({"op":"ok","version":2})");
    end.put(R"({"op":"error","message":"no such session"})");
    ASSERT_TRUE(fx.run_until([&] { return fx.rec.failure.has_value(); }));
    EXPECT_EQ(*fx.rec.failure, "refused: no such session");

    Fixture refused;
    refused.link.start();
    ASSERT_TRUE(refused.run_until([&] { return !refused.ends.empty(); }));
    refused.ends.back().put(R"({"op":"error","message":"unsupported protocol version"})");
    ASSERT_TRUE(refused.run_until([&] { return refused.rec.failure.has_value(); }));
    EXPECT_EQ(*refused.rec.failure, "the agent refused the connection: unsupported protocol version");
    EXPECT_FALSE(refused.link.connected());
}

}  // namespace morv::link
