// Searchable knowledge, stored vectors and memory entries.
#include <cstring>

#include "table_writer.h"
#include "world.h"

namespace ferrowain::sample {

namespace {

// Fills the tables for text chunks, embedding vectors and remembered facts. The fillers pick
// projects and conversations from World, so those vectors must already have entries. They add
// nothing to World themselves; what passes from one to the next is the state of the random
// generator, and vectors refer to chunks by computing the chunk's id again.
void knowledge(World& w) {
  TableWriter t(w.db, "knowledge", {"id", "project_id", "source", "title", "ref", "chunk", "created_at", "owner"});
  static const std::vector<std::string> sources = {"upload:员工手册.pdf", "web:https://example.com/docs?page=2&lang=zh",
                                                   "note", "import:wiki", "upload:design \"v2\".md"};
  int64_t n = w.count(400);
  for (int64_t i = 0; i < n; ++i) {
    bool inProject = w.rng.chance(0.7);
    // Drawn even when the row belongs to no project, so that choice doesn't change the number of
    // draws made here.
    const Project& p = w.rng.pick(w.projects);
    t.text(Texts::id("k_", static_cast<uint64_t>(i), 20))
        .text(inProject ? p.id : "")
        .text(w.rng.pick(sources))
        .text(w.text.title())
        .text(w.rng.chance(0.5) ? "" : "#section-" + std::to_string(w.rng.range(1, 40)))
        .text(w.rng.chance(0.02) ? "" : w.text.paragraph(2, 6))
        .text(w.text.iso(w.text.moment()))
        .text(inProject ? p.owner : w.owner());
    t.insert();
  }
}

// float32 elements, little-endian, as a byte string.
std::string vectorBytes(World& w, int64_t dim) {
  // A dimension of zero gives an empty string, and the loop below doesn't run.
  std::string out(static_cast<std::size_t>(dim) * 4, '\0');
  for (int64_t i = 0; i < dim; ++i) {
    float f = static_cast<float>(w.rng.unit() * 2.0 - 1.0);
    uint32_t bits;
    // memcpy reads the float's bits without breaking the aliasing rules, as a pointer cast would.
    std::memcpy(&bits, &f, sizeof bits);
    // Shifting puts the low byte first whatever the host's byte order: 1.0f is 0x3f800000 and
    // becomes 00 00 80 3f.
    for (int b = 0; b < 4; ++b) out[static_cast<std::size_t>(i * 4 + b)] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  return out;
}

void knowledgeVectors(World& w) {
  TableWriter t(w.db, "knowledge_vectors", {"doc_id", "owner", "ref", "dim", "vec", "created_at", "model", "content_hash"});
  static const std::vector<int64_t> dims = {8, 16, 32, 48, 64};
  int64_t n = w.count(300);
  for (int64_t i = 0; i < n; ++i) {
    // A few vectors are empty: the column requires bytes, not a length.
    int64_t dim = w.rng.chance(0.02) ? 0 : (w.rng.chance(0.2) ? w.rng.range(8, 64) : w.rng.pick(dims));
    bool identified = w.rng.chance(0.6);
    // The ref repeats the prefix, count and last number that knowledge() uses for its ids, so it
    // names an existing row; change them together. The blob holds four bytes per dimension, 192
    // for 48. Model and hash are either both set or both empty.
    t.text(Texts::id("doc_", static_cast<uint64_t>(i), 21))
        .text(w.owner())
        .text(w.rng.chance(0.5) ? "" : Texts::id("k_", w.rng.below(static_cast<uint64_t>(w.count(400))), 20))
        .integer(dim)
        .blob(vectorBytes(w, dim))
        .text(w.text.iso(w.text.moment()))
        .text(identified ? "embed-small-v" + std::to_string(w.rng.range(1, 3)) : "")
        .text(identified ? w.text.hex(64) : "");
    t.insert();
  }
}

void memoryEntries(World& w) {
  TableWriter t(w.db, "memory_entries", {"id", "owner", "scope", "project_id", "typ", "content", "source", "confidence",
                                         "created_at", "last_accessed", "expires_at"});
  static const std::vector<std::string> scopes = {"global", "project", "conversation"};
  static const std::vector<std::string> types = {"fact", "preference", "instruction", "偏好"};
  // Whole numbers, tiny and extreme values beside ordinary fractions: the
  // target must keep every one of them exactly.
  static const std::vector<double> special = {2.0, 1.0, 0.0, 1e-7, 0.1, 1e-300, 3.5e10, -0.25};
  int64_t n = w.count(300);
  for (int64_t i = 0; i < n; ++i) {
    int64_t created = w.text.moment();
    const std::string& scope = w.rng.pick(scopes);
    // Global entries name no project; the other two scopes do. Where an expiry is set, it is 365
    // days after creation.
    t.text(Texts::id("mem_", static_cast<uint64_t>(i), 22))
        .text(w.userOwner())
        .text(scope)
        .text(scope == "global" ? "" : w.rng.pick(w.projects).id)
        .text(w.rng.pick(types))
        .text(w.text.paragraph(1, 2))
        .text(w.rng.chance(0.5) ? "" : "conversation:" + w.rng.pick(w.conversations).id)
        .real(w.rng.chance(0.2) ? w.rng.pick(special) : w.rng.unit())
        .text(w.text.iso(created))
        .text(w.text.iso(created + w.rng.range(0, 86400 * 60)))
        .text(w.rng.chance(0.7) ? "" : w.text.iso(created + 86400 * 365));
    t.insert();
  }
}

}  // namespace

void fillKnowledgeTables(World& w) {
  knowledge(w);
  knowledgeVectors(w);
  memoryEntries(w);
}

}  // namespace ferrowain::sample
