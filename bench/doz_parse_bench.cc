// Parse time per DOZ statement, short and long, through the strict entry the executor uses.
// Time is microseconds per statement; stmt 0-2 are short, 3 (an INSERT with 40 fields and a
// 384-dimension vector) and 4 (a SELECT with 8 joins and 30 conditions) long.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "query/parser.h"

namespace {

// The value kind follows i % 3 (quoted text with escapes, integer, number with an exponent), so
// one statement covers three literal forms. Field 1 becomes field_1: 1000003 and field 2 becomes
// field_2: 2.25e-3.
std::string long_insert() {
  std::string s = "INSERT NODE#123456789 TYPE Document {";
  for (int i = 0; i < 40; ++i) {
    if (i) s += ", ";
    if (i % 3 == 0) {
      s += fmt::format("field_{}: \"some text value with \\\"escapes\\\" {}\"", i, i);
    } else if (i % 3 == 1) {
      s += fmt::format("field_{}: {}", i, i * 1000003);
    } else {
      s += fmt::format("field_{}: {}.25e-3", i, i);
    }
  }
  s += "} VECTOR [";
  // The separator is empty only for i = 0, so the list runs 0.125, 1.125 and so on up to 383.125.
  for (int i = 0; i < 384; ++i) s += fmt::format("{}{}.125", i ? ", " : "", i);
  return s + "]";
}

// Of the 30 conditions, 7 hold a subquery (i = 3, 7, up to 27), 7 are text searches with a min (i
// = 2, 6, up to 26) and the other 16 are plain inequalities.
std::string long_select() {
  std::string s = "SELECT a, b, c, d.e FROM t x";
  for (int i = 0; i < 8; ++i) s += fmt::format(" JOIN t{} j{} ON x.k = j{}.k", i, i, i);
  s += " WHERE ";
  for (int i = 0; i < 30; ++i) {
    if (i) s += " AND ";
    if (i % 4 == 3) {
      s += fmt::format("id{} = (SELECT * FROM u WHERE k >= 5)", i);
    } else if (i % 4 == 2) {
      s += fmt::format("body ~ \"search words {}\", min = 0.75", i);
    } else {
      s += fmt::format("f{} != \"v{}\"", i, i);
    }
  }
  return s + " WITH TEMPERATURE 0.5 AS OF 1700000000000";
}

// The array is built once, on the first call, so the returned reference stays valid between runs.
// The index must be 0 to 4, the range registered below.
const std::string& statement(int which) {
  static const std::string kStatements[] = {
      "DELETE NODE#12",
      "FROM users WHERE age >= 30 FETCH name RANK BY age DESC",
      "MATCH docs SIGUE 1..3 \"cites\" TYPE Paper AS p d AS OF 7 WHERE year > 2000 AND "
      "title ~ \"graph\" FETCH title, year RANK BY year DESC WITH TEMPERATURE 0.25 ROLE \"r\" "
      "PROFILE hybrid rrf_k 60 candidate_k 200",
      long_insert(),
      long_select(),
  };
  return kStatements[which];
}

// The text is fetched before the loop, which keeps the building of the long statements out of the
// timing.
void BM_ParseDoz(benchmark::State& st) {
  const std::string& text = statement(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto r = zuruver::query::parse_doz(text);
    if (!r) st.SkipWithError("statement did not parse");
    benchmark::DoNotOptimize(r);
  }
  st.counters["bytes"] = static_cast<double>(text.size());
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_ParseDoz)->ArgName("stmt")->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
