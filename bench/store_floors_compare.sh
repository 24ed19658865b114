#!/usr/bin/env bash
# The file store and the PostgreSQL store beside their floors, in one run,
# as one table of ratios:
#   file store   lookup + secret (one call), lookup then content (two calls),
#                add (beside one raw row and beside the rows an add writes,
#                raw; also the three in turns, paired), search (a page of 1,000 ids of one service) and list
#                (that page with each item's attributes) at 1,000, 10,000,
#                100,000 and 1,000,000 items, each beside its raw SQLite
#                floor (bench/file_store_bench.cpp), with the growth of
#                each per 10x items
#   PostgreSQL   lookup + secret and add beside raw prepared libpq on the
#                same connection (bench/postgresql_store_bench.cpp, against
#                the private server of tests/postgresql/with-postgresql.sh)
# The programs are only run and their JSON read: names missing from a
# program's output show as n/a.
#
#   bench/store_floors_compare.sh [BENCH_DIR]      (default build/bench/bench)
#
# KELTO_BENCH_MIN_TIME (default 0.3) is Google Benchmark's minimum time per
# case in seconds; KELTO_BENCH_CACHE is where the file store bench keeps its
# seeded files (default build/bench/cache; the first run seeds them, about
# 30 s for the 1,000,000-item keychain). With the files cached a run takes
# about 75 s: 25 s for the file store, 50 s for PostgreSQL (it seeds its
# 100,000 items on every run).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bench_dir="$(readlink -f "${1:-$here/../build/bench/bench}")"
min_time="${KELTO_BENCH_MIN_TIME:-0.3}"
for program in file_store_bench postgresql_store_bench; do
  [ -x "$bench_dir/$program" ] || { echo "$0: no $bench_dir/$program (cmake --build --preset bench)" >&2; exit 2; }
done
out="$(mktemp -d "${TMPDIR:-/tmp}/kelto-store-floors.XXXXXX")"
trap 'rm -rf "$out"' EXIT
# The server's user (run as root) writes nothing here; the bench runs as the caller.
chmod 0755 "$out"

file_filter='BM_(AddBesideItsFloors|FindWithSecret|LookupAndContent|AddGenericDataPassword|SearchServiceWith1000Matches|ListServiceWith1000Matches|FloorRaw(PointQuery|InsertCommit|AddRowsCommit|Search|List))/'
pg_filter='BM_(FindWithSecret|LookupAndContent|AddGenericDataPassword|RawPrepared(PointQuery|InsertCommitted|AddRowsCommitted))/'

start=$EPOCHREALTIME
echo "== file store (bench/file_store_bench)" >&2
"$bench_dir/file_store_bench" --benchmark_filter="$file_filter" --benchmark_min_time="$min_time" \
  --benchmark_out="$out/file.json" --benchmark_out_format=json >&2
file_done=$EPOCHREALTIME
echo "== PostgreSQL store (bench/postgresql_store_bench)" >&2
"$here/../tests/postgresql/with-postgresql.sh" "$bench_dir/postgresql_store_bench" --benchmark_filter="$pg_filter" \
  --benchmark_min_time="$min_time" --benchmark_out="$out/pg.json" --benchmark_out_format=json >&2
end=$EPOCHREALTIME

python3 - "$out" "$start" "$file_done" "$end" <<'EOF'
import json, sys
out, start, file_done, end = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])

def load(name):
    try:
        with open(f"{out}/{name}.json") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    return {b["name"]: b for b in data.get("benchmarks", []) if "error_message" not in b and b.get("run_type", "iteration") == "iteration"}

def figure(bench, name, counters, real_time=True):
    """The case's median in microseconds: its median counter, else its real time."""
    b = bench.get(name)
    if b is None:
        return None
    for counter in counters:
        if counter in b:
            return float(b[counter])
    if not real_time:
        return None
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
    return float(b["real_time"]) * scale

def shown(us):
    if us is None:
        return "n/a"
    return f"{us / 1000:.2f} ms" if us >= 1000 else f"{us:.2f} µs"

def ratio(a, b):
    return f"{a / b:.2f}×" if a is not None and b else "n/a"

median = ["p50_us", "median_us"]
file_rows = [
    ("lookup + secret, one call", "BM_FindWithSecret", "BM_FloorRawPointQuery", "raw point query"),
    ("lookup, then content", "BM_LookupAndContent", "BM_FloorRawPointQuery", "raw point query"),
    ("add", "BM_AddGenericDataPassword", "BM_FloorRawInsertCommit", "raw insert, committed"),
    ("add", "BM_AddGenericDataPassword", "BM_FloorRawAddRowsCommit", "an add's rows raw, committed"),
    ("add, paired", ("BM_AddBesideItsFloors", "store_p50_us"), ("BM_AddBesideItsFloors", "raw_insert_p50_us"),
     "raw insert, committed"),
    ("add, paired", ("BM_AddBesideItsFloors", "store_p50_us"), ("BM_AddBesideItsFloors", "add_rows_p50_us"),
     "an add's rows raw, committed"),
    ("search, page of 1,000 ids", "BM_SearchServiceWith1000Matches", "BM_FloorRawSearch", "raw indexed range query"),
    ("list, 1,000 items with attributes", "BM_ListServiceWith1000Matches", "BM_FloorRawList", "raw range query with rows"),
]
pg_rows = [
    ("lookup + secret, one call", "BM_FindWithSecret", "BM_RawPreparedPointQuery", "raw prepared point query"),
    ("lookup, then content", "BM_LookupAndContent", "BM_RawPreparedPointQuery", "raw prepared point query"),
    ("add", "BM_AddGenericDataPassword", "BM_RawPreparedInsertCommitted", "raw prepared insert, committed"),
    ("add", "BM_AddGenericDataPassword", "BM_RawPreparedAddRowsCommitted", "an add's rows raw, committed"),
]

def table(store, bench, rows, sizes):
    for case, name, floor, floor_name in rows:
        previous = None
        for n in sizes:
            if isinstance(name, tuple):  # counters of one paired case
                a = figure(bench, f"{name[0]}/{n}", [name[1]], False)
                b = figure(bench, f"{floor[0]}/{n}", [floor[1]], False)
            else:
                a = figure(bench, f"{name}/{n}", median)
                b = figure(bench, f"{floor}/{n}", median)
            if a is None and b is None:
                continue
            growth = floor_growth = ""
            if previous is not None and previous[2] == n // 10:
                pa, pb, _ = previous
                growth = ratio(a, pa) if pa else "n/a"
                floor_growth = ratio(b, pb) if pb else "n/a"
            print(f"| {store} | {case} | {n:,} | {shown(a)} | {floor_name}: {shown(b)} | **{ratio(a, b)}** | "
                  f"{growth} | {floor_growth} |")
            previous = (a, b, n)

print("| store | case | items | store's median | floor's median | ratio | store ×10 items | floor ×10 items |")
print("|---|---|---|---|---|---|---|---|")
table("file", load("file"), file_rows, [1000, 10000, 100000, 1000000])
table("PostgreSQL", load("pg"), pg_rows, [1000, 10000, 100000, 1000000])
print(f"\nrun time: file store {file_done - start:.0f} s, PostgreSQL {end - file_done:.0f} s")
EOF
