// A small python3 server for the port tests: it opens the sockets its
// arguments ask for, then writes its pid and ports as JSON to a file (whole,
// by a rename) and waits to be killed.
#pragma once

#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/agent_harness.h"

namespace morv::test {

// Kinds: "tcp4" and "tcp6" (a loopback listener), "dual" (IPv4 and IPv6 on one
// port), "udp" (a bound datagram socket), "conn" (a connected pair whose
// listener is closed again), "connect:PORT" (a connection to PORT).
inline const char* kListenServer = R"PY(
import json, os, socket, sys, time
out, kinds = sys.argv[1], sys.argv[2:]
keep, listening, other = [], [], []

def listener(family, host, port=0):
    s = socket.socket(family, socket.SOCK_STREAM)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((host, port))
    s.listen()
    keep.append(s)
    return s.getsockname()[1]

def dual():
    for _ in range(50):
        port = listener(socket.AF_INET, "127.0.0.1")
        try:
            return listener(socket.AF_INET6, "::1", port)
        except OSError:
            keep.pop().close()
    raise OSError("no port free on both families")

try:
    for kind in kinds:
        if kind == "tcp4":
            listening.append(listener(socket.AF_INET, "127.0.0.1"))
        elif kind == "tcp6":
            listening.append(listener(socket.AF_INET6, "::1"))
        elif kind == "dual":
            listening.append(dual())
        elif kind == "udp":
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            keep.append(s)
            other.append(s.getsockname()[1])
        elif kind == "conn":
            l = socket.socket()
            l.bind(("127.0.0.1", 0))
            l.listen()
            c = socket.create_connection(l.getsockname())
            a, _ = l.accept()
            other += [l.getsockname()[1], c.getsockname()[1]]
            l.close()
            keep += [c, a]
        elif kind.startswith("connect:"):
            c = socket.create_connection(("127.0.0.1", int(kind[8:])))
            keep.append(c)
            other.append(c.getsockname()[1])
    result = {"pid": os.getpid(), "listening": listening, "other": other}
except OSError as e:
    result = {"pid": os.getpid(), "error": str(e)}
with open(out + ".tmp", "w") as f:
    json.dump(result, f)
os.rename(out + ".tmp", out)
while True:
    time.sleep(1000)
)PY";

struct ServerInfo {
    pid_t pid = -1;
    std::vector<int> listening;  // in the order opened
    std::vector<int> other;      // ports of sockets that must not count
    std::string error;
};

// Writes the server script into dir and gives its path.
inline std::string install_listen_server(const TempDir& dir) {
    std::string path = dir / "serve.py";
    write_file(path, kListenServer);
    return path;
}

// Waits for the server that writes to out to report; nullopt at the deadline.
inline std::optional<ServerInfo> server_report(const std::string& out, std::chrono::milliseconds timeout = 15s) {
    std::optional<ServerInfo> info;
    wait_until(
        [&] {
            if (!file_exists(out)) return false;
            auto j = nlohmann::json::parse(read_file(out));
            info = ServerInfo{};
            info->pid = j["pid"].get<pid_t>();
            if (j.contains("error")) {
                info->error = j["error"].get<std::string>();
            } else {
                info->listening = j["listening"].get<std::vector<int>>();
                info->other = j["other"].get<std::vector<int>>();
            }
            return true;
        },
        timeout);
    return info;
}

// A reported server of this test, killed by pid when the test is done.
struct ServerGuard {
    pid_t pid = -1;
    explicit ServerGuard(pid_t p) : pid(p) {}
    ServerGuard(ServerGuard&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
    ServerGuard& operator=(ServerGuard&&) = delete;
    ~ServerGuard() {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
};

}  // namespace morv::test
