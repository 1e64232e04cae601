#!/usr/bin/env python3
"""Plot files read by URL from a local S3 server against the same files read from local disk, in one run.

    python benchmarks/remote_read.py [--files 32] [--blocks 2000] [--large-blocks 300000] [--many 16]
                                     [--many-blocks 135000] [--rounds 3]

Writes `--files` generated plot files (23 parameters, width 12), one large one and `--many` of two ranges
each into the data directory (git-ignored; made again only when missing or of the wrong size), starts moto's
S3 server on 127.0.0.1 (tools/s3_server.py), uploads them into a bucket and times, in rotated order each
round:

- the sweep: `vantros.read_many` of the local folder, and of `s3://bucket/sweep/*.plt` (the pool's threads
  side by side; the listing included);
- the large file: `vantros.read` of the local path (the split read over all cores); of its URL, read through
  s3fs's file by ranged requests with REQUESTS_AT_ONCE fetched ahead (what `vantros.read` does), and with
  one at a time; through s3fs's file with fsspec's own read-ahead, its background block cache (the next
  block fetched by a thread of the file's); through one fsspec file object (`vantros.read(fs.open(path))`,
  fsspec's read-ahead stream, as pandas reads a URL); and the whole object fetched first by the same ranged
  requests side by side (`fs.cat_ranges`), then read from memory;
- the objects of two ranges: `vantros.read_many` of the local folder, of their URLs (as many threads as
  objects, more than the ranges that may be fetched ahead at once), and of s3fs's files with the background
  block cache.

The server is a Python process on this machine: the figures tell how the ways of fetching compare, and what
the reads cost beside local disk, not what a real object store gives. The median of the rounds is reported;
a table goes to standard output with the time of the background block cache against the ranges fetched
ahead, the figures as JSON to --out (default benchmarks/out/, git-ignored).
"""

from __future__ import annotations

import argparse
import io
import json
import os
import statistics
import sys
from pathlib import Path
from typing import Any, Callable, Dict, List

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "benchmarks"))
import s3_server  # noqa: E402
from dask_cluster import make_files, timed_rounds  # noqa: E402

BUCKET = "bench"


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for flag, default, meaning in (("--files", 32, "files of the sweep"), ("--blocks", 2000, "blocks of each"),
                                   ("--large-blocks", 300_000, "blocks of the large file"),
                                   ("--many", 16, "objects of two ranges each read at once"),
                                   ("--many-blocks", 135_000, "blocks of each of them"), ("--rounds", 3, "rounds")):
        parser.add_argument(flag, type=int, default=default, help=f"{meaning} (default {default})")
    parser.add_argument("--data-dir", type=Path, default=ROOT / "benchmarks" / "data")
    parser.add_argument("--out", type=Path, default=ROOT / "benchmarks" / "out")
    args = parser.parse_args(argv)

    import vantros
    from vantros import _remote

    # A folder of the sweep's files alone, which read_many reads as it is.
    sweep_dir = args.data_dir / f"remote-sweep-{args.files}x{args.blocks}"
    sweep = make_files(sweep_dir, "run", args.files, args.blocks)
    (large,) = make_files(args.data_dir, "remote-large", 1, args.large_blocks)
    size = os.path.getsize(large)
    many_dir = args.data_dir / f"remote-many-{args.many}x{args.many_blocks}"
    many = make_files(many_dir, "run", args.many, args.many_blocks)

    with s3_server.running() as endpoint:
        s3 = s3_server.client(endpoint)
        s3.create_bucket(Bucket=BUCKET)
        for path in sweep:
            s3.upload_file(path, BUCKET, f"sweep/{os.path.basename(path)}")
        s3.upload_file(large, BUCKET, "large.plt")
        for path in many:
            s3.upload_file(path, BUCKET, f"many/{os.path.basename(path)}")
        many_keys = [f"{BUCKET}/many/{os.path.basename(p)}" for p in many]
        options = {"endpoint_url": endpoint, "key": "admin", "secret": "admin"}
        fs, large_key = _remote.file_system(f"s3://{BUCKET}/large.plt", options)
        reference = vantros.read(large)

        def one_at_a_time() -> Any:
            saved = _remote.REQUESTS_AT_ONCE
            _remote.REQUESTS_AT_ONCE = 1
            try:
                return vantros.read(f"s3://{BUCKET}/large.plt", storage_options=options)
            finally:
                _remote.REQUESTS_AT_ONCE = saved

        def one_stream() -> Any:
            with fs.open(large_key, "rb") as stream:
                return vantros.read(stream)

        def background_cache() -> Any:
            # fsspec's own read-ahead: the next block fetched by a thread of the file's while the reader
            # takes the bytes of one (two blocks kept, the one read and the one before).
            with fs.open(large_key, "rb", block_size=_remote.REQUEST_BYTES, cache_type="background",
                         cache_options={"maxblocks": 2}) as stream:
                return vantros.read(stream)

        def many_background_caches() -> Any:
            streams = [fs.open(key, "rb", block_size=_remote.REQUEST_BYTES, cache_type="background",
                               cache_options={"maxblocks": 2}) for key in many_keys]
            try:
                return vantros.read_many(streams, max_workers=len(streams))
            finally:
                for stream in streams:
                    stream.close()

        def whole_first() -> Any:
            step = _remote.REQUEST_BYTES
            starts = list(range(0, size, step))
            parts = fs.cat_ranges([large_key] * len(starts), starts, [min(s + step, size) for s in starts])
            return vantros.read(io.BytesIO(b"".join(parts)))

        cases: Dict[str, Callable[[], Any]] = {
            "sweep, local disk": lambda: vantros.read_many(str(sweep_dir)),
            "sweep, S3": lambda: vantros.read_many(f"s3://{BUCKET}/sweep/*.plt", storage_options=options),
            "large, local disk": lambda: vantros.read(large),
            "large, S3 ranges in flight": lambda: vantros.read(f"s3://{BUCKET}/large.plt", storage_options=options),
            "large, S3 one range at a time": one_at_a_time,
            "large, S3 fsspec background cache": background_cache,
            "large, S3 one fsspec stream": one_stream,
            "large, S3 whole object first": whole_first,
            "many, local disk": lambda: vantros.read_many(str(many_dir), max_workers=len(many)),
            "many, S3 ranges in flight": lambda: vantros.read_many(f"s3://{BUCKET}/many/*.plt", storage_options=options,
                                                                   max_workers=len(many)),
            "many, S3 fsspec background cache": many_background_caches,
        }
        many_reference = [vantros.read(p).values.tobytes() for p in many]
        for name, work in cases.items():  # a warm-up, and every way gives the same values
            result = work()
            values = result[0].values if isinstance(result, list) else result.values
            if name.startswith("large") and not (values.tobytes() == reference.values.tobytes()):
                raise SystemExit(f"{name}: values differ from the local read")
            if name.startswith("many") and [plot.values.tobytes() for plot in result] != many_reference:
                raise SystemExit(f"{name}: values differ from the local reads")
        times = timed_rounds(cases, args.rounds)

    sweep_bytes = sum(os.path.getsize(p) for p in sweep)
    many_bytes = sum(os.path.getsize(p) for p in many)
    group_bytes = {"sweep": sweep_bytes, "large": size, "many": many_bytes}
    rows = []
    print(f"{args.files} files of {sweep_bytes / args.files / 1e6:.2f} MB, one of {size / 1e6:.1f} MB, {args.many} of "
          f"{many_bytes / args.many / 1e6:.1f} MB; {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}; "
          f"median of {args.rounds} rounds")
    print(f"{'case':<34} {'seconds':>9} {'MB/s':>8} {'vs local':>9}")
    for name, seconds in times.items():
        group = name.split(",")[0]
        median = statistics.median(seconds)
        total = group_bytes[group]
        local = statistics.median(times[f"{group}, local disk"])
        rows.append({"case": name, "seconds": median, "mb_per_s": total / median / 1e6, "vs_local": median / local})
        print(f"{name:<34} {median:>9.3f} {total / median / 1e6:>8.0f} {median / local:>8.1f}x")
    seconds = {row["case"]: row["seconds"] for row in rows}
    ratios = {group: seconds[f"{group}, S3 fsspec background cache"] / seconds[f"{group}, S3 ranges in flight"]
              for group in ("large", "many")}
    print("fsspec's background cache against the ranges in flight: " +
          ", ".join(f"{group} {ratio:.2f}x the time" for group, ratio in ratios.items()))
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "remote_read.json").write_text(json.dumps({"files": args.files, "file_bytes": sweep_bytes,
                                                           "large_bytes": size, "many_bytes": many_bytes,
                                                           "background_vs_ranges": ratios, "rows": rows}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
