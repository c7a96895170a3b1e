// LanceDB side of bench/e2e_compare.py, through its Node package (bench/node: npm ci there).
// Started by the Python driver, one process per phase so memory figures are its own:
//   node bench/lancedb_peer.mjs load  WORK FOLDER CALLERS
//   node bench/lancedb_peer.mjs query WORK FOLDER CALLERS [TARGET_AGREEMENT]
// WORK holds the records (vectors.f32, texts.txt, keys.txt) and queries.json as the driver wrote
// them. Prints one line "RESULT {json}" with the timings, in the driver's field names.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(path.join(path.dirname(fileURLToPath(import.meta.url)),
                                        "node", "package.json"));
const lancedb = require("@lancedb/lancedb");
const arrow = require("apache-arrow");

const [role, work, folder, callersArg, targetArg] = process.argv.slice(2);
const callers = Number(callersArg || 8);
const CHUNK = 20000;
const TABLE = "bench";
const KINDS = ["text_first", "text_repeat", "vector", "hybrid", "filtered"];
const MANY_SECONDS = 2.0;  // see bench/e2e_compare.py

function statusKiB(field) {
  const m = fs.readFileSync("/proc/self/status", "utf8").match(new RegExp(`^${field}:\\s+(\\d+)`, "m"));
  return m ? Number(m[1]) : 0;
}

function resetPeakRss() {
  try { fs.writeFileSync("/proc/self/clear_refs", "5"); } catch { /* not Linux: peak since start */ }
}

const cpuMs = () => { const u = process.cpuUsage(); return (u.user + u.system) / 1e3; };
const now = () => Number(process.hrtime.bigint()) / 1e6;  // ms
const emit = (o) => process.stdout.write("RESULT " + JSON.stringify(o) + "\n");
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p / 100 * s.length))]; };

function readQueries() {
  return JSON.parse(fs.readFileSync(path.join(work, "queries.json"), "utf8"));
}

async function load() {
  const q = readQueries();
  const n = q.n, dim = q.dim, buckets = q.buckets;
  const raw = fs.readFileSync(path.join(work, "vectors.f32"));
  const vecs = new Float32Array(raw.buffer, raw.byteOffset, n * dim);
  const texts = fs.readFileSync(path.join(work, "texts.txt"), "utf8").split("\n");
  const keys = fs.readFileSync(path.join(work, "keys.txt"), "utf8").split("\n");
  const inputRss = statusKiB("VmRSS");
  const vecType = new arrow.FixedSizeList(dim, new arrow.Field("item", new arrow.Float32(), true));
  const chunk = (s, e) => {
    const m = e - s;
    const child = arrow.makeData({ type: new arrow.Float32(), length: m * dim,
                                   data: vecs.subarray(s * dim, e * dim) });
    const bucket = new Int32Array(m), group = new Array(m);
    for (let i = 0; i < m; i++) { bucket[i] = (s + i) % buckets; group[i] = `g${(s + i) % 7}`; }
    return new arrow.Table({
      key: arrow.vectorFromArray(keys.slice(s, e), new arrow.Utf8()),
      text: arrow.vectorFromArray(texts.slice(s, e), new arrow.Utf8()),
      bucket: arrow.makeVector(bucket),
      group: arrow.vectorFromArray(group, new arrow.Utf8()),
      vector: arrow.makeVector(arrow.makeData({ type: vecType, length: m, nullCount: 0, child })),
    });
  };
  resetPeakRss();
  const t0 = now();
  const db = await lancedb.connect(folder);
  const table = await db.createTable(TABLE, chunk(0, Math.min(n, CHUNK)), { mode: "overwrite" });
  for (let s = CHUNK; s < n; s += CHUNK) await table.add(chunk(s, Math.min(n, s + CHUNK)));
  const { Index } = lancedb;
  await table.createIndex("vector", { config: Index.hnswSq({ distanceType: "cosine", numPartitions: 1 }) });
  await table.createIndex("text", { config: Index.fts() });
  await table.createIndex("key", { config: Index.btree() });
  await table.createIndex("bucket", { config: Index.bitmap() });
  const loadS = (now() - t0) / 1e3;
  table.close();
  db.close();
  emit({ load_s: loadS, peak_rss_kib: statusKiB("VmHWM"), input_rss_kib: inputRss });
}

async function query() {
  const q = readQueries();
  const target = targetArg === undefined ? null : Number(targetArg);
  const rrf = await lancedb.rerankers.RRFReranker.create(60);
  resetPeakRss();
  const t0 = now();
  const db = await lancedb.connect(folder);
  const table = await db.openTable(TABLE);
  let ef = null, refine = null;
  const keysOf = (rows) => rows.map((r) => r.key);
  const tune = (v) => {
    if (ef !== null) v = v.ef(ef);
    if (refine !== null) v = v.refineFactor(refine);
    return v;
  };
  const vector = (e, k = 10) =>
    tune(table.query().nearestTo(e.vec).distanceType("cosine")).select(["key"]).limit(k);
  const hybrid = (e, where) => {
    let v = tune(table.query().fullTextSearch(e.text).nearestTo(e.vec).distanceType("cosine"));
    if (where) v = v.where(where);
    return v.rerank(rrf).select(["key"]).limit(10);
  };
  const first = q.first;
  await hybrid(first).toArray();
  const out = { open_first_ms: now() - t0 };

  // Cheapest setting whose vector top-10 agreement reaches ours: the default, then a deeper
  // graph search, then re-ranking by the full vectors (the index keeps 8-bit ones).
  const agreement = async () => {
    let hit = 0;
    for (let i = 0; i < q.lists.vector.length; i++) {
      const got = new Set(keysOf(await vector(q.lists.vector[i]).toArray()));
      for (const t of q.truth[i]) if (got.has(t)) hit++;
    }
    return hit / (10 * q.lists.vector.length);
  };
  const settings = [[null, null]];
  for (const e of [16, 24, 32, 48, 64, 96, 128, 192, 256]) settings.push([e, null]);
  // The graph search must reach k times the refine factor (it refuses less).
  for (const r of [2, 4]) for (const e of [32, 64, 128, 256, 512]) if (e >= 10 * r) settings.push([e, r]);
  for ([ef, refine] of settings) {
    if (target === null || (await agreement()) >= target) break;
  }
  out.ef = `${ef === null ? "default" : ef}, refine ${refine === null ? "none" : refine}`;

  const searchers = {
    text_first: async (e) => keysOf(await table.query().fullTextSearch(e.text).select(["key"]).limit(10).toArray()),
    text_repeat: async (e) => keysOf(await table.query().fullTextSearch(e.text).select(["key"]).limit(10).toArray()),
    vector: async (e) => keysOf(await vector(e).toArray()),
    hybrid: async (e) => keysOf(await hybrid(e).toArray()),
    filtered: async (e) => keysOf(await hybrid(e, `bucket = ${e.bucket}`).toArray()),
  };
  out.kinds = {};
  for (const kind of KINDS) {
    const fn = searchers[kind];
    const list = q.lists[kind];
    const firstSight = kind === "text_first";
    const one = firstSight ? list.slice(0, list.length / 2) : list;
    const many = firstSight ? list.slice(list.length / 2) : list;
    if (!firstSight) for (const e of one) await fn(e);
    const lat = [], res = [];
    const c0 = cpuMs(), w0 = now();
    for (const e of one) {
      const s = now();
      res.push(await fn(e));
      lat.push(now() - s);
    }
    const wall = now() - w0, cpu = cpuMs() - c0;
    const parts = [];
    // As bench/e2e_compare.py: a kind whose queries repeat runs its list enough times for
    // MANY_SECONDS at one caller's rate, so that starting the callers does not decide the rate.
    const rounds = Math.max(1, Math.ceil(MANY_SECONDS / Math.max(wall / 1e3, 1e-6)));
    const repeated = [];
    if (!firstSight) for (let r = 0; r < rounds; r++) repeated.push(...many);
    for (let c = 0; c < callers; c++) parts.push(firstSight ? many.filter((_, i) => i % callers === c) : repeated);
    const w1 = now();
    await Promise.all(parts.map(async (p) => { for (const e of p) await fn(e); }));
    const wall8 = now() - w1;
    const stats = {
      p50_ms: pct(lat, 50), p99_ms: pct(lat, 99), cpu_ms: cpu / one.length,
      qps1: one.length / (wall / 1e3),
      qps8: parts.reduce((a, p) => a + p.length, 0) / (wall8 / 1e3),
      src_in_top10: one.filter((e, i) => res[i].includes(e.src)).length / one.length,
    };
    if (kind === "vector") {
      let hit = 0;
      res.forEach((r, i) => { const g = new Set(r); for (const t of q.truth[i]) if (g.has(t)) hit++; });
      stats.agreement = hit / (10 * res.length);
    }
    out.kinds[kind] = stats;
  }
  const keys = q.get_keys;
  const g0 = now();
  for (const k of keys) await table.query().where(`key = '${k}'`).limit(1).toArray();
  out.get_s = keys.length / ((now() - g0) / 1e3);
  out.query_rss_kib = statusKiB("VmHWM");
  table.close();
  db.close();
  emit(out);
}

if (role === "load") await load();
else if (role === "query") await query();
else { console.error(`unknown role ${role}`); process.exit(2); }
