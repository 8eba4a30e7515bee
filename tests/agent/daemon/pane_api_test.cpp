// The daemon's side of pane calls: the test plays both the program in the pane
// (a plain client) and the terminal application attached to the pane.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/agent_harness.h"

using namespace morv::test;
using nlohmann::json;

namespace {

// Expected alike for a call with no pane, an empty pane id and an unknown one, so a caller can't
// tell these three apart.
constexpr const char* kNoPane = "no session for that pane: is this a Morv remote pane, and is MORV_PANE set?";
constexpr const char* kWentAway = "the terminal application went away before answering";

// ASSERT_* needs a function returning void, so a timeout is recorded with ADD_FAILURE and an empty
// frame goes back. The caller keeps running and must cope with that frame.
Frame must_read(Connection& c) {
    auto f = c.read();
    if (!f) {
        ADD_FAILURE() << "no frame before the deadline";
        return Frame{};
    }
    return *f;
}

// The direct reply to a request, past the status and output frames pushed to
// an attached client meanwhile.
Frame reply_to(Connection& c, const json& request) {
    // The loop below returns the first frame that is neither "state" nor "data", even a stray
    // "api" call. expect_nothing_pending depends on this. Skipped output is lost to the caller.
    c.send(request);
    while (true) {
        Frame f = must_read(c);
        if (f.op() != "state" && f.op() != "data") return f;
    }
}

// "args" travels as a string holding JSON text, not as a nested object, so the tests can compare
// what arrives byte for byte.
json api_call(const std::string& pane, const std::string& method = "getTitle") {
    return {{"op", "api"}, {"pane", pane}, {"method", method}, {"args", R"({"tab":1})"}};
}

// An attached terminal application for the pane "pane-1" of session "s1".
struct PaneRig {
    // Must stay declared before app: app is initialised from daemon.greeted(), and members are
    // destroyed in reverse order, so the connection goes before the daemon.
    AgentDaemon daemon;
    Connection app = daemon.greeted();

    PaneRig() {
        // /bin/cat waits for input and so keeps the session running. The result is checked with
        // EXPECT because ASSERT_* can't be used in a constructor.
        Frame reply = app.attach({{"name", "s1"}, {"new", true}, {"argv", {"/bin/cat"}}, {"pane", "pane-1"}});
        EXPECT_EQ(reply.op(), "ok") << reply.text;
    }

    // The next frame of op "api" at the application; other pushed frames are skipped.
    Frame next_call(Connection& c) { return c.expect_op("api"); }

    // Proof that nothing more is queued to c: a hello answered next.
    static void expect_nothing_pending(Connection& c) {
        // Replies on one connection come in order, so a leftover "api", "error" or "ok" frame
        // would be returned here in place of the hello's answer.
        Frame f = reply_to(c, {{"op", "hello"}, {"version", 1}});
        EXPECT_EQ(f.op(), "ok") << "unexpected frame: " << f.text;
        // A stale call answer is also an "ok" frame; "pid" tells the hello reply from such a one.
        EXPECT_TRUE(f.json.contains("pid")) << f.text;
    }
};

TEST(PaneApi, CallReachesTheApplicationAndTheAnswerComesBack) {
    struct Case {
        const char* name;
        json call;
        // What the application must receive: the pane's own text unchanged, or "{}" when the call
        // had no args.
        std::string args_seen;
        json reply;  // apiReply members besides op and id
        json answer;
    };
    // Missing parts are filled in on the way back: no result becomes "{}", an error without a
    // message gets "". The last case calls "PANE-1" and must still reach "pane-1".
    const std::vector<Case> cases = {
        {"result", api_call("pane-1"), R"({"tab":1})", {{"result", R"({"title":"a \"b\"\n"})"}},
         {{"op", "ok"}, {"result", R"({"title":"a \"b\"\n"})"}}},
        {"no args, no result", {{"op", "api"}, {"pane", "pane-1"}, {"method", "ping"}}, "{}", json::object(),
         {{"op", "ok"}, {"result", "{}"}}},
        {"error with message", api_call("pane-1"), R"({"tab":1})", {{"error", "denied"}, {"message", "not now"}},
         {{"op", "error"}, {"code", "denied"}, {"message", "not now"}}},
        {"error without message", api_call("pane-1"), R"({"tab":1})", {{"error", "denied"}},
         {{"op", "error"}, {"code", "denied"}, {"message", ""}}},
        {"pane id in other case", api_call("PANE-1"), R"({"tab":1})", {{"result", "[]"}},
         {{"op", "ok"}, {"result", "[]"}}},
    };
    PaneRig rig;
    Connection pane = rig.daemon.greeted();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pane.send(c.call);
        Frame call = rig.next_call(rig.app);
        EXPECT_EQ(call.json.value("method", ""), c.call.value("method", ""));
        EXPECT_EQ(call.json.value("args", ""), c.args_seen);
        // Must stop the test here: operator[] below would quietly insert a null id, and the reply
        // would then match no call.
        ASSERT_TRUE(call.json.contains("id")) << call.text;
        json reply = c.reply;
        reply["op"] = "apiReply";
        reply["id"] = call.json["id"];
        rig.app.send(reply);
        Frame answer = must_read(pane);
        // Compares the whole object, so an extra member such as the internal id leaking to the
        // pane would fail too.
        EXPECT_EQ(answer.json, c.answer) << answer.text;
    }
}

TEST(PaneApi, RefusedCalls) {
    struct Case {
        const char* name;
        json call;
        std::string message;
    };
    // "method" as the number 3 gets the same refusal as no method. The two cases without an
    // application use pane ids that do exist, set up below, so they get a different message from
    // kNoPane.
    const std::vector<Case> cases = {
        {"no method", {{"op", "api"}, {"pane", "pane-1"}}, "method is required"},
        {"method not a string", {{"op", "api"}, {"pane", "pane-1"}, {"method", 3}}, "method is required"},
        {"no pane", {{"op", "api"}, {"method", "m"}}, kNoPane},
        {"empty pane", api_call(""), kNoPane},
        {"unknown pane", api_call("pane-2"), kNoPane},
        {"pane of a session without application", api_call("lonely"), "no Morv is attached to this pane right now"},
        {"pane watched only", api_call("watched"), "no Morv is attached to this pane right now"},
        {"method too long", api_call("pane-1", std::string(256, 'm')), "method too long"},
    };
    PaneRig rig;
    {
        // Creates session s2 with pane "lonely" and detaches, so the pane id stays known while
        // nobody is attached to it.
        Connection gone = rig.daemon.greeted();
        ASSERT_EQ(gone.attach({{"name", "s2"}, {"new", true}, {"argv", {"/bin/cat"}}, {"pane", "lonely"}}).op(), "ok");
        ASSERT_EQ(reply_to(gone, {{"op", "detach"}}).op(), "ok");
    }
    Connection watcher = rig.daemon.greeted();
    ASSERT_EQ(watcher.attach({{"name", "s3"}, {"new", true}, {"argv", {"/bin/cat"}}, {"pane", "watched"}}).op(), "ok");
    // The same connection attaches again to the session it created, now as a watcher, which leaves
    // s3 with no client that could answer calls.
    ASSERT_EQ(watcher.attach({{"name", "s3"}, {"mode", "watch"}}).op(), "ok");

    Connection pane = rig.daemon.greeted();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f = pane.request(c.call);
        // Refusals by the daemon itself have no "code", unlike errors passed on from the
        // application. The extra parentheses keep the macro from splitting the braces at their
        // commas.
        EXPECT_EQ(f.json, (json{{"op", "error"}, {"message", c.message}})) << f.text;
    }
    // A method of exactly the limit still goes through.
    pane.send(api_call("pane-1", std::string(255, 'm')));
    // This is also the first "api" frame the application sees: had the 256-byte method been
    // forwarded, its size would show up here instead of 255.
    EXPECT_EQ(rig.next_call(rig.app).json.value("method", "").size(), 255u);
    PaneRig::expect_nothing_pending(watcher);
}

TEST(PaneApi, WatcherIsPassedOverForTheNextAttachedClient) {
    AgentDaemon daemon;
    Connection watcher = daemon.greeted();
    ASSERT_EQ(watcher.attach({{"name", "w"}, {"new", true}, {"argv", {"/bin/cat"}}, {"pane", "p"}}).op(), "ok");
    // The creating client becomes a watcher before the application attaches, so a daemon that
    // simply took the first attached client would pick the wrong one.
    ASSERT_EQ(watcher.attach({{"name", "w"}, {"mode", "watch"}}).op(), "ok");
    Connection app = daemon.greeted();
    // No pane is named here, yet the call for "p" must arrive: the pane id belongs to the session,
    // not to the client that gave it.
    ASSERT_EQ(app.attach({{"name", "w"}}).op(), "ok");
    Connection pane = daemon.greeted();
    pane.send(api_call("p"));
    Frame call = app.expect_op("api");
    app.send({{"op", "apiReply"}, {"id", call.json["id"]}, {"result", "1"}});
    EXPECT_EQ(must_read(pane).json, (json{{"op", "ok"}, {"result", "1"}}));
    PaneRig::expect_nothing_pending(watcher);
}

TEST(PaneApi, TwoPaneClientsAnsweredOutOfOrder) {
    PaneRig rig;
    Connection first = rig.daemon.greeted();
    Connection second = rig.daemon.greeted();
    first.send(api_call("pane-1", "one"));
    // Reading the first call before sending the second fixes their order; frames on two separate
    // connections have none between them.
    Frame call1 = rig.next_call(rig.app);
    second.send(api_call("pane-1", "two"));
    Frame call2 = rig.next_call(rig.app);
    EXPECT_EQ(call1.json["id"], 1);
    EXPECT_EQ(call2.json["id"], 2);
    // The second call is answered first, so each answer must find its client by id; going by order
    // of arrival would swap the two results.
    rig.app.send({{"op", "apiReply"}, {"id", call2.json["id"]}, {"result", "\"for two\""}});
    rig.app.send({{"op", "apiReply"}, {"id", call1.json["id"]}, {"result", "\"for one\""}});
    EXPECT_EQ(must_read(second).json.value("result", ""), "\"for two\"");
    EXPECT_EQ(must_read(first).json.value("result", ""), "\"for one\"");
}

TEST(PaneApi, AnswersWithoutAWaitingCallChangeNothing) {
    PaneRig rig;
    Connection pane = rig.daemon.greeted();
    pane.send(api_call("pane-1"));
    Frame call = rig.next_call(rig.app);
    rig.app.send({{"op", "apiReply"}, {"id", call.json["id"]}, {"result", "1"}});
    EXPECT_EQ(must_read(pane).json.value("result", ""), "1");

    // Answered already, no id, an id never given, and ids as the wrong type.
    rig.app.send({{"op", "apiReply"}, {"id", call.json["id"]}, {"result", "2"}});
    rig.app.send({{"op", "apiReply"}, {"result", "3"}});
    rig.app.send({{"op", "apiReply"}, {"id", 0}, {"result", "4"}});
    rig.app.send({{"op", "apiReply"}, {"id", 77}, {"result", "5"}});
    rig.app.send({{"op", "apiReply"}, {"id", "1"}, {"result", "6"}});
    // The hello follows the stray answers on the same connection, so the daemon has handled them
    // once it replies. Only then does the check on pane below mean anything. It also shows that
    // the application gets no error for them.
    PaneRig::expect_nothing_pending(rig.app);
    PaneRig::expect_nothing_pending(pane);
}

TEST(PaneApi, LateAnswerToADepartedPaneClientIsDropped) {
    PaneRig rig;
    Frame call;
    {
        Connection pane = rig.daemon.greeted();
        pane.send(api_call("pane-1"));
        // Waiting for the call here makes sure the daemon has taken it before the pane client
        // disconnects at the end of the block.
        call = rig.next_call(rig.app);
    }
    // The application's round trip lets the daemon see the departure first,
    // so the newcomer may well take the departed client's slot.
    PaneRig::expect_nothing_pending(rig.app);
    Connection newcomer = rig.daemon.greeted();
    rig.app.send({{"op", "apiReply"}, {"id", call.json["id"]}, {"result", "\"late\""}});
    // Makes sure the late answer has been handled before the newcomer is checked for a misdirected
    // frame.
    PaneRig::expect_nothing_pending(rig.app);
    PaneRig::expect_nothing_pending(newcomer);
    // The entry is free again: 64 new calls all go through.
    for (int i = 0; i < 64; ++i) newcomer.send(api_call("pane-1"));
    // With the departed client's entry still held, only 63 of the 64 would fit, and the refusal
    // would reach the newcomer as an "error" frame.
    for (int i = 0; i < 64; ++i) rig.next_call(rig.app);
    PaneRig::expect_nothing_pending(newcomer);
}

TEST(PaneApi, SixtyFifthWaitingCallIsRefusedUntilOneIsAnswered) {
    PaneRig rig;
    Connection pane = rig.daemon.greeted();
    std::vector<Frame> calls;
    // None of these is answered, so they fill the limit of 64 waiting calls. Reading each one at
    // once keeps calls[i] matched to method "m" plus i.
    for (int i = 0; i < 64; ++i) {
        pane.send(api_call("pane-1", "m" + std::to_string(i)));
        calls.push_back(rig.next_call(rig.app));
    }
    EXPECT_EQ(pane.request(api_call("pane-1")).json,
              (json{{"op", "error"}, {"message", "too many requests waiting"}}));
    // Answers one from the middle, so freeing an entry can't depend on it being the oldest or the
    // newest.
    rig.app.send({{"op", "apiReply"}, {"id", calls[10].json["id"]}, {"result", "10"}});
    EXPECT_EQ(must_read(pane).json.value("result", ""), "10");
    pane.send(api_call("pane-1", "again"));
    Frame again = rig.next_call(rig.app);
    EXPECT_EQ(again.json.value("method", ""), "again");
    // The 64 calls took ids 1 to 64, the refused one took none, and the freed entry gets a new id
    // rather than its old one. A late second answer to the old id therefore can't hit the new
    // call.
    EXPECT_EQ(again.json["id"], 65);
}

// The application leaves its session with calls unanswered: every waiting
// pane client hears so at once, and the entries are free for new calls.
TEST(PaneApi, ApplicationLeavingAnswersItsWaitingCalls) {
    struct Case {
        const char* name;
        std::function<void(PaneRig&)> leave;
    };
    const std::vector<Case> cases = {
        {"closes", [](PaneRig& r) { r.app.close(); }},
        {"detaches", [](PaneRig& r) { reply_to(r.app, {{"op", "detach"}}); }},
        {"attaches elsewhere",
         [](PaneRig& r) { r.app.attach({{"name", "other"}, {"new", true}, {"argv", {"/bin/cat"}}}); }},
        {"session killed", [](PaneRig& r) { r.app.send({{"op", "kill"}, {"name", "s1"}}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each way of leaving disturbs the session or the connection, so every case starts with
        // its own daemon.
        PaneRig rig;
        Connection first = rig.daemon.greeted();
        Connection second = rig.daemon.greeted();
        std::vector<Frame> calls;
        for (int i = 0; i < 64; ++i) {
            (i % 2 ? second : first).send(api_call("pane-1"));
            calls.push_back(rig.next_call(rig.app));
        }
        c.leave(rig);
        // Odd calls went to second and even ones to first, so each client is owed 32 errors, one
        // per call.
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(must_read(first).json, (json{{"op", "error"}, {"message", kWentAway}}));
            EXPECT_EQ(must_read(second).json, (json{{"op", "error"}, {"message", kWentAway}}));
        }
        // An answer that comes after all is dropped.
        if (rig.app.fd() >= 0) rig.app.send({{"op", "apiReply"}, {"id", calls[0].json["id"]}, {"result", "1"}});

        Connection app2 = rig.daemon.greeted();
        // "new" suits every case: it joins s1 where the session still runs and starts it again
        // where it was killed.
        ASSERT_EQ(app2.attach({{"name", "s1"}, {"new", true}, {"argv", {"/bin/cat"}}, {"pane", "pane-1"}}).op(), "ok");
        for (int i = 0; i < 64; ++i) first.send(api_call("pane-1"));
        for (int i = 0; i < 64; ++i) app2.expect_op("api");
        // Besides refusals, this would catch a second error for a call already answered, or the
        // dropped late answer.
        PaneRig::expect_nothing_pending(first);
        PaneRig::expect_nothing_pending(second);
    }
}

TEST(PaneApi, PaneClientLeavingFreesItsCalls) {
    PaneRig rig;
    {
        Connection pane = rig.daemon.greeted();
        for (int i = 0; i < 64; ++i) pane.send(api_call("pane-1"));
        // Once the application has read all 64, the table is known to be full when the pane client
        // leaves.
        for (int i = 0; i < 64; ++i) rig.next_call(rig.app);
    }
    // Gives the daemon a round trip to notice the departure; otherwise the fresh call could meet a
    // full table and be refused.
    PaneRig::expect_nothing_pending(rig.app);
    Connection other = rig.daemon.greeted();
    other.send(api_call("pane-1", "fresh"));
    EXPECT_EQ(rig.next_call(rig.app).json.value("method", ""), "fresh");
}

// Calls and answers up to the escaping limits arrive whole; beyond them they
// are refused instead of being cut into something that is no longer JSON.
TEST(PaneApi, CallsAndAnswersAtTheEscapingLimits) {
    // {"k":"aaa..."} escapes to its length plus 4 backslashes.
    auto text_escaping_to = [](std::size_t n) { return R"({"k":")" + std::string(n - 12, 'a') + R"("})"; };
    PaneRig rig;
    Connection pane = rig.daemon.greeted();

    // 8179 letters plus 8 other characters make 8187 raw bytes, and the 4 escaped quotes bring
    // that to 8191, the longest accepted.
    std::string args = text_escaping_to(8191);
    pane.send({{"op", "api"}, {"pane", "pane-1"}, {"method", "big"}, {"args", args}});
    Frame call = rig.next_call(rig.app);
    EXPECT_EQ(call.json.value("args", ""), args);
    EXPECT_EQ(json::parse(call.json.value("args", "")).at("k").get<std::string>().size(), 8179u);

    std::string result = text_escaping_to(16383);
    rig.app.send({{"op", "apiReply"}, {"id", call.json["id"]}, {"result", result}});
    EXPECT_EQ(must_read(pane).json, (json{{"op", "ok"}, {"result", result}}));

    Frame refused =
        pane.request({{"op", "api"}, {"pane", "pane-1"}, {"method", "big"}, {"args", text_escaping_to(8192)}});
    EXPECT_EQ(refused.json, (json{{"op", "error"}, {"message", "arguments too long"}}));

    // The earlier call has been answered, so a new one is needed to test the overlong result.
    pane.send(api_call("pane-1"));
    call = rig.next_call(rig.app);
    rig.app.send({{"op", "apiReply"}, {"id", call.json["id"]}, {"result", text_escaping_to(16384)}});
    // An overlong result still ends the call: the pane client gets an error instead of waiting on.
    EXPECT_EQ(must_read(pane).json, (json{{"op", "error"}, {"message", "the answer is too long"}}));
}

TEST(PaneApi, LabelIsCutStoredAndCleared) {
    AgentDaemon daemon;
    Connection app = daemon.greeted();
    EXPECT_EQ(app.request({{"op", "label"}, {"label", "x"}}).json,
              (json{{"op", "error"}, {"message", "not attached"}}));
    ASSERT_EQ(app.attach({{"name", "lab"}, {"new", true}, {"argv", {"/bin/cat"}}}).op(), "ok");

    std::string long_label;
    // The letters cycle so that a cut at the wrong end or length shows; the 128 bytes kept end in
    // 'x', as 127 % 26 is 23.
    for (int i = 0; i < 200; ++i) long_label.push_back(static_cast<char>('a' + i % 26));
    struct Case {
        const char* name;
        json request;
        std::string stored;
    };
    // The order matters: "absent" runs while the quoted label is stored, so an empty result proves
    // that it was cleared.
    const std::vector<Case> cases = {
        {"200 bytes", {{"op", "label"}, {"label", long_label}}, long_label.substr(0, 128)},
        {"quotes", {{"op", "label"}, {"label", "say \"hi\""}}, "say \"hi\""},
        {"absent", {{"op", "label"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reply_to(app, c.request).json, (json{{"op", "ok"}}));
        // A new watcher reads the label from its attach reply, which shows that it is kept with
        // the session and not just with the connection that set it.
        Connection other = daemon.greeted();
        Frame reply = other.attach({{"name", "lab"}, {"mode", "watch"}});
        // The default "?" makes a reply without any label fail, where "" would pass for a cleared
        // one.
        EXPECT_EQ(reply.json.value("label", "?"), c.stored) << reply.text;
    }
}

}  // namespace
