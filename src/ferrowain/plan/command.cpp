// The plan subcommand: every check migrate makes before it writes, made the
// same way and refused with the same line, and nothing written; then what a
// migrate would do: the schema versions to apply and, table by table, the
// source rows and whether the table would be copied or confirmed.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/digest.h"
#include "common/error.h"
#include "common/fs.h"
#include "ferrowain/commands.h"
#include "ferrowain/flags.h"
#include "ferrowain/migrate/identity_guard.h"
#include "ferrowain/migrate/owner_check.h"
#include "ferrowain/migrate/preflight.h"
#include "ferrowain/report.h"
#include "source/source.h"
#include "source/source_file.h"
#include "sql/pg_pool.h"
#include "target/control_tables.h"
#include "target/guard_queries.h"
#include "target/write_rights.h"

namespace ferrowain {

namespace {

struct PlanFlags {
  std::string source, target, migrationID;
};

PlanFlags parseFlags(const std::vector<std::string>& args) {
  FlagSet fs("plan");
  fs.define("source", "冻结快照路径（按 migrate 的检查预演；只读打开）");
  fs.define("target", "目标 PostgreSQL DSN（只读检查，不写入）");
  fs.define("migration-id", "迁移实例名（可选；给出时判断新迁移、续传或拒绝）");
  fs.require({"source", "target"}, "--source、--target 必填");
  fs.parse(args);
  return {fs.get("source"), fs.get("target"), fs.get("migration-id")};
}

// What the schema step and the control tables would need to create, refused
// here with the reason the creation would fail for.
void checkWriteRights(const target::WriteRights& w, const migrate::Preflight& p) {
  bool creates = !p.pendingVersions.empty() || !w.controlTables;
  if (creates && w.schema.empty()) throw Error("目标库无可用 schema：search_path 中没有存在的 schema，无法建表");
  if (creates && !w.createInSchema)
    throw Error(cat("当前角色无权在目标 schema ", w.schema, " 中建表：缺 CREATE 权限"));
  if (!w.trgmInstalled && !w.trgmAvailable) throw Error("目标库无法创建扩展 pg_trgm：服务器未提供该扩展");
  if (!w.trgmInstalled && !w.trgmCreatable)
    throw Error("目标库无法创建扩展 pg_trgm：当前角色无权创建（需超级用户，或对数据库有 CREATE 权限）");
}

// The guard's decision without the control row it would insert: a target
// without the control tables has no record, as after their creation.
std::string guardDecision(sql::PgPool& db, const target::WriteRights& w, const std::string& migrationID,
                          const std::string& snapID, std::vector<std::string>& done,
                          const std::vector<std::string>& tables) {
  if (migrationID.empty()) return "未给 --migration-id：不判断新迁移或续传";
  if (w.controlTables) {
    migrate::guardIdentity(db, migrationID, snapID);
    target::ControlTables control(db);
    if (control.recordedSnapshot(migrationID)) {
      for (const std::string& t : tables)
        if (control.tableState(migrationID, t).state == "done") done.push_back(t);
      return cat("续传（已完成 ", done.size(), "/", tables.size(), " 张表）");
    }
    return "新迁移";
  }
  int64_t rows = target::businessRows(db);
  if (rows > 0) throw Error(cat("目标库业务表已有 ", rows, " 行且无迁移身份：拒绝（非空目标不得作为迁移目标）"));
  return "新迁移";
}

}  // namespace

void cmdPlan(const std::vector<std::string>& args) {
  PlanFlags f = parseFlags(args);

  // One state of the snapshot for the whole command, whatever happens beside it.
  FrozenSnapshot snap = openFrozenSnapshot(f.source);
  sql::SqliteDb& src = snap.db;
  std::string snapID = heldSourceSHA256(snap.file.get(), f.source).sha256;
  int64_t srcVersion = sourceSchemaVersion(src);

  sql::PgPool db(f.target, sql::PoolLimits{2, 1, std::chrono::seconds(0), std::chrono::seconds(0)});
  migrate::Preflight checked = migrate::preflight(src, srcVersion, db);
  migrate::checkSourceOwners(src);
  target::WriteRights rights = target::probeWriteRights(db);
  checkWriteRights(rights, checked);
  std::vector<std::string> done;
  std::string decision = guardDecision(db, rights, f.migrationID, snapID, done, checked.tables);

  std::string out = "plan：migrate 可以开始\n";
  out += cat("源：", f.source, "（SHA-256 ", digestPrefix(snapID), "，schema 版本 ", srcVersion, "）\n");
  if (checked.targetEmpty) out += "目标：空库\n";
  else out += cat("目标：本后端的库，已有 schema 版本 ", checked.targetVersions.size(), " 个\n");
  std::string pending;
  for (int64_t v : checked.pendingVersions) pending += cat(pending.empty() ? "" : " ", "v", v);
  out += cat("将应用的 schema 版本：", pending.empty() ? "无" : pending, "\n");
  out += cat("扩展 pg_trgm：", rights.trgmInstalled ? "已安装" : "将创建", "\n");
  out += cat("迁移：", decision, "\n");
  for (const auto& [table, rows] : sqliteTableCounts(src)) {
    bool confirmed = std::find(done.begin(), done.end(), table) != done.end();
    out += cat("  ", table, " ", rows, " 行 ", confirmed ? "确认（已完成）" : "复制", "\n");
  }
  db.close();
  writeStdout(out);
}

}  // namespace ferrowain
