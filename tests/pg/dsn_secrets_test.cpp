// Connection strings that carry a password, against a server of the test's
// own that asks for one (scram-sha-256): malformed strings, unreachable
// servers, wrong passwords, in key=value and URL form. Each failure is one
// line with status 1 and nothing on standard output, and no message, report
// or control row ever shows the password, neither as typed nor URL-encoded.
#include <gtest/gtest.h>

#include <iostream>

#include "common/error.h"
#include "faults/fault_kit.h"
#include "faults/own_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

// This and kWrong share a middle part that expectNoSecret also looks for by itself, so a message
// showing only a piece of either is still caught.
const std::string kSecret = "Zq7-s3cr3t-wX";
const std::string kWrong = "Wr0ng-s3cr3t-Yv";
// A wrong password with characters that need escaping in both forms.
const std::string kOdd = "p@ss w'rd\"x/%41?#&=";

// Keeps the characters a URL never needs escaped and writes every other byte as % and two
// upper-case hex digits: "@" becomes %40 and "%" becomes %25. Taking the bytes as unsigned keeps
// isalnum's argument and the digit index in range for bytes above 127.
std::string urlEncoded(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A key=value value, quoted with backslash escapes.
std::string kvQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Each test gets a server, an empty target database and a small snapshot of its own. The program
// logs in through the strings under test, while the tests look at the target through localDsn().
class DsnSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!faults::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    server_ = std::make_unique<faults::OwnServer>();
    if (!server_->ok()) GTEST_SKIP() << "no server of the test's own: " << server_->startError();
    faults::Probe(server_->localDsn()).exec("CREATE DATABASE target");
    server_->requirePassword(kSecret);
    snap_ = dir_.file("snap.db");
    faults::buildSample(snap_, 1, 2);
  }

  // A run that hangs is ended after 120 seconds, and killed 5 seconds later if it ignores that.
  // The status is then timeout's own, not 0 or 1, so the test fails instead of blocking the suite.
  // The migration id is the same in every call.
  testing::ProcessResult migrate(const std::string& dsn) {
    return testing::runProcess({"/usr/bin/timeout", "-k", "5", "120", FERROWAIN_BIN, "migrate", "--source", snap_,
                                "--target", dsn, "--migration-id", "d1"});
  }
  // No form of any of the test's passwords in text.
  void expectNoSecret(const std::string& text, const std::string& where) {
    // Both the raw and the encoded forms are searched, since a message may echo the string as
    // given or after decoding. The two short pieces catch a password that was cut off or escaped
    // in some other way, where a search for the whole would miss it.
    for (const std::string& s : {kSecret, kWrong, kOdd, urlEncoded(kSecret), urlEncoded(kWrong), urlEncoded(kOdd),
                                 std::string("s3cr3t"), std::string("p@ss")})
      EXPECT_EQ(text.find(s), std::string::npos) << where << " shows a password: " << text;
  }

  std::unique_ptr<faults::OwnServer> server_;
  testing::TempDir dir_;
  std::string snap_;
};

TEST_F(DsnSecrets, NoMessageShowsThePassword) {
  const std::string port = server_->port();
  const std::string kv = "host=127.0.0.1 port=" + port + " user=postgres dbname=target";
  const std::string url = "postgres://postgres:%s@127.0.0.1:" + port + "/target";
  // Works on a copy, so the template keeps its %s for the next case. The password is encoded
  // before it goes in; otherwise an "@" or "/" in it would change where the URL's host begins.
  auto urlWith = [&](const std::string& pw) {
    std::string u = url;
    return u.replace(u.find("%s"), 2, urlEncoded(pw));
  };
  // Every expected message opens with these phases, including those for strings that cannot even
  // be parsed.
  const std::string lock = "open target: migrate lock: ";
  // One expected text for all the wrong-password cases: neither the form of the string nor the
  // characters of the password may change what is printed.
  const std::string refusedLogin =
      lock + "connection to server at \"127.0.0.1\", port " + port +
      " failed: FATAL:  password authentication failed for user \"postgres\"";

  // An err of just the lock prefix and "…" pins the phase and leaves the reason's wording open.
  // The sslmode case is different: its "…" sits inside quotes and the text ends in a quote, so it
  // is matched exactly, and the program itself must print "…" in place of the value.
  struct Case {
    std::string name, dsn, err;  // err: exact message, or its beginning when it ends in "…"
  } cases[] = {
      {"wrong password, key=value", kv + " password=" + kWrong, refusedLogin},
      {"wrong password, key=value quoted", kv + " password=" + kvQuoted(kOdd), refusedLogin},
      {"no password, key=value", kv, lock + "connection to server at \"127.0.0.1\", port " + port +
                                         " failed: fe_sendauth: no password supplied"},
      {"wrong password, URL", urlWith(kWrong), refusedLogin},
      {"wrong password with odd characters, URL", urlWith(kOdd), refusedLogin},
      {"wrong password in the URL's query",
       "postgres://postgres@127.0.0.1:" + port + "/target?password=" + urlEncoded(kWrong) + "&statement_timeout=5000",
       refusedLogin},
      {"right password, missing database", "host=127.0.0.1 port=" + port + " user=postgres dbname=nope password=" + kSecret,
       lock + "connection to server at \"127.0.0.1\", port " + port + " failed: FATAL:  database \"nope\" does not exist"},
      {"unterminated quote", kv + " password='" + kSecret, lock + "invalid connection string: unterminated quoted string"},
      {"missing equals sign", kv + " password " + kSecret,
       lock + "invalid connection string: missing \"=\" after a parameter name"},
      {"password typed as another option's value", kv + " sslmode=" + kSecret + " password=" + kSecret,
       lock + "invalid sslmode value: \"…\""},
      {"bad port in a URL", "postgres://postgres:" + kSecret + "@127.0.0.1:notaport/target", lock + "…"},
      {"unclosed IPv6 host in a URL", "postgres://postgres:" + kSecret + "@[::1/target", lock + "…"},
      {"bad escape in a URL password", "postgres://postgres:" + kSecret + "%zz@127.0.0.1:" + port + "/target",
       lock + "…"},
      {"unreachable port, key=value", "host=127.0.0.1 port=1 user=postgres password=" + kSecret,
       lock + "connection to server at \"127.0.0.1\", port 1 failed: Connection refused Is the server running on that "
              "host and accepting TCP/IP connections?"},
      {"unreachable port, URL", "postgres://postgres:" + kSecret + "@127.0.0.1:1/target",
       lock + "connection to server at \"127.0.0.1\", port 1 failed: Connection refused Is the server running on that "
              "host and accepting TCP/IP connections?"},
      {"unroutable host", "host=192.0.2.1 connect_timeout=2 user=postgres password=" + kSecret, lock + "…"},
      {"SSL demanded, none offered", kv + " sslmode=require password=" + kSecret,
       lock + "connection to server at \"127.0.0.1\", port " + port +
           " failed: server does not support SSL, but SSL was required"},
  };
  int tried = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = migrate(c.dsn);
    ++tried;
    // Status 1 is the program's own failure; a run ended by timeout would give another status.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // libpq can spread a connection error over several lines. The unreachable-port cases expect
    // its hint about the server on the same line as the refusal.
    EXPECT_EQ(faults::lineCount(r.err), 1) << r.err;
    std::string want = "ferrowain: " + c.err;
    // "…" takes three bytes in UTF-8, hence the 3. For "ferrowain: open target: migrate lock: …"
    // the output must begin with everything up to the space after "lock:".
    if (want.size() >= 3 && want.compare(want.size() - 3, 3, "…") == 0) {
      EXPECT_EQ(r.err.rfind(want.substr(0, want.size() - 3), 0), 0u) << r.err;
    } else {
      // The exact form includes the single closing newline, so anything printed after the message
      // fails the case.
      EXPECT_EQ(r.err, want + "\n");
    }
    // For the cases that fix only a beginning, this is the one check on the content of what
    // follows it.
    expectNoSecret(r.err, c.name);
    std::cout << "[faults]   " << c.name << ": " << r.err << std::flush;
  }
  std::cout << "[faults] connection strings tried: " << tried << std::endl;
  // The target was not touched.
  EXPECT_EQ(faults::Probe(server_->localDsn("target")).scalar("SELECT count(*) FROM pg_tables WHERE schemaname='public'"),
            "0");

  // The right password, in both forms: migrated, and the password is nowhere.
  for (const std::string& dsn : {kv + " password=" + kSecret, urlWith(kSecret)}) {
    // Both forms use the same migration id and target, so the second run meets a migration the
    // first has already completed and must still succeed.
    auto r = migrate(dsn);
    ASSERT_EQ(r.status, 0) << r.err;
    expectNoSecret(r.out + r.err, "a successful run");
  }
  faults::Probe target(server_->localDsn("target"));
  // Casting the whole row to text covers every column of both tables, so a password would be found
  // wherever it was stored, with no column names listed here.
  for (const auto& row : target.rows("SELECT c::text FROM migration_control c UNION ALL "
                                     "SELECT s::text FROM migration_table_state s"))
    expectNoSecret(*row[0], "the control tables");
}

// Against a server that speaks SSL, libpq's default (sslmode prefer) tries
// again without SSL after a refused login, and its message holds the
// refusal twice: the line gives it once, after the phase it happened in.
TEST(DsnRefusedOverSsl, TheRefusalIsShownOnce) {
  // Uses a server of its own rather than the fixture's, because SSL has to be switched on before
  // the program connects.
  if (!faults::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
  faults::OwnServer server;
  if (!server.ok()) GTEST_SKIP() << "no server of the test's own: " << server.startError();
  if (!server.enableSsl()) GTEST_SKIP() << "no certificate could be made";
  faults::Probe(server.localDsn()).exec("CREATE DATABASE target");
  server.requirePassword(kSecret);
  testing::TempDir dir;
  std::string snap = dir.file("snap.db");
  faults::buildSample(snap, 1, 2);
  std::string dsn = server.dsnFor("target") + " password=" + kvQuoted(kWrong);
  // Both commands must print the same line for the refused login; only their exit statuses differ.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"plan", "--source", snap, "--target", dsn},
        std::vector<std::string>{"migrate", "--source", snap, "--target", dsn, "--migration-id", "m1"}}) {
    SCOPED_TRACE(args[0]);
    auto r = testing::runProcess([&] {
      std::vector<std::string> argv = {FERROWAIN_BIN};
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    }());
    // plan could not decide (2); migrate failed (1).
    EXPECT_EQ(r.status, args[0] == "plan" ? 2 : 1);
    // Compared in full, so a second copy of the refusal or a leftover line would make the text
    // longer and fail here.
    EXPECT_EQ(r.err, "ferrowain: open target: migrate lock: connection to server at \"127.0.0.1\", port " + server.port() +
                         " failed: FATAL:  password authentication failed for user \"postgres\"\n");
    // Still runs when the comparison above has failed, so a password in the output is reported as
    // a failure of its own.
    EXPECT_EQ(r.err.find(kWrong), std::string::npos);
  }
}

}  // namespace
}  // namespace ferrowain
