// What this build of the agent can do beyond the protocol's first description,
// as the words a client chooses by. `morv-agent version --features` prints
// them; the daemon's hello reply carries them as "features".
#pragma once

namespace morv {

// Set by the build: 1 when the agent has the datagram link (libsodium's
// static archive for the processor was there), 0 when it was left out.
#ifndef MORV_DATAGRAM
#define MORV_DATAGRAM 0
#endif

// The words, in a fixed order, separated by single spaces.
const char* feature_words() noexcept;

// The same words as a JSON array of strings.
const char* feature_json() noexcept;

}  // namespace morv
