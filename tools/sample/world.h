// What the sample builder has generated so far and later tables refer to:
// the users' owner keys, projects, conversations, runs, plugins, cards and
// surfaces. Tables are filled parents first, so every reference names a
// row that exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "prng.h"
#include "sql/sqlite.h"
#include "texts.h"

namespace ferrowain::sample {

struct Project {
  std::string id, owner;
};

struct Conversation {
  std::string id, projectId, owner;
  int64_t createdAt = 0;
};

struct Run {
  std::string id, conversationId, owner;
  std::size_t conversation = 0;  // index into World::conversations
};

struct World {
  World(sql::SqliteDb& database, int64_t scaleFactor, uint64_t seed)
      : db(database), scale(scaleFactor), rng(seed), text(rng) {}

  sql::SqliteDb& db;
  int64_t scale;
  Prng rng;
  Texts text;

  std::vector<std::string> owners;  // users.owner, in creation order
  std::vector<std::string> profiles;
  std::vector<std::string> plugins;
  std::vector<Project> projects;
  std::vector<Conversation> conversations;
  std::vector<Run> runs;
  std::vector<std::string> cards;
  std::vector<std::string> surfaces;

  // The owner of an ordinary row: mostly a user, sometimes the single-user
  // owner "local", rarely none at all.
  std::string owner() {
    uint64_t r = rng.below(100);
    if (r < 85) return rng.pick(owners);
    return r < 95 ? "local" : "";
  }
  // Rows that always belong to a user.
  const std::string& userOwner() { return rng.pick(owners); }
  // A count that grows with the scale.
  int64_t count(int64_t perScale) const { return perScale * scale; }
};

// The tables in groups, filled in this order.
void fillAccountTables(World& w);        // users, profiles, settings, sessions, api_keys, ...
void fillConversationTables(World& w);   // projects, conversations, runs, messages, events, ...
void fillPluginTables(World& w);         // plugins, grants, kv, surfaces, ...
void fillKnowledgeTables(World& w);      // knowledge, knowledge_vectors, memory_entries
void fillCardAndAuditTables(World& w);   // activity cards, audits, tasks, coordination tables

}  // namespace ferrowain::sample
