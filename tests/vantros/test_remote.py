"""Plot files in object storage, read by URL through fsspec and s3fs from a real S3 server: moto's stand-alone
server, started here on 127.0.0.1 on a free port (its IAM checks on for the tests of denied reads), holding a bucket of valid, malformed and
gzip-compressed files. Every reader of vantros (read, read_many, Dask on worker processes, xarray, the command
line) gives bit for bit the values of the local read, and a malformed object fails at the local read's line
with its reason; missing, denied and unreachable objects raise the OSError that says so, naming the URL."""

import errno
import functools
import gc
import gzip
import hashlib
import http.server
import importlib
import json
import logging
import os
import re
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import s3_server
import vantros
from support.bits import bits
from support.optional import optional as _optional
from support.processes import run_python
from support.readme import page_blocks
from support.sweep import PARAMETERS, make_sweep, spoil_field
from vantros import _remote, _sources
from vantros._cli import main
from vantros._read import ReadRequest, read_source


_optional("boto3")
_optional("s3fs")
_optional("moto.server")

BUCKET = "sweeps"
EXAMPLE_BUCKET = "bucket"
RUNS = 4
BIG_BLOCKS = 20_000
SPOILED_LINE = 1 + PARAMETERS + 4 * 5 + 3  # block 6, data line 2: the count and name lines, five blocks of four
# The rights of the key the tests read with: everything but the objects under secret/ (so a bucket that is
# not there is missing, not denied).
READER_POLICY = {"Version": "2012-10-17", "Statement": [
    {"Effect": "Allow", "Action": "s3:*", "Resource": "*"},
    {"Effect": "Deny", "Action": "s3:GetObject", "Resource": f"arn:aws:s3:::{BUCKET}/secret/*"},
]}


@pytest.fixture(scope="session")
def storage(tmp_path_factory):
    """The server, with the bucket's objects uploaded: the storage options that read it with the reader's
    key, and the local files that the objects are copies of."""
    local = tmp_path_factory.mktemp("local")
    for folder in ("sweep", "big"):
        (local / folder).mkdir()
    sweep = make_sweep(local / "sweep", RUNS)
    big = Path(make_sweep(local / "big", 1, blocks=lambda run: BIG_BLOCKS)[0])  # split by the local read
    spoiled = local / "spoiled.plt"
    shutil.copy(sweep[1], spoiled)
    spoil_field(str(spoiled), SPOILED_LINE, 4, 15)
    gzipped = local / "run00.plt.gz"
    gzipped.write_bytes(gzip.compress(Path(sweep[0]).read_bytes()))
    objects = {f"sweep/{Path(p).name}": Path(p) for p in sweep}
    objects.update({"big.plt": big, "bad/spoiled.plt": spoiled, "packed/run00.plt.gz": gzipped,
                    "secret/run00.plt": Path(sweep[0]), "sweep/.run09.plt.partial": Path(sweep[0]),
                    "sweep/notes.txt": None})
    with s3_server.running() as endpoint:
        s3 = s3_server.client(endpoint)
        s3.create_bucket(Bucket=BUCKET)
        for key, path in objects.items():
            s3.put_object(Bucket=BUCKET, Key=key, Body=b"eggs and milk\n" if path is None else path.read_bytes())
        s3.create_bucket(Bucket=EXAMPLE_BUCKET)  # what the object storage page's example reads
        s3.put_object(Bucket=EXAMPLE_BUCKET, Key="run.plt", Body=Path(sweep[0]).read_bytes())
        for path in sweep:
            s3.put_object(Bucket=EXAMPLE_BUCKET, Key=f"sweep/{Path(path).name}", Body=Path(path).read_bytes())
        iam = s3_server.client(endpoint, "iam")
        iam.create_user(UserName="reader")
        iam.put_user_policy(UserName="reader", PolicyName="read", PolicyDocument=json.dumps(READER_POLICY))
        key = iam.create_access_key(UserName="reader")["AccessKey"]
        options = {"endpoint_url": endpoint, "key": key["AccessKeyId"], "secret": key["SecretAccessKey"],
                   "client_kwargs": {"region_name": "us-east-1"}}
        yield {"options": options, "endpoint": endpoint, "sweep": sweep, "big": str(big), "spoiled": str(spoiled),
               "gzipped": str(gzipped)}


@pytest.fixture
def permissions_checked(storage):
    """The server checks every request against the policies of its key while the test runs. (Not for every
    test: moto before 5.2 does not verify the signature of a listing that aiobotocore signs.)"""
    s3_server.check_permissions(storage["endpoint"], True)
    try:
        yield
    finally:
        s3_server.check_permissions(storage["endpoint"], False)


def url(key):
    return f"s3://{BUCKET}/{key}"


def assert_same_values(plot, local, path):
    assert plot.path == path
    assert plot.names == local.names and plot.n_digits == local.n_digits and plot.complete == local.complete
    assert np.array_equal(bits(plot.values), bits(local.values))


@pytest.mark.parametrize("key, local, options", [
    ("sweep/run00.plt", lambda s: s["sweep"][0], {}),
    ("sweep/run01.plt", lambda s: s["sweep"][1], {"columns": ["TEMP-01", 5], "blocks": slice(-7, None, 2)}),
    ("packed/run00.plt.gz", lambda s: s["gzipped"], {}),
    ("big.plt", lambda s: s["big"], {}),
], ids=["plain", "columns-and-blocks", "gzip", "large"])
def test_read_by_url_gives_the_local_values(storage, key, local, options):
    stats = {}
    plot = read_source(url(key), ReadRequest(None, storage_options=storage["options"], stats=stats, **options))
    assert_same_values(plot, vantros.read(local(storage), **options), url(key))
    assert stats["requests"] >= 1


@pytest.mark.parametrize("key, local, request_bytes", [("big.plt", "big", 1 << 16),
                                                       ("packed/run00.plt.gz", "gzipped", 1 << 10)])
def test_large_object_is_fetched_by_ranges_in_flight_side_by_side(storage, monkeypatch, key, local, request_bytes):
    """With ranges far smaller than the object, many requests make it up, in order, to the same values."""
    monkeypatch.setattr(_remote, "REQUEST_BYTES", request_bytes)
    stats = {}
    plot = read_source(url(key), ReadRequest(None, storage_options=storage["options"], stats=stats))
    assert stats["requests"] == -(-os.path.getsize(storage[local]) // request_bytes) > 1
    assert_same_values(plot, vantros.read(storage[local]), url(key))


def test_malformed_object_fails_at_the_line_of_the_local_read(storage):
    with pytest.raises(vantros.PlotFileError) as local:
        vantros.read(storage["spoiled"])
    with pytest.raises(vantros.PlotFileError) as remote:
        vantros.read(url("bad/spoiled.plt"), storage_options=storage["options"])
    assert remote.value.path == url("bad/spoiled.plt")
    assert (remote.value.line, remote.value.parameter, remote.value.reason) == \
        (local.value.line, local.value.parameter, local.value.reason) and local.value.line == SPOILED_LINE


@pytest.mark.parametrize("given, expected", [
    ("sweep/run*.plt", [f"sweep/run{r:02d}.plt" for r in range(RUNS)]),
    ("sweep/", [f"sweep/run{r:02d}.plt" for r in range(RUNS)]),  # its plot files: not notes.txt, not .run09...
    ("sweep", [f"sweep/run{r:02d}.plt" for r in range(RUNS)]),
    ("*/run00.plt*", ["packed/run00.plt.gz", "secret/run00.plt", "sweep/run00.plt"]),
    ("sweep/run01.plt", ["sweep/run01.plt"]),
], ids=["pattern", "folder/", "folder", "pattern over folders", "one object"])
def test_urls_are_listed_as_local_paths_are(storage, given, expected):
    assert _sources.source_list(url(given), storage["options"]) == [url(key) for key in expected]


def test_read_many_reads_a_pattern_over_the_bucket(storage):
    plots = vantros.read_many(url("sweep/run*.plt"), storage_options=storage["options"], max_workers=3)
    assert len(plots) == RUNS
    for plot, path in zip(plots, storage["sweep"]):
        assert_same_values(plot, vantros.read(path), url(f"sweep/{Path(path).name}"))


def test_denied_object_is_a_permission_error_from_the_server(storage, permissions_checked):
    """A 403 of the server's policy check (GetObject denied under secret/), for read and read_many, where
    it is the first failure in order; the objects beside it are read with the same key."""
    with pytest.raises(PermissionError) as denied:
        vantros.read(url("secret/run00.plt"), storage_options=storage["options"])
    assert denied.value.filename == url("secret/run00.plt")
    sources = [url("sweep/run00.plt"), url("secret/run00.plt"), url("bad/spoiled.plt")]
    with pytest.raises(PermissionError) as denied:
        vantros.read_many(sources, storage_options=storage["options"])
    assert denied.value.filename == url("secret/run00.plt")
    assert_same_values(vantros.read(sources[0], storage_options=storage["options"]),
                       vantros.read(storage["sweep"][0]), sources[0])


@pytest.mark.parametrize("source, kind", [
    (url("sweep/run07.plt"), FileNotFoundError),
    ("s3://no-such-bucket/run00.plt", FileNotFoundError),
    (url("sweep/nothing*.plt"), FileNotFoundError),
    (url("sweep"), IsADirectoryError),
], ids=["missing object", "missing bucket", "pattern matching nothing", "folder"])
def test_failures_of_the_storage_name_the_url(storage, source, kind):
    reads = [lambda: vantros.read(source, storage_options=storage["options"])] if "*" not in source else []
    if kind is not IsADirectoryError:  # (read_many reads a folder's plot files)
        reads.append(lambda: vantros.read_many(source, storage_options=storage["options"]))
    for attempt in reads:
        with pytest.raises(kind) as failure:
            attempt()
        assert failure.value.filename == source


def test_wrong_key_is_denied_by_the_server(storage, permissions_checked):
    options = {**storage["options"], "secret": "not the secret"}
    with pytest.raises(PermissionError) as denied:
        vantros.read(url("sweep/run00.plt"), storage_options=options)
    assert denied.value.filename == url("sweep/run00.plt")


def test_unreachable_server_is_a_connection_error_naming_the_url(storage):
    closed = f"http://127.0.0.1:{s3_server.free_port()}"
    options = {**storage["options"], "endpoint_url": closed, "config_kwargs": {"retries": {"max_attempts": 1}}}
    with pytest.raises(OSError) as failure:
        vantros.read(url("sweep/run00.plt"), storage_options=options)
    assert isinstance(failure.value, ConnectionError) and failure.value.filename == url("sweep/run00.plt")


def test_storage_options_belong_to_urls(storage):
    with pytest.raises(ValueError, match="not a URL"):
        vantros.read(storage["sweep"][0], storage_options=storage["options"])


def test_dask_cluster_of_worker_processes_reads_the_bucket(storage):
    distributed = _optional("distributed")
    import pandas as pd

    import vantros.dask

    environment = dict(os.environ)
    try:
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                      dashboard_address=None, silence_logs=logging.ERROR) as cluster, \
                distributed.Client(cluster) as client:
            frames = vantros.dask.read_frames(url("sweep/*.plt"), storage_options=storage["options"])
            frame = frames.compute()
            plots = vantros.dask.read_plots(url("sweep/run0[12].plt"), storage_options=storage["options"]).compute()
            assert len(client.scheduler_info()["workers"]) == 2
    finally:
        os.environ.clear()
        os.environ.update(environment)
    expected = pd.concat([vantros.read(p).to_pandas() for p in storage["sweep"]])
    assert list(frame["file"].astype(str).unique()) == [url(f"sweep/run{r:02d}.plt") for r in range(RUNS)]
    assert np.array_equal(bits(frame.drop(columns="file").to_numpy()), bits(expected.to_numpy()))
    assert np.array_equal(bits(frame.index.to_numpy()), bits(expected.index.to_numpy()))
    for plot, path in zip(plots, storage["sweep"][1:3]):
        assert_same_values(plot, vantros.read(path), url(f"sweep/{Path(path).name}"))


def test_xarray_engine_opens_a_url(storage):
    xarray = _optional("xarray")
    with xarray.open_dataset(url("packed/run00.plt.gz"), engine="vantros",
                             storage_options=storage["options"]) as dataset:
        local = vantros.read(storage["sweep"][0])
        assert np.array_equal(bits(dataset["PRES-01"].values), bits(local["PRES-01"]))


def test_command_line_reads_urls_and_reports_their_failures(storage):
    command = [sys.executable, "-m", "vantros", "info", "--json", "--storage-options",
               json.dumps(storage["options"]), url("sweep/run0[01].plt"), url("bad/spoiled.plt"),
               url("sweep/run07.plt")]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    listed = json.loads(done.stdout)
    assert [entry["path"] for entry in listed] == [url("sweep/run00.plt"), url("sweep/run01.plt")]
    assert listed[1]["blocks"] == len(vantros.read(storage["sweep"][1]))
    with pytest.raises(vantros.PlotFileError) as local:
        vantros.read(storage["spoiled"])
    errors = done.stderr.splitlines()
    assert errors[0] == f"{url('bad/spoiled.plt')}, line {local.value.line}: {local.value.reason}"
    assert errors[1] == f"{url('sweep/run07.plt')}: {os.strerror(errno.ENOENT)}"


def test_local_paths_never_import_fsspec(storage, tmp_path):
    """The native read of a local path, split into stretches, with no fsspec in the way."""
    code = f"""
        import sys
        import vantros
        from vantros._read import ReadRequest, read_source
        from vantros._cli import main
        stats = {{}}
        read_source({storage['big']!r}, ReadRequest(None, threads=4, stats=stats))
        assert stats["stretches"] > 1 and stats["fallback"] is None, stats
        vantros.read_many({os.path.dirname(storage['sweep'][0])!r})
        vantros.read({storage['gzipped']!r})
        assert main(["info", "-q", {storage['sweep'][0]!r}]) == 0
        assert "fsspec" not in sys.modules, "fsspec imported"
    """
    run_python(code)


def test_the_pages_example_reads_the_bucket_it_names(storage):
    """The object storage page's example as it stands, its storage options those of the server started here."""
    code = page_blocks("docs/guide/remote.md", "python")[0]
    code, replaced = re.subn(r"^options = \{.*$", f"options = {storage['options']!r}", code, flags=re.M)
    assert replaced == 1
    done = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    local = [vantros.read(path) for path in storage["sweep"]]
    peak = max(float(plot["PRES-01"].max()) for plot in local)
    assert done.stdout.split() == [str(len(local[0])), str(len(local)), repr(peak)]


def test_without_fsspec_a_url_names_the_extra(tmp_path):
    blocked = tmp_path / "fsspec"
    blocked.mkdir()
    (blocked / "__init__.py").write_text("raise ImportError('not installed')\n")
    code = "import vantros\ntry:\n    vantros.read('s3://bucket/run.plt')\nexcept ImportError as e:\n    print(e)\n"
    done = run_python(code, env={"PYTHONPATH": os.pathsep.join(filter(None, [str(tmp_path),
                                                                           os.environ.get("PYTHONPATH")]))})
    assert done.stdout.decode().strip() == \
        'reading a URL needs fsspec: pip install "tarvel[remote]" (not installed)'


def test_reads_side_by_side_share_the_ranges_in_flight_and_give_them_back(storage, monkeypatch):
    """Many objects of many ranges read at once, one of them failing midway: every range's permit comes back,
    and the values are those of the local reads."""
    monkeypatch.setattr(_remote, "REQUEST_BYTES", 1 << 14)
    keys = ["big.plt", *(f"sweep/run{r:02d}.plt" for r in range(RUNS)), "bad/spoiled.plt"]
    with pytest.raises(vantros.PlotFileError):
        vantros.read_many([url(k) for k in keys], storage_options=storage["options"], max_workers=len(keys))
    plots = vantros.read_many([url(k) for k in keys[:-1]], storage_options=storage["options"],
                              max_workers=len(keys))
    for plot, path in zip(plots, [storage["big"], *storage["sweep"]]):
        assert_same_values(plot, vantros.read(path), plot.path)
    taken = [_remote._PERMITS.acquire(blocking=False) for _ in range(_remote.IN_FLIGHT)]
    for _ in range(sum(taken)):
        _remote._PERMITS.release()
    assert all(taken)


def test_benchmark_runs_on_small_files(tmp_path):
    """benchmarks/remote_read.py with its own server, on a few small files: every way of fetching gives the
    local read's values (it checks them) and the figures come out, outside the checkout."""
    script = Path(__file__).resolve().parents[2] / "benchmarks" / "remote_read.py"
    done = subprocess.run([sys.executable, str(script), "--files", "3", "--blocks", "50", "--large-blocks", "3000",
                           "--many", "3", "--many-blocks", "2000", "--rounds", "1", "--data-dir", str(tmp_path / "data"),
                           "--out", str(tmp_path / "out")], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    figures = json.loads((tmp_path / "out" / "remote_read.json").read_text())
    cases = [row["case"] for row in figures["rows"]]
    assert {"large, S3 ranges in flight", "large, S3 fsspec background cache", "sweep, S3",
            "many, S3 ranges in flight", "many, S3 fsspec background cache"} <= set(cases) and len(cases) == 11
    assert all(row["seconds"] > 0 for row in figures["rows"])
    assert set(figures["background_vs_ranges"]) == {"large", "many"}


def test_file_url_is_read_as_its_local_path(storage):
    """file:// goes to the native reader's own read of the path (split over threads), named by the URL."""
    stats = {}
    given = Path(storage["big"]).as_uri()
    plot = read_source(given, ReadRequest(None, threads=4, stats=stats))
    assert stats["stretches"] > 1 and stats["fallback"] is None and stats["requests"] == 0, stats
    assert_same_values(plot, vantros.read(storage["big"]), given)
    listed = vantros.read_many(Path(storage["sweep"][0]).parent.as_uri() + "/run0[23].plt")
    assert [p.path for p in listed] == [Path(p).as_uri() for p in storage["sweep"][2:4]]


def test_a_url_cannot_be_followed(storage):
    with pytest.raises(ValueError, match="a URL cannot be followed"):
        next(iter(vantros.follow(url("sweep/run00.plt"))))
    done = subprocess.run([sys.executable, "-m", "vantros", "info", "--follow", url("sweep/run00.plt")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and "--follow follows a local FILE, not a URL" in done.stderr


def _digest(values):
    return hashlib.sha256(np.ascontiguousarray(values).tobytes()).hexdigest()


def test_many_objects_of_several_ranges_read_side_by_side_end(storage):
    """Sixteen objects of two ranges each, read by more threads than there are permits (read_many, and the
    command line's -j): each reader that took a range fetched ahead would have waited for a second permit
    that the others held. In a child process, whose timeout ends a read that hangs."""
    s3 = s3_server.client(storage["endpoint"])
    paths = [storage["sweep"][k % RUNS] for k in range(16)]
    urls = [url(f"many/run{k:02d}.plt") for k in range(16)]
    for key, path in zip(urls, paths):
        s3.put_object(Bucket=BUCKET, Key=key.split("/", 3)[3], Body=Path(path).read_bytes())
    request_bytes = min(os.path.getsize(p) for p in paths) * 9 // 10  # 2 ranges each
    code = f"""
        import hashlib, json
        import numpy as np
        import vantros
        from vantros import _remote
        from vantros._cli import main
        _remote.REQUEST_BYTES = {request_bytes}
        options = {storage['options']!r}
        urls = {urls!r}
        assert len(urls) > _remote.IN_FLIGHT
        for _ in range(3):
            plots = vantros.read_many(urls, storage_options=options, max_workers=len(urls))
        assert main(["info", "-q", "--json", "-j", str(len(urls)), "--storage-options", json.dumps(options),
                     *urls]) == 0
        taken = [_remote._PERMITS.acquire(blocking=False) for _ in range(_remote.IN_FLIGHT)]
        assert all(taken), "a permit was not given back"
        print(json.dumps([hashlib.sha256(np.ascontiguousarray(p.values).tobytes()).hexdigest() for p in plots]))
    """
    done = run_python(code, timeout=90)
    assert json.loads(done.stdout.decode().splitlines()[-1]) == [_digest(vantros.read(p).values) for p in paths]


@pytest.fixture
def replaced_object(storage, tmp_path):
    """A plot file of several ranges, and another of its size whose bytes after the first range differ: what
    takes its name in the bucket (or another file system) while it is read."""
    first = Path(storage["sweep"][3]).read_bytes()
    request_bytes = len(first) // 5
    second = first[:request_bytes] + first[request_bytes:].replace(b"3", b"4")
    assert len(second) == len(first) and second != first
    path = tmp_path / "first.plt"
    path.write_bytes(first)
    return {"first": first, "second": second, "local": str(path), "request_bytes": request_bytes}


def _replaced_during_the_read(monkeypatch, put):
    """Ranges fetched one at a time, ``put`` replacing the object once: when the first range was served, or
    when the read opens the object's file."""
    done = []

    def once():
        if not done:
            done.append(True)
            put()

    original = _remote.Ranges._fetch

    def fetch(self, start, end):
        data = original(self, start, end)
        if start == 0:
            once()
        return data

    monkeypatch.setattr(_remote, "REQUESTS_AT_ONCE", 1)
    monkeypatch.setattr(_remote.Ranges, "_fetch", fetch)
    return once


@pytest.mark.parametrize("store", ["s3", "http", "s3 versions", "memory"])
def test_object_replaced_during_a_read_is_never_a_mix_of_both(storage, replaced_object, monkeypatch, store,
                                                                capsys):
    """S3 pins the ETag of the version opened (If-Match on every range), and so do the HTTP requests (the
    server's public object by http://): a later range of another version fails the read with
    FileChangedError. A versioned bucket read with ``version_aware`` gives the version opened, and so does
    memory://, whose files are copies of one version."""
    monkeypatch.setattr(_remote, "REQUEST_BYTES", replaced_object["request_bytes"])
    s3 = s3_server.client(storage["endpoint"])
    options = dict(storage["options"])
    if store == "memory":
        memory = importlib.import_module("fsspec").filesystem("memory")
        source, options = "memory://replaced/run.plt", None
        memory.pipe("/replaced/run.plt", replaced_object["first"])
        once = _replaced_during_the_read(monkeypatch, lambda: memory.pipe("/replaced/run.plt",
                                                                          replaced_object["second"]))
        opened = type(memory)._open

        def open_then_replace(self, path, *args, **kwargs):
            found = opened(self, path, *args, **kwargs)
            once()
            return found

        monkeypatch.setattr(type(memory), "_open", open_then_replace)
    else:
        bucket = BUCKET
        if store == "s3 versions":
            bucket = "versions"
            s3.create_bucket(Bucket=bucket)
            s3.put_bucket_versioning(Bucket=bucket, VersioningConfiguration={"Status": "Enabled"})
            options["version_aware"] = True
        source = f"s3://{bucket}/replaced/run.plt"
        if store == "http":
            _optional("aiohttp")
            source, options = f"{storage['endpoint']}/{bucket}/replaced/run.plt", None
        s3.put_object(Bucket=bucket, Key="replaced/run.plt", Body=replaced_object["first"], ACL="public-read")
        _replaced_during_the_read(monkeypatch, lambda: s3.put_object(
            Bucket=bucket, Key="replaced/run.plt", Body=replaced_object["second"], ACL="public-read"))
    if store in ("s3 versions", "memory"):
        assert_same_values(vantros.read(source, storage_options=options), vantros.read(replaced_object["local"]),
                           source)
        return
    with pytest.raises(vantros.FileChangedError) as caught:
        vantros.read(source, storage_options=options)
    assert (caught.value.path, caught.value.change) == (source, "changed")
    assert str(caught.value) == f"{source}: {_remote.CHANGED}"
    if store == "http":
        return
    s3.put_object(Bucket=bucket, Key="replaced/run.plt", Body=replaced_object["first"])
    _replaced_during_the_read(monkeypatch, lambda: s3.put_object(Bucket=bucket, Key="replaced/run.plt",
                                                                 Body=replaced_object["second"]))
    capsys.readouterr()
    assert main(["info", "-q", "--storage-options", json.dumps(options), source]) == 1
    assert capsys.readouterr().err.splitlines() == [f"{source}: {_remote.CHANGED}"]


class _NoRanges(http.server.SimpleHTTPRequestHandler):
    """Python's own file server, which answers a ranged GET with the whole file (200); its GETs noted."""

    def do_GET(self):
        self.server.gets.append((self.headers.get("Range"), self.headers.get("X-Run")))
        super().do_GET()

    def log_message(self, *args):
        pass


@pytest.fixture
def http_files(tmp_path):
    """http.server on 127.0.0.1 serving a folder, started and stopped here: its URL and what it was asked."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(_NoRanges, directory=str(tmp_path)))
    server.gets = []
    server.handle_error = lambda request, address: None  # (a probe's client that closes early)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield {"folder": tmp_path, "url": f"http://127.0.0.1:{server.server_address[1]}", "gets": server.gets}
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=30)


@pytest.mark.parametrize("name", ["run.plt", "run.plt.gz"])
def test_server_without_ranges_is_read_as_one_stream(storage, http_files, monkeypatch, name):
    _optional("aiohttp")
    local = Path(storage["big"])
    data = local.read_bytes()
    (http_files["folder"] / name).write_bytes(gzip.compress(data, 1) if name.endswith(".gz") else data)
    monkeypatch.setattr(_remote, "REQUEST_BYTES", 1 << 16)
    stats = {}
    request = ReadRequest(None, stats=stats, storage_options={"headers": {"X-Run": "42"}})
    plot = read_source(f"{http_files['url']}/{name}", request)
    assert_same_values(plot, vantros.read(str(local)), f"{http_files['url']}/{name}")
    gets = http_files["gets"]
    assert [r for r, _ in gets].count(None) == 1 and len(gets) <= 2 and stats["requests"] == 0, gets
    assert all(run == "42" for _, run in gets), gets  # (the options' headers on every request)


@pytest.mark.parametrize("options, sources", [
    ({"client_kwargs": 5}, [url("sweep/run00.plt")]),
    ({"endpoint_url": 5}, [url("sweep/run00.plt"), url("sweep/run01.plt")]),
    ({"retries": "x"}, [url("sweep/run00.plt")]),
    ({"config_kwargs": 3}, [url("sweep/run*.plt")]),
    ({"token": {"a": "TOKEN-VALUE-77"}}, [url("sweep/run00.plt")]),
    ({}, [url("sweep/run00.plt"), "s3://not_a_bucket!/run00.plt"]),
], ids=["client_kwargs", "endpoint_url, two files", "retries", "config_kwargs, pattern", "token",
        "bucket name, two files"])
def test_storage_options_the_file_system_refuses_are_a_usage_error(storage, options, sources):
    """Exit code 2 and one line, no credential in it, also from the threads that read two files at once."""
    given = {"endpoint_url": storage["endpoint"], "key": "KEY-VALUE-12", "secret": "SECRET-VALUE-34", **options}
    done = subprocess.run([sys.executable, "-m", "vantros", "info", "-q", "-j", str(len(sources)),
                           "--storage-options", json.dumps(given), *sources], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 2 and len(done.stderr.splitlines()) == 1, done.stderr
    assert done.stderr.startswith("vantros info: error: s3://") and "Traceback" not in done.stderr
    assert not any(value in done.stderr for value in ("KEY-VALUE-12", "SECRET-VALUE-34", "TOKEN-VALUE-77"))


@pytest.mark.parametrize("end", ["interrupted", "abandoned"])
def test_permits_come_back_when_a_read_ends_early(end):
    """Ctrl-C while a range is fetched, and a stream dropped unclosed: the permits of its ranges come back."""
    size, request_bytes = 40, 4

    def fetch(start, end_):
        if end == "interrupted" and start >= 2 * request_bytes:
            raise KeyboardInterrupt
        return bytes(end_ - start)

    stream = _remote.Ranges(fetch, "mem://x", size, request_bytes=request_bytes, at_once=3)
    buffer = bytearray(request_bytes)
    assert stream.readinto(buffer) == request_bytes
    if end == "interrupted":
        with pytest.raises(KeyboardInterrupt):
            while stream.readinto(buffer):
                pass
        stream.close()
    else:
        del stream  # (closed once the ranges under way are fetched and nothing holds it)
    gc.collect()
    taken = [_remote._PERMITS.acquire(timeout=30) for _ in range(_remote.IN_FLIGHT)]
    for _ in range(sum(taken)):
        _remote._PERMITS.release()
    assert all(taken)


def test_the_test_extra_brings_the_s3_server_alone():
    """The suite's server is moto's S3 and IAM services on its web server (the s3-server extra, in the test
    extra): not moto[server], whose other services' requirements (cfn-lint, sympy, docker, ...) made the
    test extra a third larger and pip's resolution of it three times as long."""
    from importlib.metadata import requires

    from packaging.requirements import Requirement

    by_extra = {}
    for text in requires("tarvel"):
        requirement = Requirement(text)
        extra = next((e for e in ("s3-server", "test") if requirement.marker and requirement.marker.evaluate(
            {"extra": e})), None)
        by_extra.setdefault(extra, []).append(requirement)
    server = {r.name: r.extras for r in by_extra["s3-server"]}
    assert server == {"moto": {"s3"}, "flask": set(), "flask-cors": set()}, server
    assert any(r.name == "tarvel" and "s3-server" in r.extras for r in by_extra["test"])
    assert not any(r.name == "moto" and r.extras - {"s3"} for extra in by_extra.values() for r in extra)
