// Inserts ROWS rows into a scratch table twice, in one transaction each:
// once with one round trip per row (execParams) and once through
// PipelinedStatement, and prints both rates and the peak resident memory
// (flat in ROWS: results are read while rows are sent). The table is a
// temporary one.
//
//   bench_pg_pipeline DSN [ROWS]      (ROWS defaults to 200000)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "sql/pg_pipeline.h"
#include "sql/pg_pool.h"
#include "sql/pg_transaction.h"

using namespace ferrowain;

namespace {
double timed(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_pg_pipeline DSN [ROWS]\n");
    return 2;
  }
  int64_t rows = argc > 2 ? std::atoll(argv[2]) : 200000;
  const char* insert = "INSERT INTO bench_rows(id, body) VALUES ($1, $2)";
  try {
    sql::PgPool pool(argv[1], sql::PoolLimits{2, 2, {}, {}});
    auto lease = pool.acquire();
    lease->exec("CREATE TEMP TABLE bench_rows (id bigint PRIMARY KEY, body text)");
    std::vector<sql::Value> params(2);
    params[1].setText(std::string(80, 'b'));
    double plain = timed([&] {
      sql::Transaction tx(std::move(lease));
      for (int64_t i = 1; i <= rows; ++i) {
        params[0].setInt(i);
        tx.conn().execParams(insert, params);
      }
      tx.rollback();
    });
    lease = pool.acquire();
    double piped = timed([&] {
      sql::Transaction tx(std::move(lease));
      sql::PipelinedStatement st(tx.conn(), insert);
      for (int64_t i = 1; i <= rows; ++i) {
        params[0].setInt(i);
        st.execute(params);
      }
      st.finish();
      tx.rollback();
    });
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("insert %lld rows  per-row round trip %.0f rows/s  pipelined %.0f rows/s  (x%.1f)  peak RSS %.1f MiB\n",
                static_cast<long long>(rows), static_cast<double>(rows) / plain, static_cast<double>(rows) / piped,
                plain / piped, static_cast<double>(ru.ru_maxrss) / 1024.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_pg_pipeline: %s\n", e.what());
    return 1;
  }
  return 0;
}
