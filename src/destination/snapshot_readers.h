// Several connections reading the target in one snapshot.
//
// How a parallel read works. A leader connection holds a REPEATABLE READ
// transaction (migrate's verification has locked its tables in it first).
// Its snapshot is exported (pg_export_snapshot), and each reader, a
// connection leased from the pool, opens a transaction of its own and joins
// that snapshot before its first query, so every reader sees the database as
// of one moment, the leader's. All of this happens on the caller's thread,
// before any reading starts. Then every reader gets a thread of its own in a
// WorkerGroup and takes the next item (a table) not yet taken from a shared
// counter until none is left; the leader stays with the caller, free for
// what must run beside the readers (verify's survey) or commit after them
// (migrate's finish, under its locks). The first failure stops the group:
// no item is taken any more, the statements the other readers are running
// are cancelled, and once every thread is joined the failure is rethrown. A
// signal stops the taking the same way and ends in the interrupt's error.
//
// What a failed export or join means is the caller's choice. verify takes
// fewer readers, down to the leader reading every item itself, still in one
// snapshot (a server at its connection limit, one that will not export).
// migrate's verification fails: the proof it records must have read every
// table in the locked snapshot.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sql/pg_pool.h"
#include "sql/pg_transaction.h"

namespace ferrowain::target {

enum class JoinFailure {
  ReadWithFewer,  // fewer readers, down to the leader alone
  Fail,           // the export's or the join's error is the caller's
};

class SnapshotReaders {
 public:
  // leader: a connection inside an open REPEATABLE READ transaction, kept by
  // the caller. Up to `readers` connections of db join its snapshot (none
  // wanted: nothing is exported, the leader reads alone). Under
  // ReadWithFewer an export the server refuses leaves the leader's
  // transaction aborted, so only a leader of its own (below) can go on.
  SnapshotReaders(sql::PgPool& db, sql::PgConnection& leader, std::size_t readers, JoinFailure policy);
  // With a leader of its own, leased from db, in a READ ONLY transaction.
  SnapshotReaders(sql::PgPool& db, std::size_t readers, JoinFailure policy);
  ~SnapshotReaders();
  SnapshotReaders(const SnapshotReaders&) = delete;
  SnapshotReaders& operator=(const SnapshotReaders&) = delete;

  sql::PgConnection& leader() { return *leader_; }
  // Readers joined; 0 when the leader reads alone.
  std::size_t size() const { return readers_.size(); }

  using ReadItem = std::function<void(std::size_t reader, sql::PgConnection& conn, std::size_t item)>;
  // Hands items 0..count-1 to the readers as described above, and runs
  // beside() on the caller's thread meanwhile. With no reader the leader
  // takes every item on the caller's thread (reader 0), then runs beside().
  void read(std::size_t count, const ReadItem& readItem, const std::function<void()>& beside = {});

 private:
  void exportAndJoin(std::size_t readers, bool ownLeader);

  sql::PgPool& db_;
  JoinFailure policy_;
  sql::PgPool::Lease ownLeader_;  // empty when the caller's connection leads
  sql::PgConnection* leader_;
  std::vector<std::unique_ptr<sql::Transaction>> readers_;
};

}  // namespace ferrowain::target
