import dataclasses
import threading

import pytest

from zuruver_py import Client

DIM = 4


def vec(i):
    return [1.0, float(i % 5), float(i % 3), 0.5 + i]


@pytest.fixture
def db(tmp_path):
    c = Client(str(tmp_path / "db"), backend="memory")
    for i in range(30):
        c.put("docs", f"k{i:02d}", f"apple pie number {i}" if i % 2 == 0 else f"pear tart {i}",
              metadata={"parity": i % 2, "group": "g" + str(i % 3)}, vector=vec(i))
    c.put("other", "x", "apple crumble", vector=vec(3))
    yield c
    c.close()


@pytest.fixture
def closed(tmp_path):
    c = Client(str(tmp_path / "closed"), backend="memory")
    c.close()
    return c


def keys(hits):
    return [h.key for h in hits]


def test_search_routes_and_options(db):
    text = db.search("docs", [], text_query="apple", top_k=5)
    assert len(text) == 5 and all("apple" in h.payload for h in text)
    # Punctuation in the query does not hide a word.
    assert keys(db.search("docs", [], text_query="apple!", top_k=5)) == keys(text)
    dense = db.search("docs", vec(7), top_k=3)
    assert dense[0].key == "k07"
    hybrid = db.search("docs", vec(8), filters={"parity": 0}, text_query="apple", top_k=4)
    assert hybrid and all(h.metadata["parity"] == 0 for h in hybrid)
    # Filters None and {} send the same request; explain adds nothing to the hits.
    a = db.search("docs", vec(2), filters=None, text_query="pear", top_k=6)
    b = db.search("docs", vec(2), filters={}, text_query="pear", top_k=6, explain=True)
    assert [(h.key, h.score) for h in a] == [(h.key, h.score) for h in b]
    assert dir(a[0]) == dir(b[0])
    assert keys(db.search("docs", vec(7), top_k=3, method="flat")) == keys(dense)
    assert db.search("docs", vec(7), top_k=0) == []
    eu = db.search("docs", vec(7), top_k=2, distance_metric="euclidean", min_confidence=0.0,
                   as_of_ms=None, valid_window=None, include_quarantined=False)
    assert eu[0].key == "k07"


def test_top_k_above_the_maximum_is_clamped(db):
    assert len(db.search("docs", [], text_query="apple", top_k=20000)) == 15
    assert len(db.search_batch([vec(1)], top_k=2**64 - 1)[0]) == 31


@pytest.mark.parametrize("call,exc,text", [
    (lambda d: d.search("docs", [], distance_metric="manhattan"), ValueError, "distance_metric"),
    (lambda d: d.search("docs", [], method="IVF"), ValueError, None),
    (lambda d: d.search("docs", [], filters=[("a", 1)]), TypeError, None),
    (lambda d: d.search("docs", [], top_k=None), TypeError, None),
    (lambda d: d.search("docs", [], explain=None), TypeError, None),
    (lambda d: d.search("docs", [], top_k=-1), OverflowError, None),
    (lambda d: d.search_multi([], [1.0]), ValueError,
     "search_multi: namespaces must be a non-empty list"),
    (lambda d: d.search_multi("docs", [1.0]), TypeError, None),
    (lambda d: d.search_vector("nope"), TypeError, None),
    (lambda d: d.generate_snippet("p", None), TypeError, None),
])
def test_argument_and_conversion_errors(db, call, exc, text):
    with pytest.raises(exc) as info:
        call(db)
    if text:
        assert text in str(info.value)


def test_gate_comes_before_conversion_except_for_explain(closed):
    for call in [
        lambda: closed.search("docs", "not a vector", distance_metric="manhattan"),
        lambda: closed.search_multi([], [1.0]),
        lambda: closed.search_vector("not a vector"),
        lambda: closed.similar_to_key("docs", "k"),
        lambda: closed.generate_snippet("p", "q"),
        lambda: closed.search_batch([[1.0], "bad"]),
        lambda: closed.search_batch_requests([{}]),
    ]:
        with pytest.raises(RuntimeError, match="database is closing"):
            call()
    with pytest.raises(ValueError, match="distance_metric"):
        closed.explain_memory_search("docs", [], distance_metric="manhattan")


def test_search_multi_merges_and_skips_invalid_namespaces(db):
    hits = db.search_multi(["docs", "other"], [], text_query="apple crumble", top_k=30)
    assert {h.namespace for h in hits} == {"docs", "other"}
    assert len(hits) == 16
    assert [h.score for h in hits] == sorted((h.score for h in hits), reverse=True)
    both = db.search_multi(("docs", "bad\x00name"), [], text_query="apple", top_k=3)
    assert keys(both) == keys(db.search("docs", [], text_query="apple", top_k=3))


def test_search_vector_and_similar_to_key(db):
    pairs = db.search_vector(vec(4), top_k=3)
    assert len(pairs) == 3
    node_id, score = pairs[0]
    assert isinstance(node_id, int) and isinstance(score, float)
    assert node_id == db.memory.get("docs", "k04").node_id
    similar = db.similar_to_key("docs", "k04", top_k=3)
    assert similar and "k04" not in keys(similar) and len(similar) <= 3
    assert all(h.namespace == "docs" for h in similar)
    with pytest.raises(Exception) as info:
        db.similar_to_key("docs", "missing")
    assert getattr(info.value, "code", None)


def test_explanation_dict(db):
    e = db.explain_memory_search("docs", vec(6), text_query="apple", top_k=3)
    assert list(e) == ["route", "hits", "fusion_report"]
    assert e["route"] == "hybrid"
    assert list(e["fusion_report"]) == ["text_candidates", "vector_candidates",
                                        "fused_candidates", "rrf_k"]
    assert all(isinstance(v, int) for v in e["fusion_report"].values())
    hit = e["hits"][0]
    assert list(hit) == ["identity", "score", "snippet", "matched_tokens", "matched_phrases",
                         "bm25_terms", "rrf_text_rank", "rrf_vector_rank"]
    ns, _, key = hit["identity"].partition("\x00")
    assert ns == "docs" and key.startswith("k")
    text_ranked = [h for h in e["hits"] if h["rrf_text_rank"] is not None]
    assert e["hits"][0]["rrf_vector_rank"] == 1
    text_only = db.explain_memory_search("docs", [], text_query="pear", top_k=3)
    assert text_only["route"] == "text-only" and text_only["fusion_report"] is None
    assert [h["rrf_text_rank"] for h in text_only["hits"]] == [1, 2, 3]
    assert all(h["rrf_vector_rank"] is None for h in text_only["hits"])
    term = text_ranked[0]["bm25_terms"][0]
    assert list(term) == ["token", "tf", "df", "doc_len", "contribution"]
    assert term["token"] == "apple" and term["df"] == 15

    empty = db.explain_memory_search("docs", [], top_k=5)
    assert empty == {"route": "empty", "hits": [], "fusion_report": None}
    assert db.explain_memory_search("docs", vec(1), text_query="apple", top_k=0)["route"] == "empty"
    vector_only = db.explain_memory_search("docs", vec(1), top_k=2)
    assert vector_only["fusion_report"] is None
    for h in vector_only["hits"]:
        assert h["rrf_text_rank"] is None
        assert h["matched_tokens"] == [] and h["bm25_terms"] == [] and h["matched_phrases"] == []


def test_generate_snippet(db):
    assert db.generate_snippet("<b>Pizza</b>, hot!", "pizza!", True) == \
        "&lt;b&gt;<strong>Pizza</strong>&lt;/b&gt;, hot!"
    assert db.generate_snippet("plain text", "text") == "plain text"
    assert db.generate_snippet("plain text", "   ") is None


def test_search_batch_equals_single_searches(db):
    queries = [vec(1), vec(12), vec(25)]
    batch = db.search_batch(queries, top_k=4)
    assert batch == [db.search_vector(q, top_k=4) for q in queries]
    assert db.search_batch([]) == []
    with pytest.raises(TypeError):
        db.search_batch([vec(1), "not a vector"])
    with pytest.raises(TypeError):
        db.search_batch("abc")


@dataclasses.dataclass
class Req:
    namespace: str
    text_query: str = None
    top_k: int = None
    filters: object = None


class RaisingFilters:
    namespace = "docs"
    text_query = "apple"

    @property
    def filters(self):
        raise RuntimeError("boom")


def test_search_batch_requests(db):
    reqs = [
        {"namespace": "docs", "text_query": "apple", "top_k": 3},
        Req("docs", text_query="pear"),
        {"namespace": "docs", "text_query": "nothingmatches"},
        {"namespace": "docs", "query_vector": vec(9), "filters": {"parity": 1}, "top_k": 2,
         "method": "flat", "distance_metric": "cosine", "explain": True},
    ]
    out = db.search_batch_requests(reqs, top_k=5)
    assert [len(x) for x in out] == [3, 5, 0, 2]
    assert keys(out[0]) == keys(db.search("docs", [], text_query="apple", top_k=3))
    assert keys(out[1]) == keys(db.search("docs", [], text_query="pear", top_k=5))
    assert keys(out[3]) == keys(db.search("docs", vec(9), filters={"parity": 1}, top_k=2))
    assert db.search_batch_requests([]) == []


@pytest.mark.parametrize("bad,exc,text", [
    ({"text_query": "apple"}, ValueError, "search request missing required field 'namespace'"),
    ({"namespace": None}, ValueError, "missing required field 'namespace'"),
    ({"namespace": "docs", "query_sparse": [1, 2]}, TypeError, "query_sparse"),
    ({"namespace": "docs", "explain": 1}, TypeError, "explain"),
    ({"namespace": "docs", "method": "IVF"}, ValueError, None),
    # A filter that is not a dict, or that cannot be read, never turns into an unfiltered search.
    ({"namespace": "docs", "filters": [("parity", 1)]}, TypeError, "filters"),
    (Req("docs", filters="parity=1"), TypeError, "filters"),
    (RaisingFilters(), TypeError, "filters"),
])
def test_search_batch_requests_refuses_bad_elements(db, bad, exc, text):
    with pytest.raises(exc) as info:
        db.search_batch_requests([{"namespace": "docs"}, {"namespace": "docs"}, bad])
    if text:
        assert text in str(info.value)


def test_search_batch_requests_engine_error_fails_the_call(db):
    with pytest.raises(Exception) as info:
        db.search_batch_requests([{"namespace": "docs", "text_query": "apple"},
                                  {"namespace": "", "text_query": "apple"}])
    assert getattr(info.value, "code", None)


def test_batches_release_the_interpreter_lock(db):
    # Other Python threads run while a batch is searching.
    stop = threading.Event()
    ticks = []

    def spin():
        while not stop.is_set():
            ticks.append(1)

    t = threading.Thread(target=spin)
    t.start()
    try:
        for _ in range(5):
            db.search_batch([vec(i) for i in range(200)], top_k=5)
    finally:
        stop.set()
        t.join()
    assert ticks


def test_memory_view_forwards(db):
    assert keys(db.memory.search("docs", [], text_query="apple", top_k=2)) == \
        keys(db.search("docs", [], text_query="apple", top_k=2))


def snapshot(hits):
    return [(h.key, h.score, h.payload, h.metadata, list(h.vector), h.namespace) for h in hits]


def test_dropped_hits_free_their_records_but_kept_ones_stay_whole(db):
    # A dropped hit's record is freed later, at the thread's next engine call; a hit still held
    # (and a record kept from a get) must read the same after any number of later calls, from
    # this thread and from threads that then end.
    kept = db.search("docs", vec(7), text_query="apple", top_k=8)
    record = db.memory.get("docs", "k03")
    before, record_before = snapshot(kept), (record.key, record.payload, record.metadata)

    def churn(seed):
        for i in range(150):  # more dropped records than are ever held back for freeing
            hits = db.search("docs", vec(seed + i), top_k=6)
            assert len(hits) == 6
            del hits
            db.memory.get("docs", f"k{i % 30:02d}")

    churn(0)
    threads = [threading.Thread(target=churn, args=(s,)) for s in range(1, 5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert snapshot(kept) == before
    assert (record.key, record.payload, record.metadata) == record_before
    del kept, record
    assert keys(db.search("docs", vec(7), top_k=1)) == ["k07"]
