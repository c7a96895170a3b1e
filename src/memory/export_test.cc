/*
 * Checks the text of export lines, the rules for reading them back, and whole exports and imports
 * through a database. The ExportLine tests need no database: they compare export_line_text with
 * exact text and pass lines through parse_export_line and then record_from_export_line. The
 * ExportTest tests produce files by exporting or write them by hand, load them with import_file or
 * bulk_import_stream, and then look at the reports, the stored records, the engine's own rows and
 * the audit log. They share the fixture's database, configuration and temporary folder; where the
 * fixture's database has to run under another configuration, the test closes it, opens it again
 * and stores its records anew.
 */
#include "memory/export.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "memory/bulk_import.h"
#include "memory/test_util.h"
#include "memory/versions.h"
#include "storage/shred.h"

namespace zuruver::memory {
namespace {

using storage::testing::read_file;
using storage::testing::TempDir;
using storage::testing::write_file;
using testing::input;
namespace fs = std::filesystem;

using testing::error_text;

// Fills the optional fields as well as the required ones, so that the expected text shows a real
// value under each key. The node id is left alone because a line does not carry it.
MemoryRecord full_export_record() {
  MemoryRecord r;
  r.ns = "ns";
  // The quote in the key and the line feed in the payload must come out escaped, since a raw line
  // feed would split the record over two lines; the accented letter is written as it is.
  r.key = "k\"1";
  r.payload = "line\nbreak é";
  r.metadata = {
      {"b", Value::make_bool(true)},
      {"d", Value::make_datetime(*DateTime::from_unix(1'700'000'000, 500'000'000))},
      {"f", Value::make_float(0.1)},
      {"i", Value::make_int(-7)},
      {"lf", Value::make_list_float({1.5, std::nan("")})},
      {"ls", Value::make_list_string({"x", "y"})},
      {"n", Value::null()},
  };
  // These floats pin the number format: -2.0f is written as -2 without a fraction, and 1e-7f as
  // 1e-07.
  r.vector = std::vector<float>{0.1f, -2.0f, 1e-7f};
  r.sparse_vector = SparseVector{{3, 0.25f}, {17, 1.0f}};
  r.created_at_ms = 10;
  r.updated_at_ms = 20;
  r.version = 3;
  r.expires_at_ms = 99'999'999'999'999;
  r.superseded_by = "k2";
  r.superseded_at_ms = 30;
  r.valid_at_ms = 10;
  r.invalid_at_ms = 30;
  // A Derived record must name its sources, so this goes together with derived_from below;
  // ReadingRules shows a Derived line without sources being refused.
  r.confidence_class = ConfidenceClass::Derived;
  r.confidence = 0.9f;
  r.last_validated_at_ms = 25;
  r.derived_from = {"p1"};
  r.quarantined_at_ms = 40;
  r.quarantine_reason = "why";
  r.quarantined_by = "me";
  r.quarantine_review_due_ms = 50;
  return r;
}

// Compares a full and a nearly empty record with their exact lines. The bare one shows that an
// absent optional is written as null and an empty list as [], so a line carries the same keys
// whatever the record holds.
TEST(ExportLine, ExactText) {
  MemoryRecord bare;
  bare.ns = "a";
  bare.key = "b";
  bare.created_at_ms = 1;
  bare.updated_at_ms = 2;
  bare.version = 1;
  bare.valid_at_ms = 1;
  // The expected text is 0.7 because the shortest form is sought for the 32-bit value; widened to
  // a double first, the same number would print as 0.699999988079071.
  bare.confidence = 0.7f;
  struct Case {
    MemoryRecord record;
    std::string text;
  } cases[] = {
      {full_export_record(),
       R"({"schema_version":2,"namespace":"ns","key":"k\"1","payload":"line\nbreak é",)"
       R"("metadata":{"b":{"Bool":true},"d":{"DateTime":"2023-11-14T22:13:20.500Z"},)"
       R"("f":{"Float":0.1},"i":{"Int":-7},"lf":{"ListFloat":[1.5,null]},)"
       R"("ls":{"ListString":["x","y"]},"n":"Null"},"vector":[0.1,-2,1e-07],)"
       R"("sparse_vector":{"3":0.25,"17":1},"created_at_ms":10,"updated_at_ms":20,"version":3,)"
       R"("expires_at_ms":99999999999999,"superseded_by":"k2","superseded_at_ms":30,)"
       R"("valid_at_ms":10,"invalid_at_ms":30,"confidence_class":"Derived","confidence":0.9,)"
       R"("last_validated_at_ms":25,"derived_from":["p1"],"quarantined_at_ms":40,)"
       R"("quarantine_reason":"why","quarantined_by":"me","quarantine_review_due_ms":50})"},
      {bare,
       R"({"schema_version":2,"namespace":"a","key":"b","payload":"","metadata":{},)"
       R"("vector":null,"sparse_vector":null,"created_at_ms":1,"updated_at_ms":2,"version":1,)"
       R"("expires_at_ms":null,"superseded_by":null,"superseded_at_ms":null,"valid_at_ms":1,)"
       R"("invalid_at_ms":null,"confidence_class":"Asserted","confidence":0.7,)"
       R"("last_validated_at_ms":null,"derived_from":[],"quarantined_at_ms":null,)"
       R"("quarantine_reason":null,"quarantined_by":null,"quarantine_review_due_ms":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(export_line_text(c.record), c.text);
    // The line reads back to the same record (NaN aside, which cannot be written).
    auto line = parse_export_line(c.text);
    // Only the full record has "lf". Its NaN was written as null, which the reader does not take
    // as a float, so the refusal is checked and the comparison below is left to the bare record.
    if (c.record.metadata.contains("lf")) {
      EXPECT_FALSE(line) << "a null list element is not a float";
      continue;
    }
    ASSERT_TRUE(line) << line.error().to_string();
    auto back = record_from_export_line(std::move(*line));
    ASSERT_TRUE(back) << back.error().to_string();
    MemoryRecord want = c.record;
    // The reader computes the node id from namespace and key, so the expected copy needs the same
    // id before the two can be equal.
    want.node_id = memory_node_id(want.ns, want.key);
    EXPECT_EQ(*back, want);
  }
}

// Lines as the reader sees them: forms, defaults and each failure with its text.
TEST(ExportLine, ReadingRules) {
  // The eight keys an object line cannot do without, kept without braces so that a case can append
  // further fields before closing the object.
  const std::string base =
      R"("schema_version":2,"namespace":"n","key":"k","payload":"p","metadata":{},)"
      R"("created_at_ms":5,"updated_at_ms":6,"version":1)";
  std::string dup_meta = base;
  // 13 is the length of the text "metadata":{} with its quotes, so the replacement swaps exactly
  // that member for one that names "a" twice.
  dup_meta.replace(dup_meta.find(R"("metadata":{})"), 13,
                   R"("metadata":{"a":{"Int":1},"a":{"Int":2}})");
  // In array form the position decides the field. Eleven values, up to expires_at_ms, are enough
  // and the rest take defaults; ten are too few, and 24 are one more than the 23 keys. In object
  // form an unknown key is ignored, while a repeated known key is an error, unlike a repeated key
  // inside metadata.
  struct Case {
    std::string line;
    std::string want;  // "ok" or a part of the error
  } cases[] = {
      {"{" + base + "}", "ok"},
      {"{" + base + R"(,"unknown":[1,2]})", "ok"},
      {"{" + base + R"(,"key":"again"})", "duplicate field `key`"},
      {R"({"schema_version":2,"namespace":"n","key":"k","payload":"p","metadata":{},)"
       R"("updated_at_ms":6,"version":1})",
       "missing field `created_at_ms`"},
      {"{" + base + "} x", "parse error"},
      {"{" + base + R"(,"confidence":null})", "invalid type: null"},
      {"{" + base + R"(,"created_at_ms":5.5})", "created_at_ms"},
      {"{" + base +
           R"(,"confidence_class":{"Derived":null},"derived_from":["a"],"confidence":0.5})",
       "ok"},
      {"{" + base + R"(,"confidence_class":"Maybe"})", "unknown variant `Maybe`"},
      {R"({"schema_version":3,"namespace":"n","key":"k","payload":"p","metadata":{},)"
       R"("created_at_ms":5,"updated_at_ms":6,"version":1})",
       "unsupported memory export schema_version 3; supported: 1..=2"},
      {"{" + base + R"(,"valid_at_ms":9,"invalid_at_ms":8})",
       "valid_at_ms (9) must be <= invalid_at_ms (8)"},
      {"{" + base + R"(,"confidence_class":"Derived"})", "derived_from"},
      {R"([2,"n","k","p",{},null,null,5,6,1,null])", "ok"},
      {R"([2,"n","k","p",{},null,null,5,6,1])", "invalid length 10"},
      {R"([2,"n","k","p",{},null,null,5,6,1,null,null,null,0,null,"Asserted",1,null,[],null,)"
       R"(null,null,null,7])",
       "invalid length 24"},
      {"{" + base + R"(,"sparse_vector":{"x":1}})", "sparse dimension"},
      {"{" + base + R"(,"vector":[1e300]})", "out of range"},
      {"{" + dup_meta + "}", "ok"},
  };
  for (const auto& c : cases) {
    auto line = parse_export_line(c.line);
    // A line can be refused while it is parsed or while its values are checked. A parse error is
    // carried over into the second result type, so the table need not say which step refuses the
    // line.
    auto rec = line ? record_from_export_line(std::move(*line))
                    : Result<MemoryRecord>(std::unexpected(line.error()));
    const std::string got = error_text(rec);
    if (c.want == "ok") {
      EXPECT_EQ(got, "ok") << c.line;
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.line << " -> " << got;
    }
  }
  // Defaults of a short line; a later metadata entry wins; a version 1 line of a superseded
  // record ends its validity at the supersession and ignores confidence and quarantine data.
  auto r = *record_from_export_line(*parse_export_line("{" + dup_meta + "}"));
  // The line gives no valid_at_ms, so validity starts at its created_at_ms of 5.
  EXPECT_EQ(r.valid_at_ms, 5u);
  EXPECT_EQ(r.confidence, 1.0f);
  EXPECT_EQ(r.metadata.at("a"), Value::make_int(2));
  auto v1 = *record_from_export_line(*parse_export_line(
      R"({"schema_version":1,"namespace":"n","key":"k","payload":"p","metadata":{},)"
      R"("created_at_ms":5,"updated_at_ms":6,"version":1,"superseded_by":"k2",)"
      R"("superseded_at_ms":8,"confidence":0.2,"quarantined_at_ms":3})"));
  EXPECT_EQ(v1.invalid_at_ms, 8u);
  EXPECT_EQ(v1.confidence, 1.0f);
  EXPECT_FALSE(v1.quarantined_at_ms);
}

// Adds to the database fixture a path helper for its temporary folder and an import that must
// succeed as a whole; single bad lines still show only in the report's error count.
class ExportTest : public testing::DbTest {
 protected:
  std::string out(const std::string& name) const { return dir_.file(name); }
  // A fatal assertion cannot be used in a function that returns a value, so a failed import is
  // recorded here and an empty report returned; the caller's checks on the counts then fail as
  // well.
  ImportReport import(Embedded& into, const std::string& path, bool quarantine = false) {
    auto r = import_file(into, path, quarantine);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : ImportReport{};
  }
};

// Exports five records from two namespaces, imports them into a second database and exports that
// one too. Equal records and equal bytes together show that neither direction loses or reorders
// anything.
TEST_F(ExportTest, RoundTripOfAVariedDatabaseIsLossless) {
  auto a = input("a", "alpha beta", "one");
  a.metadata = {{"tags", Value::make_list_string({"x", "y"})},
                {"n", Value::make_int(4)},
                {"when", Value::make_datetime(*DateTime::from_unix(1, 0))},
                {"none", Value::null()}};
  a.vector = std::vector<float>{0.1f, 0.2f, 0.3f};
  a.sparse_vector = SparseVector{{1, 0.5f}, {9, 2.0f}};
  a.valid_at_ms = 1234;
  put(a);
  auto b = input("b", "gamma", "one");
  b.quarantine = true;
  // About 27.8 hours, long enough to be still running at the export, which leaves expired records
  // out.
  b.ttl_ms = 100'000'000;
  put(b);
  put(input("c", "delta", "two"));
  auto d = input("d", "derived text", "two");
  d.confidence_class = ConfidenceClass::Derived;
  d.derived_from = std::vector<std::string>{"c"};
  put(d);
  // Both records must be stored before one can supersede the other; the link and its times then
  // have to survive the round trip too.
  ASSERT_TRUE(db().supersede("two", "c", "d"));
  // A record whose vector the engine holds quantized exports its decoded floats.
  auto q = input("q", "quantized", "two");
  q.vector = std::vector<float>{1.0f, 0.5f, -1.0f};
  put(q);
  // The outer star unwraps the result and the inner one the optional node. The node is changed in
  // the engine itself, because put takes plain floats.
  auto node = **engine()->get(memory_node_id("two", "q"));
  // With a scale of 1.0 the codes 127, 0 and -127 decode to 1, 0 and -1. The 0.5 that was put in
  // the middle is gone on purpose: finding 0 after the import proves that the floats came from the
  // codes.
  node.vector = VectorRepresentations::sq8(std::vector<i8>{127, 0, -127}, 1.0f);
  ASSERT_TRUE(engine()->insert(node));

  // Neither x nor y exists yet, so the export has to create both folders, and the modes checked
  // below are the ones it chose.
  auto report = export_all(db(), out("x/y/all.jsonl"));
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->records_exported, 5u);
  EXPECT_EQ(report->namespaces, (std::vector<std::string>{"one", "two"}));
  // Owner-only file and folders.
  struct stat st;
  ASSERT_EQ(::stat(out("x/y/all.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(out("x/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Into a fresh database.
  TempDir other;
  // The second database needs its own storage and audit paths, or it would share the files of the
  // first.
  Config c = config();
  c.storage_path = other.file("db");
  c.audit_log_path = other.file("audit.log");
  auto db2 = *Embedded::open_with_config(c);
  auto rep = import(db2, out("x/y/all.jsonl"));
  EXPECT_EQ(rep.inserted, 5u);
  EXPECT_EQ(rep.errors, 0u);
  // Whole records are compared, including times, versions, quarantine and supersession. The record
  // "q" is left to the check below, which looks at its decoded floats.
  for (auto [ns, key] : {std::pair{"one", "a"}, {"one", "b"}, {"two", "c"}, {"two", "d"}}) {
    auto want = **db().get(ns, key);
    auto got = **db2.get(ns, key);
    EXPECT_EQ(got, want) << key;
  }
  EXPECT_EQ((**db2.get("two", "q")).vector, (std::vector<float>{1.0f, 0.0f, -1.0f}));
  // Visible to listing at once, and the second export is byte-identical.
  EXPECT_EQ(*db2.count("one", std::nullopt), 2u);
  // Equal bytes rest on the fixed order of namespaces and keys and on float texts that read back
  // to the same value.
  ASSERT_TRUE(export_all(db2, out("again.jsonl")));
  EXPECT_EQ(read_file(out("again.jsonl")), read_file(out("x/y/all.jsonl")));
  // Importing the same file again updates every record.
  EXPECT_EQ(import(db2, out("x/y/all.jsonl")).updated, 5u);

  // One namespace; an empty one gives an empty file.
  auto ns = export_namespace(db(), "two", out("two.jsonl"));
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->records_exported, 3u);
  // The old content makes sure that an export of no records still replaces the file and does not
  // merely skip the write.
  write_file(out("empty.jsonl"), "stale");
  auto none = export_namespace(db(), "zzz", out("empty.jsonl"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->records_exported, 0u);
  EXPECT_EQ(read_file(out("empty.jsonl")), "");
  // An empty namespace name is refused, unlike the unknown but valid name "zzz" above, which
  // succeeds with no records.
  EXPECT_NE(error_text(export_namespace(db(), "", out("e.jsonl"))).find("namespace"),
            std::string::npos);
}

// A failed export leaves the earlier file exactly as it was and no temporary beside it, with and
// without a base folder, whichever step fails: an injected failure at each step, and a real
// write failure from a file size limit.
TEST_F(ExportTest, FailedExportKeepsTheEarlierFile) {
  using export_detail::WriteStep;
  const fs::path folder = dir_.path() / "exports";
  fs::create_directories(folder);
  // The in-memory backend starts empty at every open.
  auto reopen = [&](const Config& conf) {
    db().close();
    open(conf);
    // Sixty payloads of 300 characters make at least 18,000 bytes, well past the 4096-byte limit
    // used below, so the export cannot fit under it.
    for (int i = 0; i < 60; ++i)
      put(input(fmt::format("k{:03}", i), std::string(300, 'a' + i % 26)));
  };
  struct Case {
    std::optional<WriteStep> fail_at;  // none: the file size limit fails the write
    int fail_on_call;                  // which call of that step fails (1 = the first)
    bool base;
  } cases[] = {
      {WriteStep::Write, 1, false},  {WriteStep::Write, 2, false}, {WriteStep::Sync, 1, false},
      {WriteStep::Rename, 1, false}, {WriteStep::Write, 2, true},  {WriteStep::Rename, 1, true},
      {std::nullopt, 0, false},
  };
  const std::string earlier = "earlier export\n";
  for (const auto& c : cases) {
    const std::string label =
        fmt::format("step {} call {} base {}", c.fail_at ? static_cast<int>(*c.fail_at) : -1,
                    c.fail_on_call, c.base);
    Config conf = config();
    if (c.base) conf.export_base_dir = folder.string();
    // The size limit would fail the audit log's writes too.
    if (!c.fail_at) conf.audit_log_path.reset();
    reopen(conf);
    const std::string target = (folder / "all.jsonl").string();
    write_file(target, earlier);
    int calls = 0;
    if (c.fail_at) {
      export_detail::set_write_fault_hook([&](WriteStep step) -> Status {
        // The counter moves only for the chosen step, because the second half of the condition is
        // skipped for others. With Write and call 2 the first write goes through and the second
        // gets EIO, which leaves a partly written temporary to clean up.
        if (step == *c.fail_at && ++calls == c.fail_on_call) {
          return std::unexpected(Error::io_errno(EIO));
        }
        return {};
      });
    }
    // Declared outside the condition because the old limit must outlive the export to be put back
    // after it.
    rlimit saved{};
    if (!c.fail_at) {
      // Writes past 4 KiB fail with EFBIG; the signal that would end the process is ignored.
      ::signal(SIGXFSZ, SIG_IGN);
      ::getrlimit(RLIMIT_FSIZE, &saved);
      // Only the soft limit is lowered. The hard limit stays as it was, so the process is still
      // allowed to raise the soft one again.
      rlimit small = saved;
      small.rlim_cur = 4096;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    auto failed = export_all(db(), target);
    // The limit holds for the whole process, so it is lifted right after the export, before
    // anything else writes to a file.
    if (!c.fail_at) ::setrlimit(RLIMIT_FSIZE, &saved);
    // The hook refers to this turn's case and counter, so it must be gone before they go out of
    // scope.
    export_detail::set_write_fault_hook(nullptr);
    EXPECT_FALSE(failed) << label;
    EXPECT_EQ(read_file(target), earlier) << label;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    // The target has to be the only entry in the folder, so a temporary left behind under whatever
    // name fails the test.
    EXPECT_EQ(names, std::vector<std::string>{"all.jsonl"}) << label;
    // The case with the size limit runs without an audit log and has no last line to look at.
    if (c.fail_at) {
      EXPECT_EQ(audit_lines().back()["outcome"], "err") << label;
    }
  }

  // The next export replaces the file whole, owner-only.
  const std::string target = (folder / "all.jsonl").string();
  // The database is still the one opened for the last case, with its 60 records, and neither hook
  // nor limit is active any more; one line feed per record gives the count of 60.
  ASSERT_TRUE(export_all(db(), target));
  const std::string written = read_file(target);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 60);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without a base folder a link is written through (the link stays) and a device is written
  // in place, never replaced.
  reopen(config());
  // A relative link target is resolved from the link's own folder, so the export should land in
  // real.jsonl beside it, a file that does not exist yet.
  fs::create_symlink("real.jsonl", folder / "link.jsonl");
  ASSERT_TRUE(export_namespace(db(), "ns", (folder / "link.jsonl").string()));
  EXPECT_TRUE(fs::is_symlink(folder / "link.jsonl"));
  const std::string through = read_file((folder / "real.jsonl").string());
  EXPECT_EQ(std::count(through.begin(), through.end(), '\n'), 60);
  ASSERT_TRUE(export_all(db(), "/dev/null"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// One hand-written file mixes new, stored, expired, malformed and already quarantined records, so
// that each count in the report has lines to account for it. Later parts reuse the same database
// for an import without the flag, for unreadable files and for read-only mode.
TEST_F(ExportTest, ImportCountsQuarantineAndCollisions) {
  auto stored = input("kept", "stored text");
  stored.quarantine = true;
  const auto kept = put(stored);
  auto expiring = input("gone", "expired text");
  // A lifetime of zero ends at once, and the short sleep lets the clock move past the expiry. The
  // record is then expired but still stored when the import meets its key.
  expiring.ttl_ms = 0;
  put(expiring);
  ::usleep(2000);

  // The extra text goes in just before the closing brace, so it has to begin with a comma.
  auto line = [](std::string key, std::string extra = "") {
    return R"({"schema_version":2,"namespace":"ns","key":")" + key +
           R"(","payload":"text","metadata":{},"created_at_ms":5,"updated_at_ms":6,"version":2)" +
           extra + "}";
  };
  const std::string file = out("in.jsonl");
  write_file(file, line("new1") + "\r\n" +  // CR LF
                       "\n   \n" +          // two blank lines
                       line("kept") + "\n" + line("bad") + " trailing\n" +
                       line("own", R"(,"quarantined_at_ms":1,"quarantine_reason":"r")") + "\n" +
                       line("gone") + "\n" + line("last"));  // no final LF
  auto rep = import(db(), file, /*quarantine=*/true);
  EXPECT_EQ(rep.inserted, 4u);  // new1, own, gone (expired, not purged), last
  EXPECT_EQ(rep.updated, 1u);   // kept
  EXPECT_EQ(rep.skipped, 2u);
  EXPECT_EQ(rep.errors, 1u);       // bad (trailing text)
  EXPECT_EQ(rep.quarantined, 4u);  // new1, kept, gone, last: own keeps its own
  auto new1 = **db().get("ns", "new1");
  EXPECT_EQ(new1.quarantine_reason, "unreviewed_import");
  EXPECT_EQ(new1.quarantined_by, "system:import");
  // The review falls due 30 days after the quarantine: 30 times 86,400,000 ms is 2,592,000,000 ms,
  // more than a signed 32-bit integer holds, hence the 64-bit literal.
  EXPECT_EQ(new1.quarantine_review_due_ms, *new1.quarantined_at_ms + 30 * 86'400'000ull);
  EXPECT_EQ((**db().get("ns", "own")).quarantine_reason, "r");
  // The version comes from the line and does not start at 1 for a newly inserted record.
  EXPECT_EQ((**db().get("ns", "new1")).version, 2u);

  // Without the flag a stored quarantine is kept.
  const auto stamped = (**db().get("ns", "kept")).quarantined_at_ms;
  // Both times must be present, otherwise the comparison after the next import could pass with two
  // empty values.
  ASSERT_TRUE(stamped && kept.quarantined_at_ms);
  write_file(file, line("kept"));
  EXPECT_EQ(import(db(), file).updated, 1u);
  EXPECT_EQ((**db().get("ns", "kept")).quarantined_at_ms, stamped);
  auto audits = audit_lines();
  EXPECT_EQ(audits.back()["op"], "import_file");

  // A file that is not UTF-8 fails whole; a missing file is an I/O error.
  write_file(file, line("x1") + "\n\xff\xfe\n");
  // The line for "x1" is valid and stands before the bad bytes. That it is not stored shows that
  // the encoding of the whole file is checked before the first write.
  EXPECT_NE(error_text(import_file(db(), file, false)).find("UTF-8"), std::string::npos);
  EXPECT_FALSE(*db().get("ns", "x1"));
  EXPECT_FALSE(import_file(db(), out("missing.jsonl"), false));

  // Read-only: import refused before the file is opened, export works.
  db().close();
  auto c = config();
  c.read_only = true;
  open(c);
  EXPECT_NE(error_text(import_file(db(), out("missing.jsonl"), false))
                .find("import_file is not available when ZuruvER is opened read-only"),
            std::string::npos);
  EXPECT_TRUE(export_all(db(), out("ro.jsonl")));
}

// An expired record not yet purged is absent to an import, as to put: the line is stored as a
// new record (no quarantine or history carried over), never refused as a collision.
TEST_F(ExportTest, ImportOverAnExpiredRecordReplacesIt) {
  // Built by hand and inserted into the engine directly, since this needs a chosen version, an old
  // expiry and a quarantine all at once. The node id has to be set here because no put computes
  // it.
  MemoryRecord old;
  old.ns = "ns";
  old.key = "old";
  old.payload = "expired text";
  old.node_id = memory_node_id("ns", "old");
  old.version = 7;
  old.created_at_ms = 1;
  old.valid_at_ms = 1;
  old.expires_at_ms = 2;  // long past
  old.quarantined_at_ms = 1;
  old.quarantine_reason = "r";
  ASSERT_TRUE(engine()->insert(memory_record_to_node_owned(old).first));
  // Gives the old record a stored snapshot of version 7, so that the empty scan at the end proves
  // that the import cleared the history and did not just find none.
  ASSERT_TRUE(store()->put_to_partition(BackendPartition::Versions, version_key("ns", "old", 7),
                                        *encode_snapshot(old)));
  // The record is in the engine, yet a read already treats it as absent; the import has to take
  // the same view.
  ASSERT_FALSE(*db().get("ns", "old"));

  write_file(out("in.jsonl"),
             R"({"schema_version":2,"namespace":"ns","key":"old","payload":"imported",)"
             R"("metadata":{},"created_at_ms":5,"updated_at_ms":6,"version":2})"
             "\n");
  auto rep = import(db(), out("in.jsonl"));
  EXPECT_EQ(rep.inserted, 1u);
  EXPECT_EQ(rep.updated, 0u);
  EXPECT_EQ(rep.errors, 0u);
  auto got = db().get("ns", "old");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->payload, "imported");
  // The version is the 2 of the line, not a number that continues from the expired record's 7.
  EXPECT_EQ((*got)->version, 2u);
  EXPECT_FALSE((*got)->quarantined_at_ms);
  EXPECT_TRUE(
      store()->scan_prefix(BackendPartition::Versions, version_prefix("ns", "old"))->empty());
}

// Imports write in engine batches, yet every record still succeeds or fails on its own: a node
// the engine refuses costs only itself, a key given twice (in one batch or across batches)
// finds its earlier record stored, and every record is indexed afterwards.
TEST_F(ExportTest, BatchedImportKeepsPerRecordOutcomes) {
  // The vector is passed as ready JSON text and placed in the line unquoted.
  auto line = [](const std::string& key, const std::string& payload, const std::string& vec) {
    return R"({"schema_version":2,"namespace":"ns","key":")" + key + R"(","payload":")" + payload +
           R"(","metadata":{},"vector":)" + vec +
           R"(,"created_at_ms":5,"updated_at_ms":6,"version":1})" + "\n";
  };
  std::string text;
  for (int i = 0; i < 2500; ++i) {
    const std::string key = fmt::format("k{:04}", i);
    text += line(key, "first " + key, fmt::format("[1,{}]", i));
    // This is the twelfth line, only ten after the first "k0001", so the repeat comes while the
    // earlier record may still be waiting in the same batch.
    if (i == 10) text += line("k0001", "again in one batch", "[1,1]");
    if (i == 1200) text += line("zero", "refused", "[0,0]");  // zero norm: the engine refuses
  }
  // The last line of the file, far from the first "k0005", covers a key repeated across batches.
  text += line("k0005", "again later", "[2,5]");
  write_file(out("many.jsonl"), text);
  auto rep = import(db(), out("many.jsonl"));
  // The file has 2503 lines: 2500 distinct keys are inserted, two repeats count as updates and the
  // zero vector is the one error.
  EXPECT_EQ(rep.inserted, 2500u);
  EXPECT_EQ(rep.updated, 2u);
  EXPECT_EQ(rep.errors, 1u);
  EXPECT_FALSE(*db().get("ns", "zero"));
  EXPECT_EQ((**db().get("ns", "k0001")).payload, "again in one batch");
  EXPECT_EQ((**db().get("ns", "k0005")).payload, "again later");
  EXPECT_EQ((**db().get("ns", "k2499")).vector, (std::vector<float>{1.0f, 2499.0f}));
  EXPECT_EQ(*db().count("ns", std::nullopt), 2500u);
  auto audit = db().audit_text_index(std::nullopt);
  ASSERT_TRUE(audit) << audit.error().to_string();
  // The text index is rebuilt after the writes, so the audit must find one entry per stored
  // record, with the two repeated keys indexed under their later payloads.
  EXPECT_EQ(audit->records_scanned, 2500u);
  EXPECT_EQ(audit->mismatches, 0u);
}

// Filtered vector search reads each record's filter row: a record replaced by an import must
// leave the row of its new fields (or none), never the replaced record's.
TEST_F(ExportTest, ImportsReplaceTheFilterRowsOfReplacedRecords) {
  // Reads the filter row straight from the backend, so a stale row cannot hide behind a correct
  // record. The result is the topic, "other" for a row without one, or "none" when no row is
  // stored.
  auto row_topic = [&](const MemoryRecord& r) -> std::string {
    auto bytes = *engine()->backend()->get(BackendPartition::InternalMetadata,
                                           storage::shred_key(r.node_id));
    if (!bytes) return "none";
    auto row = storage::decode_shredded_row(*bytes);
    auto it = row.find("topic");
    return it == row.end() ? "other" : std::get<std::string>(it->second.v);
  };
  auto stored = input("k", "text");
  stored.metadata["topic"] = Value::make_string("a");
  // The node id depends only on namespace and key, so this copy keeps finding the row after each
  // import below has replaced the record.
  const auto rec = put(stored);
  ASSERT_EQ(row_topic(rec), "a");

  auto line = [](std::string_view metadata) {
    return std::string(R"({"schema_version":2,"namespace":"ns","key":"k","payload":"text",)") +
           R"("metadata":)" + std::string(metadata) +
           R"(,"created_at_ms":5,"updated_at_ms":6,"version":2})";
  };
  // Wraps one record in the bulk stream form, to put the second import path through the same
  // checks as the line import.
  auto bulk = [&](std::string_view metadata) {
    std::string s(kBulkMagic);
    s.push_back(1);
    // The length is passed explicitly because the literal contains zero bytes; without it the
    // string would end after the first byte.
    s += std::string("\x01\0\0\0\0\0\0\0", 8);
    s += std::string(R"([{"namespace":"ns","key":"k","payload":"text","metadata":)") +
         std::string(metadata) + "}]";
    auto r = bulk_import_stream(db(), s);
    ASSERT_TRUE(r) << r.error().to_string();
  };
  const std::string file = out("in.jsonl");
  // The expected topic changes at every step, from a to b, none, c and none, so a row left over
  // from the step before is always noticed.
  write_file(file, line(R"({"topic":{"String":"b"}})"));
  EXPECT_EQ(import(db(), file).updated, 1u);
  EXPECT_EQ(row_topic(rec), "b");
  write_file(file, line("{}"));
  EXPECT_EQ(import(db(), file).updated, 1u);
  EXPECT_EQ(row_topic(rec), "none");
  bulk(R"({"topic":{"String":"c"}})");
  EXPECT_EQ(row_topic(rec), "c");
  bulk("{}");
  EXPECT_EQ(row_topic(rec), "none");
}

// Resolves paths against a base folder holding one link that leads out and one that stays inside.
// Only the path rule is tested, so the database is never opened with this configuration.
TEST_F(ExportTest, BaseFolderConfinesPaths) {
  TempDir outside;
  const fs::path base = dir_.path() / "exports";
  fs::create_directories(base / "sub");
  fs::create_symlink(outside.path(), base / "escape");
  fs::create_symlink(outside.path() / "planted.jsonl", base / "dangling.jsonl");
  fs::create_symlink(base / "sub", base / "inner");
  Config c = config();
  c.export_base_dir = base.string();
  // The temporary folder may itself be reached through a link. Resolved paths are canonical, so
  // the expected ones must start from the canonical base.
  const std::string canon_base = fs::canonical(base).string();

  // The output file need not exist, as "out.jsonl" shows, but its folder must: "missing/out.jsonl"
  // ends in an I/O error. An absolute path is accepted when it lies inside the base, and a link is
  // judged by where it leads, so "inner" becomes "/sub".
  struct Case {
    std::string path;
    std::string want;  // resolved path below the base, or a part of the error
  } cases[] = {
      {"out.jsonl", "/out.jsonl"},
      {"sub/out.jsonl", "/sub/out.jsonl"},
      {"inner/out.jsonl", "/sub/out.jsonl"},
      {(base / "sub" / "abs.jsonl").string(), "/sub/abs.jsonl"},
      {"../out.jsonl", "contains '..' traversal"},
      {"sub/../../out.jsonl", "contains '..' traversal"},
      {"escape/out.jsonl", "outside the allowed directory"},
      {(outside.path() / "x.jsonl").string(), "outside the allowed directory"},
      {"missing/out.jsonl", "IO error"},
      {"nothere/", "has no filename component"},
  };
  for (const auto& k : cases) {
    auto r = resolve_export_path(c, k.path);
    if (k.want.starts_with("/")) {
      ASSERT_TRUE(r) << k.path << ": " << r.error().to_string();
      EXPECT_EQ(*r, canon_base + k.want) << k.path;
    } else {
      EXPECT_NE(error_text(r).find(k.want), std::string::npos) << k.path << " -> " << error_text(r);
    }
  }
  // Without a base the path is used as given.
  EXPECT_EQ(*resolve_export_path(config(), "rel/x.jsonl"), "rel/x.jsonl");
}

// With a base folder a link as the final name is refused, where an export without one writes
// through it.
TEST_F(ExportTest, BaseFolderNeverWritesThroughALink) {
  TempDir outside;
  const fs::path base = dir_.path() / "exports";
  fs::create_directories(base);
  // The link's target does not exist, so a write that followed the link would create it, and the
  // check after the refused export would see the file.
  fs::create_symlink(outside.path() / "planted.jsonl", base / "dangling.jsonl");
  db().close();
  Config c = config();
  c.export_base_dir = base.string();
  open(c);
  put(input("k"));
  EXPECT_FALSE(export_all(db(), "dangling.jsonl"));
  EXPECT_FALSE(fs::exists(outside.path() / "planted.jsonl"));
  auto ok = export_all(db(), "fine.jsonl");
  ASSERT_TRUE(ok) << ok.error().to_string();
  // The report names the resolved path, not the relative one that was passed in.
  EXPECT_EQ(ok->path, (fs::canonical(base) / "fine.jsonl").string());
  // The import resolves the relative name against the same base. Its record is still stored, so it
  // counts as an update.
  auto rep = import_file(db(), "fine.jsonl", false);
  ASSERT_TRUE(rep) << rep.error().to_string();
  EXPECT_EQ(rep->updated, 1u);
}

}  // namespace
}  // namespace zuruver::memory
