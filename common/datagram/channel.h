// One end of the datagram link: the same byte stream of frames that an ssh
// channel carries, sealed into UDP datagrams. Each datagram is encrypted and
// authenticated with the key both ends were given over ssh; nothing that
// fails that check changes anything or gets an answer. Each direction's
// bytes are counted from 0: a datagram carries a range of its sender's
// stream and how much of the other stream has arrived in order, so what is
// lost is sent again after a time-out that follows the measured round trip,
// within a window that halves on loss and grows back.
//
// Datagram (at most kMaxDatagram bytes, so that no path needs to fragment it):
//   u64 big-endian sequence number, its top bit set on the agent's datagrams
//   sealed: u8 flags (kAnswerWanted), u32 send time (ms), u32 echo (the send
//           time of the newest datagram received), u64 ack, u64 offset of
//           the payload, the payload; then the 16-byte tag
// The sequence number is the AEAD nonce: it never repeats under one key (it
// crosses the agent's live upgrade with the rest of the channel), and a
// window of the last 64 refuses replays.
//
// The channel knows no sockets or clock: its owner hands it datagrams with
// the time, asks it for the next datagram to send, and wakes it at wake_at().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "common/wire/byte_queue.h"

namespace morv::datagram {

// Whether this build can seal datagrams (libsodium was there).
bool available() noexcept;

inline constexpr std::size_t kKeyBytes = 32;
using Key = std::array<unsigned char, kKeyBytes>;
// A fresh random key; false when the system has no randomness to give.
bool fresh_key(Key& key) noexcept;
// The key as 64 hexadecimal digits, and back.
std::string key_text(const Key& key);
bool key_from_text(std::string_view text, Key& key);

// 1200 bytes of UDP payload fit the smallest IPv6 path with room to spare.
inline constexpr std::size_t kMaxDatagram = 1200;
inline constexpr std::size_t kHeaderBytes = 8;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSealedHeaderBytes = 1 + 4 + 4 + 8 + 8;
inline constexpr std::size_t kMaxPayload = kMaxDatagram - kHeaderBytes - kTagBytes - kSealedHeaderBytes;
// A datagram with this flag is a heartbeat the other end answers at once.
inline constexpr std::uint8_t kAnswerWanted = 1;
// The client is going: the agent lets its side go at once.
inline constexpr std::uint8_t kGoodbye = 2;

enum class Side : std::uint8_t { Agent, Client };

// Timing, all in milliseconds.
inline constexpr std::uint64_t kMinRtoMs = 150;
inline constexpr std::uint64_t kMaxRtoMs = 2000;
inline constexpr std::uint64_t kFirstRtoMs = 1000;
inline constexpr std::uint64_t kAckDelayMs = 10;
// The client's heartbeats: slow while the agent answers, fast once it has
// been silent a while, so that a healed path is found within a fraction of
// a second.
inline constexpr std::uint64_t kSlowHeartbeatMs = 1000;
inline constexpr std::uint64_t kFastHeartbeatMs = 200;
inline constexpr std::uint64_t kSilentAfterMs = 1600;
// What the send buffer holds at most: unacknowledged bytes and bytes not yet sent.
inline constexpr std::size_t kSendBuffer = 256 * 1024;

class Channel {
public:
    Channel() = default;
    Channel(Side side, const Key& key);

    // A datagram that came in at now: false when it is not authentic, not
    // for this side, or a replay (then nothing changed). Stream bytes that
    // follow in order are appended to in. newest: it carries the highest
    // sequence number seen yet (its source is where the peer is now).
    bool receive(std::span<const unsigned char> bytes, std::uint64_t now, ByteQueue& in, bool& newest);

    // Room in the send buffer, and bytes for the stream.
    std::size_t room() const noexcept;
    void queue(const char* bytes, std::size_t n);
    // Moves as much of q as there is room for into the stream.
    void queue_from(ByteQueue& q);

    // The next datagram due at now, sealed into out (at least kMaxDatagram
    // bytes); 0 when nothing is due.
    std::size_t next(std::uint64_t now, std::span<unsigned char> out);
    // When next() will have something without anything coming in; UINT64_MAX
    // for never (an agent with nothing unacknowledged waits to be asked).
    std::uint64_t wake_at() const noexcept;

    // The last datagram of a client that leaves, sealed into out.
    std::size_t goodbye(std::uint64_t now, std::span<unsigned char> out) { return seal(now, kGoodbye, snd_nxt_, {}, out); }
    // An authentic goodbye came.
    bool peer_left() const noexcept { return peer_left_; }

    std::uint64_t last_heard() const noexcept { return last_heard_; }
    // Everything sent has been acknowledged.
    bool settled() const noexcept { return snd_una_ == snd_end(); }
    std::uint64_t srtt() const noexcept { return srtt_; }
    std::uint64_t congestion_window() const noexcept { return cwnd_; }

    // Every field, for the agent's live upgrade (its state record).
    template <typename Io>
    void carry(Io& io) {
        io.num(side_);
        for (unsigned char& b : key_) io.num(b);
        io.num(tx_seq_);
        io.num(rx_top_);
        io.num(rx_seen_);
        io.num(snd_una_);
        io.num(snd_nxt_);
        io.queue(unacked_);
        io.num(rcv_nxt_);
        io.num(peer_time_);
        io.num(peer_time_at_);
        io.num(ack_due_);
        io.num(ack_sent_);
        io.num(answer_due_);
        io.num(srtt_);
        io.num(rttvar_);
        io.num(rto_);
        io.num(rto_at_);
        io.num(timeouts_);
        io.num(dup_acks_);
        io.num(recover_);
        io.num(resend_);
        io.num(cwnd_);
        io.num(ssthresh_);
        io.num(last_heard_);
        io.num(last_sent_);
    }

private:
    std::uint64_t snd_end() const noexcept { return snd_una_ + unacked_.pending(); }
    // pure: the datagram carried no stream bytes (only such repeats count as a sign of loss).
    void take_ack(std::uint64_t ack, std::uint64_t now, bool pure);
    void take_rtt(std::uint64_t sample);
    std::uint64_t heartbeat_ms(std::uint64_t now) const noexcept;
    std::size_t seal(std::uint64_t now, std::uint8_t flags, std::uint64_t offset, std::span<const char> payload,
                     std::span<unsigned char> out);

    Side side_ = Side::Client;
    Key key_{};
    std::uint64_t tx_seq_ = 0;   // the sequence number of the last datagram sent (0: none yet)
    std::uint64_t rx_top_ = 0;   // the highest sequence number received
    std::uint64_t rx_seen_ = 0;  // bit i: rx_top_ - i was received
    // Sending: unacked_ holds the stream from snd_una_ (the oldest byte not
    // acknowledged) on; snd_nxt_ is the next offset to send.
    std::uint64_t snd_una_ = 0;
    std::uint64_t snd_nxt_ = 0;
    ByteQueue unacked_;
    std::uint64_t rcv_nxt_ = 0;  // receiving: the peer's stream has arrived in order up to here
    std::uint32_t peer_time_ = 0;     // the send time of the newest datagram received, echoed back
    std::uint64_t peer_time_at_ = 0;  // when it came
    std::uint64_t ack_due_ = 0;       // when an acknowledgement must go; 0: none owed
    std::uint64_t ack_sent_ = 0;      // the rcv_nxt_ the last datagram sent acknowledged
    bool answer_due_ = false;         // a heartbeat came: answer at once
    bool peer_left_ = false;          // a goodbye came (the owner ends the link at once: not carried)
    // Round trip (RFC 6298), the retransmission time-out and its deadline.
    std::uint64_t srtt_ = 0;
    std::uint64_t rttvar_ = 0;
    std::uint64_t rto_ = kFirstRtoMs;
    std::uint64_t rto_at_ = 0;  // 0: not armed
    // Time-outs since the last acknowledgement: the path was silent, and the
    // first datagram from the peer after that has everything sent again at once.
    std::uint32_t timeouts_ = 0;
    // Loss seen by three repeated acknowledgements: the oldest segment goes
    // again at once (resend_), and so does each one a partial
    // acknowledgement points at, until everything sent before the loss
    // (recover_) is acknowledged.
    std::uint32_t dup_acks_ = 0;
    std::uint64_t recover_ = 0;
    bool resend_ = false;
    // Segments that came ahead of a gap, by offset, until the gap is filled
    // (at most kSendBuffer bytes). Not carried across an upgrade: the peer
    // sends them again.
    std::map<std::uint64_t, std::string> early_;
    std::size_t early_bytes_ = 0;
    // Congestion window and slow-start threshold, in bytes.
    std::uint64_t cwnd_ = 10 * kMaxPayload;
    std::uint64_t ssthresh_ = UINT64_MAX;
    std::uint64_t last_heard_ = 0;  // when the last authentic datagram came
    std::uint64_t last_sent_ = 0;   // when the last datagram went
};

}  // namespace morv::datagram
