#include "morv/agent_link/transport.h"

#include <cerrno>
#include <unistd.h>

#include "common/base/fd.h"

namespace morv::link {

namespace {

class StreamTransport final : public Transport {
public:
    StreamTransport(Link link, Target t) : link_(std::move(link)), target_(std::move(t)) {}

    int in_fd() const override { return link_.from_agent(); }
    int out_fd() const override { return link_.to_agent(); }
    int side_fd() const override { return link_.errors(); }
    void read_side() override { link_.read_errors(); }

    ssize_t receive(char* buf, std::size_t n) override { return read_stream(link_.from_agent(), buf, n); }
    bool send(ByteQueue& frames) override { return buf_flush(frames, link_.to_agent()); }
    // A local daemon that goes away closes its socket, but a stopped or
    // hung one keeps it open: it is asked too.
    bool keepalive() const override { return true; }

    const std::string& found_agent() const override { return link_.found_agent(); }
    int close(int grace_ms) override { return link_.close(grace_ms); }
    bool let_go() override {
        link_.let_go();
        return true;
    }
    std::string failure(int status) const override { return link_.failure(target_, status); }
    bool no_daemon(int status) const override { return !target_.start_daemon && link_.says_no_daemon(status); }

private:
    Link link_;
    Target target_;
};

}  // namespace

ssize_t read_stream(int fd, char* buf, std::size_t n) {
    ssize_t got = retry_eintr([&] { return ::read(fd, buf, n); });
    if (got < 0 && errno == EAGAIN) return -1;
    return got < 0 ? 0 : got;
}

std::unique_ptr<Transport> open_stream(const Target& t) {
    return std::make_unique<StreamTransport>(Link::open(t), t);
}

}  // namespace morv::link
