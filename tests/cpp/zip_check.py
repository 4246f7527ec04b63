"""What Python's zipfile and Info-ZIP's unzip make of an archive, for the C++
writer tests: `zip_check.py ARCHIVE [--password P] [--count]`.

Prints "testzip ok" (or the first bad member), then one line per member
(name|flag bits|method|date time|mode|made-by system|size|compressed size|CRC)
or, with --count, just the member count, then "unzip ok", the tool's
complaint, or "unzip absent".
"""
import argparse
import shutil
import subprocess
import zipfile

parser = argparse.ArgumentParser()
parser.add_argument("archive")
parser.add_argument("--password", default=None)
parser.add_argument("--count", action="store_true")
args = parser.parse_args()

with zipfile.ZipFile(args.archive) as z:
    if args.password is not None:
        z.setpassword(args.password.encode())
    bad = z.testzip()
    print("testzip", "ok" if bad is None else bad)
    infos = z.infolist()
    if args.count:
        print(len(infos))
    else:
        for i in infos:
            print(
                i.filename,
                i.flag_bits,
                i.compress_type,
                "%04d-%02d-%02d %02d:%02d:%02d" % i.date_time,
                oct(i.external_attr >> 16),
                i.create_system,
                i.file_size,
                i.compress_size,
                "%08x" % i.CRC,
                sep="|",
            )

if shutil.which("unzip"):
    command = ["unzip", "-tqq"]
    if args.password is not None:
        command += ["-P", args.password]
    r = subprocess.run(command + [args.archive], capture_output=True, stdin=subprocess.DEVNULL)
    out = (r.stdout + r.stderr).decode(errors="replace").strip()
    print("unzip", "ok" if r.returncode == 0 else "failed (%d): %s" % (r.returncode, out))
else:
    print("unzip absent")
