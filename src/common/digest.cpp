#include "common/digest.h"

#include <fcntl.h>
#include <unistd.h>

// The direct SHA256_* routines are marked deprecated since OpenSSL 3.0 but
// stay in every build that keeps the deprecated API; without it the EVP
// interface serves alone.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>
#if !defined(OPENSSL_NO_DEPRECATED_3_0)
#define FERROWAIN_SHA256_DIRECT 1
#else
#define FERROWAIN_SHA256_DIRECT 0
#endif

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "common/hex.h"
#include "common/messages.h"
#include "common/os_error.h"
#include "common/interrupt.h"
#include "common/fs.h"

namespace ferrowain {

#if FERROWAIN_SHA256_DIRECT
// The direct SHA-256 routines: the same accelerated block function as EVP
// without its per-message cost (EVP frees and allocates the provider's state
// on every init), which shows when every row of a scan is one message.
struct Sha256::State {
  SHA256_CTX ctx;
  void reset() {
    if (SHA256_Init(&ctx) != 1) throw Error(msg::fill(msg::kSha256Init));
  }
  void update(const void* data, std::size_t len) {
    if (SHA256_Update(&ctx, data, len) != 1) throw Error(msg::fill(msg::kSha256Update));
  }
  void final(unsigned char* out) {
    if (SHA256_Final(out, &ctx) != 1) throw Error(msg::fill(msg::kSha256Final));
  }
};
#else
namespace {

// Fetched once: with EVP_sha256() every init looks the algorithm up again
// under the library's locks, which dominates when a scan hashes each row.
const EVP_MD* sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  State() {
    if (ctx == nullptr) throw Error(msg::fill(msg::kSha256OutOfMemory));
  }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  void reset() {
    if (EVP_DigestInit_ex(ctx, sha256Md(), nullptr) != 1) throw Error(msg::fill(msg::kSha256Init));
  }
  void update(const void* data, std::size_t len) {
    if (EVP_DigestUpdate(ctx, data, len) != 1) throw Error(msg::fill(msg::kSha256Update));
  }
  void final(unsigned char* out) {
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx, out, &n) != 1) throw Error(msg::fill(msg::kSha256Final));
  }
};
#endif

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->reset(); }

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t len) {
  if (len != 0) state_->update(data, len);
}

std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> out{};
  state_->final(out.data());
  state_->reset();
  return out;
}

void Sha256::finishHex(std::string& out) {
  out.resize(64);
  finishHex(out.data());
}

void Sha256::finishHex(char* out) {
  auto d = finish();
  writeHex(out, d.data(), d.size());
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

namespace {

// The two hex digits of every byte value, so each byte is one 2-byte copy.
struct HexPairs {
  char pair[256][2];
  constexpr HexPairs() : pair() {
    const char* hex = kHexDigits;
    for (int b = 0; b < 256; ++b) {
      pair[b][0] = hex[b >> 4];
      pair[b][1] = hex[b & 15];
    }
  }
};
constexpr HexPairs kHex;

}  // namespace

void writeHex(char* out, const unsigned char* data, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) std::memcpy(out + 2 * i, kHex.pair[data[i]], 2);
}

std::string toHex(const unsigned char* data, std::size_t len) {
  std::string out(len * 2, '0');
  writeHex(out.data(), data, len);
  return out;
}

void appendBase64(std::string& out, std::string_view bytes) {
  if (bytes.empty()) return;
  std::size_t at = out.size();
  out.resize(at + 4 * ((bytes.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(at + static_cast<std::size_t>(n));
}

std::string digestPrefix(std::string_view digest, std::size_t n) {
  return std::string(digest.substr(0, n)) + "…";
}

std::string base64(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

FileDigest fileSHA256(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw osError("open", path);
  FileDigest d = fdSHA256(fd.get(), path);
  fd.close(path);
  return d;
}

FileDigest fdSHA256(int fd, const std::string& path) { return *fdSHA256Until(fd, path, {}); }

std::optional<FileDigest> fdSHA256Until(int fd, const std::string& path, const std::function<bool()>& stopped) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 h;
  std::vector<unsigned char> buf(1 << 20);
  int64_t total = 0;
  for (;;) {
    interrupt::throwIfRequested();  // a multi-gigabyte file takes seconds
    if (stopped && stopped()) return std::nullopt;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw osError("read", path);
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
    total += n;
  }
  return FileDigest{h.finishHex(), total};
}

}  // namespace ferrowain
