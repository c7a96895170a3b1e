"""ZuruvER quick start: open a database folder, write memory records, read and filter them,
grow a small graph and query it with DOZ, then close, reopen and show that everything is still there.

Usage: python3 examples/quickstart.py [DATABASE_FOLDER]
(without a folder, a temporary one is used and removed afterwards)
"""
import math
import random
import shutil
import sys
import tempfile

import zuruver_py

TOPICS = {
    "cooking": ["pasta", "garlic", "oven", "recipe", "sauce", "basil", "dough"],
    "travel": ["train", "ticket", "hotel", "museum", "harbour", "map", "luggage"],
    "finance": ["invoice", "budget", "interest", "ledger", "payment", "quarter", "tax"],
}
DIM = 16


def embed(words):
    """A deterministic bag-of-words embedding, so the example needs no model download."""
    v = [0.0] * DIM
    for w in words:
        rnd = random.Random(w)
        for i in range(DIM):
            v[i] += rnd.uniform(-1.0, 1.0)
    norm = math.sqrt(sum(x * x for x in v)) or 1.0
    return [x / norm for x in v]


def make_records(n):
    rnd = random.Random(7)
    records = []
    for i in range(n):
        topic = list(TOPICS)[i % len(TOPICS)]
        words = rnd.sample(TOPICS[topic], 4)
        text = f"note {i}: " + " ".join(words)
        records.append({
            "namespace": "notes",
            "key": f"note-{i:04}",
            "payload": text,
            "metadata": {"topic": topic, "rank": i % 10, "pinned": i % 25 == 0},
            "vector": embed(words),
        })
    return records


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else None
    tmp = None
    if folder is None:
        tmp = tempfile.mkdtemp(prefix="zuruver-quickstart-")
        folder = tmp + "/db"
    try:
        with zuruver_py.connect(folder) as db:
            print(db)
            stored = db.put_batch(make_records(300))
            print(f"wrote {len(stored)} records")
            one = db.put("notes", "extra", "a recipe for garlic pasta with basil",
                         metadata={"topic": "cooking", "rank": 1},
                         vector=embed(["garlic", "pasta", "basil"]))
            print("put:", one, "version", one.version)

            rec = db.memory.get("notes", "note-0001")
            print("get:", rec.key, "->", rec.payload, rec.metadata)

            # Hybrid search: BM25 over the payloads and nearest neighbours of the vector, fused.
            hits = db.search("notes", embed(["garlic", "pasta"]), text_query="garlic pasta",
                             top_k=3)
            print("search(garlic pasta):", [h.key for h in hits],
                  "topics", sorted({h.metadata["topic"] for h in hits}))

            print("count(topic=travel):", db.count("notes", {"topic": "travel"}))
            print("count(rank >= 8):", db.count("notes", {"rank": {"$gte": 8}}))
            page = db.memory.list("notes", filters={"topic": "finance"}, limit=5)
            print("list(topic=finance):", [r.key for r in page], "next cursor", page.next_cursor)

            db.supersede("notes", "note-0000", "extra")
            print("superseded note-0000 by:", db.memory.get("notes", "note-0000").superseded_by)
            print("namespaces:", db.list_namespaces())

            # A small graph: people as nodes, "knows" edges, a traversal and a DOZ query.
            for node_id, name in ((1, "ada"), (2, "bob"), (3, "cy")):
                db.graph.insert_node(node_id, f"person {name}", embed([name]),
                                     fields={"type": "person", "name": name})
            db.graph.add_edge(1, 2, "knows")
            db.graph.add_edge(2, 3, "knows", weight=0.5)
            print("bfs from 1:", db.graph.graph_bfs([1]))
            print("node 2 edges:", db.graph.get_node(2)["edges"])
            print(db.system.query('INSERT NODE#4 TYPE person {name: "dee"}'))
            print(db.system.query('RELATE NODE#3 --"knows"--> NODE#4'))
            people = db.system.query_structured("FROM person")
            print("DOZ FROM person:", [n["id"] for n in people["nodes"]])

        with zuruver_py.connect(folder) as db:
            again = db.memory.get("notes", "extra")
            print("after reopen:", again.payload, "| records:", db.count("notes"))
            assert again is not None and db.count("notes") == 301
            print("graph after reopen:", db.graph.graph_bfs([1]))
    finally:
        if tmp is not None:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
