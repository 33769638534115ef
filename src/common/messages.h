// Every fixed text the program shows an operator, under a name, by command
// and layer. Two kinds:
//   Message  a line the program ends with after "ferrowain: " (or a fixed
//            prefix or part of one): each has a row in README.md's table of
//            messages and an entry in the manual's DIAGNOSTICS, which
//            tests/unit/messages_test.cpp checks against this file;
//   Label    a text of the normal output: the status line, flag listings,
//            plan's report, the summary table.
// In a text "%s" stands for a name or a text and "%d" for a number; fill()
// puts the parts in, and the build refuses a call whose parts do not match.
// Each definition keeps to the form `inline constexpr Message kName{"…"};`
// (the test reads them from this file).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace ferrowain::msg {

struct Message {
  std::string_view text;
};
struct Label {
  std::string_view text;
};

namespace detail {

template <class T>
inline constexpr bool kNumber = std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>;

// Not constexpr: reaching it while the build checks a text is the error.
inline void partsDoNotMatch() {}

// A text checked at build time against the parts a call gives it.
template <class... Parts>
struct Checked {
  std::string_view text;
  template <class T>
  consteval Checked(const T& t) : text(t.text) {  // NOLINT: converts like a format string
    constexpr std::array<bool, sizeof...(Parts) + 1> numbers{kNumber<Parts>..., false};
    std::size_t k = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') continue;
      if (i + 1 == text.size() || k == sizeof...(Parts)) partsDoNotMatch();
      char c = text[++i];
      if (c == 'd' ? !numbers[k] : c == 's' ? numbers[k] : true) partsDoNotMatch();
      ++k;
    }
    if (k != sizeof...(Parts)) partsDoNotMatch();
  }
};

}  // namespace detail

// The text with its "%s" and "%d" replaced by parts, in order.
template <class... Parts>
std::string fill(detail::Checked<std::type_identity_t<Parts>...> m, const Parts&... parts) {
  std::array<std::string, sizeof...(Parts)> given{cat(parts)...};
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < m.text.size(); ++i) {
    if (m.text[i] == '%') {
      out += given[next++];
      ++i;
    } else {
      out += m.text[i];
    }
  }
  return out;
}

// ---- The line every failure is printed with (main) ----

// Before every failure's message on standard error.
inline constexpr Message kLinePrefix{"ferrowain: "};
// An exception that is no error of the program's own.
inline constexpr Message kUnexpectedFailure{"unexpected failure"};
// A command stopped by SIGINT or SIGTERM; the part is the signal's name.
inline constexpr Message kInterrupted{"运行已中断（%s）：未完成的部分已回滚，原样重跑同一命令即可继续"};
// Thrown by long loops once a signal has arrived; main prints kInterrupted in its place.
inline constexpr Message kInterruptedCause{"interrupted"};

// ---- The command line (main, the flag parser, each command's flags) ----

// No command, or one the program does not know (no prefix, exit 2).
inline constexpr Message kUsage{"用法：ferrowain <inventory|backup|migrate> [flags]（-h 看各子命令 flags）"};
// The parser's refusals, each followed by the listing (exit 2).
inline constexpr Message kFlagNotDefined{"flag provided but not defined: -%s"};
inline constexpr Message kFlagNeedsArgument{"flag needs an argument: -%s"};
inline constexpr Message kBadFlagSyntax{"bad flag syntax: %s"};
// A word left after the flags; the part is the word, quoted.
inline constexpr Message kLeftoverWord{"多余的参数：%s（不接受 flag 之外的参数；含空格的 DSN 须整体加引号）"};
// A required flag missing or empty, per command.
inline constexpr Message kRequiredSource{"--source 必填"};
inline constexpr Message kRequiredSourceOut{"--source 与 --out 必填"};
inline constexpr Message kRequiredSourceTarget{"--source、--target 必填"};
inline constexpr Message kRequiredSourceTargetID{"--source、--target、--migration-id 必填"};
inline constexpr Message kRequiredFromSourceTargetID{"--from、--source、--target、--migration-id 必填"};
// migrate's --jobs out of range: the value, quoted, and the largest allowed (exit 2).
inline constexpr Message kJobsInvalid{"invalid value %s for flag -jobs: 须为 1 到 %d 的整数"};
// verify's --limit not a whole number; the part is the value, quoted (exit 2).
inline constexpr Message kLimitInvalid{"invalid value %s for flag -limit: 须为非负整数"};

// A command's flag listing (-h, and after a refusal): the head, then per flag
// its entry and its help text.
inline constexpr Label kListingHead{"Usage of %s:\n"};
inline constexpr Label kListingFlag{"  -%s string\n    \t"};
inline constexpr Label kListingHelpBreak{"\n    \t"};

// The flags' help texts, per command.
inline constexpr Label kHelpInventorySource{"SQLite 库路径（活跃库或冻结快照）"};
inline constexpr Label kHelpInventoryArtifacts{"工件对象目录（可选；盘点文件清单与哈希）"};
inline constexpr Label kHelpOut{"报告输出 JSON 路径（缺省打印到 stdout）"};
inline constexpr Label kHelpBackupSource{"活跃 SQLite 库路径"};
inline constexpr Label kHelpBackupOut{"快照输出路径（不得与源同文件；已存在则拒绝）"};
inline constexpr Label kHelpMigrateSource{"冻结快照路径（backup 子命令产物；不接受活跃库）"};
inline constexpr Label kHelpMigrateTarget{"目标 PostgreSQL DSN（须为空库或同身份续传库）"};
inline constexpr Label kHelpMigrateID{"迁移实例名（人工指定，报告与续传身份的一部分）"};
inline constexpr Label kHelpMigrateArtifacts{"工件对象目录（可选；仅盘点清单入报告，不复制）"};
inline constexpr Label kHelpMigrateJobs{"并行连接数（缺省 1：按复制顺序逐表；N>1 时 N 表同时复制并以 N 连接校验）"};
inline constexpr Label kHelpCatchUpFrom{"目标上次校验时的冻结快照路径（migrate 或上次 catch-up 用的 --source）"};
inline constexpr Label kHelpCatchUpSource{"较新的冻结快照路径（目标将追到它）"};
inline constexpr Label kHelpCatchUpJobs{"并行连接数（缺省 1；比较两个快照与校验目标时 N 张表同时进行）"};
inline constexpr Label kHelpPlanFrom{"目标上次校验时的冻结快照（可选；给出时预演 catch-up：--source 为较新的快照）"};
inline constexpr Label kHelpPlanSource{"冻结快照路径（按 migrate 的检查预演；只读打开）"};
inline constexpr Label kHelpPlanTarget{"目标 PostgreSQL DSN（只读检查，不写入）"};
inline constexpr Label kHelpPlanJobs{"按 migrate --jobs N 预演（缺省 1）：数据检查以 N 个读取器读快照，并试开运行同时所需的全部目标库连接"};
inline constexpr Label kHelpPlanID{"迁移实例名（可选；给出时判断新迁移、续传或拒绝）"};
inline constexpr Label kHelpPlanOut{"报告输出 JSON 路径（可选；计划照常打印到 stdout，被拒时也写）"};
inline constexpr Label kHelpPlanLimit{"每类数据问题列出的行数上限（缺省 10）"};
inline constexpr Label kHelpVerifySource{"冻结快照路径（与目标逐表比对；只读打开）"};
inline constexpr Label kHelpVerifyTarget{"目标 PostgreSQL DSN（只读校验，不写入；只读角色即可）"};
inline constexpr Label kHelpVerifyLimit{"每张不符的表列出的差异行数上限（缺省 10）"};

// ---- Files ----

// A file or directory's error: its path, then the cause.
inline constexpr Message kPathPrefix{"%s: "};
// A path that names a special file; the part is its kind ("named pipe").
inline constexpr Message kNotRegularFile{"not a regular file (%s)"};
// The kinds of a special file, named where a regular file was expected.
inline constexpr Message kKindNamedPipe{"named pipe"};
inline constexpr Message kKindSocket{"socket"};
inline constexpr Message kKindCharDevice{"character device"};
inline constexpr Message kKindBlockDevice{"block device"};
inline constexpr Message kKindSpecialFile{"special file"};
// The report's path names the source or one of its journals.
inline constexpr Message kReportIsSource{"报告输出不得与源同文件"};
// An artifact directory's manifest failed; the part is the directory.
inline constexpr Message kArtifactsPrefix{"artifacts %s: "};

// ---- The source database (source layer, inventory) ----

// Before a failure to open or read the source; the part is its path.
inline constexpr Message kSourcePrefix{"source %s: "};
// The source is a directory.
inline constexpr Message kUnableToOpen{"unable to open database file"};
// The path was replaced between its check and its opening.
inline constexpr Message kSourceReplaced{"打开的不是检查过的文件（路径在检查后被替换）"};
// A writer died mid-transaction and left a hot journal.
inline constexpr Message kHotJournal{"库有热日志（写入者中断的事务尚未回滚）：须由其所有者恢复，或用 backup 重新生成快照"};
// migrate given a live file: its -wal holds frames.
inline constexpr Message kNotFrozen{"源库不是冻结快照（-wal 中有帧：仍在被写入或未正常关闭）：请先用 backup 生成快照"};
// The source has no schema_migrations; the part is SQLite's cause.
inline constexpr Message kNoSchemaMigrations{"源库缺 schema_migrations（不是本工具管理的库）：%s"};
// A table of the source could not be counted; the part is the table.
inline constexpr Message kCountPrefix{"count %s: "};
// inventory: SQLite's integrity check failed, or the journal mode could not be read.
inline constexpr Message kIntegrityCheckPrefix{"integrity_check: "};
inline constexpr Message kJournalModePrefix{"journal_mode: "};

// ---- backup ----

// The snapshot's path is taken.
inline constexpr Message kSnapshotExists{"快照输出已存在（不覆盖）：%s"};
// The snapshot would be the live file or one of its journals.
inline constexpr Message kSnapshotIsSource{"快照输出不得与源同文件"};
// The file holds none of this backend's tables; the part is its path.
inline constexpr Message kNotBackendDatabase{"源库不是本后端的数据库（既无 schema_migrations 也无任何已知表）：%s"};
// VACUUM INTO failed; SQLite's cause follows.
inline constexpr Message kVacuumIntoPrefix{"vacuum into: "};
// The new snapshot failed SQLite's integrity check.
inline constexpr Message kSnapshotIntegrity{"快照完整性校验失败：%s"};
// migrate: SQLite met damage in the snapshot while the run read it.
inline constexpr Message kSnapshotDamaged{"快照已损坏，原样重跑无用，须用 backup 重新生成快照：%s"};
// A table's rows differ between the live file and the snapshot.
inline constexpr Message kSnapshotCountMismatch{"快照计数不符：%s 源=%d 快照=%d"};
// The success line on standard output (exit 0): path, bytes, digest, tables.
inline constexpr Message kBackupOk{"backup ok: %s（%d 字节，sha256 %s，%d 表计数一致）"};
// The status line's phases.
inline constexpr Label kBackupVacuuming{"backup：VACUUM INTO 生成快照…"};
inline constexpr Label kBackupChecking{"backup：快照完整性校验…"};
inline constexpr Label kBackupCounting{"backup：核对各表行数…"};
inline constexpr Label kBackupHashing{"backup：计算快照 SHA-256…"};

// ---- The target's connection (sql layer) ----

// A DSN libpq-style parsing refuses; the part says why (the two below, or libpq's).
inline constexpr Message kInvalidConnectionString{"invalid connection string: %s"};
inline constexpr Message kDsnMissingEquals{"missing \"=\" after a parameter name"};
inline constexpr Message kDsnUnterminated{"unterminated quoted string"};
// The target database's encoding is neither UTF8 nor SQL_ASCII.
inline constexpr Message kServerEncoding{"目标库编码不受支持：server_encoding=%s（须为 UTF8 或 SQL_ASCII）"};
// The server did not take UTF8 as the session's client encoding.
inline constexpr Message kClientEncoding{"目标库未接受 UTF8 客户端编码：client_encoding=%s"};

// ---- The target's schema steps (store layer) ----

// Before a failure of the schema step or its version table.
inline constexpr Message kMigratePrefix{"migrate: "};
// The target records a version this build does not know: the version, the newest known.
inline constexpr Message kTargetSchemaNewer{"数据库 schema 版本 v%d 超出本构建（最高 v%d）；拒绝启动，请升级二进制"};
// A schema step without statements for the database (a fault of the build).
inline constexpr Message kMissingDialect{"v%d %s 缺少 %s 方言"};
// One schema step (its version and name): before its statements' failure, and
// before the two prefixes below.
inline constexpr Message kSchemaStepPrefix{"migrate v%d (%s): "};
inline constexpr Message kSchemaStep{"migrate v%d (%s)"};
// Before a failure to record a step as applied.
inline constexpr Message kVersionRecordPrefix{" 版本登记: "};
// A fault planted by a test into a schema step.
inline constexpr Message kPlantedFaultPrefix{" 注入故障: "};
// Before a failure to take the target's lock for the schema step.
inline constexpr Message kMigrateLockPrefix{"migrate lock: "};

// ---- migrate and plan: the checks before anything is written ----

// Before any failure to reach, check or bring up to date the target.
inline constexpr Message kOpenTargetPrefix{"open target: "};
inline constexpr Message kArtifactDirPrefix{"工件目录 %s 无法创建："};
// The snapshot is newer than this build: its version, the newest known.
inline constexpr Message kSourceSchemaNewer{"源库 schema 版本 v%d 高于本构建（最高 v%d）：目标表装不下它的新列，拒绝迁移，请升级二进制"};
// A source column the target table lacks.
inline constexpr Message kSourceColumnUnmapped{"源表 %s 的列 %s 在目标表中没有对应列：该列数据会丢失，拒绝迁移"};
// The target holds backend rows but no migration identity.
inline constexpr Message kTargetHasRows{"目标库业务表已有 %d 行且无迁移身份：拒绝（非空目标不得作为迁移目标）"};
// The target holds relations of something else; the part names the first of them.
inline constexpr Message kTargetForeign{"目标库既非空库也非本后端的库（无 schema_migrations）：已有 %s，拒绝写入"};
// The target's sessions cannot write (a read-only default of the role or the
// database, or a standby server).
inline constexpr Message kTargetReadOnly{"目标库拒绝写入：会话只读（设有 default_transaction_read_only，或是备库）"};
// After the first names of a long list: how many there are.
inline constexpr Message kMoreNames{" 等 %d 个"};
// The target records other migration ids.
inline constexpr Message kOtherMigrations{"目标库已有其他迁移记录（%d 条）：拒绝覆盖，换空库或专项回迁方案"};
// The same migration id over another snapshot: the stored and the given digest.
inline constexpr Message kSnapshotDiffers{"同 migration_id 但快照不同（库=%s 本次=%s）：仅同一冻结快照可续传"};
// A backend table missing in the target.
inline constexpr Message kTargetTableMissing{"目标缺表 %s（迁移器未建？）"};
// A backend table of another shape: the table, the schema version, what differs
// (one of the parts below).
inline constexpr Message kTargetShapeDiffers{"目标表 %s 的结构与 v%d 不符：%s"};
inline constexpr Message kShapeMissingColumn{"缺列 %s"};
inline constexpr Message kShapeColumnType{"列 %s 类型为 %s（应为 %s）"};
inline constexpr Message kShapeColumnNull{"列 %s %s（应为 %s）"};
inline constexpr Message kShapeExtraColumn{"多出列 %s"};
inline constexpr Message kShapePrimaryKey{"主键为 %s（应为 %s）"};
inline constexpr Message kShapeNullable{"可为 NULL"};
inline constexpr Message kShapeNotNull{"NOT NULL"};
inline constexpr Message kShapeGenerated{"由服务器生成"};
// plan: what the schema step would need and the role lacks.
inline constexpr Message kNoSchema{"目标库无可用 schema：search_path 中没有存在的 schema，无法建表"};
inline constexpr Message kNoCreateRight{"当前角色无权在目标 schema %s 中建表：缺 CREATE 权限"};
inline constexpr Message kTrgmUnavailable{"目标库无法创建扩展 pg_trgm：服务器未提供该扩展"};
// pg_trgm is installed in a schema the session's search path does not name,
// so the schema step's index cannot find its operator class: the schema.
inline constexpr Message kTrgmElsewhere{"目标库的扩展 pg_trgm 装在 schema %s 中，不在当前 search_path 上：建索引时找不到 gin_trgm_ops"};
// A pooler between tool and server hands server sessions from client to
// client (transaction or statement pooling): no lock or setting would hold.
inline constexpr Message kSessionNotKept{"目标连接不保持会话（经 transaction 或 statement 模式的连接池）：锁与会话设置无法保持，请直连服务器或改用 session 模式的连接池"};
// migrate's --out cannot take a report; checked before anything is written.
inline constexpr Message kReportPlaceUnusable{"报告输出位置不可用，未写入任何内容："};
// The run is verified and recorded but the report file could not be
// written: the migration id whose control row holds the report, the cause.
inline constexpr Message kReportNotWritten{"迁移已校验并记录完成，报告已存入目标库 migration_control（migration_id=%s 行的 report 列），但报告文件未能写入：%s"};
inline constexpr Message kTrgmNoRight{"目标库无法创建扩展 pg_trgm：当前角色无权创建（需超级用户，或对数据库有 CREATE 权限）"};

// ---- catch-up (and plan --from): the checks before anything is written ----

// plan --from without the migration whose target would be caught up.
inline constexpr Message kPlanFromNeedsID{"plan --from 需要 --migration-id"};
// --source is of an older schema version than --from: both versions.
inline constexpr Message kCatchUpOlderVersion{"--source 的 schema 版本 v%d 低于 --from 的 v%d：只能追到更新的快照"};
// The target has no control row for the migration id.
inline constexpr Message kCatchUpNoMigration{"目标库没有迁移 %s 的记录：先用 migrate 迁移 --from 的快照"};
// The control row is there, but the migration has not verified.
inline constexpr Message kCatchUpNotVerified{"迁移 %s 尚未校验完成：先用同一命令重跑 migrate 让它完成"};
// The control row names another snapshot than --from: recorded, given.
inline constexpr Message kCatchUpFromDiffers{"--from 不是目标记录的快照（库=%s --from=%s）：--from 须为目标上次校验时的快照"};
// A catch-up between other snapshots was applied and not yet verified: its from and to.
inline constexpr Message kCatchUpPending{"目标上有未完成的 catch-up（%s → %s）：先用那次的 --from 与 --source 重跑它"};
// A table no longer holds what the migration verified: table, counts and digests (target/recorded).
inline constexpr Message kCatchUpTargetChanged{"表 %s 自上次校验以来已被改动：count %d/%d checksum %s/%s，拒绝 catch-up（换用 migrate 重新迁移）"};
// The target is not at this build's newest schema version.
inline constexpr Message kCatchUpSchemaBehind{"目标库的 schema 不是本构建的最新版本：先用 migrate 完成迁移"};
// A snapshot's scan did not come back in key order: the flag naming it.
inline constexpr Message kCatchUpKeyOrder{"%s 快照的行未按键序返回：无法配对两个快照的行"};
// Between the apply and the proof's finish the server ended the connection
// that held the unchanged tables; libpq's cause follows.
inline constexpr Message kTableHoldLost{"未变表的锁已丢失（持锁连接已断开），完成未记录：%s"};

// ---- migrate: the run ----

// Before a failure to create the control tables, to take or hold the run's lock.
// Before a database's or driver's failure in a phase that gives it no
// context of its own: the checks before writing, the owner check, the final
// verification.
inline constexpr Message kPreflightPrefix{"preflight: "};
inline constexpr Message kOwnerCheckPrefix{"owner check: "};
inline constexpr Message kVerificationPrefix{"verification: "};
inline constexpr Message kControlTablesPrefix{"control tables: "};
inline constexpr Message kLockTargetPrefix{"lock target: "};
// The server ended the lock connection; libpq's cause follows.
// Before anything is written: the target allows fewer connections than the
// run holds at once. The parts: --jobs, needed, opened, libpq's cause.
inline constexpr Message kConnectionsShort{"目标库连接数不足：--jobs %d 需要 %d 个连接，只开到 %d 个：%s"};
inline constexpr Message kLockLost{"目标库迁移锁已丢失（锁连接已断开）：%s"};
// Written once, after a few seconds of waiting for another run's lock; the
// run goes on waiting. The parts: pid, application_name, client, session start.
inline constexpr Message kLockHolder{"正在等待目标库迁移锁：持有者为 pid %d（application_name %s，客户端 %s，会话始于 %s），继续等待"};
inline constexpr Message kLockHolderHidden{"正在等待目标库迁移锁：持有者为 pid %d（application_name %s；其客户端与开始时间需 pg_read_all_stats 才能查看），继续等待"};
inline constexpr Message kLockHolderNoSession{"正在等待目标库迁移锁：持有者为 pid %d（不在 pg_stat_activity 中），继续等待"};
inline constexpr Message kLockHolderGone{"正在等待目标库迁移锁：持有者刚刚释放或不可见，继续等待"};
inline constexpr Message kLockHolderUnknown{"正在等待目标库迁移锁：查不到持有者（%s），继续等待"};
// Before a failure to read the target's foreign keys.
inline constexpr Message kForeignKeysPrefix{"foreign keys: "};
// Before any failure of one table's copy, check or scan; the part is the table.
inline constexpr Message kTablePrefix{"table %s: "};
// Before the server's refusal of a row.
inline constexpr Message kInsertPrefix{"insert: "};
// Before the server's refusal of a catch-up's delete.
inline constexpr Message kDeletePrefix{"delete: "};
// The row the server refused, before its message: the constraint and the
// row's key, the key alone (a trigger, a value), or for a table refused as a
// whole (a key or unique index built after the load) the constraint, the
// message and the server's DETAIL.
inline constexpr Message kRowRefusedByConstraint{"约束 %s，键 %s：%s"};
inline constexpr Message kRowRefused{"键 %s：%s"};
inline constexpr Message kKeysRefusedByConstraint{"约束 %s：%s（%s）"};
// Before a failure to advance a sequence; the part is the sequence.
inline constexpr Message kSetvalPrefix{"setval %s: "};
// A table recorded as done no longer matches the snapshot: counts, digests (source/recorded).
inline constexpr Message kRecordMismatch{"源与登记不符（疑似换快照）：count %d/%d checksum %s/%s"};
// The target holds another number of rows than were copied.
inline constexpr Message kCopyCountMismatch{"复制后计数不符：源=%d 目标=%d"};
// A table's copy stopped because a table beside it failed.
inline constexpr Message kCopyCancelled{"复制已取消：另一张表失败"};
// A value holding a NUL byte for a column COPY cannot carry it in.
inline constexpr Message kValueHasNul{"列 %s 的值含 NUL 字节"};
// A source value its column cannot give back as it is: column, type, storage
// class, why (one of the parts below), the row's key.
inline constexpr Message kValueRefused{"列 %s（%s）不能原样保存源值：%s 值%s，键 %s"};
inline constexpr Message kWhyHasNul{"含 NUL 字节"};
inline constexpr Message kWhyNotInteger{"不是整数"};
inline constexpr Message kWhyNotUtf8{"不是有效的 UTF-8 文本"};
inline constexpr Message kWhyNotText{"不是文本"};
inline constexpr Message kWhyNotExactDouble{"超出双精度数能精确表示的范围"};
inline constexpr Message kWhyNotNumber{"不是数"};
inline constexpr Message kWhyNotBytes{"不是字节串"};
// A number outside what its column's type holds (integer, smallint).
inline constexpr Message kWhyOutOfRange{"超出该列类型的范围"};

// ---- The data check of plan and migrate, before anything is written ----

// Rows the target will refuse: the first one's table, rule and row, and how
// many rows in all.
inline constexpr Message kDataRefused{"快照中有目标会拒绝的行：表 %s %s，%s（共 %d 行；ferrowain plan 逐行列出）"};
// The rules a row breaks, as the line and plan name them.
inline constexpr Message kRuleForeignKey{"外键 %s（%s → %s(%s)）"};
inline constexpr Message kRuleNotNull{"列 %s（NOT NULL）"};
inline constexpr Message kRuleKeyColumn{"主键列 %s"};
inline constexpr Message kRuleColumn{"列 %s（%s）"};
inline constexpr Message kRuleIndex{"索引 %s（%s）"};
inline constexpr Message kRulePrimaryKey{"主键索引（%s）"};
// A row: its key, then what is wrong with it (one of the parts below).
inline constexpr Message kProblemRow{"键 %s：%s"};
inline constexpr Message kProblemRowid{"（rowid %d）"};
inline constexpr Message kProblemOrphan{"%s 在 %s 中没有对应行"};
inline constexpr Message kProblemNull{"值为 NULL"};
// A value's storage class and why (the parts of kValueRefused).
inline constexpr Message kProblemValue{"%s 值%s"};
// An index entry: its size, the btree's limit, the wide values.
inline constexpr Message kProblemIndexWide{"条目 %d 字节，超出 btree 上限 %d 字节（%s）"};
inline constexpr Message kProblemIndexMayExceed{"条目未压缩时 %d 字节，可能超出 btree 上限 %d 字节（服务器压缩后或可装下；%s）"};
inline constexpr Message kProblemValueSize{"%s %d 字节"};
// A reader of the check stopped because another failed.
inline constexpr Message kDataCheckStopped{"数据检查已停止：另一读取失败"};
// Owners missing from users: the table, the owners (separated by spaces).
inline constexpr Message kUnknownOwner{"表 %s 引用未知 owner（users 无此行）：[%s]——先在目标补建用户或修正归属，再迁移"};
// The final verification found a table different: counts, digests (target/source).
inline constexpr Message kVerifyMismatch{"表 %s 校验不符：count %d/%d checksum %s/%s"};
// A table migrate leaves empty holds rows: the table, the rows, the first key.
inline constexpr Message kRowsLeftBehind{"表 %s 应为空（迁移不复制此表）却有 %d 行：首行键 (%s)"};
// The snapshot's digest changed during the run: before and after.
inline constexpr Message kSnapshotChanged{"快照在运行期间被改动，完成未记录：sha256 由 %s 变为 %s"};

// The status line's phases.
inline constexpr Label kHashingSnapshot{"快照 SHA-256…"};
inline constexpr Label kWaitingForIntegrity{"快照完整性校验（与复制并行）…"};
inline constexpr Label kCheckingBeforeWrite{"写入前检查…"};
inline constexpr Label kTargetSchemaStep{"目标库 schema 迁移…"};
inline constexpr Label kWaitingForLock{"等待目标库迁移锁…"};
inline constexpr Label kCatchUpFinding{"比较两个快照，读目标…"};
inline constexpr Label kCatchUpApplying{"写入变化…"};
inline constexpr Label kOwnerCheck{"owner 检查…"};
inline constexpr Label kCountingSourceRows{"统计源表行数…"};
inline constexpr Label kTableWhere{"表 %d/%d %s"};
inline constexpr Label kPhaseSourceScan{"%s 源扫描"};
inline constexpr Label kPhaseCopy{"%s 复制"};
inline constexpr Label kCopyingTables{"复制 %d/%d 表完成，%d 表进行中"};
inline constexpr Label kVerifyingShared{"校验 %d 表（%d 连接）…"};
inline constexpr Label kVerifyingTable{"校验 %d/%d %s"};

// The status line's figures: a label's rows, rate and time left; the run's whole.
inline constexpr Label kRowsDone{"%s：%d 行"};
inline constexpr Label kRowsOfTotal{"%s：%d/%d 行"};
inline constexpr Label kRowRate{"，%d 行/秒"};
inline constexpr Label kTimeLeft{"，约剩 %d 秒"};
inline constexpr Label kRunWhole{" ｜ 全程%s：%d/%d 表，%d/%d 行"};
inline constexpr Label kRunVerifying{"（校验）"};

// The summary table at the end of a run on a terminal.
inline constexpr Label kSummaryTable{"表"};
inline constexpr Label kSummaryRows{"行数"};
inline constexpr Label kSummaryTime{"用时"};
inline constexpr Label kSummaryRate{"行/秒"};
inline constexpr Label kSummaryState{"状态"};
inline constexpr Label kSummaryTotal{"合计（%d 表）"};
inline constexpr Label kSeconds{"%s 秒"};
inline constexpr Label kSummaryVerified{"校验通过：%d/%d 表与快照一致"};
inline constexpr Label kSummaryReport{"报告：%s"};
inline constexpr Label kStandardOutput{"标准输出"};

// ---- verify ----

// The target is not equal to the snapshot: tables differing, failed, only in
// the target, sequences behind (after the report is written).
inline constexpr Message kVerifyFailed{
    "校验未通过：不同的表 %d 张，无法比对的表 %d 张，源无此表而目标有行 %d 张，应为空却有行的表 %d 张，"
    "落后的序列 %d 个（详见报告）"};
// verify found no difference but could not look at everything (exit 2): the
// tables it could not read, the sequences, the other tables (beyond the
// source, or left empty) it could not count.
inline constexpr Message kVerifyIncomplete{
    "校验未完成，不能判定相同：未能读取的表 %d 张，未能读取的序列 %d 个，未能清点的其他表 %d 张（详见报告）"};
// The status line's phases.
inline constexpr Label kCountingSource{"源表计数…"};
inline constexpr Label kConnectingTarget{"连接目标库…"};
inline constexpr Label kVerifyingTables{"校验 %d/%d 表"};

// ---- Faults of the program, or a driver's or server's answer it did not expect ----

// A value in the server's text form that does not parse.
inline constexpr Message kBadByteaFromServer{"invalid bytea text from server"};
inline constexpr Message kBadIntegerFromServer{"invalid integer from server: %s"};
inline constexpr Message kBadFloatFromServer{"invalid float from server: %s"};
// A value in the server's binary form of another width than its type's: the type oid.
inline constexpr Message kBadBinaryFromServer{"invalid binary value of type oid %d from server"};
// A parameter's text holds a NUL byte: its number, the parameter's type oid.
inline constexpr Message kParameterHasNul{
    "parameter $%d: text holds a NUL byte that cannot be sent for a parameter of type oid %d"};
// Neither libpq nor SQLite could get memory.
inline constexpr Message kOutOfMemoryConnecting{"out of memory while connecting"};
inline constexpr Message kOutOfMemory{"out of memory"};
// The system would not create one more thread (a process or memory limit);
// the cause is the system's. The threads already started were stopped.
inline constexpr Message kThreadStartFailed{"无法启动工作线程：%s"};
// A failed result that carries no message of the server's.
inline constexpr Message kUnknownPostgresError{"unknown PostgreSQL error"};
// A handle used after its end.
inline constexpr Message kTransactionFinished{"transaction already finished"};
inline constexpr Message kPipelineFinished{"pipelined statement already finished"};
inline constexpr Message kCopyFinished{"copy already finished"};
// Binary results asked for a type without a binary form the client reads: the type oid.
inline constexpr Message kNoBinaryForm{"no binary form is read for type oid %d"};
inline constexpr Message kPoolClosed{"connection pool is closed"};
inline constexpr Message kNoExportedSnapshot{"no exported snapshot to join"};
// COMMIT answered with ROLLBACK.
inline constexpr Message kCommitRolledBack{"commit unexpectedly resulted in rollback"};
// More connections asked of the pool than it may open: its limit.
inline constexpr Message kPoolExhausted{"connection pool exhausted: all %d connections are in use"};
// A query expected to give one row, or one integer.
inline constexpr Message kNoRows{"no rows in result set"};
inline constexpr Message kSqliteMasterPrefix{"sqlite_master: "};
inline constexpr Message kNotOneInteger{"query did not return one integer column"};
inline constexpr Message kVersionNotInteger{"schema_migrations.version holds a value that is not an integer"};
inline constexpr Message kVersionNoColumn{"version query returned no column"};
// A blob store key that would leave the store's directory.
inline constexpr Message kBlobKeyNotRelative{"blob key %s is not a relative name"};
// A sequence the catalogue named and a later read did not find.
inline constexpr Message kNoSequence{"no sequence %s"};
// A row and its columns out of step: the counts.
inline constexpr Message kRowWidth{"row has %d values for %d columns"};
inline constexpr Message kRowFormWidth{"row form: %d types for %d columns"};
inline constexpr Message kKeyColumnNotRead{"key column %s is not among the columns read"};
// A command's flags defined twice, or read without a definition (then abort,
// no prefix): the command, the flag.
inline constexpr Message kFlagRedefined{"%s flag redefined: %s"};
inline constexpr Message kFlagNeverDefined{"%s flag not defined: %s"};
// OpenSSL's digest failed.
inline constexpr Message kSha256Init{"sha256: init failed"};
inline constexpr Message kSha256Update{"sha256: update failed"};
inline constexpr Message kSha256Final{"sha256: final failed"};
inline constexpr Message kSha256OutOfMemory{"sha256: out of memory"};

// ---- version (standard output) ----

// The name and version, the commit it was built from, the libraries it runs with.
inline constexpr Label kVersionHead{"ferrowain %s"};
inline constexpr Label kVersionCommit{" (commit %s)"};
inline constexpr Label kVersionLibraries{"SQLite %s\nlibpq %s\nOpenSSL %s\n"};

// ---- plan's report (standard output) ----

inline constexpr Label kPlanHead{"plan：migrate 可以开始\n"};
inline constexpr Label kPlanSource{"源：%s（SHA-256 %s，schema 版本 %d）\n"};
inline constexpr Label kPlanTargetEmpty{"目标：空库\n"};
inline constexpr Label kPlanTargetBackend{"目标：本后端的库，已有 schema 版本 %d 个\n"};
inline constexpr Label kPlanVersions{"将应用的 schema 版本：%s\n"};
inline constexpr Label kPlanNone{"无"};
inline constexpr Label kPlanTrgm{"扩展 pg_trgm：%s\n"};
inline constexpr Label kPlanTrgmInstalled{"已安装"};
inline constexpr Label kPlanTrgmCreate{"将创建"};
inline constexpr Label kPlanDecision{"迁移：%s\n"};
inline constexpr Label kPlanConnections{"连接：--jobs %d 需要 %d 个目标库连接，已全部试开\n"};
inline constexpr Label kPlanNoID{"未给 --migration-id：不判断新迁移或续传"};
inline constexpr Label kPlanResume{"续传（已完成 %d/%d 张表）"};
inline constexpr Label kPlanNew{"新迁移"};
// plan --from: what a catch-up would do.
inline constexpr Label kPlanCatchUpHead{"plan：catch-up 可以开始\n"};
inline constexpr Label kPlanCatchUpFrom{"从：%s（SHA-256 %s，schema 版本 %d）\n"};
inline constexpr Label kPlanCatchUpTo{"到：%s（SHA-256 %s，schema 版本 %d）\n"};
inline constexpr Label kPlanCatchUpApply{"应用两个快照之间的变化，再校验"};
inline constexpr Label kPlanCatchUpProve{"变化已应用：只重新校验"};
inline constexpr Label kPlanCatchUpTable{"  %s %d 行：插入 %d，更新 %d，删除 %d\n"};
inline constexpr Label kPlanTable{"  %s %d 行 %s\n"};
inline constexpr Label kPlanConfirm{"确认（已完成）"};
inline constexpr Label kPlanCopy{"复制"};
inline constexpr Label kPlanHeadRefused{"plan：migrate 会被拒绝（快照中有目标会拒绝的行）\n"};
inline constexpr Label kPlanDataClean{"数据检查：目标会接受每一行\n"};
inline constexpr Label kPlanDataRefused{"数据检查：目标会拒绝 %d 行（在活库中修正，重新 backup，从空目标开始；见运行手册）\n"};
inline constexpr Label kPlanDataUncertain{"数据检查：%d 行可能被拒绝（不阻止 migrate）\n"};
inline constexpr Label kPlanDataGroup{"  表 %s %s：%d 行\n"};
inline constexpr Label kPlanDataGroupMay{"  表 %s %s：%d 行可能被拒绝\n"};
inline constexpr Label kPlanDataRow{"    %s\n"};
inline constexpr Label kPlanDataMore{"    …另有 %d 行（--limit 调大可列出）\n"};
inline constexpr Label kPlanLeftEmptyHead{"不迁移、目标留空的表（描述运行中的后端实例，由后端自行填写）：\n"};
inline constexpr Label kPlanLeftEmpty{"  %s %d 行 不迁移\n"};

}  // namespace ferrowain::msg
