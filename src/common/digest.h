// SHA-256 (OpenSSL EVP, hardware-accelerated where the CPU allows), lower-case
// hex and standard padded Base64.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowain {

// A reusable SHA-256 state. finish() returns the digest and leaves the state
// ready for a new message, so one context can serve a whole table scan.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t len);
  void update(std::string_view s) { update(s.data(), s.size()); }
  std::array<unsigned char, 32> finish();
  // finish() as 64 lower-case hex digits, written into out (replacing it).
  void finishHex(std::string& out);
  // The same written over the 64 chars at out.
  void finishHex(char* out);
  std::string finishHex() {
    std::string s;
    finishHex(s);
    return s;
  }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256Hex(std::string_view data);
std::string toHex(const unsigned char* data, std::size_t len);
// Writes the 2 * len lower-case hex digits of data at out.
void writeHex(char* out, const unsigned char* data, std::size_t len);
std::string base64(std::string_view bytes);
// Appends the Base64 text of bytes to out.
void appendBase64(std::string& out, std::string_view bytes);

// The first n characters of a digest followed by "…" (the whole text when it
// is shorter): enough to tell two digests apart in a one-line message.
std::string digestPrefix(std::string_view digest, std::size_t n = 12);

struct FileDigest {
  std::string sha256;  // 64 lower-case hex digits
  int64_t bytes = 0;   // bytes hashed
};

// Streams the file through SHA-256 with a fixed buffer. An open or read error
// is an Error carrying the operating system's message and the path.
FileDigest fileSHA256(const std::string& path);
// The same over an open descriptor, read from its current offset to the end;
// path only names the file in an error.
FileDigest fdSHA256(int fd, const std::string& path);
// The same, giving up with nothing once stopped() turns true (asked between
// blocks): for a digest read beside other work that may end first.
std::optional<FileDigest> fdSHA256Until(int fd, const std::string& path, const std::function<bool()>& stopped);

}  // namespace ferrowain
