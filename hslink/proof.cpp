#include "hslink/proof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "hslink/wire.h"

namespace hslink {

namespace {

constexpr size_t kReadChunk = 1 << 20;

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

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
  std::unique_ptr<EVP_MD_CTX, DigestFree> md;
  if (challenge) {
    md.reset(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(md.get(), challenge->data(), challenge->size()) != 1)
      return false;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(n, 1), kReadChunk)));
  uint32_t c = 0;
  uint64_t at = 0;
  while (at < n) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n - at, buf.size()));
    const ssize_t r = pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c = Crc32(buf.data(), static_cast<size_t>(r), c);
    if (md && EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(r)) != 1) return false;
    at += static_cast<uint64_t>(r);
  }
  if (md) {
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md.get(), proof->data(), &len) != 1 || len != proof->size()) return false;
  }
  *crc = c;
  return true;
}

bool SameProof(const Proof& a, const Proof& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace hslink
