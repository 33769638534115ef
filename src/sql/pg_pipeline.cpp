#include "sql/pg_pipeline.h"

#include <poll.h>

#include <cerrno>
#include <memory>

#include "common/error.h"
#include "common/messages.h"
#include "sql/pg_result.h"

namespace ferrowain::sql {

namespace {
bool isFailure(ExecStatusType st) {
  return st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR;
}
}  // namespace

PipelinedStatement::PipelinedStatement(PgConnection& conn, std::string_view sql, int windowSegments)
    : conn_(conn), windowSegments_(windowSegments < 1 ? 1 : windowSegments) {
  types_ = conn_.prepareUnnamed(std::string(sql));
  if (!PQenterPipelineMode(conn_.raw())) throw conn_.errorOf(nullptr);
  open_ = true;
  if (PQsetnonblocking(conn_.raw(), 1) != 0) {
    leavePipeline();
    throw conn_.errorOf(nullptr);
  }
}

PipelinedStatement::~PipelinedStatement() { leavePipeline(); }

void PipelinedStatement::execute(const std::vector<Value>& params) {
  views_.assign(params.begin(), params.end());
  execute(views_);
}

void PipelinedStatement::execute(const std::vector<ValueView>& params) {
  if (error_) {
    leavePipeline();
    throw *error_;
  }
  if (!open_) throw Error(msg::fill(msg::kPipelineFinished));
  try {
    params_.encode(params, types_);
  } catch (const Error& e) {
    // A row that cannot even be sent fails like a row the server refused,
    // unless an earlier row has failed already.
    sync();
    pump(true);
    if (!error_) error_ = e;
    leavePipeline();
    throw *error_;
  }
  conn_.noteMessageBytes(params_.bytes());
  if (!PQsendQueryPrepared(conn_.raw(), "", params_.count(), params_.values(), params_.lengths(), params_.formats(),
                           0))
    failConnection();
  due_.push_back(Item::Row);
  ++rowsDue_;
  if (++segment_ >= kSegmentRows) {
    sync();
    drainWindow();
  }
  pump(false);
  if (error_) {
    leavePipeline();
    throw *error_;
  }
}

void PipelinedStatement::finish() {
  if (open_) {
    sync();
    pump(true);
    leavePipeline();
  }
  if (error_) throw *error_;
}

void PipelinedStatement::sync() {
  if (!PQpipelineSync(conn_.raw())) failConnection();
  due_.push_back(Item::Sync);
  ++syncsDue_;
  segment_ = 0;
}

void PipelinedStatement::drainWindow() {
  // Only segments ended by a sync are waited for: the server flushes its
  // results at a sync, so they are sure to come.
  while (syncsDue_ > windowSegments_ && !error_) {
    pump(false);
    if (syncsDue_ <= windowSegments_) return;
    int fd = PQsocket(conn_.raw());
    if (fd < 0) failConnection();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) failConnection();
  }
}

void PipelinedStatement::pump(bool wait) {
  while (true) {
    int unsent = PQflush(conn_.raw());
    if (unsent < 0) failConnection();
    readReady();
    if (unsent == 0 && (!wait || due_.empty())) return;
    int fd = PQsocket(conn_.raw());
    if (fd < 0) failConnection();
    pollfd p{fd, static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) failConnection();
  }
}

void PipelinedStatement::readReady() {
  if (!PQconsumeInput(conn_.raw())) failConnection();
  while (!due_.empty() && !PQisBusy(conn_.raw())) {
    Result r{PQgetResult(conn_.raw())};
    if (due_.front() == Item::Sync) {
      if (!r) continue;
      ExecStatusType st = PQresultStatus(r.get());
      if (st == PGRES_PIPELINE_SYNC) {
        due_.pop_front();
        --syncsDue_;
      } else if (isFailure(st)) {
        if (!error_) error_ = conn_.errorOf(r.get());
        if (conn_.broken()) failConnection();
      }
      continue;
    }
    if (!r) {  // the end of the front row's results
      due_.pop_front();
      --rowsDue_;
      ++rowsRead_;
      continue;
    }
    ExecStatusType st = PQresultStatus(r.get());
    // Rows the server skipped after a failure come back aborted, never as
    // the first failure, so the first one is the row it refused.
    if (isFailure(st) && !error_) {
      error_ = conn_.errorOf(r.get());
      failedRow_ = rowsRead_;
    }
    if (conn_.broken()) failConnection();
  }
}

void PipelinedStatement::failConnection() {
  if (!error_) error_ = conn_.errorOf(nullptr);
  due_.clear();
  rowsDue_ = syncsDue_ = 0;
  throw *error_;
}

void PipelinedStatement::leavePipeline() noexcept {
  if (!open_) return;
  try {
    // After an error the server skips everything up to the next sync point,
    // so one must follow the last row even when every result has been read.
    if (segment_ > 0) sync();
    pump(true);
  } catch (...) {
  }
  PQexitPipelineMode(conn_.raw());
  PQsetnonblocking(conn_.raw(), 0);
  open_ = false;
}

}  // namespace ferrowain::sql
