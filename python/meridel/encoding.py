"""Hints for files that are not UTF-8: the core reports the bad bytes, this
says what the file most likely is, so that the user knows how to convert it."""

from __future__ import annotations

import os
import zipfile
from typing import Dict, List, Optional

from .results import ScanReport

_HEAD = 65536
_MOST_FILES = 20
# What a file in another encoding shows: bytes that are not UTF-8, or (UTF-16
# without a byte order mark, whose NULs are valid UTF-8) a header that names
# no known column.
_SYMPTOMS = {"invalid_character", "missing_required_column", "unknown_column", "csv_parsing_failed"}


def guess_encoding(head: bytes) -> Optional[str]:
    """The likely encoding of text that is not UTF-8, from its first bytes; None when unclear."""
    if head.startswith((b"\xff\xfe", b"\xfe\xff")):
        return "UTF-16"
    if head and head.count(0) * 4 >= len(head):
        return "UTF-16"  # without a byte order mark, every other byte of ASCII text is NUL
    try:
        head.decode("utf-8")
        return None
    except UnicodeDecodeError as e:
        if e.start >= len(head) - 3:
            return None  # only the cut at the end of the sample
    if all(b >= 0xA0 or b in b"\t\r\n" or 0x20 <= b < 0x7F or 0x80 <= b < 0xA0 for b in head):
        return "Latin-1 or Windows-1252"
    return None


def encoding_hints(path: str, report: ScanReport) -> List[str]:
    """One line per file of the archive at `path` that the report finds not
    UTF-8 and that looks like another encoding."""
    names = sorted({str(n["context"]["filename"]) for n in report["notices"]
                    if n["code"] in _SYMPTOMS and n["context"].get("filename")})
    if not names or not os.path.isfile(path):
        return []
    by: Dict[str, List[str]] = {}
    try:
        with zipfile.ZipFile(path) as archive:
            for name in names[:_MOST_FILES]:
                try:
                    with archive.open(name) as member:
                        head = member.read(_HEAD)
                except Exception:  # an archive the core read may still defeat zipfile
                    continue
                guess = guess_encoding(head)
                if guess:
                    by.setdefault(guess, []).append(name)
    except Exception:
        pass
    return [f"{', '.join(files)} {'looks' if len(files) == 1 else 'look'} like {guess} text: convert to UTF-8 "
            f"(e.g. iconv -f {'UTF-16' if guess == 'UTF-16' else 'WINDOWS-1252'} -t UTF-8)"
            for guess, files in by.items()]
