#include "morv/agent_link/typed_input.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <sys/random.h>

namespace morv::link {

namespace {

// Drawn afresh for each client run: two clients typing into one session
// must never be taken for one stream.
std::string random_stream_id() {
    std::uint64_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) v = std::random_device{}() * 0x9e3779b97f4a7c15ull ^ std::random_device{}();
    if (v == 0) v = 1;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

TypedInput::TypedInput() : id_(random_stream_id()) {}

bool TypedInput::add(std::string_view bytes) {
    if (kept_.size() + bytes.size() > kKeptLimit) return false;
    kept_.append(bytes);
    return true;
}

void TypedInput::acknowledge(std::uint64_t in) {
    if (in <= acked_) return;
    const std::uint64_t drop = std::min<std::uint64_t>(in - acked_, kept_.size());
    kept_.erase(0, static_cast<std::size_t>(drop));
    acked_ += drop;
    sent_ = std::max(sent_, acked_);
}

void TypedInput::relinked(bool streams) {
    if (streams) {
        sent_ = acked_;
        return;
    }
    acknowledge(sent_);
}

std::string_view TypedInput::unsent() const {
    return std::string_view(kept_).substr(static_cast<std::size_t>(sent_ - acked_));
}

}  // namespace morv::link
