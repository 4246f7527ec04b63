import csv
import ctypes
import io
import json
import os
import shutil
import subprocess
import sys
import zipfile
import zlib

import pytest

import meridel
from feeds import (BZIP2, DEFLATED, LZMA, MINIMAL, REAL_FEEDS, STORED, ZSTD, codes, entry, feed, notices, raw_zip,
                   scan, zip_bytes)

STOPS = "stop_id,stop_name\nS1,One\n"


@pytest.mark.parametrize("data", [b"", b"x" * 21, b"PK\x05\x06" + b"\0" * 10, b"not a zip at all" * 100])
def test_not_a_zip(tmp_path, data):
    with pytest.raises(OSError) as info:
        scan(tmp_path, data)
    assert str(info.value) == "not a readable zip: no end-of-central-directory record found"


def test_bytes_after_the_archive_are_invisible(tmp_path):
    data = zip_bytes(MINIMAL)
    assert scan(tmp_path, data + b"PK\x03\x04 trailing junk" * 50) == scan(tmp_path, data, name="clean.zip")


def test_truncated_directory(tmp_path):
    data = zip_bytes(MINIMAL)
    cut = data.rfind(b"PK\x01\x02")  # the last directory record loses its bytes
    broken = data[:cut + 10] + data[cut + 46 + len("feed_info.txt"):]
    with pytest.raises(OSError, match="^not a readable zip: "):
        scan(tmp_path, broken)


def test_entry_count_limit(tmp_path):
    def declaring(count):
        data = bytearray(zip_bytes({"stops.txt": STOPS}))
        eocd = data.rfind(b"PK\x05\x06")
        data[eocd + 8:eocd + 12] = count.to_bytes(2, "little") * 2
        return bytes(data)
    with pytest.raises(OSError) as info:
        scan(tmp_path, declaring(4097))
    assert str(info.value) == "not a readable zip: archive declares 4097 entries, over the 4096-entry limit"
    # 4096 passes the limit and then fails on the directory that is not there.
    with pytest.raises(OSError) as info:
        scan(tmp_path, declaring(4096))
    assert "4096-entry limit" not in str(info.value)


def test_member_classification(tmp_path):
    data = zip_bytes([("gtfs/", b""), ("gtfs/stops.txt", STOPS), ("Stops.txt", STOPS), ("readme.md", "hi"),
                      ("locations.geojson", "{}"), ("stops.txt", STOPS), ("nested/notes.txt", "x")])
    report = scan(tmp_path, data)
    found = [(n["code"], n["severity"], n["context"].get("filename")) for n in report["notices"]
             if n["code"] in ("invalid_input_files_in_subfolder", "unknown_file")]
    assert found == [("invalid_input_files_in_subfolder", "ERROR", "gtfs/stops.txt"),
                     ("unknown_file", "INFO", "Stops.txt"),
                     ("unknown_file", "INFO", "readme.md")]
    assert report["row_counts"] == {"stops.txt": 1}
    assert not [n for n in report["notices"] if n["context"].get("filename") == "locations.geojson"]


def test_duplicate_names(tmp_path):
    entries = [entry("stops.txt", STOPS), entry("stops.txt", STOPS), entry("agency.txt", MINIMAL["agency.txt"])]
    report = scan(tmp_path, raw_zip(entries))
    assert notices(report, "duplicate_zip_entry") == [
        {"code": "duplicate_zip_entry", "context": {"filename": "stops.txt"}, "severity": "ERROR"}]
    assert "stops.txt" not in report["row_counts"]
    assert report["incomplete"] == ["stops.txt"]
    missing = [n["context"]["filename"] for n in notices(report, "missing_required_file")]
    assert "stops.txt" not in missing and "routes.txt" in missing


def test_entry_budget_on_declared_size(tmp_path):
    report = scan(tmp_path, raw_zip([entry("stops.txt", "x" * 101, method=STORED)]), max_entry_bytes=100)
    [n] = notices(report, "unreadable_file")
    assert n["context"] == {"filename": "stops.txt", "budgets": ["max_entry_bytes"],
                            "message": "declares 101 uncompressed bytes, over the 100-byte budget"}
    assert report["incomplete"] == ["stops.txt"]


def test_total_budget_spans_members(tmp_path):
    body = "stop_id\n" + "S\n" * 296
    assert len(body) == 600
    data = raw_zip([entry("stops.txt", body), entry("agency.txt", body.replace("stop_id", "agency_"))])
    report = scan(tmp_path, data, max_total_bytes=1000)
    [n] = notices(report, "unreadable_file")
    assert n["context"] == {"filename": "agency.txt", "budgets": ["max_total_bytes"],
                            "message": "declares 600 uncompressed bytes, over the 400-byte budget"}
    assert report["row_counts"] == {"stops.txt": 296}


def test_member_that_inflates_beyond_its_declared_size(tmp_path):
    # Declares 10 bytes, inflates to 50 MB: read stops after allowed + 1 bytes.
    bomb = entry("stops.txt", "stop_id\n" + "0" * 50_000_000, declared=10)
    report = scan(tmp_path, raw_zip([bomb]), max_entry_bytes=1000)
    [n] = notices(report, "unreadable_file")
    assert n["context"] == {"filename": "stops.txt", "budgets": ["max_entry_bytes"],
                            "message": "exceeds the 1000-byte budget"}


def test_checksum_mismatch_is_a_read_error(tmp_path):
    report = scan(tmp_path, raw_zip([entry("stops.txt", STOPS, crc=12345)]))
    [n] = notices(report, "unreadable_file")
    assert n["context"]["filename"] == "stops.txt" and n["context"]["message"]
    assert report["incomplete"] == ["stops.txt"]


@pytest.mark.parametrize("method, flags, word", [(6, 0, "Implode (6)"), (77, 0, "77"), (DEFLATED, 1, "encrypt")])
def test_unreadable_methods_name_the_method(tmp_path, method, flags, word):
    e = entry("stops.txt", STOPS, method=STORED)
    e["method"], e["flags"] = method, flags
    report = scan(tmp_path, raw_zip([e, entry("routes.txt", MINIMAL["routes.txt"])]))
    [n] = notices(report, "unreadable_file")
    assert word in n["context"]["message"]
    assert report["row_counts"] == {"routes.txt": 1}


@pytest.mark.parametrize("compression", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2,
                                         zipfile.ZIP_LZMA])
def test_codecs_of_python_zipfile(tmp_path, compression):
    report = scan(tmp_path, zip_bytes(MINIMAL, compression))
    assert report["row_counts"]["stop_times.txt"] == 2
    assert not notices(report, "unreadable_file")


def test_zstandard_member(tmp_path):
    pytest.importorskip("zstandard")
    report = scan(tmp_path, raw_zip([entry(name, text, method=ZSTD) for name, text in MINIMAL.items()]))
    assert report["row_counts"]["stop_times.txt"] == 2
    assert not notices(report, "unreadable_file")


# ---- members that 7-Zip writes: Deflate64 and PPMd ----------------------------

needs_7z = pytest.mark.skipif(not shutil.which("7z"), reason="7z is not installed")


def libarchive_loads():
    try:
        ctypes.CDLL("libarchive.so.13")
        return True
    except OSError:
        return False


def seven_zip(folder, members, method):
    """An archive of (name, bytes) members that 7-Zip packs with `method` (its -mm= name)."""
    folder.mkdir()
    for name, data in members:
        (folder / name).write_bytes(data)
    subprocess.run(["7z", "a", "-tzip", "-mm=" + method, "out.zip"] + [name for name, _ in members], cwd=folder,
                   check=True, stdout=subprocess.DEVNULL)
    return folder / "out.zip"


METHOD_NUMBER = {"Deflate64": 9, "PPMd": 98}


def without_paths(report, *paths):
    text = json.dumps(report, sort_keys=True)
    for i, path in enumerate(paths):
        text = text.replace(str(path), "PATH%d" % i)
    return json.loads(text)


@needs_7z
@pytest.mark.parametrize("method", ["Deflate64", "PPMd"])
def test_a_real_feed_repacked_scans_repairs_and_crops_as_the_deflate_original(tmp_path, method):
    if method == "PPMd" and not libarchive_loads():
        pytest.skip("libarchive is not installed")
    source = REAL_FEEDS / "sample-cairns.zip"
    if not source.is_file():
        pytest.skip("real feeds not available")
    with zipfile.ZipFile(source) as z:
        members = [(i.filename, z.read(i)) for i in z.infolist() if not i.is_dir()]
    repacked = seven_zip(tmp_path / method, members, method)
    with zipfile.ZipFile(repacked) as z:
        assert z.getinfo("stop_times.txt").compress_type == METHOD_NUMBER[method]
    # The middle half of the stops, so that the crop keeps some trips and drops others.
    with zipfile.ZipFile(source) as z:
        stops = list(csv.DictReader(io.StringIO(z.read("stops.txt").decode("utf-8-sig"))))
    lats = sorted(float(s["stop_lat"]) for s in stops if s["stop_lat"])
    lons = sorted(float(s["stop_lon"]) for s in stops if s["stop_lon"])
    bbox = (lons[len(lons) // 4], lats[len(lats) // 4], lons[3 * len(lons) // 4], lats[3 * len(lats) // 4])

    reports = {}
    for name, path in (("deflate", source), (method, repacked)):
        out = tmp_path / (name + "-out")
        out.mkdir()
        reports[name] = {
            "scan": meridel.scan_feed(str(path), reference_date="20240801"),
            "repair": without_paths(meridel.repair_feed(str(path), out / "repaired.zip", reference_date="20240801"),
                                    path, out),
            "crop": without_paths(meridel.crop_feed(str(path), out / "cropped.zip", bbox=bbox), path, out),
        }
        with zipfile.ZipFile(out / "repaired.zip") as z:
            # Repaired members are written anew as Deflate, whatever the source's method.
            reports[name]["repaired"] = {i.filename: (i.compress_type, z.read(i)) for i in z.infolist()}
        with zipfile.ZipFile(out / "cropped.zip") as z:
            reports[name]["cropped"] = {i.filename: z.read(i) for i in z.infolist()}
    assert not [n for n in reports[method]["scan"]["notices"] if n["code"] == "unreadable_file"]
    for part in ("scan", "repair", "crop", "repaired", "cropped"):
        assert reports[method][part] == reports["deflate"][part], part


@needs_7z
@pytest.mark.parametrize("method", ["Deflate64", "PPMd"])
def test_unread_members_are_copied_as_7zip_packed_them(tmp_path, method):
    if method == "PPMd" and not libarchive_loads():
        pytest.skip("libarchive is not installed")
    members = [(name, text.encode()) for name, text in MINIMAL.items()] + [("notes.md", b"hello " * 1000)]
    repacked = seven_zip(tmp_path / "in", members, method)
    meridel.repair_feed(str(repacked), tmp_path / "out.zip")
    with zipfile.ZipFile(repacked) as before, zipfile.ZipFile(tmp_path / "out.zip") as after:
        kept = after.getinfo("notes.md")
        assert kept.compress_type == before.getinfo("notes.md").compress_type == METHOD_NUMBER[method]
        assert kept.compress_size == before.getinfo("notes.md").compress_size
        assert after.getinfo("stops.txt").compress_type == zipfile.ZIP_DEFLATED


@pytest.mark.skipif(not libarchive_loads(), reason="libarchive is not installed")
def test_a_ppmd_model_over_the_budget_is_refused_before_decoding(tmp_path):
    # Order 6, 16 MiB of model, restore method 0; the rest is never read.
    e = entry("stops.txt", STOPS, method=STORED)
    e["method"], e["data"] = 98, bytes([0xF5, 0x00]) + b"\xff" * 64
    report = scan(tmp_path, raw_zip([e, entry("routes.txt", MINIMAL["routes.txt"])]), max_entry_bytes=1 << 20)
    [n] = notices(report, "unreadable_file")
    assert n["context"] == {"filename": "stops.txt", "budgets": ["max_entry_bytes"],
                            "message": "PPMd model needs 16777216 bytes of memory, over the 1048576-byte budget"}
    assert report["row_counts"] == {"routes.txt": 1}


def test_without_libarchive_a_ppmd_member_says_what_it_needs(tmp_path):
    e = entry("stops.txt", STOPS, method=STORED)
    e["method"] = 98
    path = tmp_path / "feed.zip"
    path.write_bytes(raw_zip([e, entry("routes.txt", MINIMAL["routes.txt"])]))
    child = "import json, sys, meridel; print(json.dumps(meridel.scan_feed(sys.argv[1])))"
    env = dict(os.environ, MERIDEL_LIBARCHIVE="/nonexistent/libarchive.so.13")
    done = subprocess.run([sys.executable, "-c", child, str(path)], env=env, check=True, capture_output=True,
                          text=True)
    report = json.loads(done.stdout)
    [n] = notices(report, "unreadable_file")
    assert n["context"] == {
        "filename": "stops.txt",
        "message": "reading PPMd needs libarchive, which could not be loaded: "
                   "/nonexistent/libarchive.so.13: cannot open shared object file: No such file or directory"}
    assert report["row_counts"] == {"routes.txt": 1}
    # The text report shows the message whole, the library's name with it.
    shown = subprocess.run([sys.executable, "-m", "meridel", "scan", "--no-reference-date", str(path)], env=env,
                           capture_output=True, text=True)
    assert f'message {json.dumps(n["context"]["message"])}' in shown.stdout, shown.stdout


def stored_bytes(path, name):
    """A member's data as the archive stores it (compressed)."""
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(name)
    with open(path, "rb") as f:
        f.seek(info.header_offset + 26)
        name_len, extra_len = int.from_bytes(f.read(2), "little"), int.from_bytes(f.read(2), "little")
        f.seek(info.header_offset + 30 + name_len + extra_len)
        return f.read(info.compress_size)


@needs_7z
@pytest.mark.skipif(not libarchive_loads(), reason="libarchive is not installed")
def test_a_crop_holds_a_streamed_ppmd_model_to_the_budgets_as_a_scan_does(tmp_path):
    # Only stop_times.txt, which crop streams, in PPMd with a 256 MiB model.
    rows = "".join("T1,08:%02d:00,08:%02d:00,S%d,%d\n" % (i % 60, i % 60, i % 2 + 1, i) for i in range(1, 2000))
    stop_times = ("trip_id,arrival_time,departure_time,stop_id,stop_sequence\n" + rows).encode()
    packed = stored_bytes(seven_zip(tmp_path / "7z", [("stop_times.txt", stop_times)], "PPMd:mem=256m"),
                          "stop_times.txt")
    # 7-Zip shrinks the model to fit so small a text; a larger one decodes it alike.
    head = (packed[0] | packed[1] << 8) | 0xFF << 4
    ppmd = {"name": "stop_times.txt", "data": bytes([head & 0xFF, head >> 8]) + packed[2:], "method": 98,
            "crc": zlib.crc32(stop_times), "size": len(stop_times)}
    path = tmp_path / "feed.zip"
    path.write_bytes(raw_zip([entry(n, t) for n, t in MINIMAL.items() if n != "stop_times.txt"] + [ppmd]))
    [n] = notices(meridel.scan_feed(str(path), max_entry_bytes=500000), "unreadable_file")
    assert n["context"] == {"filename": "stop_times.txt", "budgets": ["max_entry_bytes"],
                            "message": "PPMd model needs 268435456 bytes of memory, over the 500000-byte budget"}
    # The crop streams the member, in a child whose peak memory is its own. The model is
    # allocated whole but its pages are touched only as it grows: the address space tells.
    child = ("import sys, meridel\n"
             "try:\n"
             "    meridel.crop_feed(sys.argv[1], sys.argv[2], bbox=(20, 50, 22, 53), max_entry_bytes=500000)\n"
             "    print('cropped')\n"
             "except Exception as e:\n"
             "    print(type(e).__name__, e)\n"
             "print([int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmPeak:')][0])\n")
    env = dict(os.environ, MERIDEL_THREADS="1", MALLOC_ARENA_MAX="1")
    done = subprocess.run([sys.executable, "-c", child, str(path), str(tmp_path / "out.zip")], check=True,
                          capture_output=True, text=True, env=env)
    outcome, peak_kib = done.stdout.splitlines()
    assert outcome == "OSError stop_times.txt exceeds max_entry_bytes (500000); raise it to crop this feed"
    assert int(peak_kib) < 160 * 1024
    assert not (tmp_path / "out.zip").exists()
    # With the budget above the model, the same member crops.
    cropped = meridel.crop_feed(str(path), tmp_path / "out.zip", bbox=(20, 50, 22, 53))
    assert cropped["row_counts"]["stop_times.txt"] == 1999
