#include "hslink/proof.h"

// SHA-256 through libcrypto's own digest functions rather than its EVP
// layer: EVP sets up its configuration and providers at its first use, which
// cost about 1.9 ms of CPU in every hslink started (measured beside these
// functions, which cost nothing to start), and SHA-256 is all hslink needs.
// OpenSSL 3 marks these functions deprecated in favour of EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "hslink/wire.h"

namespace hslink {

namespace {

constexpr size_t kReadChunk = 1 << 20;

}  // namespace

Challenge MakeChallenge() {
  Challenge c{};
  size_t got = 0;
  while (got < c.size()) {
    const ssize_t r = getrandom(c.data() + got, c.size() - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  // getrandom() does not fail on a Linux that has booted; should it, the
  // proof still binds the bytes, only an earlier answer could be replayed.
  return c;
}

bool PrefixDigests(int fd, uint64_t n, const Challenge* challenge, uint32_t* crc, Proof* proof) {
  SHA256_CTX md{};
  if (challenge && (SHA256_Init(&md) != 1 || SHA256_Update(&md, challenge->data(), challenge->size()) != 1))
    return false;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(n, 1), kReadChunk)));
  uint32_t c = 0;
  uint64_t at = 0;
  while (at < n) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n - at, buf.size()));
    const ssize_t r = pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c = Crc32(buf.data(), static_cast<size_t>(r), c);
    if (challenge && SHA256_Update(&md, buf.data(), static_cast<size_t>(r)) != 1) return false;
    at += static_cast<uint64_t>(r);
  }
  if (challenge && SHA256_Final(proof->data(), &md) != 1) return false;
  *crc = c;
  return true;
}

bool SameProof(const Proof& a, const Proof& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

Proof Sha256(const void* data, size_t n) {
  static_assert(std::tuple_size<Proof>::value == SHA256_DIGEST_LENGTH, "a proof is a SHA-256 digest");
  // Not the one-shot SHA256(): in OpenSSL 3 that goes through EVP.
  Proof out{};
  SHA256_CTX md{};
  SHA256_Init(&md);
  SHA256_Update(&md, data, n);
  SHA256_Final(out.data(), &md);
  return out;
}

}  // namespace hslink
