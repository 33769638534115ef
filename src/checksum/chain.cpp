#include "checksum/chain.h"

namespace ferrowain {

std::string hashChain(std::string_view previous, std::string_view rowText) {
  Sha256 h;
  h.update(previous);
  h.update("|", 1);
  h.update(rowText);
  return h.finishHex();
}

namespace {
constexpr std::size_t kDigestHex = 64;
}  // namespace

ChecksumChain::ChecksumChain(const std::vector<std::string>& columns, const BoolSet& bools)
    : encoder_(columns, bools) {
  text_.assign(kDigestHex, '0');
  text_.push_back('|');
}

void ChecksumChain::add(const std::vector<sql::Value>& row) {
  views_.assign(row.begin(), row.end());
  add(views_);
}

namespace {

// Hashes what the encoder wrote so far and empties its buffer; the first
// drain of a row skips what lies before from (no previous checksum yet).
class DigestDrain : public TextDrain {
 public:
  DigestDrain(Sha256& sha, std::size_t from) : sha_(sha), from_(from) {}
  void drain(std::string& out) override {
    sha_.update(out.data() + from_, out.size() - from_);
    out.clear();
    from_ = 0;
  }

 private:
  Sha256& sha_;
  std::size_t from_;
};

}  // namespace

void ChecksumChain::add(const std::vector<sql::ValueView>& row) {
  // text_ holds the previous checksum, "|" and the row's text, so the digest
  // of a usual row is one update over one buffer; before the first row
  // there is no previous checksum and the digest starts at the "|". A long
  // row is hashed in pieces as it is written.
  text_.resize(kDigestHex + 1);
  DigestDrain drain(sha_, sum_.count == 0 ? kDigestHex : 0);
  encoder_.encode(row.data(), row.size(), text_, &drain);
  drain.drain(text_);
  text_.resize(kDigestHex + 1);
  text_[kDigestHex] = '|';
  sha_.finishHex(text_.data());
  sum_.checksum.assign(text_.data(), kDigestHex);
  ++sum_.count;
}

TableSum scanChecksum(sql::RowStream& rows, const std::vector<std::string>& columns, const BoolSet& bools,
                      RowProgress* progress) {
  return chainRows(rows, &sql::RowStream::nextView, columns, bools, progress);
}

}  // namespace ferrowain
