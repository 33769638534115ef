// Activity cards, confirmations and notices, the two audit logs,
// background tasks and the run-coordination tables (including the three
// that a migration does not copy).
#include <algorithm>

#include "table_writer.h"
#include "world.h"

namespace ferrowain::sample {

namespace {

// Writes the cards and collects their ids in w.cards for pendingConfirms. w.conversations and
// w.runs must be filled before this runs.
void activityCards(World& w) {
  TableWriter t(w.db, "activity_cards", {"id", "project_id", "conversation_id", "ref", "owner", "payload", "status",
                                         "pinned", "created_at", "updated_at", "version"});
  // "open" is listed twice on purpose of weight: it fills two of the five slots a status is picked
  // from.
  static const std::vector<std::string> statuses = {"open", "open", "done", "dismissed", "待处理"};
  int64_t n = w.count(150);
  for (int64_t i = 0; i < n; ++i) {
    const Conversation& c = w.rng.pick(w.conversations);
    // A conversation is picked for every card because the project comes from it either way. Only a
    // card inside the conversation also takes its id and owner; the others leave the id empty and
    // draw an owner of their own.
    bool inConversation = w.rng.chance(0.7);
    std::string id = Texts::id("card_", static_cast<uint64_t>(i), 30);
    int64_t created = w.text.moment();
    t.text(id)
        .text(c.projectId)
        .text(inConversation ? c.id : "")
        .text(w.rng.chance(0.5) ? "" : "run:" + w.rng.pick(w.runs).id)
        .text(inConversation ? c.owner : w.owner())
        .text("{\"title\":" + json(w.text.title()) + ",\"body\":" + json(w.text.paragraph(1, 2)) + "}")
        .text(w.rng.pick(statuses))
        .flag(w.rng.chance(0.1))
        .text(w.text.iso(created))
        .text(w.text.iso(created + w.rng.range(0, 86400)))
        .integer(w.rng.range(0, 12));
    t.insert();
    w.cards.push_back(id);
  }
}

// Serial ids with gaps, as deleted rows and rolled-back inserts leave them.
int64_t nextId(World& w, int64_t id) { return id + (w.rng.chance(0.1) ? w.rng.range(2, 50) : 1); }

void commandAudit(World& w) {
  TableWriter t(w.db, "command_audit", {"id", "time", "command_id", "source", "entrance", "state", "operation_id",
                                        "conversation_id", "payload", "owner"});
  static const std::vector<std::string> commands = {"/compact", "/model", "/clear", "/export", "/计划"};
  static const std::vector<std::string> states = {"accepted", "done", "rejected", "failed"};
  static const std::vector<std::string> entrances = {"", "web", "cli", "api"};
  int64_t n = w.count(600);
  // The first id is drawn too, so the log need not begin at 1. nextId adds at least 1, which keeps
  // ids rising and distinct: after 3 comes 4, or after a gap of 20, 23.
  int64_t id = w.rng.range(1, 5);
  for (int64_t i = 0; i < n; ++i, id = nextId(w, id)) {
    // The owner is the payload's actor, as the backend writes both; a few
    // old rows have neither.
    bool hasActor = w.rng.chance(0.95);
    std::string actor = hasActor ? w.owner() : "";
    std::string payload = "{\"command\":" + json(w.rng.pick(commands)) +
                          (hasActor ? ",\"actor\":" + json(actor) : std::string()) +
                          ",\"args\":" + json(w.text.sentence()) + "}";
    bool inConversation = w.rng.chance(0.6);
    // command_id is built from the row counter i, not from the serial id, so the gaps in id do not
    // show in it. The conversation is picked without regard to the actor, so its owner may be
    // someone else.
    t.integer(id)
        .text(w.text.iso(w.text.moment()))
        .text(Texts::id("cmdx_", static_cast<uint64_t>(i), 31))
        .text(w.rng.chance(0.3) ? "" : "ui")
        .text(w.rng.pick(entrances))
        .text(w.rng.pick(states))
        .text(w.rng.chance(0.5) ? "" : "op-" + w.text.hex(10))
        .text(inConversation ? w.rng.pick(w.conversations).id : "")
        .text(payload)
        .text(actor);
    t.insert();
  }
}

void backgroundTasks(World& w) {
  TableWriter t(w.db, "background_tasks", {"id", "owner", "kind", "title", "status", "progress", "error",
                                           "conversation_id", "created_at", "updated_at"});
  static const std::vector<std::string> kinds = {"index", "export", "summarize", "reembed"};
  static const std::vector<std::string> statuses = {"queued", "running", "done", "failed"};
  int64_t n = w.count(80);
  for (int64_t i = 0; i < n; ++i) {
    // One status decides three columns: progress is 100 for a done task and is drawn from 0 to 99
    // for the rest, and only a failed task has an error text. Drawing it again for a column would
    // let them contradict each other.
    const std::string& status = w.rng.pick(statuses);
    int64_t created = w.text.moment();
    t.text(Texts::id("task_", static_cast<uint64_t>(i), 32))
        .text(w.userOwner())
        .text(w.rng.pick(kinds))
        .text(w.rng.chance(0.2) ? "" : w.text.title())
        .text(status)
        .integer(status == "done" ? 100 : w.rng.range(0, 99))
        .text(status == "failed" ? "timeout after 30s: " + w.text.sentence() : "")
        .text(w.rng.chance(0.5) ? "" : w.rng.pick(w.conversations).id)
        .text(w.text.iso(created))
        .text(w.text.iso(created + w.rng.range(0, 3600)));
    t.insert();
  }
}

void auditEvents(World& w) {
  TableWriter t(w.db, "audit_events", {"id", "time", "owner", "action", "actor", "target", "evidence", "trace_id"});
  static const std::vector<std::string> actions = {"login", "logout", "plugin.grant", "settings.update", "key.revoke"};
  int64_t n = w.count(600);
  int64_t id = w.rng.range(1, 5);
  for (int64_t i = 0; i < n; ++i, id = nextId(w, id)) {
    // Kept in a variable because it may be written twice: about four events in five name the owner
    // as actor as well, the rest name "system". Absent targets, evidence and trace ids are empty
    // strings, not NULL.
    std::string owner = w.owner();
    t.integer(id)
        .text(w.text.iso(w.text.moment()))
        .text(owner)
        .text(w.rng.pick(actions))
        .text(w.rng.chance(0.8) ? owner : "system")
        .text(w.rng.chance(0.3) ? "" : "plugin:" + w.rng.pick(w.plugins))
        .text(w.rng.chance(0.5) ? "" : "{\"ip\":\"10.0.0." + std::to_string(w.rng.range(1, 254)) + "\",\"ua\":\"Mozilla/5.0 (X11; Linux)\"}")
        .text(w.rng.chance(0.3) ? "" : w.text.hex(32));
    t.insert();
  }
}

void pendingConfirms(World& w) {
  TableWriter t(w.db, "pending_confirms", {"card_id", "owner", "payload", "created_at"});
  // Capped at the number of cards, since each row takes the card at its own index. That gives a
  // card at most one confirmation, and with no cards the table stays empty.
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(w.count(20)), w.cards.size());
  for (std::size_t i = 0; i < n; ++i) {
    t.text(w.cards[i])
        .text(w.userOwner())
        .text("{\"action\":\"delete\",\"summary\":" + json(w.text.sentence()) + "}")
        .text(w.text.iso(w.text.moment()));
    t.insert();
  }
}

void pendingNotices(World& w) {
  TableWriter t(w.db, "pending_notices", {"id", "conversation_id", "owner", "name", "payload", "created_at"});
  static const std::vector<std::string> names = {"quota.warning", "run.recovered", "plugin.updated"};
  int64_t n = w.count(30);
  for (int64_t i = 0; i < n; ++i) {
    // Id and owner are both read from this one conversation, so a notice always belongs to the
    // owner of the conversation it names.
    const Conversation& c = w.rng.pick(w.conversations);
    t.text(Texts::id("note_", static_cast<uint64_t>(i), 33))
        .text(c.id)
        .text(c.owner)
        .text(w.rng.pick(names))
        .text("{\"message\":" + json(w.text.sentence()) + "}")
        .text(w.text.iso(w.text.moment()));
    t.insert();
  }
}

// Holds and leases are one per run: each takes a different slice of runs.
void recoveryHolds(World& w) {
  // Takes runs from the front of w.runs, one row each, while admissionLeases takes them from the
  // back. The cap keeps the index in range when there are fewer runs than rows wanted.
  TableWriter t(w.db, "recovery_holds", {"run_id", "owner", "conversation_id", "reason", "created_at", "released_at"});
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(w.count(20)), w.runs.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Run& r = w.runs[i];
    int64_t created = w.text.moment();
    // Owner and conversation come from the run itself, though about one hold in ten leaves the
    // conversation empty. A NULL released_at marks a hold not yet released; otherwise it is 120
    // seconds after creation.
    t.text(r.id)
        .text(r.owner)
        .text(w.rng.chance(0.1) ? "" : r.conversationId)
        .text(w.rng.chance(0.5) ? "instance lost" : "实例重启后恢复")
        .text(w.text.iso(created))
        .textOrNull(w.rng.chance(0.4), w.text.iso(created + 120));
    t.insert();
  }
}

void admissionLeases(World& w) {
  TableWriter t(w.db, "admission_leases", {"run_id", "owner", "acquired_at", "released_at"});
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(w.count(10)), w.runs.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Counts down from the last run: with 100 runs, i = 0 is index 99 and i = 9 is index 90. As i
    // stays below n, and n is at most the size, the unsigned subtraction cannot wrap.
    const Run& r = w.runs[w.runs.size() - 1 - i];
    int64_t at = w.text.moment();
    t.text(r.id).text(r.owner).text(w.text.iso(at)).textOrNull(w.rng.chance(0.5), w.text.iso(at + 60));
    t.insert();
  }
}

void conversationExecutions(World& w) {
  TableWriter t(w.db, "conversation_executions",
                {"conversation_id", "instance_id", "run_id", "epoch", "lease_until", "updated_at"});
  // Bounded by both lists, because a row indexes a run and a conversation. The count is cast so
  // that all three values have the one type std::min needs for a braced list.
  std::size_t n = std::min({static_cast<std::size_t>(w.count(10)), w.runs.size(), w.conversations.size()});
  for (std::size_t i = 0; i < n; ++i) {
    // Starts at the sixth conversation and wraps. Since n is at most the list's size, no
    // conversation comes up twice: with 7 of them the order is 5, 6, 0, 1, 2, 3, 4.
    const Conversation& c = w.conversations[(i + 5) % w.conversations.size()];
    int64_t at = w.text.moment();
    t.text(c.id).text("inst-" + w.text.hex(8)).text(w.rng.chance(0.3) ? "" : w.runs[i].id).integer(w.rng.range(0, 40))
        .text(w.text.iso(at + 30)).text(w.text.iso(at));
    t.insert();
  }
}

void runCommands(World& w) {
  TableWriter t(w.db, "run_commands", {"command_id", "kind", "run_id", "conversation_id", "epoch", "payload", "state",
                                       "created_at", "consumed_at", "consumer"});
  int64_t n = w.count(20);
  for (int64_t i = 0; i < n; ++i) {
    const Run& r = w.rng.pick(w.runs);
    // Drawn once so that state, consumed_at and consumer agree. A pending command has NULL for the
    // time but an empty string for the consumer; a consumed one has a time 5 seconds after
    // creation and an instance name.
    bool consumed = w.rng.chance(0.6);
    int64_t at = w.text.moment();
    t.text(Texts::id("rc_", static_cast<uint64_t>(i), 34))
        .text(w.rng.chance(0.5) ? "cancel" : "steer")
        .text(r.id)
        .text(r.conversationId)
        .integer(w.rng.range(0, 40))
        .text(w.rng.chance(0.3) ? "{}" : "{\"hint\":" + json(w.text.sentence()) + "}")
        .text(consumed ? "consumed" : "pending")
        .text(w.text.iso(at))
        .textOrNull(!consumed, w.text.iso(at + 5))
        .text(consumed ? "inst-" + w.text.hex(8) : "");
    t.insert();
  }
}

}  // namespace

void fillCardAndAuditTables(World& w) {
  // Must precede pendingConfirms, which would find w.cards empty and write no rows, without any
  // error. The caller has to fill w.conversations, w.runs and w.plugins first; fill() in
  // builder.cpp therefore calls this function last.
  activityCards(w);
  commandAudit(w);
  backgroundTasks(w);
  auditEvents(w);
  pendingConfirms(w);
  pendingNotices(w);
  recoveryHolds(w);
  admissionLeases(w);
  conversationExecutions(w);
  runCommands(w);
}

}  // namespace ferrowain::sample
