#!/usr/bin/env python3
"""Where the query process's memory goes: the query phase of e2e_compare.py (ours) on a kept work
folder, with the resident memory after the open and after each kind, split by mapping (the
vector files, the heap and malloc's 64 MiB arenas, huge-page advised mappings such as cached
posting lists, other anonymous memory, libraries) and malloc's own figures (mallinfo2).
   PYTHONPATH=<module dir> /usr/bin/python3 bench/e2e_query_memory.py <work folder> [callers]
Diagnostics only: the figures to compare with the peers are e2e_compare.py's."""
import ctypes
import os
import re
import sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_compare as e

class MI2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]
libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MI2

def status():
    d = {}
    for line in open("/proc/self/status"):
        k, _, v = line.partition(":")
        if k in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "Threads"):
            d[k] = int(v.split()[0])
    return d

def smaps():
    cats = {}
    cur = None
    for line in open("/proc/self/smaps"):
        m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
        if m:
            lo, hi = int(m.group(1), 16), int(m.group(2), 16)
            path = m.group(4).strip()
            cur = {"size": hi - lo, "path": path, "perm": m.group(3), "lo": lo}
            continue
        if line.startswith("Rss:"):
            cur["rss"] = int(line.split()[1])
        if line.startswith("VmFlags:"):
            fl = line.split()[1:]
            p = cur["path"]
            if p.startswith("/"):
                b = os.path.basename(p)
                if ".so" in b: c = "lib"
                else: c = "file:" + re.sub(r"[0-9]+", "#", b)
            elif p: c = p
            elif "hg" in fl: c = "anon-hugeadvised"
            elif cur["lo"] % (64 << 20) == 0: c = "anon-arena64"
            else: c = "anon-other"
            cats[c] = cats.get(c, 0) + cur.get("rss", 0)
    return {k: v // 1024 for k, v in sorted(cats.items(), key=lambda kv: -kv[1]) if v >= 1024}

def sample(tag):
    s = status()
    mi = libc.mallinfo2()
    print(f"== {tag}: RSS {s['VmRSS']//1024} MiB HWM {s['VmHWM']//1024} anon {s['RssAnon']//1024} "
          f"file {s['RssFile']//1024} thr {s['Threads']} | malloc arena {mi.arena>>20} mmap {mi.hblkhd>>20} "
          f"used {mi.uordblks>>20} free {mi.fordblks>>20} MiB", flush=True)
    print("   ", smaps(), flush=True)

work = sys.argv[1]
callers = int(sys.argv[2]) if len(sys.argv) > 2 else 8
import zuruver_py
q = e.read_inputs(work)
f = q["first"]
sample("before open")
e.reset_peak_rss()
c = zuruver_py.Client(os.path.join(work, "ours", "db"))
c.search(e.NS, f["vec"], text_query=f["text"], top_k=10)
sample("open+first")
S = e.ours_searchers(c)
lists = q["lists"]
for kind in e.KINDS:
    if kind == "text_first":
        half = len(lists[kind]) // 2
        ql = {"one": lists[kind][:half], "many": lists[kind][half:]}
    else:
        ql = {"one": lists[kind], "many": lists[kind]}
    st, _ = e.measure_kind(S[kind], ql, kind == "text_first", callers)
    sample(f"{kind} p50 {st['p50_ms']:.3f} cpu {st['cpu_ms']:.3f} qps8 {st['qps8']:.0f}")
for k in q["get_keys"]:
    c.memory.get(e.NS, k)
sample("gets")
# The largest mappings at the end.
top = []
cur = None
for line in open("/proc/self/smaps"):
    p = line.split()
    if "-" in p[0] and len(p) >= 5 and not p[0].endswith(":"):
        cur = [p[0], p[5] if len(p) > 5 else "", 0, ""]
        top.append(cur)
    elif p[0] == "Rss:":
        cur[2] = int(p[1]) // 1024
    elif p[0] == "VmFlags:":
        cur[3] = " ".join(p[1:])
for t in sorted(top, key=lambda t: -t[2])[:25]:
    lo, hi = [int(x, 16) for x in t[0].split("-")]
    print(f"   {t[2]:6d} MiB resident of {(hi - lo) >> 20:6d} MiB  {t[1][-48:]}"
          f"{'  (huge pages advised)' if ' hg' in ' ' + t[3] else ''}")
c.close()
