// Users and what belongs to them: profiles, settings, login sessions, API
// keys, prompt modules, daily usage, secrets, settings snapshots and user
// commands.
#include <algorithm>

#include "table_writer.h"
#include "world.h"

namespace ferrowain::sample {

namespace {

// Owner keys of the first users; the rest are numbered. Mixed case,
// punctuation and non-ASCII make byte order and language collation disagree.
const std::vector<std::string> kFirstOwners = {"alice", "Bob", "chen.wei", "dmitri_k", "李雷", "zoë", "a-b", "aB"};

// Writes the users and records each owner in w.owners, which settings, promptModules,
// llmUsageDaily and userCommands read afterwards. The first eight rows take kFirstOwners in order;
// from i = 8 the owner is numbered, so that row is "user8".
void users(World& w) {
  TableWriter t(w.db, "users", {"id", "owner", "name", "created_at", "password_hash", "password_set_at",
                                "must_change_password", "is_admin"});
  static const std::vector<std::string> names = {"Alice Zhang", "张伟", "Bob O'Neil", "王芳", "Dmitri K.", "李雷",
                                                 "Zoë & Co", ""};
  int64_t n = w.count(8);
  for (int64_t i = 0; i < n; ++i) {
    std::string owner = i < static_cast<int64_t>(kFirstOwners.size()) ? kFirstOwners[static_cast<std::size_t>(i)]
                                                                       : "user" + std::to_string(i);
    w.owners.push_back(owner);
    // Drawn once because two columns depend on it: a user without a password has both an empty
    // hash and an empty password_set_at, never just one of them.
    bool hasPassword = w.rng.chance(0.8);
    int64_t created = w.text.moment();
    // The first user is always an admin: for i == 0 the || skips the draw. The password time is 60
    // seconds after creation, which keeps the two times in order.
    t.text(Texts::id("u_", static_cast<uint64_t>(i), 1))
        .text(owner)
        .text(w.rng.pick(names))
        .text(w.text.iso(created))
        .text(hasPassword ? "$argon2id$v=19$m=65536,t=3,p=4$" + w.text.hex(22) + "$" + w.text.hex(43) : "")
        .text(hasPassword ? w.text.iso(created + 60) : "")
        .flag(w.rng.chance(0.2))
        .flag(i == 0 || w.rng.chance(0.05));
    t.insert();
  }
}

void profiles(World& w) {
  TableWriter t(w.db, "profiles", {"id", "builtin", "payload", "owner"});
  // Assembles the JSON by hand. json() supplies the quotes around free text, so such text must go
  // through it and not be appended directly. The temperature is one drawn digit after "0.": a draw
  // of 7 gives 0.7.
  auto payload = [&](const std::string& name) {
    std::string p = "{\"name\":" + json(name) + ",\"model\":\"model-" + std::to_string(w.rng.range(1, 4)) +
                    "\",\"temperature\":0." + std::to_string(w.rng.range(0, 9)) +
                    ",\"system_prompt\":" + json(w.text.paragraph(1, 3)) + "}";
    return p;
  };
  // Built-in profiles use their name as id and have the empty owner; the ones below get numbered
  // ids and a user. Both kinds are appended to w.profiles.
  for (const char* builtin : {"default", "coder", "translator"}) {
    t.text(builtin).integer(1).text(payload(builtin)).text("");
    t.insert();
    w.profiles.push_back(builtin);
  }
  int64_t n = w.count(6);
  for (int64_t i = 0; i < n; ++i) {
    std::string id = Texts::id("prof_", static_cast<uint64_t>(i), 2);
    t.text(id).integer(0).text(payload(w.text.title())).text(w.userOwner());
    t.insert();
    w.profiles.push_back(id);
  }
}

void settings(World& w) {
  TableWriter t(w.db, "settings", {"owner", "scope", "values"});
  static const std::vector<std::string> scopes = {"ui", "editor", "notifications", "privacy", "llm", "a-b", "aB", "a_c", "ab"};
  auto values = [&] {
    return "{\"theme\":\"" + std::string(w.rng.chance(0.5) ? "dark" : "light") + "\",\"language\":\"" +
           (w.rng.chance(0.6) ? "zh-CN" : "en") + "\",\"font_size\":" + std::to_string(w.rng.range(12, 20)) +
           ",\"note\":" + json(w.text.sentence()) + "}";
  };
  // Shared settings have the empty owner; some users override a scope.
  for (const auto& s : scopes) {
    t.text("").text(s).text(values());
    t.insert();
  }
  for (const auto& owner : w.owners) {
    // Takes neighbouring scopes from a random start, wrapping at the end. As k is at most 2 and
    // there are 9 scopes, an owner never gets the same scope twice. With first = 8 and k = 2 they
    // are "ab" and then "ui".
    std::size_t first = w.rng.below(scopes.size());
    int64_t k = w.rng.range(0, 2);
    for (int64_t j = 0; j < k; ++j) {
      t.text(owner).text(scopes[(first + static_cast<std::size_t>(j)) % scopes.size()]).text(values());
      t.insert();
    }
  }
}

void sessions(World& w) {
  TableWriter t(w.db, "sessions", {"token_hash", "owner", "created_at", "expires_at", "last_seen_at"});
  int64_t n = w.count(30);
  for (int64_t i = 0; i < n; ++i) {
    int64_t created = w.text.moment();
    // A session expires thirty days after creation, and last_seen_at falls within the first day,
    // so it precedes the expiry. Where there is no last sighting the column holds an empty string,
    // not NULL.
    t.text(w.text.hex(64))
        .text(w.userOwner())
        .text(w.text.iso(created))
        .text(w.text.iso(created + 30 * 86400))
        .text(w.rng.chance(0.3) ? "" : w.text.iso(created + w.rng.range(1, 86400)));
    t.insert();
  }
}

void apiKeys(World& w) {
  TableWriter t(w.db, "api_keys", {"key_hash", "owner", "name", "created_at", "last_used_at", "revoked"});
  int64_t n = w.count(16);
  for (int64_t i = 0; i < n; ++i) {
    int64_t created = w.text.moment();
    // The first argument of textOrNull selects NULL, here for about four keys in ten. Its time is
    // an ordinary argument and is drawn even when NULL is written, unlike the title in the ?:
    // above it.
    t.text(w.text.hex(64))
        .text(w.userOwner())
        .text(w.rng.chance(0.2) ? "" : w.text.title())
        .text(w.text.iso(created))
        .textOrNull(w.rng.chance(0.4), w.text.iso(created + w.rng.range(1, 90 * 86400)))
        .flag(w.rng.chance(0.15));
    t.insert();
  }
}

void promptModules(World& w) {
  TableWriter t(w.db, "prompt_modules", {"id", "owner", "payload"});
  static const std::vector<std::string> ids = {"style", "persona", "safety", "format", "a-b", "aB", "a_c", "ab", "语气"};
  int64_t n = w.count(20);
  // The same module id exists once per owner.
  for (int64_t i = 0; i < n; ++i) {
    // Deals rows to the owners in turn; round counts the completed passes, so each pass gives an
    // owner a new id. With 8 owners, i = 19 is owner index 3 in round 2, "safety"; round 9 gives
    // "module-9". w.owners must not be empty, or the modulo divides by zero.
    const std::string& owner = w.owners[static_cast<std::size_t>(i) % w.owners.size()];
    std::size_t round = static_cast<std::size_t>(i) / w.owners.size();
    std::string id = round < ids.size() ? ids[round] : "module-" + std::to_string(round);
    t.text(id).text(owner).text("{\"text\":" + json(w.text.paragraph(1, 2)) + ",\"enabled\":true}");
    t.insert();
  }
}

void llmUsageDaily(World& w) {
  TableWriter t(w.db, "llm_usage_daily", {"owner", "day", "tokens"});
  int64_t n = w.count(240);
  // Splits the rows evenly and drops the remainder, but gives each owner at least one day: 240
  // rows over 9 owners are 26 days each, 234 rows in all.
  int64_t perOwner = std::max<int64_t>(1, n / static_cast<int64_t>(w.owners.size()));
  for (const auto& owner : w.owners) {
    // Each owner's days are consecutive numbers from its own start, so no day number repeats for
    // an owner while the ranges of different owners may overlap.
    int64_t start = w.rng.range(0, 300);
    for (int64_t d = 0; d < perOwner; ++d) {
      t.text(owner).text(Texts::day(start + d)).integer(w.rng.range(0, 2000000));
      t.insert();
    }
  }
}

void secretKeys(World& w) {
  TableWriter t(w.db, "secret_keys", {"id", "owner", "service", "label", "value", "active", "created_at"});
  static const std::vector<std::string> services = {"openai", "github", "smtp", "s3", "webhook"};
  int64_t n = w.count(16);
  for (int64_t i = 0; i < n; ++i) {
    t.text(Texts::id("sk_", static_cast<uint64_t>(i), 3))
        .text(w.userOwner())
        .text(w.rng.pick(services))
        .text(w.text.title())
        .text("enc:v1:" + w.text.hex(48))
        .flag(w.rng.chance(0.7))
        .text(w.text.iso(w.text.moment()));
    t.insert();
  }
}

void settingsSnapshots(World& w) {
  TableWriter t(w.db, "settings_snapshots", {"id", "owner", "scope", "body", "reason", "created_at"});
  static const std::vector<std::string> reasons = {"before-import", "manual", "自动备份", "rollback"};
  int64_t n = w.count(40);
  for (int64_t i = 0; i < n; ++i) {
    // The scope is one of two names that settings() also uses. The theme in the body is fixed;
    // only the note varies between snapshots.
    t.text(Texts::id("snap_", static_cast<uint64_t>(i), 4))
        .text(w.userOwner())
        .text(w.rng.chance(0.5) ? "ui" : "llm")
        .text("{\"theme\":\"dark\",\"note\":" + json(w.text.sentence()) + "}")
        .text(w.rng.pick(reasons))
        .text(w.text.iso(w.text.moment()));
    t.insert();
  }
}

void userCommands(World& w) {
  TableWriter t(w.db, "user_commands", {"id", "owner", "name", "title", "template", "created_at"});
  static const std::vector<std::string> names = {"summarize", "translate", "review", "周报", "explain"};
  int64_t n = w.count(24);
  // A name is unique per owner; the same name recurs under other owners.
  for (int64_t i = 0; i < n; ++i) {
    const std::string& owner = w.owners[static_cast<std::size_t>(i) % w.owners.size()];
    std::size_t round = static_cast<std::size_t>(i) / w.owners.size();
    std::string name = round < names.size() ? names[round] : "cmd-" + std::to_string(round);
    // The id counts rows across all owners, so it stays distinct where the name recurs. The
    // template holds real line breaks and a literal {{input}}, which nothing here replaces.
    t.text(Texts::id("cmd_", static_cast<uint64_t>(i), 5))
        .text(owner)
        .text(name)
        .text(w.text.title())
        .text("请处理以下内容：\n{{input}}\n" + w.text.sentence())
        .text(w.text.iso(w.text.moment()));
    t.insert();
  }
}

}  // namespace

void fillAccountTables(World& w) {
  // Must come first: the modulo and the division by w.owners.size() further down need at least one
  // owner. The functions also share w.rng, so reordering them changes the rows a given seed
  // produces.
  users(w);
  profiles(w);
  settings(w);
  sessions(w);
  apiKeys(w);
  promptModules(w);
  llmUsageDaily(w);
  secretKeys(w);
  settingsSnapshots(w);
  userCommands(w);
}

}  // namespace ferrowain::sample
