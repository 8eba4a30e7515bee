#include "common/datagram/channel.h"

#include <algorithm>
#include <cstring>

#if MORV_DATAGRAM
#include <sodium.h>
#endif

namespace morv::datagram {

namespace {

constexpr std::uint64_t kFromAgent = std::uint64_t{1} << 63;

[[maybe_unused]] void put64(unsigned char* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}
[[maybe_unused]] void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}
[[maybe_unused]] std::uint64_t get64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}
[[maybe_unused]] std::uint32_t get32(const unsigned char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | p[i];
    return v;
}

#if MORV_DATAGRAM
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}
#endif

}  // namespace

bool available() noexcept {
#if MORV_DATAGRAM
    return sodium_ready();
#else
    return false;
#endif
}

bool fresh_key(Key& key) noexcept {
#if MORV_DATAGRAM
    if (!sodium_ready()) return false;
    crypto_aead_chacha20poly1305_ietf_keygen(key.data());
    return true;
#else
    (void)key;
    return false;
#endif
}

std::string key_text(const Key& key) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : key) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

bool key_from_text(std::string_view text, Key& key) {
    if (text.size() != 2 * kKeyBytes) return false;
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (std::size_t i = 0; i < kKeyBytes; ++i) {
        int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        key[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

Channel::Channel(Side side, const Key& key) : side_(side), key_(key) {}

std::size_t Channel::room() const noexcept {
    return unacked_.pending() >= kSendBuffer ? 0 : kSendBuffer - unacked_.pending();
}

void Channel::queue(const char* bytes, std::size_t n) { buf_append(unacked_, bytes, n); }

void Channel::queue_from(ByteQueue& q) {
    const std::size_t n = std::min(room(), q.pending());
    if (n == 0) return;
    queue(q.head(), n);
    q.consume(n);
}

bool Channel::receive(std::span<const unsigned char> bytes, std::uint64_t now, ByteQueue& in, bool& newest) {
    newest = false;
#if MORV_DATAGRAM
    if (bytes.size() < kHeaderBytes + kTagBytes + kSealedHeaderBytes || bytes.size() > kMaxDatagram) return false;
    if (!sodium_ready()) return false;
    const std::uint64_t seq = get64(bytes.data());
    // Only the other side's datagrams: never our own sent back.
    if (((seq & kFromAgent) != 0) == (side_ == Side::Agent)) return false;
    const std::uint64_t n = seq & ~kFromAgent;
    if (n == 0 || (rx_top_ >= 64 && n <= rx_top_ - 64)) return false;
    if (n <= rx_top_ && (rx_seen_ >> (rx_top_ - n) & 1)) return false;
    unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
    std::memcpy(nonce + sizeof nonce - kHeaderBytes, bytes.data(), kHeaderBytes);
    std::array<unsigned char, kMaxDatagram> plain;
    unsigned long long plain_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, bytes.data() + kHeaderBytes,
                                                  bytes.size() - kHeaderBytes, bytes.data(), kHeaderBytes, nonce,
                                                  key_.data()) != 0)
        return false;
    if (plain_len < kSealedHeaderBytes) return false;
    // Authentic and new: from here on it counts.
    if (n > rx_top_) {
        const std::uint64_t shift = n - rx_top_;
        rx_seen_ = shift >= 64 ? 0 : rx_seen_ << shift;
        rx_seen_ |= 1;
        rx_top_ = n;
        newest = true;
    } else {
        rx_seen_ |= std::uint64_t{1} << (rx_top_ - n);
    }
    const unsigned char* p = plain.data();
    const std::uint8_t flags = p[0];
    const std::uint32_t sent = get32(p + 1), echo = get32(p + 5);
    const std::uint64_t ack = get64(p + 9), offset = get64(p + 17);
    const std::span<const unsigned char> payload(p + kSealedHeaderBytes, plain_len - kSealedHeaderBytes);
    const bool was_silent = timeouts_ > 0;
    last_heard_ = now;
    if (newest) {
        peer_time_ = sent;
        peer_time_at_ = now;
    }
    if (echo != 0) {
        const std::uint32_t sample = static_cast<std::uint32_t>(now) - echo;
        if (sample < 60000) take_rtt(sample);
    }
    take_ack(ack, now, payload.empty());
    // The first word from a peer that was silent: what it has not
    // acknowledged goes again now, not at the next time-out.
    if (was_silent && !settled()) {
        snd_nxt_ = snd_una_;
        timeouts_ = 0;
        rto_at_ = now + rto_;
    }
    if (!payload.empty()) {
        const std::uint64_t end = offset + payload.size();
        const bool in_order = offset <= rcv_nxt_ && end > rcv_nxt_;
        if (in_order) {
            const auto skip = static_cast<std::size_t>(rcv_nxt_ - offset);
            buf_append(in, payload.data() + skip, payload.size() - skip);
            rcv_nxt_ = end;
            // What came ahead of the gap this filled follows it now.
            while (!early_.empty() && early_.begin()->first <= rcv_nxt_) {
                const auto first = early_.begin();
                const std::uint64_t e_end = first->first + first->second.size();
                if (e_end > rcv_nxt_) {
                    const auto e_skip = static_cast<std::size_t>(rcv_nxt_ - first->first);
                    buf_append(in, first->second.data() + e_skip, first->second.size() - e_skip);
                    rcv_nxt_ = e_end;
                }
                early_bytes_ -= first->second.size();
                early_.erase(first);
            }
        } else if (offset > rcv_nxt_ && early_bytes_ + payload.size() <= kSendBuffer && !early_.contains(offset)) {
            early_.emplace(offset, std::string(reinterpret_cast<const char*>(payload.data()), payload.size()));
            early_bytes_ += payload.size();
        }
        // A repeat or a gap is answered at once: the sender learns where the
        // stream stands. In order, every second datagram or after a moment.
        if (!in_order || !early_.empty() || rcv_nxt_ - ack_sent_ >= 2 * kMaxPayload)
            ack_due_ = now;
        else if (ack_due_ == 0)
            ack_due_ = now + kAckDelayMs;
    }
    if (flags & kAnswerWanted) answer_due_ = true;
    if (flags & kGoodbye) peer_left_ = true;
    return true;
#else
    (void)bytes;
    (void)now;
    (void)in;
    return false;
#endif
}

void Channel::take_rtt(std::uint64_t sample) {
    if (srtt_ == 0) {
        srtt_ = std::max<std::uint64_t>(sample, 1);
        rttvar_ = sample / 2;
    } else {
        const std::uint64_t diff = srtt_ > sample ? srtt_ - sample : sample - srtt_;
        rttvar_ = (3 * rttvar_ + diff) / 4;
        srtt_ = std::max<std::uint64_t>((7 * srtt_ + sample) / 8, 1);
    }
    if (timeouts_ == 0) rto_ = std::clamp(srtt_ + std::max<std::uint64_t>(4 * rttvar_, 10), kMinRtoMs, kMaxRtoMs);
}

void Channel::take_ack(std::uint64_t ack, std::uint64_t now, bool pure) {
    // An acknowledgement of more than was ever queued is not believed; one
    // past snd_nxt_ covers what went before a time-out sent it back there.
    if (ack > snd_end()) return;
    if (ack <= snd_una_) {
        if (pure && ack == snd_una_ && snd_nxt_ > snd_una_ && ++dup_acks_ == 3 && snd_una_ >= recover_) {
            // Lost on its own: that segment goes again, the window halves.
            ssthresh_ = std::max<std::uint64_t>(cwnd_ / 2, 2 * kMaxPayload);
            cwnd_ = ssthresh_;
            recover_ = snd_nxt_;
            resend_ = true;
        }
        return;
    }
    dup_acks_ = 0;
    snd_nxt_ = std::max(snd_nxt_, ack);
    // A partial acknowledgement: the next hole goes at once too.
    if (ack < recover_) resend_ = true;
    const std::uint64_t acked = ack - snd_una_;
    unacked_.consume(static_cast<std::size_t>(acked));
    snd_una_ = ack;
    if (cwnd_ < ssthresh_)
        cwnd_ += acked;
    else
        cwnd_ += std::max<std::uint64_t>(kMaxPayload * acked / cwnd_, 1);
    cwnd_ = std::min<std::uint64_t>(cwnd_, kSendBuffer);
    timeouts_ = 0;
    if (srtt_) rto_ = std::clamp(srtt_ + std::max<std::uint64_t>(4 * rttvar_, 10), kMinRtoMs, kMaxRtoMs);
    rto_at_ = snd_una_ == snd_nxt_ ? 0 : now + rto_;
}

std::uint64_t Channel::heartbeat_ms(std::uint64_t now) const noexcept {
    return last_heard_ == 0 || now - last_heard_ > kSilentAfterMs ? kFastHeartbeatMs : kSlowHeartbeatMs;
}

std::size_t Channel::seal(std::uint64_t now, std::uint8_t flags, std::uint64_t offset, std::span<const char> payload,
                          std::span<unsigned char> out) {
#if MORV_DATAGRAM
    if (out.size() < kMaxDatagram || payload.size() > kMaxPayload || !sodium_ready()) return 0;
    std::array<unsigned char, kMaxDatagram> plain;
    unsigned char* p = plain.data();
    p[0] = flags;
    put32(p + 1, static_cast<std::uint32_t>(now) | 1);  // never 0, which echoes nothing
    // The peer's time, moved on by how long it was held here.
    put32(p + 5, peer_time_ ? peer_time_ + static_cast<std::uint32_t>(now - peer_time_at_) : 0);
    put64(p + 9, rcv_nxt_);
    put64(p + 17, offset);
    if (!payload.empty()) std::memcpy(p + kSealedHeaderBytes, payload.data(), payload.size());
    ++tx_seq_;
    put64(out.data(), tx_seq_ | (side_ == Side::Agent ? kFromAgent : 0));
    unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
    std::memcpy(nonce + sizeof nonce - kHeaderBytes, out.data(), kHeaderBytes);
    unsigned long long sealed = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kHeaderBytes, &sealed, plain.data(),
                                              kSealedHeaderBytes + payload.size(), out.data(), kHeaderBytes, nullptr,
                                              nonce, key_.data());
    last_sent_ = now;
    ack_sent_ = rcv_nxt_;
    ack_due_ = 0;
    answer_due_ = false;
    return kHeaderBytes + static_cast<std::size_t>(sealed);
#else
    (void)now;
    (void)flags;
    (void)offset;
    (void)payload;
    (void)out;
    return 0;
#endif
}

std::size_t Channel::next(std::uint64_t now, std::span<unsigned char> out) {
    if (rto_at_ && now >= rto_at_ && !settled()) {
        // Lost, or the path is down: the window starts small again, from
        // the oldest byte not acknowledged, and the time-out doubles.
        ssthresh_ = std::max<std::uint64_t>((snd_nxt_ - snd_una_) / 2, 2 * kMaxPayload);
        cwnd_ = kMaxPayload;
        snd_nxt_ = snd_una_;
        recover_ = 0;
        resend_ = false;
        dup_acks_ = 0;
        rto_ = std::min(rto_ * 2, kMaxRtoMs);
        rto_at_ = now + rto_;
        ++timeouts_;
    }
    if (resend_ && !settled()) {
        resend_ = false;
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxPayload, snd_nxt_ - snd_una_));
        if (len > 0) {
            const std::size_t n = seal(now, 0, snd_una_, std::span<const char>(unacked_.head(), len), out);
            if (n) rto_at_ = now + rto_;
            return n;
        }
    }
    const std::uint64_t in_flight = snd_nxt_ - snd_una_;
    if (snd_nxt_ < snd_end() && in_flight < cwnd_) {
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(
            {kMaxPayload, snd_end() - snd_nxt_, std::max<std::uint64_t>(cwnd_ - in_flight, 1)}));
        const std::span<const char> payload(unacked_.head() + (snd_nxt_ - snd_una_), len);
        const std::size_t n = seal(now, 0, snd_nxt_, payload, out);
        if (n == 0) return 0;
        snd_nxt_ += len;
        if (!rto_at_) rto_at_ = now + rto_;
        return n;
    }
    std::uint8_t flags = 0;
    if (side_ == Side::Client && now - last_sent_ >= heartbeat_ms(now)) flags = kAnswerWanted;
    if (flags || answer_due_ || (ack_due_ && now >= ack_due_)) return seal(now, flags, snd_nxt_, {}, out);
    return 0;
}

std::uint64_t Channel::wake_at() const noexcept {
    if (answer_due_ || (resend_ && !settled()) || (snd_nxt_ < snd_end() && snd_nxt_ - snd_una_ < cwnd_)) return 0;
    std::uint64_t at = UINT64_MAX;
    if (rto_at_ && !settled()) at = std::min(at, rto_at_);
    if (ack_due_) at = std::min(at, ack_due_);
    if (side_ == Side::Client) {
        // Slow while the agent answers; fast from the moment it has been
        // silent too long.
        const std::uint64_t slow = last_sent_ + kSlowHeartbeatMs;
        const std::uint64_t fast = std::max(last_sent_ + kFastHeartbeatMs, last_heard_ + kSilentAfterMs + 1);
        at = std::min({at, slow, last_heard_ == 0 ? last_sent_ + kFastHeartbeatMs : fast});
    }
    return at;
}

}  // namespace morv::datagram
