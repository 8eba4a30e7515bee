#include "far_link.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace bench {

namespace {

Held start_held(const std::vector<std::string>& argv) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe: %s", std::strerror(errno));
    Fd read_end(p[0]);
    Held h;
    h.input = Fd(p[1]);
    Child::Options o;
    o.stdin_fd = read_end.get();
    o.stderr_fd = -1;
    h.child = Child::spawn(argv, o);
    return h;
}

}  // namespace

bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (::access((d + "/" + name).c_str(), X_OK) == 0) return true;
    return ::access(("/usr/sbin/" + name).c_str(), X_OK) == 0;
}

void write_text(const std::string& path, const std::string& text, mode_t mode) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) fail("cannot write %s: %s", path.c_str(), std::strerror(errno));
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ::chmod(path.c_str(), mode);
}

void make_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir %s: %s", path.c_str(), std::strerror(errno));
}

SlowLink::SlowLink(const TempDir& dir) : dir_(dir) {
    const std::string id = std::to_string(::getpid());
    near_ = "msl" + id + "n";
    far_ = "msl" + id + "f";
    for (const std::string& ns : {near_, far_}) run({"ip", "netns", "add", ns}, {}, 5s);
    made_ = true;
    near_switch_ = start_held({"vde_switch", "-s", dir_ / "near.sw", "-t", near_});
    far_switch_ = start_held({"vde_switch", "-s", dir_ / "far.sw", "-t", far_});
    // The taps appear once the switches are up.
    for (const std::string& tap : {near_, far_}) {
        Deadline d = Deadline::in(5s);
        while (::access(("/sys/class/net/" + tap).c_str(), F_OK) != 0) {
            if (d.passed()) fail("the switch made no %s", tap.c_str());
            sleep_for(10ms);
        }
    }
    set_delay(0);
    for (auto [tap, addr] : {std::pair{near_, kNearAddr}, std::pair{far_, kFarAddr}}) {
        run({"ip", "link", "set", tap, "netns", tap}, {}, 5s);
        run({"ip", "-n", tap, "addr", "add", std::string(addr) + "/24", "dev", tap}, {}, 5s);
        run({"ip", "-n", tap, "link", "set", tap, "up"}, {}, 5s);
        run({"ip", "-n", tap, "link", "set", "lo", "up"}, {}, 5s);
    }
}

SlowLink::~SlowLink() {
    wire_ = {};
    near_switch_ = {};
    far_switch_ = {};
    if (made_)
        for (const std::string& ns : {near_, far_}) {
            try {
                run({"ip", "netns", "del", ns}, {}, 5s);
            } catch (const Failure&) {
            }
        }
}

void SlowLink::cut() {
    run(far({"nft", "add table inet benchcut { chain i { type filter hook input priority -10; policy accept; "
             "iifname \"" + far_ + "\" drop; }; chain o { type filter hook output priority -10; policy accept; "
             "oifname \"" + far_ + "\" drop; }; }"}),
        {}, 5s);
}

void SlowLink::heal() { run(far({"nft", "delete", "table", "inet", "benchcut"}), {}, 5s); }

void SlowLink::set_delay(int ms) {
    wire_ = {};
    wire_ = start_held({"wirefilter", "-v", dir_ / "near.sw" + ":" + dir_ / "far.sw", "-d", std::to_string(ms)});
    delay_ = ms;
    sleep_for(300ms);
}

std::vector<std::string> SlowLink::in(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
}

FarSsh::FarSsh(const TempDir& dir, const SlowLink& link, const std::string& agent, const EnvChanges& far_env)
    : dir_(dir) {
    run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ / "host_key"}, {}, 20s);
    run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ / "client_key"}, {}, 20s);
    run({"cp", dir_ / "client_key.pub", dir_ / "authorized_keys"}, {}, 5s);
    ::chmod((dir_ / "authorized_keys").c_str(), 0600);
    ::mkdir((dir_ / "agent").c_str(), 0700);
    write_text(dir_ / "sshd_config", "ListenAddress " + std::string(SlowLink::kFarAddr) +
                                         "\nPort 22\nHostKey " + dir_ / "host_key" + "\nAuthorizedKeysFile " +
                                         dir_ / "authorized_keys" +
                                         "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                                         "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                                         "PidFile none\nAcceptEnv LANG LC_*\n"
                                         "SetEnv MORV_AGENT_DIR=" + dir_ / "agent" + "\n");
    ::mkdir("/run/sshd", 0755);
    sshd_ = Child::spawn(link.far({"/usr/sbin/sshd", "-D", "-e", "-f", dir_ / "sshd_config"}),
                         Child::Options{{}, -1, -1, -1});
    std::string env = "MORV_AGENT_DIR='" + dir_ / "agent" + "'";
    for (const std::string& e : far_env) env += " '" + e + "'";
    write_text(dir_ / "agent.sh", "#!/bin/sh\nexec env " + env + " '" + agent + "' \"$@\"\n", 0755);
    options_ = {"-F/dev/null", "-i" + dir_ / "client_key", "-oIdentitiesOnly=yes",
                "-oUserKnownHostsFile=/dev/null", "-oStrictHostKeyChecking=no", "-oBatchMode=yes",
                "-oLogLevel=ERROR"};
    Deadline d = Deadline::in(20s);
    while (true) {
        try {
            std::vector<std::string> probe = link.near({"ssh"});
            probe.insert(probe.end(), options_.begin(), options_.end());
            probe.insert(probe.end(), {std::string("root@") + SlowLink::kFarAddr, "true"});
            run(probe, {}, 10s);
            break;
        } catch (const Failure&) {
            if (d.passed()) fail("sshd in the far namespace does not answer");
            sleep_for(100ms);
        }
    }
}

std::string FarSsh::ssh_command() const {
    std::string cmd = "ssh";
    for (const std::string& o : options_) cmd += " " + o;
    return cmd;
}

}  // namespace bench
