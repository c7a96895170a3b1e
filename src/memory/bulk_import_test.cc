/*
 * Builds import streams by hand, runs them through the bulk importer against a test database, and
 * checks the outcome by reading back records, raw partitions and audit lines. Helpers assemble the
 * binary header and the JSON records separately, so a test can make them disagree. The tests cover
 * streams refused whole, imports cut short by one bad record, and complete imports whose records
 * must be readable, countable and indexed on return. Tests that need another configuration close
 * the database first and reopen it with the changed settings.
 */
#include "memory/bulk_import.h"

#include <gtest/gtest.h>

#include "memory/derived_index.h"
#include "memory/test_util.h"
#include "memory/text_index.h"

namespace zuruver::memory {
namespace {

using storage::testing::write_file;
using testing::input;

// The header is 8 magic bytes, 1 version byte and 8 count bytes, 17 in all. The count is taken as
// given and never derived from the body, which lets a case declare 3 records and send 2.
std::string stream(u64 count, std::string_view body, u8 version = 1) {
  std::string s(kBulkMagic);
  s.push_back(static_cast<char>(version));
  // Lowest byte first: a count of 1000 (0x3e8) goes out as e8 03 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((count >> (8 * i)) & 0xff));
  s += body;
  return s;
}

// The arguments are pasted into the JSON unescaped. `extra` lands right after the metadata value,
// so it must bring its own leading comma. An empty `payload` is replaced by "text of <key>", so
// this helper can't produce a record with an empty payload.
std::string rec(std::string_view key, std::string_view extra = "", std::string_view ns = "ns",
                std::string_view metadata = "{}", std::string_view payload = "") {
  return fmt::format(R"({{"namespace":"{}","key":"{}","payload":"{}","metadata":{}{}}})", ns, key,
                     payload.empty() ? fmt::format("text of {}", key) : std::string(payload),
                     metadata, extra);
}

class BulkImportTest : public testing::DbTest {
 protected:
  // Success comes back as "ok", so a case that wrongly imports fails its text comparison and shows
  // why.
  std::string run_error(std::string_view s) {
    auto r = bulk_import_stream(db(), s);
    return r ? std::string("ok") : r.error().to_string();
  }
  std::size_t nodes() { return partition(BackendPartition::Default).size(); }
};

// Streams refused before anything is written, each with its text.
TEST_F(BulkImportTest, DamagedStreamsWriteNothing) {
  // 100,000 nested arrays: the parser has to answer with an ordinary error instead of recursing
  // until the stack runs out.
  std::string deep(100'000, '[');
  deep += std::string(100'000, ']');
  struct Case {
    // In the table below, substr(0, 16) leaves the header one byte short, while substr(8) and
    // substr(2) drop the leading bytes that the literal in front replaces, keeping the rest of the
    // header aligned.
    std::string stream;
    std::string want;
  } cases[] = {
      {"", "failed to fill whole buffer"},
      {stream(0, "").substr(0, 16), "failed to fill whole buffer"},
      {stream(0, ""), "Validation error on body: JSON deserialization failed:"},
      {stream(0, "[]", 2), "Validation error on version: unsupported format version: 2"},
      {"TDBJSON\r" + stream(0, "[]").substr(8),
       R"(Validation error on header: invalid magic bytes: expected TDBJSON\n, got "TDBJSON\r")"},
      {"\xff\xfe" + stream(0, "[]").substr(2), R"(got "??")"},
      {stream(3, "[" + rec("a") + "," + rec("b") + "]"), "declared 3 records but got 2"},
      {stream(1, "[[\"ns\",\"k\",\"p\",{},null,null]]"),
       "invalid length 6, expected struct MemoryInput with 12 elements"},
      {stream(1, R"([{"namespace":"ns","key":"k","metadata":{}}])"), "missing field `payload`"},
      {stream(1, R"([{"namespace":"ns","key":"k","key":"j","payload":"","metadata":{}}])"),
       "duplicate field `key`"},
      {stream(2, "[" + rec("a") + "," + rec("b")), "JSON deserialization failed"},
      {stream(1, "[" + rec("a") + "] x"), "JSON deserialization failed"},
      {stream(1, "{}"), "expected a sequence"},
      {stream(1, deep), "JSON deserialization failed"},
      {stream(1, "[" + rec("a", R"(,"quarantine":null)") + "]"), "quarantine"},
      {stream(1, "[" + rec("a", R"(,"sparse_vector":{"-1":1})") + "]"), "sparse dimension"},
  };
  for (const auto& c : cases) {
    const std::string got = run_error(c.stream);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.want << " -> " << got;
  }
  // The cases share one database, so a single check after the loop catches a write by any of them.
  EXPECT_EQ(nodes(), 0u);
}

// A bad record ends the import there; the records before it are stored and indexed.
TEST_F(BulkImportTest, RecordErrorsStopAtTheRecord) {
  // `bad` is placed between two good records, and the declared count of 3 matches, so the failure
  // comes from the record and not from the header check.
  struct Case {
    std::string bad;
    std::string want;
  } cases[] = {
      {rec("x", R"(,"confidence_class":"Derived")"),
       "derived records are not supported by bulk import; use put_batch"},
      {rec("x", R"(,"derived_from":["a"])"), "use put_batch"},
      {rec("x", R"(,"confidence":1.5)"), "confidence must be a finite number in [0,1]"},
      {rec("x", R"(,"valid_at_ms":0)"),
       "must be greater than 0; omit the field to default to the import timestamp"},
      {R"({"namespace":"ns","key":"x","payload":"p","metadata":{"__tarnu_quarantined_at_ms":{"Int":0}}})",
       "Validation error on metadata"},
      {rec("x", "", ""), "Validation error on namespace"},
      {rec(""), "Validation error on key"},
      // Refused by the engine, which refuses a whole batch at once.
      {rec("x", R"(,"vector":[0,0,0])"), "zero-norm"},
  };
  int round = 0;
  for (const auto& c : cases) {
    // A fresh key per case, because the database is kept across cases; the count after the loop
    // then equals the number of cases.
    const std::string good = "ok" + std::to_string(round++);
    const std::string body = "[" + rec(good) + "," + c.bad + "," + rec("never") + "]";
    const std::string got = run_error(stream(3, body));
    EXPECT_NE(got.find(c.want), std::string::npos) << c.want << " -> " << got;
    // This must hold for the zero-norm case too, where the good record must survive although the
    // engine refuses a batch as a whole.
    EXPECT_TRUE(*db().get("ns", good)) << good;
    EXPECT_FALSE(*db().get("ns", "never"));
    EXPECT_FALSE(*db().get("ns", "x"));
  }
  // Listed at once, without a reopen; no audit event for a failed import.
  EXPECT_EQ(*db().count("ns", std::nullopt), std::size(cases));
  for (const auto& line : audit_lines()) EXPECT_NE(line["op"], "bulk_import");
}

TEST_F(BulkImportTest, StoresEveryFieldAndIndexesAtOnce) {
  // A stored record with a quarantine, and postings that the import must replace.
  db().close();
  auto c = config();
  // Two records per commit split the five below into chunks of 2, 2 and 1, hence the three batches
  // expected. It also puts the two "a" records in different chunks.
  c.bulk_commit_interval = 2;
  open(c);
  auto old = input("q", "stale words");
  old.quarantine = true;
  const auto stored = put(old);

  const std::string body = "[" +
                           rec("a", R"(,"vector":[0.5,1,2],"sparse_vector":{"4":0.25,"7":1})", "ns",
                               R"({"tags":{"ListString":["x","y"]}})") +
                           "," + rec("q") + "," + rec("flagged", R"(,"quarantine":true)") + "," +
                           R"(["ns","arr","array form",{},null,null,null])" + "," +
                           rec("a", "", "ns", "{}", "again") + "]";
  auto r = bulk_import_stream(db(), stream(5, body));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->total_records, 5u);
  EXPECT_EQ(r->batches_committed, 3u);
  // Only "flagged" counts: "q" keeps the quarantine it already had and isn't reported as a new
  // one.
  EXPECT_EQ(r->quarantined, 1u);

  auto a = **db().get("ns", "a");
  EXPECT_EQ(a.payload, "again");  // the later occurrence wins
  auto q = **db().get("ns", "q");
  // The imported record has version 1 even though a record was already stored under this key.
  EXPECT_EQ(q.version, 1u);
  EXPECT_EQ(q.quarantined_at_ms, stored.quarantined_at_ms);  // never lifted
  EXPECT_EQ(q.quarantine_reason, stored.quarantine_reason);
  auto flagged = **db().get("ns", "flagged");
  EXPECT_EQ(flagged.quarantine_reason, "explicit_write");
  EXPECT_EQ(flagged.quarantined_by, "system:bulk_import");
  // 30 days in milliseconds is 2,592,000,000, more than a 32-bit int holds, so the ull suffix is
  // needed.
  EXPECT_EQ(flagged.quarantine_review_due_ms, *flagged.quarantined_at_ms + 30 * 86'400'000ull);
  EXPECT_TRUE(*db().get("ns", "arr"));

  // The same import through a single record, to check the stored fields of one record.
  const std::string one =
      "[" +
      rec("full",
          R"(,"vector":[0.5,1,2],"sparse_vector":{"4":0.25,"7":1},"ttl_ms":100000000,)"
          R"("valid_at_ms":77,"confidence":0.5)",
          "ns", R"({"tags":{"ListString":["x","y"]},"n":{"Int":3},"none":"Null"})") +
      "]";
  // Adds a fifth distinct key to "ns", after a, q, flagged and arr; the repeated "a" counts once.
  ASSERT_TRUE(bulk_import_stream(db(), stream(1, one)));
  auto full = **db().get("ns", "full");
  EXPECT_EQ(full.vector, (std::vector<float>{0.5f, 1.0f, 2.0f}));
  EXPECT_EQ(full.sparse_vector, (SparseVector{{4, 0.25f}, {7, 1.0f}}));
  EXPECT_EQ(full.metadata.at("tags"), Value::make_list_string({"x", "y"}));
  EXPECT_EQ(full.metadata.at("n"), Value::make_int(3));
  EXPECT_TRUE(full.metadata.at("none").is_null());
  EXPECT_EQ(full.valid_at_ms, 77u);
  EXPECT_EQ(full.confidence, 0.5f);
  EXPECT_EQ(full.version, 1u);
  ASSERT_TRUE(full.expires_at_ms);
  // Only a lower bound, so the test doesn't depend on the expiry being reckoned from exactly
  // created_at_ms.
  EXPECT_GE(*full.expires_at_ms, full.created_at_ms + 100'000'000);

  // Indexed at once: listing, filters, sparse postings; the replaced key lost its postings.
  EXPECT_EQ(*db().count("ns", std::nullopt), 5u);
  auto by_tag = db().records_for_namespace("ns", {{"n", Value::make_int(3)}});
  ASSERT_TRUE(by_tag);
  ASSERT_EQ(by_tag->size(), 1u);
  EXPECT_EQ(by_tag->front().key, "full");
  auto text = partition(BackendPartition::TextIndex);
  auto has_key = [](const std::vector<KvPair>& kv, const Bytes& k) {
    for (const auto& [key, value] : kv)
      if (key == k) return true;
    return false;
  };
  // "q" held "stale words" before the import and "text of q" after it, so the old word's posting
  // must be gone.
  EXPECT_FALSE(has_key(text, posting_key("ns", "stale", "q")));
  EXPECT_TRUE(has_key(text, posting_key("ns", "again", "a")));
  EXPECT_TRUE(
      has_key(partition(BackendPartition::SparseIndex), sparse_posting_key("ns", 7, "full")));

  auto audits = audit_lines();
  ASSERT_FALSE(audits.empty());
  EXPECT_EQ(audits.back()["op"], "bulk_import");
  // The last import quarantined nothing, so its reason is null; the entry before it belongs to the
  // five-record import.
  EXPECT_TRUE(audits.back()["reason"].is_null());
  EXPECT_EQ(audits[audits.size() - 2]["reason"], "1 quarantined");
}

// A chunk's index inserts run beside the next chunk: the import still returns with every
// chunk's vectors readable, the last one's included.
TEST_F(BulkImportTest, EveryChunkReadableOnReturn) {
  db().close();
  auto c = config();
  c.bulk_commit_interval = 100;
  open(c);
  constexpr int kRecords = 1000;
  std::string body = "[";
  for (int i = 0; i < kRecords; ++i) {
    if (i) body += ",";
    // The middle component repeats the record's number, so a vector stored under the wrong key is
    // noticed. The constant 1 keeps the norm above zero, also for record 0.
    body += rec("k" + std::to_string(i), fmt::format(R"(,"vector":[1,{},0.5])", i));
  }
  body += "]";
  auto r = bulk_import_stream(db(), stream(kRecords, body));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->batches_committed, 10u);
  // Starts at record 999, in the last chunk, whose inserts would be the likeliest to be unfinished
  // if the import returned early. A step of 7 still samples each chunk of 100.
  for (int i = kRecords - 1; i >= 0; i -= 7) {
    auto got = *db().get("ns", "k" + std::to_string(i));
    ASSERT_TRUE(got) << i;
    ASSERT_TRUE(got->vector) << i;
    EXPECT_EQ((*got->vector)[1], static_cast<float>(i));
  }
  EXPECT_EQ(*db().count("ns", std::nullopt), static_cast<std::size_t>(kRecords));
}

TEST_F(BulkImportTest, EmptyStreamFileFormAndReadOnly) {
  // Whitespace around and inside the empty array is accepted, and with no records there is nothing
  // to commit.
  auto r = bulk_import_stream(db(), stream(0, " [ ] \n"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->total_records, 0u);
  EXPECT_EQ(r->batches_committed, 0u);

  write_file(dir_.file("in.bin"), stream(1, "[" + rec("f") + "]"));
  auto f = bulk_import_file(db(), dir_.file("in.bin"));
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_TRUE(*db().get("ns", "f"));
  EXPECT_NE(run_error("x").find("failed to fill"), std::string::npos);
  EXPECT_FALSE(bulk_import_file(db(), dir_.file("missing.bin")));
  // The ".." component is refused as traversal, which is a different error from a missing file.
  EXPECT_NE(bulk_import_file(db(), "a/../in.bin").error().to_string().find("traversal"),
            std::string::npos);

  db().close();
  auto c = config();
  c.read_only = true;
  open(c);
  // Even an empty import, which would write no record, is refused on a read-only database.
  EXPECT_NE(run_error(stream(0, "[]")).find("read_only"), std::string::npos);
}

}  // namespace
}  // namespace zuruver::memory
