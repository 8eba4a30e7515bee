// A far host behind a delayed link, for the measures that cross a network:
// two network namespaces, near and far, joined by two VDE switches with a
// wire between them that holds every packet a while each way (vde_switch +
// wirefilter: this kernel has no netem), and a throw-away sshd in the far
// one that lets root in with a key of its own. Root only; everything started
// is ended by pid, the namespaces are removed.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "support.h"

namespace bench {

// Whether name is an executable on PATH (or in /usr/sbin, where sshd is).
bool on_path(const std::string& name);
void write_text(const std::string& path, const std::string& text, mode_t mode = 0644);
// A private directory, or one that is there already.
void make_dir(const std::string& path);

// A process whose standard input is a pipe held here: the VDE programs read
// commands there and leave when it closes.
struct Held {
    Child child;
    Fd input;
};

// Two namespaces, near and far, on one subnet through a wire that delays
// each packet by delay ms each way.
class SlowLink {
public:
    explicit SlowLink(const TempDir& dir);
    ~SlowLink();
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;

    // Everything on the far side's link is dropped, both ways, until heal().
    void cut();
    void heal();

    void set_delay(int ms);
    int delay() const { return delay_; }

    // argv run in the near namespace, or the far one.
    std::vector<std::string> near(std::vector<std::string> argv) const { return in(near_, std::move(argv)); }
    std::vector<std::string> far(std::vector<std::string> argv) const { return in(far_, std::move(argv)); }

    static constexpr const char* kNearAddr = "10.233.0.1";
    static constexpr const char* kFarAddr = "10.233.0.2";

private:
    static std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv);
    const TempDir& dir_;
    std::string near_, far_;  // the namespaces, each named like its tap
    bool made_ = false;       // the namespaces exist, to be removed
    Held near_switch_, far_switch_, wire_;
    int delay_ = 0;  // ms each way
};

// sshd in the far namespace, with its own keys; root logs in with a key.
class FarSsh {
public:
    // far_env: set for the far side's agent, and so for its sessions.
    FarSsh(const TempDir& dir, const SlowLink& link, const std::string& agent, const EnvChanges& far_env = {});
    FarSsh(const FarSsh&) = delete;
    FarSsh& operator=(const FarSsh&) = delete;

    // Each option one word, as morv's --ssh-option takes it.
    const std::vector<std::string>& options() const { return options_; }
    // The agent on the far side: this build's, with the private state.
    std::string agent_script() const { return dir_ / "agent.sh"; }
    // ssh with the options, as one shell line (mosh's --ssh).
    std::string ssh_command() const;

private:
    const TempDir& dir_;
    Child sshd_;
    std::vector<std::string> options_;
};

}  // namespace bench
