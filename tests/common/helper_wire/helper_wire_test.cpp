// The helper's frames over a real socket pair: limits, every failure text,
// descriptors riding on the prefix and never leaking, the field readers.

#include <atomic>
#include <csignal>
#include <sys/syscall.h>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/helper_wire/wire.h"
#include "support/helper_harness.h"

namespace morv::test {
namespace {

using namespace morv::helper::SessionHelperWire;
using nlohmann::json;

// Throws when there is no pair, because a constructor cannot use gtest's ASSERT macros and a test
// without sockets has nothing to check. Resetting one end gives the other its end of stream.
struct SocketPair {
    UniqueFd a, b;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

// Builds the four length bytes by hand, most significant first: prefix(5) is 00 00 00 05. Unlike
// encode_frame it takes no body, so a test can announce a length that does not match what follows.
std::string prefix(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

void sendBytes(int socket, const std::string& bytes, int fd = -1) { sendAll(std::span(bytes.data(), bytes.size()), socket, fd); }

// What readFrame makes of these bytes: the object's text, "end" for a clean
// end of stream, or the failure's text.
std::string readOutcome(const std::string& bytes, bool closeAfter = true) {
    // The writer has its own thread, so a send that fills the socket buffer cannot block the
    // reader that would empty it.
    SocketPair p;
    std::thread writer([&] {
        sendBytes(p.a.get(), bytes);
        if (closeAfter) p.a.reset();
    });
    std::string outcome;
    try {
        auto r = readFrame(p.b.get());
        outcome = r ? r->object.dump() : "end";
    } catch (const Failure& f) {
        outcome = f.description();
    }
    // Reached after a Failure too, since that is caught above. The thread uses p and bytes by
    // reference and must be finished before they go away.
    writer.join();
    return outcome;
}

TEST(HelperWire, ReadOutcomes) {
    // Where the stream ends decides the outcome: two of the four prefix bytes still count as a
    // plain end, while a complete prefix with a short body is a failure. The members come back as
    // id before op because nlohmann's default object keeps its keys sorted.
    struct Case {
        const char* name;
        std::string bytes;
        std::string outcome;
    } cases[] = {
        {"empty object", encode_frame("{}"), "{}"},
        {"object with members", encode_frame(R"({"op":"hold","id":"a"})"), R"({"id":"a","op":"hold"})"},
        {"empty body", prefix(0), "frame is not an object"},
        {"array", encode_frame("[1,2]"), "frame is not an object"},
        {"bare number", encode_frame("42"), "frame is not an object"},
        {"not JSON", encode_frame("{\"op\":"), "frame is not an object"},
        {"end of stream before anything", "", "end"},
        {"end of stream inside the prefix", prefix(5).substr(0, 2), "end"},
        {"end of stream inside the body", prefix(10) + "{\"a\"", "closed mid-frame"},
        {"one byte over the limit", prefix(kMaxFrame + 1) + "{}", "frame too long"},
        {"largest prefix", prefix(0xffffffffu), "frame too long"},
    };
    for (const auto& c : cases) EXPECT_EQ(readOutcome(c.bytes), c.outcome) << c.name;
}

TEST(HelperWire, BodyOfExactlyTheLimitIsRead) {
    // The text around the filler takes 8 bytes, six in front and two behind, hence kMaxFrame - 8.
    std::string body = "{\"x\":\"" + std::string(kMaxFrame - 8, 'y') + "\"}";
    ASSERT_EQ(body.size(), kMaxFrame);
    SocketPair p;
    // Sent from a thread because a body of this size may not fit in the socket buffer at once.
    std::thread writer([&] { sendBytes(p.a.get(), encode_frame(body)); });
    auto r = readFrame(p.b.get());
    writer.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->object["x"].get<std::string>().size(), kMaxFrame - 8);
}

TEST(HelperWire, OversizedPrefixLeavesTheBodyUnread) {
    SocketPair p;
    sendBytes(p.a.get(), prefix(kMaxFrame + 1) + "rest");
    EXPECT_THROW(readFrame(p.b.get()), Failure);
    char buf[8] = {};
    // MSG_DONTWAIT makes this fail instead of hang if the reader had taken the four bytes. The
    // zeroed buffer of 8 leaves a NUL behind them for the string comparison.
    EXPECT_EQ(::recv(p.b.get(), buf, sizeof buf, MSG_DONTWAIT), 4);
    EXPECT_STREQ(buf, "rest");
}

TEST(HelperWire, WrittenFramesAreCompactAndCarryTheirDescriptor) {
    SocketPair p;
    UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Two frames are queued before any is read, one with a descriptor and one without, to show
    // that the descriptor stays with its own frame.
    writeFrame(json{{"op", "fd"}, {"id", "a b"}}, devnull.get(), p.a.get());
    writeFrame(json{{"ok", true}}, -1, p.a.get());
    auto first = readFrame(p.b.get());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->object, json({{"op", "fd"}, {"id", "a b"}}));
    ASSERT_TRUE(first->fd);
    // The kernel gives the receiver a new number, as devnull is still open under the old one.
    EXPECT_NE(first->fd.get(), devnull.get());
    EXPECT_TRUE(::fcntl(first->fd.get(), F_GETFD) & FD_CLOEXEC) << "received descriptors are close-on-exec";
    auto second = readFrame(p.b.get());
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->fd);

    // The bytes on the stream: prefix and compact text.
    writeFrame(json{{"a", 1}}, -1, p.a.get());
    char buf[16] = {};
    // Four bytes of prefix and the seven of {"a":1}; a space after the colon would make it 12.
    ASSERT_EQ(::recv(p.b.get(), buf, sizeof buf, 0), 11);
    EXPECT_EQ(std::string(buf, 11), encode_frame(R"({"a":1})"));
}

TEST(HelperWire, DescriptorArrivesWhenThePrefixTakesSeveralReads) {
    SocketPair p;
    UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::string frame = encode_frame(R"({"op":"hold"})");
    // The first byte carries the descriptor; the rest comes later.
    sendBytes(p.a.get(), frame.substr(0, 1), devnull.get());
    // The prefix comes as 1 + 2 + 1 bytes, its last byte together with the body. The pauses give
    // the reader time to take each piece separately, so a descriptor from the first read has to
    // survive the later ones.
    std::thread rest([&] {
        std::this_thread::sleep_for(20ms);
        sendBytes(p.a.get(), frame.substr(1, 2));
        std::this_thread::sleep_for(20ms);
        sendBytes(p.a.get(), frame.substr(3));
    });
    auto r = readFrame(p.b.get());
    rest.join();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->fd);
    EXPECT_EQ(r->object["op"], "hold");
}

TEST(HelperWire, DescriptorOfAFailedFrameIsClosed) {
    UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const std::string bad[] = {encode_frame("[]"), prefix(0), prefix(kMaxFrame + 1), prefix(9) + "{", "\0\0"};
    // Counted after devnull is opened, so a higher count at the end can only come from the loop.
    int before = own_fd_count();
    for (const auto& bytes : bad) {
        SocketPair p;
        // The last entry of bad is built from a C string that starts with a NUL, so it is empty
        // and is replaced here by two zero bytes. A stream socket needs at least one byte of data
        // to carry a descriptor.
        sendBytes(p.a.get(), bytes.empty() ? std::string(2, '\0') : bytes, devnull.get());
        // Ends the stream, so the frames that are cut short fail instead of leaving the reader
        // waiting.
        p.a.reset();
        try {
            auto r = readFrame(p.b.get());
            EXPECT_FALSE(r) << "only a clean end gives no frame";
        } catch (const Failure&) {
        }
    }
    EXPECT_EQ(own_fd_count(), before);
}

// Atomic because the handler runs on the reader thread while the test thread polls the count.
std::atomic<int> signals_seen{0};
void onSignal(int) { signals_seen.fetch_add(1); }

// Whether a thread of this process sleeps inside system call nr: its task
// entry names the call a thread is in, and its state says it sleeps there.
bool sleeps_in(pid_t tid, long nr) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::string call = read_file(task + "/syscall"), stat = read_file(task + "/stat");
    // The last parenthesis is the one to look for, since the thread's name stands in parentheses
    // and may contain some itself. In "12 (a) b) S 1" the state is still found as S.
    const auto close = stat.rfind(')');
    // The space after the number keeps call 4 from matching call 47.
    return close != std::string::npos && stat.compare(close, 4, ") S ") == 0 &&
           call.starts_with(std::to_string(nr) + " ");
}

TEST(HelperWire, SignalDuringABlockedReadIsRetried) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;  // no SA_RESTART: the read itself sees EINTR
    struct sigaction old {};
    ::sigaction(SIGUSR1, &sa, &old);
    SocketPair p;
    std::optional<Received> got;
    std::atomic<pid_t> tid{0};
    std::thread reader([&] {
        // The kernel's thread id, which names the entry under /proc/self/task; the pthread handle
        // would not do. It stays 0 until the thread is running.
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        got = readFrame(p.b.get());
    });
    EXPECT_TRUE(wait_until([&] { return tid != 0; }));
    // Interrupted while it sleeps in the call, each time, and back asleep in
    // the same call afterwards: the retry, not a read that never blocked.
    auto interrupt_in = [&](long nr) {
        EXPECT_TRUE(wait_until([&] { return sleeps_in(tid, nr); })) << "never blocked in call " << nr;
        // Taken while the reader sleeps and before the signal goes out, so a higher count means
        // that this signal was handled.
        const int before = signals_seen;
        ::pthread_kill(reader.native_handle(), SIGUSR1);
        // Both conditions are needed: the count alone would also be satisfied by a read that gave
        // up after the signal.
        EXPECT_TRUE(wait_until([&] { return signals_seen > before && sleeps_in(tid, nr); }))
            << "did not go back to call " << nr;
    };
    interrupt_in(SYS_recvmsg);  // the length, where a descriptor may come
    std::string frame = encode_frame(R"({"op":"list"})");
    // Six bytes are the whole prefix and two of the body's 13, so the reader moves on to the body
    // and blocks there for the other 11.
    sendBytes(p.a.get(), frame.substr(0, 6));
    interrupt_in(SYS_recvfrom);  // the rest of the frame
    sendBytes(p.a.get(), frame.substr(6));
    reader.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->object["op"], "list");
}

TEST(HelperWire, SystemErrorsNameTheCall) {
    ::signal(SIGPIPE, SIG_IGN);
    {
        SocketPair p;
        p.b.reset();
        try {
            writeFrame(json{{"ok", true}}, -1, p.a.get());
            FAIL() << "a send to a closed peer failed to fail";
        } catch (const Failure& f) {
            EXPECT_EQ(f.description(), std::string("send: ") + std::strerror(EPIPE));
        }
    }
    {
        SocketPair p;
        // 50 ms, after which a blocked receive returns EAGAIN.
        timeval tv{0, 50000};
        ::setsockopt(p.b.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        try {
            (void)readFrame(p.b.get());
            FAIL() << "a read past its time-out failed to fail";
        } catch (const Failure& f) {
            EXPECT_EQ(f.description(), std::string("recv: ") + std::strerror(EAGAIN));
        }
        // The time-out above consumed nothing, so this prefix starts a new frame. The four bytes
        // it promises do not come, which moves the next time-out into the body.
        sendBytes(p.a.get(), prefix(4));
        try {
            (void)readFrame(p.b.get());
            FAIL();
        } catch (const Failure& f) {
            EXPECT_EQ(f.description(), std::string("recv: ") + std::strerror(EAGAIN)) << "inside the body";
        }
    }
}

TEST(HelperWire, WriterErrorIsPassedOnAndNothingIsSent) {
    SocketPair p;
    // A lone 0xff is not valid UTF-8, so nlohmann's dump throws. That has to happen before the
    // prefix is sent, or the peer would wait for a body.
    EXPECT_THROW(writeFrame(json{{"id", "\xff"}}, -1, p.a.get()), nlohmann::json::type_error);
    char c;
    // The other end is still open, so -1 means an empty stream, not a closed one.
    EXPECT_EQ(::recv(p.b.get(), &c, 1, MSG_DONTWAIT), -1);
}

TEST(HelperWire, FieldReaders) {
    json o = json::parse(R"({"s":"42","i":42,"f":42.9,"neg":-42.9,"t":true,"no":false,"two":2,"zero":0,
                             "n":null,"a":[1],"o":{},"big":18446744073709551615,"half":0.5})");
    // An empty optional means that the reader does not accept the value. Numbers are cut towards
    // zero, so -42.9 gives -42, and 2^64 - 1 is held at the largest int64 instead of wrapping to
    // -1. The flag looks at the number before the cut: 0.5 reads as 0 but is true. The string "42"
    // is not turned into a number.
    struct Case {
        const char* key;
        std::optional<std::string> text;
        std::optional<std::int64_t> number;
        std::optional<bool> flag;
    } cases[] = {
        {"s", "42", std::nullopt, std::nullopt},
        {"i", std::nullopt, 42, true},
        {"f", std::nullopt, 42, true},
        {"neg", std::nullopt, -42, true},
        {"t", std::nullopt, 1, true},
        {"no", std::nullopt, 0, false},
        {"two", std::nullopt, 2, true},
        {"zero", std::nullopt, 0, false},
        {"half", std::nullopt, 0, true},
        {"n", std::nullopt, std::nullopt, std::nullopt},
        {"a", std::nullopt, std::nullopt, std::nullopt},
        {"o", std::nullopt, std::nullopt, std::nullopt},
        {"missing", std::nullopt, std::nullopt, std::nullopt},
        {"big", std::nullopt, std::numeric_limits<std::int64_t>::max(), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stringField(o, c.key), c.text) << c.key;
        EXPECT_EQ(intField(o, c.key), c.number) << c.key;
        EXPECT_EQ(boolField(o, c.key), c.flag) << c.key;
    }
}

TEST(HelperWire, AddressLimit) {
    // A slash and 102 letters make 103 bytes, the longest path accepted; one more letter is
    // refused below.
    std::string path103 = "/" + std::string(102, 'p');
    auto a = unixAddress(path103);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->sun_family, AF_UNIX);
    EXPECT_EQ(std::string(a->sun_path), path103);
    EXPECT_FALSE(unixAddress(path103 + "p"));
    // The limit counts UTF-8 bytes, not characters.
    std::string wide;
    while (wide.size() < 102) wide += "\xc3\xa9";
    // The loop stops at 51 two-byte characters, so this path has 53 characters but 105 bytes. A
    // limit that counted characters would let it through.
    EXPECT_FALSE(unixAddress("/" + wide + "\xc3\xa9"));
}

}  // namespace
}  // namespace morv::test
