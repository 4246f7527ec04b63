#!/usr/bin/env python3
"""Throughput of meridel.batch.scan_many over a folder of feeds, measured in one run.

    python3 bench/batch_bench.py [--feed-dir DIR] [--repeat 2] [--scan-threads N]

Every feed of DIR (default: the real feeds beside the checkout, or
$MERIDEL_GTFS_DIR) is scanned as one batch, in rounds that alternate
between the ways of running it, so that a change in the machine's load
touches each way alike:

- threads, jobs=1 and jobs=2, in this process;
- a Dask LocalCluster of 2 single-threaded worker processes (started, and
  its workers warmed up, before the rounds).

It prints each round's times and ratios (jobs=2 over jobs=1, cluster over
jobs=1), then each way's best wall time, throughput and ratio. Then the cost of the cluster per feed
on the small feeds (under 1 MB): each fed to it one at a time, waiting for
its result, against the same scans called in this process; and the whole
set of small feeds as one batch on the cluster against jobs=2 threads.
--scan-threads sets MERIDEL_THREADS (the threads one scan may use) for this
process and the workers. By default a scan in this process may use every
core, and a scan on a worker one thread: each single-threaded worker owns
one of the cores.
"""

import argparse
import logging
import os
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
SMALL = 1_000_000
REFERENCE = {"reference_date": "20250301"}


def default_feed_dir():
    if os.environ.get("MERIDEL_GTFS_DIR"):
        return pathlib.Path(os.environ["MERIDEL_GTFS_DIR"])
    for folder in HERE.parents:
        if (folder / "shared" / "data" / "gtfs").is_dir():
            return folder / "shared" / "data" / "gtfs"
    return None


def load():
    try:
        return " ".join(open("/proc/loadavg").read().split()[:3])
    except OSError:
        return "unknown"


def timed_batch(paths, **kwargs):
    from meridel.batch import scan_many
    start = time.perf_counter()
    rows = list(scan_many(paths, **kwargs, **REFERENCE))
    elapsed = time.perf_counter() - start
    failed = [r["path"] for r in rows if r["error"] is not None]
    return elapsed, len(rows), failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--feed-dir", type=pathlib.Path, default=default_feed_dir())
    parser.add_argument("--repeat", type=int, default=2, help="rounds of the three ways (default 2)")
    parser.add_argument("--scan-threads", type=int, help="MERIDEL_THREADS for the scans (default: unset)")
    args = parser.parse_args()
    if args.feed_dir is None or not args.feed_dir.is_dir():
        sys.exit("batch_bench: no feed folder (give --feed-dir or set MERIDEL_GTFS_DIR)")
    if args.scan_threads:
        os.environ["MERIDEL_THREADS"] = str(args.scan_threads)  # before the first scan, and for the workers
    import meridel
    from meridel.batch import scan_one
    from distributed import Client, LocalCluster

    paths = sorted(str(p) for p in args.feed_dir.glob("*.zip"))
    small = [p for p in paths if os.path.getsize(p) < SMALL]
    total_bytes = sum(os.path.getsize(p) for p in paths)
    print(f"meridel {meridel.__version__}: {len(paths)} feeds, {total_bytes / 1e6:.1f} MB, {len(small)} under "
          f"{SMALL // 1000} kB; cores {os.cpu_count()}; MERIDEL_THREADS={os.environ.get('MERIDEL_THREADS', 'unset')}")
    print(f"load average before: {load()}")

    worker_threads = os.environ.get("MERIDEL_THREADS", "1")
    print(f"MERIDEL_THREADS on the workers: {worker_threads}")
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=logging.ERROR, env={"MERIDEL_THREADS": worker_threads}) as cluster, \
            Client(cluster, set_as_default=False) as client:
        # Warm up: the page cache, this process, and meridel imported on every worker.
        timed_batch(paths, jobs=1)
        client.run(lambda: __import__("meridel.batch"))
        timed_batch(small, client=client)

        ways = {"threads, jobs=1": {"jobs": 1}, "threads, jobs=2": {"jobs": 2},
                "cluster, 2 workers x 1 thread": {"client": client}}
        best = {name: float("inf") for name in ways}
        for round_ in range(args.repeat):
            times = {}
            for name, kwargs in ways.items():
                elapsed, count, failed = timed_batch(paths, **kwargs)
                assert count == len(paths)
                times[name] = elapsed
                best[name] = min(best[name], elapsed)
            # Within a round the ways ran seconds apart, under much the same load.
            print(f"  round {round_ + 1}: " + ", ".join(f"{name} {t:.2f} s" for name, t in times.items())
                  + "; ratios over jobs=1: " + ", ".join(f"{times['threads, jobs=1'] / t:.2f}"
                                                         for t in list(times.values())[1:])
                  + f" ({len(failed)} feeds unreadable)")
        base = best["threads, jobs=1"]
        print(f"{len(paths)} feeds, best of {args.repeat}:")
        for name, elapsed in best.items():
            print(f"  {name:32s} {elapsed:7.2f} s  {len(paths) / elapsed:7.1f} feeds/s  "
                  f"{total_bytes / 1e6 / elapsed:6.1f} MB/s  throughput ratio over jobs=1: {base / elapsed:.2f}")

        # The cluster's cost per feed: small feeds one at a time, each round trip against a local call.
        local = cluster_one = float("inf")
        for _ in range(args.repeat):
            start = time.perf_counter()
            for p in small:
                scan_one(p, REFERENCE)
            local = min(local, time.perf_counter() - start)
            start = time.perf_counter()
            for p in small:
                client.submit(scan_one, p, REFERENCE, pure=False).result()
            cluster_one = min(cluster_one, time.perf_counter() - start)
        per_feed = (cluster_one - local) / len(small) * 1000
        print(f"{len(small)} small feeds one at a time: in process {local:.3f} s, on the cluster {cluster_one:.3f} s; "
              f"overhead {per_feed:.1f} ms per feed")

        threads_small = cluster_small = float("inf")
        for _ in range(args.repeat):
            threads_small = min(threads_small, timed_batch(small, jobs=2)[0])
            cluster_small = min(cluster_small, timed_batch(small, client=client)[0])
        print(f"{len(small)} small feeds as one batch: threads jobs=2 {threads_small:.3f} s, cluster "
              f"{cluster_small:.3f} s; {(cluster_small - threads_small) / len(small) * 1000:.1f} ms more per feed "
              f"on the cluster")
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
