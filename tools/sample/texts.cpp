/*
 * Generates sample prose, titles, hashes and timestamps by drawing from fixed word lists and
 * numeric ranges, and writes strings as JSON. The Texts object keeps only a reference to its
 * caller's generator, so that generator must outlive it, and every draw moves the state other
 * users of it see. Longer texts are built from shorter ones: paragraph() joins results of
 * sentence(). Ids, whole-second times and days depend on their arguments alone.
 */
#include "texts.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "common/timestamp.h"

namespace ferrowain::sample {

namespace {

// Entries carry no closing mark, because sentence() joins them with commas and adds the final one.
const std::vector<std::string> kChinese = {
    "请帮我总结一下这份文档", "项目进度需要更新", "明天上午十点开会", "数据库迁移已经完成", "这个函数的复杂度太高了",
    "我们需要在周五之前交付", "用户反馈说页面加载很慢", "先做性能分析再优化", "部署到生产环境之前要备份",
    "测试用例全部通过", "知识库里有相关的说明", "向量检索的结果不太准确", "请用中文回答", "把结论写在最后",
    "这里有一个边界情况", "日志显示连接被拒绝", "需要确认权限设置", "翻译成英文", "列出所有的待办事项",
    "缓存命中率下降了", "接口返回了五百错误", "已经修复并重新发布", "配置文件里缺少一个字段", "会话记录保存在本地",
};

// Each word must start with a lower-case ASCII letter, since sentence() capitalises by shifting
// that byte: 't' becomes 'T'.
const std::vector<std::string> kEnglish = {
    "the",      "deploy",  "migration", "cluster", "please", "summarize", "report",   "latency",  "review",
    "backup",   "query",   "index",     "owner",   "token",  "session",   "timeout",  "retry",    "snapshot",
    "schema",   "plugin",  "surface",   "vector",  "memory", "context",   "quickly",  "before",   "after",
    "release",  "staging", "checksum",  "audit",   "notes",  "draft",     "pipeline", "tenant",   "budget",
    "response", "partial", "stream",    "export",  "import", "weekly",    "summary",  "incident", "rollback",
};

// Texts that a careless copy would mangle.
const std::vector<std::string> kAwkward = {
    "<script>alert('x')</script>", "Tom & Jerry", "\"quoted\" text", "it's", "a < b && c > d", "line one\nline two",
    "tab\tseparated", "emoji 🚀 launch", "naïve café", "Ünïcödé", "C:\\temp\\path", "100% sure", "𝔘𝔫𝔦𝔠𝔬𝔡𝔢",
    "¿qué?", "ß and ẞ", "日本語テキスト", "\u2028separator", "x = {\"k\": [1, 2]}", "<b>bold</b> &amp; more",
};

const std::vector<std::string> kTitleWords = {
    "季度报告", "Release notes", "周会纪要", "Incident review", "迁移计划", "Design doc", "用户访谈", "Roadmap",
    "代码审查", "Onboarding", "性能基准", "API 草案", "Budget 2026", "客服话术", "Data model", "测试计划",
};

}  // namespace

std::string Texts::word() { return rng_.pick(kEnglish); }

std::string Texts::sentence() {
  std::string out;
  // Of the ten values, 0 to 3 give Chinese clauses, 4 to 7 English words, and 8 and 9 a mix of
  // both.
  uint64_t kind = rng_.below(10);
  if (kind < 4) {
    int parts = static_cast<int>(rng_.range(1, 3));
    for (int i = 0; i < parts; ++i) {
      if (i) out += "，";
      out += rng_.pick(kChinese);
    }
    out += rng_.chance(0.2) ? "？" : "。";
  } else if (kind < 8) {
    int words = static_cast<int>(rng_.range(4, 12));
    for (int i = 0; i < words; ++i) {
      std::string w = rng_.pick(kEnglish);
      if (i == 0 && !w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      out += (i ? " " : "") + w;
    }
    out += rng_.chance(0.15) ? "?" : ".";
  } else {
    out = rng_.pick(kChinese) + " " + rng_.pick(kEnglish) + " " + rng_.pick(kEnglish) + "。";
  }
  // The awkward text follows the closing mark, so a sentence need not end in punctuation.
  if (rng_.chance(0.08)) out += " " + rng_.pick(kAwkward);
  return out;
}

// A drawn count of zero or less yields an empty string.
std::string Texts::paragraph(int minSentences, int maxSentences) {
  int n = static_cast<int>(rng_.range(minSentences, maxSentences));
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += rng_.chance(0.1) ? "\n" : " ";
    out += sentence();
  }
  return out;
}

std::string Texts::title() {
  std::string out = rng_.pick(kTitleWords);
  if (rng_.chance(0.5)) out += " " + std::to_string(rng_.range(1, 52));
  if (rng_.chance(0.05)) out += " " + rng_.pick(kAwkward);
  return out;
}

std::string Texts::id(std::string_view prefix, uint64_t counter, uint64_t salt) {
  char buf[17];
  // The shift keeps salt and counter in separate bits while the counter stays below 2^40 and the
  // salt below 2^24: salt 1 with counter 5 mixes 0x10000000005. Padding to 16 digits fixes the
  // length, and the buffer's last byte holds the terminator.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(mix64(counter ^ (salt << 40))));
  return std::string(prefix) + buf;
}

// The count must not be negative, as the cast would ask reserve() for a huge size.
std::string Texts::hex(int digits) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<std::size_t>(digits));
  uint64_t bits = 0;
  for (int i = 0; i < digits; ++i) {
    // One 64-bit draw covers 16 digits at four bits each, so 40 digits take three draws and the
    // unused bits of the last are dropped.
    if (i % 16 == 0) bits = rng_.next();
    out += kHex[bits & 15];
    bits >>= 4;
  }
  return out;
}

namespace {
std::chrono::sys_time<std::chrono::nanoseconds> epochPlus(int64_t seconds) {
  using namespace std::chrono;
  return sys_days(year(2025) / January / 1) + std::chrono::seconds(seconds);
}
}  // namespace

std::string Texts::isoWhole(int64_t seconds) {
  // The cast to the system clock's tick loses nothing here, because the value is a whole number of
  // seconds.
  return formatISO(std::chrono::time_point_cast<std::chrono::system_clock::duration>(epochPlus(seconds)));
}

std::string Texts::iso(int64_t seconds) {
  using namespace std::chrono;
  auto t = epochPlus(seconds);
  if (rng_.chance(0.7)) {
    // Nanosecond, microsecond or millisecond precision, as different writers produce.
    static const int64_t kSteps[] = {1, 1000, 1000000};
    int64_t step = kSteps[rng_.below(3)];
    // The draw is limited to the steps in one second, so the fraction never carries into the next.
    // With a step of 1000000, a draw of 250 adds 250 ms.
    t += nanoseconds(static_cast<int64_t>(rng_.below(1000000000 / static_cast<uint64_t>(step))) * step);
  }
  // Where the system clock ticks more coarsely than nanoseconds, this cast cuts off the finer
  // digits.
  return formatISO(time_point_cast<system_clock::duration>(t));
}

std::string Texts::day(int64_t dayIndex) {
  using namespace std::chrono;
  // Calendar arithmetic takes care of month lengths and leap years: index 0 is 2025-01-01 and 31
  // is 2025-02-01.
  year_month_day d{sys_days(year(2025) / January / 1) + days(dayIndex)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

void appendJson(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the test for
    // control characters below.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string json(std::string_view s) {
  std::string out;
  appendJson(out, s);
  return out;
}

}  // namespace ferrowain::sample
