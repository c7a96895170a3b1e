// libFuzzer target: parses arbitrary bytes as a DOZ statement, renders what it gets and turns
// every parse problem into its positioned error.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "query/parser.h"

namespace {

// A few valid statements of every kind as a starting corpus.
void write_seeds(const std::string& dir) {
  // The seeds are bare statement text with no selector byte, since this target feeds the whole
  // input to the parser.
  const char* seeds[] = {
      "FROM users",
      "MATCH docs SIGUE 0..2 \"cites\" TYPE Paper AS p d AS OF 7 WHERE year > 2000 FETCH title "
      "RANK BY year DESC WITH TEMPERATURE 0.25 ROLE \"r\" PROFILE vector rrf_k 10 candidate_k 5",
      "FROM users WHERE a != \"x\" AND b ~ \"hello\" AND c ~ \"q\", min = 0.5",
      "SELECT a, b FROM t x JOIN u uu ON x.k = uu.k WHERE id = (SELECT * FROM v WHERE k >= 1) "
      "WITH TEMPERATURE 1 AS OF 5",
      "INSERT MESSAGE USER \"hi\" TO THREAD#9",
      "INSERT NODE#5 TYPE Person {name: \"Ann\", age: 30, ok: true} VECTOR [1, 2.5]",
      "UPDATE NODE#3 SET a = 1, b = null",
      "DELETE NODE#12",
      "RELATE NODE#1 --\"likes\"--> NODE#2 WEIGHT 0.5",
  };
  int n = 0;
  for (const char* s : seeds) {
    std::ofstream out(dir + "/doz" + std::to_string(n++), std::ios::binary);
    out << s;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("ZURUVER_FUZZ_SEEDS")) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view carries its length, so zero bytes inside the input do not cut it short. It borrows
  // the fuzzer's buffer for this call.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zuruver::query;
  auto r = parse_statement(text);
  if (r) {
    // What remains after a statement can never be longer than the input.
    if (r->rest.size() > text.size()) std::abort();
    // A copied statement must render in full exactly like its source, which catches a copy that
    // loses or mixes up parts of the tree.
    const Statement copy = r->value;
    if (debug_string(copy, Render::kFull) != debug_string(r->value, Render::kFull)) std::abort();
    (void)debug_string(r->value);
  } else {
    (void)to_doz_parse_error(text, r.error()).to_string();
  }
  auto strict = parse_doz(text);
  // Checks one direction only: whatever parse_doz accepts, parse_statement must accept too, with
  // nothing but whitespace left over. The reverse is not required.
  if (strict && !(r && whitespace(r->rest).empty())) std::abort();
  if (!strict) (void)strict.error().to_string();
  return 0;
}
