// What a resume relies on, proven. The receiver holds the first bytes of a
// file; the sender says where its data goes on. A CRC-32 of those bytes
// would not do as proof: CRC-32 is linear, so a sender told it (or a sender
// that chose what to append) can make any file pass the whole-file check.
// So the receiver sends a fresh random challenge with its offer, and the
// sender answers with SHA-256 of the challenge followed by its own first
// bytes, which only a sender holding those very bytes can compute, and
// which a recorded answer of an earlier call does not repeat.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace hslink {

using Challenge = std::array<uint8_t, 16>;
using Proof = std::array<uint8_t, 32>;

// A new challenge from the system's random source.
Challenge MakeChallenge();

// Reads the first `n` bytes of an open file once, for their CRC-32 and, with
// a challenge, the proof over them. False when they cannot be read whole.
bool PrefixDigests(int fd, uint64_t n, const Challenge* challenge, uint32_t* crc, Proof* proof);

// Compares in time that does not depend on where they differ.
bool SameProof(const Proof& a, const Proof& b);

// SHA-256 of `n` bytes at `data`.
Proof Sha256(const void* data, size_t n);

}  // namespace hslink
