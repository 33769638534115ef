// Plugins, their grants, schema versions, key-value data and activation,
// and the surfaces they provide with revisions and actions.
#include <algorithm>

#include "table_writer.h"
#include "world.h"

namespace ferrowain::sample {

namespace {

// Plugin ids whose byte order differs from any language collation: a key
// order that a copy must reproduce byte for byte ("AB" < "a b" < "a-b" <
// "a.b" < "aB" < "a_c" < "ab" < "ä" in bytes).
const std::vector<std::string> kPluginIds = {"a-b", "aB", "a_c", "ab", "AB", "a.b", "a b", "ä", "Z-1", "z", "中文插件", "ab-"};

// Writes the fixed ids first, then generated ones if more rows are wanted, and records them in
// World for the other fillers here.
void plugins(World& w) {
  TableWriter t(w.db, "plugins", {"id", "dir", "manifest", "enabled", "loaded_at"});
  // The fixed list has 12 ids and is written in full even at a small scale; a target of 80 adds 68
  // generated ids.
  int64_t n = std::max<int64_t>(static_cast<int64_t>(kPluginIds.size()), w.count(8));
  for (int64_t i = 0; i < n; ++i) {
    std::string id = i < static_cast<int64_t>(kPluginIds.size()) ? kPluginIds[static_cast<std::size_t>(i)]
                                                                  : Texts::id("plugin-", static_cast<uint64_t>(i), 40);
    std::string manifest = "{\"id\":" + json(id) + ",\"name\":" + json(w.text.title()) + ",\"version\":\"1." +
                           std::to_string(w.rng.range(0, 9)) + "." + std::to_string(w.rng.range(0, 20)) +
                           "\",\"description\":" + json(w.text.sentence()) +
                           ",\"permissions\":[\"net\",\"fs:read\"],\"entry\":\"main.js\"}";
    t.text(id).text("/var/lib/velmoria/plugins/" + id).text(manifest).flag(w.rng.chance(0.85)).text(w.text.iso(w.text.moment()));
    t.insert();
    w.plugins.push_back(id);
  }
}

// Distinct (owner, plugin) pairs: walk owners within each plugin.
template <class Row>
void ownerPluginPairs(World& w, int64_t n, Row row) {
  // The number of possible pairs caps the loop, since a longer walk would repeat them. If either
  // list is empty the cap is zero, and the remainders below are never taken.
  int64_t max = static_cast<int64_t>(w.owners.size() * w.plugins.size());
  for (int64_t i = 0; i < std::min(n, max); ++i) {
    std::size_t o = static_cast<std::size_t>(i) % w.owners.size();
    // Adding o shifts the plugin for each owner, so early rows spread over both lists. With 3
    // owners and 4 plugins, i = 0, 1, 2 gives plugins 0, 1, 2 and i = 3, 4, 5 gives 1, 2, 3. For a
    // fixed owner the quotient takes each value below the plugin count once, so no pair recurs.
    std::size_t p = (static_cast<std::size_t>(i) / w.owners.size() + o) % w.plugins.size();
    row(w.owners[o], w.plugins[p]);
  }
}

void pluginGrants(World& w) {
  TableWriter t(w.db, "plugin_grants", {"owner", "plugin_id", "enabled"});
  ownerPluginPairs(w, w.count(30), [&](const std::string& owner, const std::string& plugin) {
    t.text(owner).text(plugin).flag(w.rng.chance(0.8));
    t.insert();
  });
}

void pluginActivation(World& w) {
  TableWriter t(w.db, "plugin_activation", {"owner", "plugin_id", "enabled", "epoch", "updated_at"});
  // The walk uses no random draws, so the same count yields the same pairs as in pluginGrants().
  // The two enabled flags are drawn separately and may differ for a pair.
  ownerPluginPairs(w, w.count(30), [&](const std::string& owner, const std::string& plugin) {
    t.text(owner).text(plugin).flag(w.rng.chance(0.6)).integer(w.rng.range(0, 30)).text(w.text.iso(w.text.moment()));
    t.insert();
  });
}

void pluginSchema(World& w) {
  TableWriter t(w.db, "plugin_schema", {"plugin_id", "version", "updated_at"});
  for (const auto& p : w.plugins) {
    // About three plugins in ten get no row, so a reader must cope with a plugin that has no
    // schema version.
    if (w.rng.chance(0.3)) continue;
    t.text(p).integer(w.rng.range(1, 12)).text(w.text.iso(w.text.moment()));
    t.insert();
  }
}

void pluginKv(World& w) {
  TableWriter t(w.db, "plugin_kv", {"plugin_id", "owner", "k", "v"});
  static const std::vector<std::string> keys = {"a-b", "aB", "a_c", "ab", "config", "last_sync", "状态"};
  int64_t n = w.count(200);
  // Plugin varies fastest, then owner, then key: every triple is distinct,
  // and the same key recurs for one plugin under several owners.
  std::size_t plugins = w.plugins.size(), owners = w.owners.size();
  for (int64_t i = 0; i < n; ++i) {
    std::size_t u = static_cast<std::size_t>(i);
    // Moves to the next key once the plugin and owner pairs are used up. With 12 plugins and 4
    // owners that is every 48 rows: i = 50 gives key 1, plugin 2 and owner 0.
    std::size_t keyIndex = u / (plugins * owners);
    std::string k = keys[keyIndex % keys.size()];
    // After the seven names are used up a suffix keeps keys distinct: index 7 becomes "a-b.1" and
    // index 14 "a-b.2".
    if (keyIndex >= keys.size()) k += "." + std::to_string(keyIndex / keys.size());
    // Half of the values are JSON and half plain sentences, so a value can't be assumed to parse.
    std::string v = w.rng.chance(0.5) ? "{\"value\":" + json(w.text.sentence()) + ",\"n\":" + std::to_string(w.rng.range(0, 1000)) + "}"
                                      : w.text.sentence();
    t.text(w.plugins[u % plugins]).text(w.owners[(u / plugins) % owners]).text(k).text(v);
    t.insert();
  }
}

void surfaces(World& w) {
  TableWriter s(w.db, "surfaces", {"surface_id", "owner", "project_id", "conversation_id", "plugin_id", "compat",
                                   "latest_revision", "created_at", "updated_at"});
  TableWriter r(w.db, "surface_revisions", {"surface_id", "revision", "base_revision", "context_version",
                                            "activation_epoch", "spec", "semantic_text", "event_pending", "created_at"});
  TableWriter a(w.db, "surface_actions", {"owner", "surface_id", "action_id", "request_id", "revision", "params_hash",
                                          "state", "receipt", "card_id", "created_at"});
  static const std::vector<std::string> states = {"applied", "pending", "rejected"};
  int64_t n = w.count(30);
  for (int64_t i = 0; i < n; ++i) {
    std::string id = Texts::id("srf_", static_cast<uint64_t>(i), 41);
    // Needed even for a surface outside a conversation, because the owner comes from it.
    const Conversation& c = w.rng.pick(w.conversations);
    bool inConversation = w.rng.chance(0.7);
    // Drawn before the surface row is written, because latest_revision, updated_at and the range
    // of action revisions depend on it.
    int64_t revisions = w.rng.range(1, 5);
    int64_t created = w.text.moment();
    s.text(id)
        .text(c.owner)
        .text(inConversation ? c.projectId : "")
        .text(inConversation ? c.id : "")
        .text(w.rng.pick(w.plugins))
        .text(w.rng.chance(0.5) ? "" : "v" + std::to_string(w.rng.range(1, 3)))
        .integer(revisions)
        .text(w.text.iso(created))
        .text(w.text.iso(created + revisions * 60));
    s.insert();
    for (int64_t rev = 1; rev <= revisions; ++rev) {
      // Revisions count from 1 and each is based on the one before, so the first has base 0. They
      // are a minute apart, and the last one's time equals the surface's updated_at: three
      // revisions end at created + 180.
      r.text(id)
          .integer(rev)
          .integer(rev - 1)
          .text(w.rng.chance(0.5) ? "" : "ctx-" + std::to_string(rev))
          .integer(w.rng.range(0, 5))
          .text("{\"type\":\"panel\",\"children\":[{\"type\":\"text\",\"value\":" + json(w.text.sentence()) + "}]}")
          .text(w.rng.chance(0.3) ? "" : w.text.sentence())
          .flag(w.rng.chance(0.1))
          .text(w.text.iso(created + rev * 60));
      r.insert();
    }
    // Actions come in pairs: the same action and request under the
    // surface's owner and under another owner.
    const std::string& other = c.owner == w.owners[0] ? w.owners[1] : w.owners[0];
    int64_t actions = w.rng.range(1, 7);
    for (int64_t k = 0; k < actions; ++k) {
      // Halving k gives both rows of a pair the same ids. Five actions make act-0 twice, act-1
      // twice and act-2 once, so an odd count leaves the last one without a partner. Within a
      // surface, an action id identifies a row just together with the owner.
      a.text(k % 2 == 0 ? c.owner : other)
          .text(id)
          .text("act-" + std::to_string(k / 2))
          .text("req-" + std::to_string(i) + "-" + std::to_string(k / 2))
          .integer(w.rng.range(1, revisions))
          .text(w.text.hex(64))
          .text(w.rng.pick(states))
          .text(w.rng.chance(0.5) ? "" : "{\"ok\":true}")
          .text(w.rng.chance(0.7) ? "" : Texts::id("card_", w.rng.below(static_cast<uint64_t>(w.count(150))), 30))
          .text(w.text.iso(created + k));
      a.insert();
    }
  }
}

}  // namespace

// plugins() comes first because the others read the ids it stores, and surfaces() also needs
// conversations. Changing the order of the rest changes the random values they receive.
void fillPluginTables(World& w) {
  plugins(w);
  pluginGrants(w);
  pluginSchema(w);
  pluginKv(w);
  surfaces(w);
  pluginActivation(w);
}

}  // namespace ferrowain::sample
