// Projects and everything that happens inside them: conversations, runs,
// messages, the event log, artifacts, human-in-the-loop cards, plans,
// to-do lists, pending regenerations and context entries.
#include <algorithm>

#include "table_writer.h"
#include "world.h"

namespace ferrowain::sample {

namespace {

// Generates linked rows for the conversation side of the sample database. The fillers for
// projects, conversations and runs also append what they wrote to vectors in World, and later
// fillers look there, so that ids, owners and start times agree between tables. This fixes the
// order of calls: a pick from an empty vector would take a remainder by zero. Random values come
// from one shared generator, so an added, dropped or moved draw changes the rows that follow it
// for the same seed.
void projects(World& w) {
  TableWriter t(w.db, "projects", {"id", "name", "settings", "created_at", "updated_at", "owner"});
  int64_t n = w.count(10);
  for (int64_t i = 0; i < n; ++i) {
    std::string id = Texts::id("p_", static_cast<uint64_t>(i), 10);
    std::string owner = w.owner();
    int64_t created = w.text.moment();
    // Three projects in ten get an empty object and skip the draws of the other branch. Generated
    // words and profile names go through json(), which supplies their quotes; the colour is quoted
    // by hand.
    std::string settings = w.rng.chance(0.3) ? "{}"
                                             : "{\"color\":\"#" + w.text.hex(6) + "\",\"default_profile\":" +
                                                   json(w.rng.pick(w.profiles)) + ",\"tags\":[" +
                                                   json(w.text.word()) + "," + json(w.text.word()) + "]}";
    // Times are counted in seconds, so updated_at is one hour after created_at for these rows.
    t.text(id).text(w.text.title()).text(settings).text(w.text.iso(created)).text(w.text.iso(created + 3600)).text(owner);
    t.insert();
    // conversations() and later fillers pick from this vector without testing whether it is empty,
    // so at least one project must be written.
    w.projects.push_back({id, owner});
  }
}

void conversations(World& w) {
  TableWriter t(w.db, "conversations",
                {"id", "project_id", "title", "profile_id", "created_at", "updated_at", "owner", "pinned", "archived",
                 "allow_cross_read", "cross_private", "permission_mode", "session_note"});
  // The repeated empty string gives it two chances in five; the three named modes get one in five
  // each.
  static const std::vector<std::string> modes = {"", "", "ask", "auto", "readonly"};
  int64_t n = w.count(60);
  for (int64_t i = 0; i < n; ++i) {
    const Project& p = w.rng.pick(w.projects);
    std::string id = Texts::id("c_", static_cast<uint64_t>(i), 11);
    // About one conversation in ten draws its owner afresh, so code that reads these rows can't
    // assume that a conversation and its project share an owner.
    std::string owner = w.rng.chance(0.9) ? p.owner : w.owner();
    int64_t created = w.text.moment();
    // Since C++17 the links of a call chain are evaluated from left to right, so the column order
    // is also the order of the random draws. Moving a column means moving its name in the list
    // above and also changes the generated values.
    t.text(id)
        .text(p.id)
        .text(w.rng.chance(0.2) ? "新会话" : w.text.title())
        .text(w.rng.chance(0.4) ? "" : w.rng.pick(w.profiles))
        .text(w.text.iso(created))
        .text(w.text.iso(created + w.rng.range(0, 86400 * 30)))
        .text(owner)
        .flag(w.rng.chance(0.1))
        .flag(w.rng.chance(0.2))
        .flag(w.rng.chance(0.8))
        .flag(w.rng.chance(0.1))
        .text(w.rng.pick(modes))
        .text(w.rng.chance(0.7) ? "" : w.text.sentence());
    t.insert();
    // The start time is kept because runs, messages and events are dated relative to it.
    w.conversations.push_back({id, p.id, owner, created});
  }
}

void runs(World& w) {
  TableWriter t(w.db, "runs",
                {"id", "parent_run_id", "conversation_id", "project_id", "kind", "profile_id", "status", "phase",
                 "agent_name", "created_at", "ended_at", "usage", "error", "owner", "instance_id"});
  static const std::vector<std::string> kinds = {"chat", "agent", "tool", "subagent"};
  // Repetition sets the weights: half of the picks are completed, and failed, running and
  // cancelled get a sixth each.
  static const std::vector<std::string> statuses = {"completed", "completed", "completed", "failed", "running", "cancelled"};
  static const std::vector<std::string> phases = {"", "planning", "executing", "done"};
  static const std::vector<std::string> agents = {"", "planner", "coder", "researcher", "审稿人"};
  int64_t n = w.count(150);
  for (int64_t i = 0; i < n; ++i) {
    // The index is drawn instead of the conversation itself, because the run stores it and
    // messagesAndEvents() later groups runs by it.
    std::size_t ci = w.rng.below(w.conversations.size());
    const Conversation& c = w.conversations[ci];
    std::string id = Texts::id("r_", static_cast<uint64_t>(i), 12);
    // A sub-run names an earlier run of the same conversation by value.
    std::string parent;
    // The candidate comes from runs already written, so a run can't be its own ancestor. It is
    // dropped if it belongs to another conversation: with 60 conversations about one candidate in
    // 60 fits, which leaves a parent on roughly one run in 300. The empty test keeps below() from
    // dividing by zero on the first run.
    if (!w.runs.empty() && w.rng.chance(0.2)) {
      const Run& r = w.runs[w.rng.below(w.runs.size())];
      // The id is copied here because the push_back at the end of the loop may move the vector's
      // elements and invalidate r.
      if (r.conversationId == c.id) parent = r.id;
    }
    const std::string& status = w.rng.pick(statuses);
    // Decides both the end time and the usage figures: a running run has neither.
    bool ended = status != "running";
    int64_t created = c.createdAt + w.rng.range(0, 86400);
    // The value passed to textOrNull is built even where it isn't stored, so a running run still
    // uses up the draw for its end time and a completed one the sentence for its error. An error
    // object is stored just for failed runs, and about a tenth of the ended runs lack usage.
    t.text(id)
        .text(parent)
        .text(c.id)
        .text(c.projectId)
        .text(w.rng.pick(kinds))
        .text(w.rng.chance(0.5) ? "" : w.rng.pick(w.profiles))
        .text(status)
        .text(w.rng.pick(phases))
        .text(w.rng.pick(agents))
        .text(w.text.iso(created))
        .textOrNull(!ended, w.text.iso(created + w.rng.range(1, 600)))
        .textOrNull(!ended || w.rng.chance(0.1), "{\"input_tokens\":" + std::to_string(w.rng.range(10, 90000)) +
                                                   ",\"output_tokens\":" + std::to_string(w.rng.range(1, 8000)) + "}")
        .textOrNull(status != "failed", "{\"code\":\"upstream_timeout\",\"message\":" + json(w.text.sentence()) + "}")
        .text(c.owner)
        .text(w.rng.chance(0.5) ? "" : "inst-" + w.text.hex(8));
    t.insert();
    w.runs.push_back({id, c.id, c.owner, ci});
  }
}

// Builds the JSON array of a message's parts: one text part, and for about a fifth of assistant
// messages a tool call after it. For other roles the && stops before the random draw. The closing
// bracket is added last so that further parts can be appended with a leading comma.
std::string messageParts(World& w, const std::string& role) {
  std::string parts = "[{\"type\":\"text\",\"text\":" + json(w.text.paragraph(1, 4)) + "}";
  if (role == "assistant" && w.rng.chance(0.2))
    parts += ",{\"type\":\"tool_call\",\"name\":\"search\",\"args\":{\"q\":" + json(w.text.sentence()) + ",\"top_k\":" +
             std::to_string(w.rng.range(1, 10)) + "}}";
  return parts + "]";
}

// Messages and events are numbered 1..n within their conversation; user
// messages carry a request id unique within the conversation.
void messagesAndEvents(World& w) {
  // Both writers stay open together, because a conversation's messages and events are written in
  // the same pass.
  TableWriter m(w.db, "messages",
                {"id", "conversation_id", "run_id", "role", "parts", "seq", "created_at", "request_id", "excluded",
                 "variant_group", "variant_index"});
  TableWriter e(w.db, "events", {"conversation_id", "seq", "run_id", "ts", "v", "type", "payload"});
  static const std::vector<std::string> eventTypes = {"message.delta", "message.done", "tool.call", "tool.result",
                                                      "run.started", "run.finished", "status"};
  // Runs by conversation, so messages and events can name a run of their own conversation.
  std::vector<std::vector<std::string>> runsOf(w.conversations.size());
  // The stored index is valid here because runs() took it from the same vector, which hasn't grown
  // since.
  for (const Run& r : w.runs) runsOf[r.conversation].push_back(r.id);
  // Integer division gives means of 41 and 58 per conversation. The ranges below run from 1 to
  // twice the mean less one, so 1 to 81 messages average 41 and 1 to 115 events average 58.
  const int64_t meanMessages = 2500 / 60, meanEvents = 3500 / 60;
  // Runs on across conversations, unlike seq, which restarts at 1; message ids built from seq
  // would repeat.
  uint64_t messageCounter = 0;
  for (std::size_t ci = 0; ci < w.conversations.size(); ++ci) {
    const Conversation& c = w.conversations[ci];
    // The condition covers the whole || expression. Testing for an empty list first keeps pick()
    // from being called on it; otherwise three results in ten are still empty.
    auto runOrEmpty = [&] { return runsOf[ci].empty() || w.rng.chance(0.3) ? std::string() : w.rng.pick(runsOf[ci]); };
    int64_t messages = w.rng.range(1, 2 * meanMessages - 1);
    int64_t t0 = c.createdAt;
    for (int64_t seq = 1; seq <= messages; ++seq) {
      // Odd numbers are user messages and even ones replies, so a conversation starts with the
      // user and the two sides alternate.
      std::string role = seq % 2 == 1 ? "user" : (w.rng.chance(0.1) ? "tool" : "assistant");
      bool variant = role == "assistant" && w.rng.chance(0.1);
      // Messages are 30 seconds apart, the first one 30 seconds after the conversation began. The
      // request id contains seq, as in "req-3-" plus random hex, so it can't repeat within a
      // conversation even if the hex does.
      m.text(Texts::id("m_", messageCounter++, 13))
          .text(c.id)
          .text(role == "user" ? "" : runOrEmpty())
          .text(role)
          .text(messageParts(w, role))
          .integer(seq)
          .text(w.text.iso(t0 + seq * 30))
          .text(role == "user" && w.rng.chance(0.8) ? "req-" + std::to_string(seq) + "-" + w.text.hex(6) : "")
          .flag(w.rng.chance(0.05))
          .text(variant ? "vg-" + w.text.hex(8) : "")
          .integer(variant ? w.rng.range(0, 2) : 0);
      m.insert();
    }
    int64_t events = w.rng.range(1, 2 * meanEvents - 1);
    for (int64_t seq = 1; seq <= events; ++seq) {
      const std::string& type = w.rng.pick(eventTypes);
      // The payload repeats the row's type and sequence number, so the two copies must be changed
      // together.
      e.text(c.id)
          .integer(seq)
          .text(runOrEmpty())
          .text(w.text.iso(t0 + seq * 7))
          .integer(w.rng.chance(0.8) ? 2 : 1)
          .text(type)
          .textOrNull(w.rng.chance(0.1), "{\"type\":" + json(type) + ",\"delta\":" + json(w.text.sentence()) +
                                             ",\"index\":" + std::to_string(seq) + "}");
      e.insert();
    }
  }
}

void artifacts(World& w) {
  TableWriter t(w.db, "artifacts", {"id", "project_id", "name", "kind", "mime", "size", "source_run", "content_path",
                                    "created_at", "updated_at", "owner"});
  struct Kind {
    const char* ext;
    const char* kind;
    const char* mime;
  };
  // Extensions carry no dot, since the name adds it. The last entry has an empty mime, so readers
  // meet files of undeclared type.
  static const std::vector<Kind> kinds = {{"md", "document", "text/markdown"}, {"png", "image", "image/png"},
                                          {"csv", "table", "text/csv"},        {"py", "code", "text/x-python"},
                                          {"pdf", "document", "application/pdf"}, {"bin", "file", ""}};
  int64_t n = w.count(100);
  for (int64_t i = 0; i < n; ++i) {
    const Project& p = w.rng.pick(w.projects);
    const Kind& k = w.rng.pick(kinds);
    std::string id = Texts::id("a_", static_cast<uint64_t>(i), 14);
    int64_t created = w.text.moment();
    // The loop index keeps names distinct, for example "output_4.png". Sizes reach 2000000000,
    // just under the signed 32-bit limit of 2147483647, and about one in twenty is zero.
    t.text(id)
        .text(p.id)
        .text((w.rng.chance(0.5) ? "报告-" : "output_") + std::to_string(i) + "." + k.ext)
        .text(k.kind)
        .text(k.mime)
        .integer(w.rng.chance(0.05) ? 0 : w.rng.range(1, 2000000000))
        .text(w.rng.chance(0.3) ? "" : w.rng.pick(w.runs).id)
        .text(w.rng.chance(0.1) ? "" : "artifacts/" + p.id + "/" + id)
        .text(w.text.iso(created))
        .text(w.text.iso(created + w.rng.range(0, 5000)))
        .text(p.owner);
    t.insert();
  }
}

void hitlCards(World& w) {
  TableWriter t(w.db, "hitl_cards",
                {"id", "run_id", "conversation_id", "payload", "created_at", "resolved", "resolution", "owner"});
  int64_t n = w.count(40);
  for (int64_t i = 0; i < n; ++i) {
    const Run& r = w.rng.pick(w.runs);
    bool resolved = w.rng.chance(0.6);
    // Conversation and owner are copied from the run so that the three agree. A resolution is
    // either the bare word approve, which is not JSON, or a JSON object, so a reader must accept
    // both forms.
    t.text(Texts::id("h_", static_cast<uint64_t>(i), 15))
        .text(r.id)
        .text(r.conversationId)
        .text("{\"question\":" + json(w.text.sentence()) + ",\"options\":[\"approve\",\"reject\"]}")
        .text(w.text.iso(w.text.moment()))
        .flag(resolved)
        .textOrNull(!resolved, w.rng.chance(0.5) ? "approve" : "{\"choice\":\"reject\",\"reason\":" + json(w.text.sentence()) + "}")
        .text(r.owner);
    t.insert();
  }
}

// Tables keyed by conversation take different slices of the conversations:
// at most one row per conversation, `offset` apart from each other.
std::size_t sliceSize(World& w, int64_t perScale) {
  // The cap keeps i below the number of conversations, which sliceKey() relies on to give distinct
  // keys.
  return std::min<std::size_t>(static_cast<std::size_t>(w.count(perScale)), w.conversations.size());
}
const std::string& sliceKey(World& w, std::size_t i, std::size_t offset) {
  // Wraps past the end: with 60 conversations and offset 7, i = 55 gives 62 % 60 = 2.
  return w.conversations[(i + offset) % w.conversations.size()].id;
}

// plans and todos: a list of items per conversation.
void itemLists(World& w, const char* table, std::size_t offset) {
  TableWriter t(w.db, table, {"conversation_id", "payload"});
  std::size_t n = sliceSize(w, 30);
  for (std::size_t i = 0; i < n; ++i) {
    std::string payload = "{\"items\":[";
    int64_t items = w.rng.range(1, 5);
    // The comma goes before each item except the first, so the list needs no trimming at the end.
    for (int64_t k = 0; k < items; ++k)
      payload += std::string(k ? "," : "") + "{\"text\":" + json(w.text.sentence()) + ",\"done\":" +
                 (w.rng.chance(0.4) ? "true" : "false") + "}";
    t.text(sliceKey(w, i, offset)).text(payload + "]}");
    t.insert();
  }
}

void regenPending(World& w) {
  TableWriter t(w.db, "regen_pending", {"conversation_id", "variant_group", "variant_index"});
  std::size_t n = sliceSize(w, 10);
  for (std::size_t i = 0; i < n; ++i) {
    t.text(sliceKey(w, i, 13)).text("vg-" + w.text.hex(8)).integer(w.rng.range(0, 3));
    t.insert();
  }
}

void contextEntries(World& w) {
  TableWriter t(w.db, "context_entries",
                {"id", "owner", "project_id", "conversation_id", "keys_json", "secondary", "logic", "content",
                 "constant", "scan_depth", "sort_order", "budget_chars", "enabled", "created_at"});
  static const std::vector<std::string> logic = {"and", "and", "or", "not"};
  int64_t n = w.count(40);
  for (int64_t i = 0; i < n; ++i) {
    bool inConversation = w.rng.chance(0.3);
    // Picked even for entries outside a conversation, because its project may still be used.
    const Conversation& c = w.rng.pick(w.conversations);
    // A conversation id comes with its project id. About 30% of entries have both, 35% a project
    // alone (half of the remaining 70%) and 35% neither.
    t.text(Texts::id("ctx_", static_cast<uint64_t>(i), 16))
        .text(w.userOwner())
        .text(inConversation || w.rng.chance(0.5) ? c.projectId : "")
        .text(inConversation ? c.id : "")
        .text("[" + json(w.text.word()) + "," + json("关键词") + "]")
        .text(w.rng.chance(0.7) ? "" : w.text.word())
        .text(w.rng.pick(logic))
        .text(w.text.paragraph(1, 3))
        .flag(w.rng.chance(0.1))
        .integer(w.rng.range(1, 8))
        .integer(w.rng.range(-5, 100))
        .integer(w.rng.chance(0.5) ? 2000 : w.rng.range(100, 20000))
        .flag(w.rng.chance(0.9))
        .text(w.text.iso(w.text.moment()));
    t.insert();
  }
}

}  // namespace

// Must run before the knowledge and plugin fillers, which pick from the projects and conversations
// stored here.
void fillConversationTables(World& w) {
  projects(w);
  conversations(w);
  runs(w);
  messagesAndEvents(w);
  artifacts(w);
  hitlCards(w);
  itemLists(w, "plans", 0);
  itemLists(w, "todos", 7);
  regenPending(w);
  contextEntries(w);
}

}  // namespace ferrowain::sample
