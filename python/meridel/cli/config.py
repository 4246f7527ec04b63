"""The defaults a project keeps for `meridel scan` and `scan-many`, and the
extended checks a command runs: its options over those defaults.

The defaults live in a meridel.toml (keys at the top level) or in the
[tool.meridel] table of a pyproject.toml, in the working folder or the
nearest folder above it that has one; in one folder meridel.toml wins. A
pyproject.toml without that table is no configuration, and the search goes
on above it."""

from __future__ import annotations

import argparse
import difflib
import importlib
import os
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

from ..codes import CODES
from .exits import EXIT_USAGE, CommandError, shown

CONFIG_FILE = "meridel.toml"
PYPROJECT = "pyproject.toml"
FAIL_ON = ("error", "warning", "info", "never")
KEYS = ("extended", "select", "ignore", "fail-on")


@dataclass
class Config:
    """What a configuration file sets; None for a key it leaves out."""

    path: Optional[str] = None
    extended: Optional[bool] = None
    select: Optional[List[str]] = None
    ignore: Optional[List[str]] = None
    fail_on: Optional[str] = None

    def where(self, key: str) -> str:
        table = "[tool.meridel] " if self.path and os.path.basename(self.path) == PYPROJECT else ""
        return f"{shown(self.path or '')}: {table}{key}"


def _toml(path: str) -> Any:
    for name in ("tomllib", "tomli"):
        try:
            return importlib.import_module(name)
        except ImportError:
            continue
    raise CommandError(f"{shown(path)}: reading a configuration file needs Python 3.11 or the tomli package "
                       "(pip install tomli)", EXIT_USAGE)


def _parse(path: str, text: str) -> Dict[str, Any]:
    toml = _toml(path)
    try:
        data: Dict[str, Any] = toml.loads(text)
    except toml.TOMLDecodeError as e:
        raise CommandError(f"{shown(path)}: not valid TOML: {e}", EXIT_USAGE) from None
    except RecursionError:
        raise CommandError(f"{shown(path)}: not valid TOML: nested too deeply", EXIT_USAGE) from None
    except Exception as e:  # whatever else the parser meets, the file is what is wrong
        raise CommandError(f"{shown(path)}: cannot be read as TOML: {type(e).__name__}: {e}", EXIT_USAGE) from None
    return data


def _read(path: str) -> str:
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise CommandError(f"cannot read the configuration file {shown(path)}: {e.strerror or e}",
                           EXIT_USAGE) from None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise CommandError(f"{shown(path)}: not UTF-8 text", EXIT_USAGE) from None


def _table(path: str, required: bool) -> Optional[Dict[str, Any]]:
    """The settings a file holds; None for a pyproject.toml without them
    (an error when the file was named rather than found)."""
    text = _read(path)
    if os.path.basename(path) != PYPROJECT:
        return _parse(path, text)
    # A project's pyproject.toml that never names meridel is none of our
    # business, even broken, and need not be parsed.
    tool = _parse(path, text).get("tool") if "meridel" in text else None
    table = tool.get("meridel") if isinstance(tool, dict) else None
    if table is None:
        if required:
            raise CommandError(f"{shown(path)}: no [tool.meridel] table", EXIT_USAGE)
        return None
    if not isinstance(table, dict):
        raise CommandError(f"{shown(path)}: tool.meridel must be a table", EXIT_USAGE)
    return table


def find_config(start: str) -> Optional[Tuple[str, Dict[str, Any]]]:
    """The nearest configuration from `start` upward, and its settings."""
    folder = os.path.abspath(start)
    while True:
        for name in (CONFIG_FILE, PYPROJECT):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                table = _table(path, required=False)
                if table is not None:
                    return path, table
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


def _names(config: Config, key: str, value: Any) -> List[str]:
    if not isinstance(value, list) or not all(isinstance(v, str) and v for v in value):
        raise CommandError(f"{config.where(key)}: expected a list of family names and codes, "
                           f"e.g. [\"unused\"], got {value!r}", EXIT_USAGE)
    if not value:
        raise CommandError(f"{config.where(key)}: an empty list; name at least one family or code, or leave "
                           f"the key out", EXIT_USAGE)
    return list(value)


def read_config(path: str, table: Dict[str, Any]) -> Config:
    config = Config(path)
    for key, value in table.items():
        if key == "extended":
            if not isinstance(value, bool):
                raise CommandError(f"{config.where(key)}: expected true or false, got {value!r}", EXIT_USAGE)
            config.extended = value
        elif key in ("select", "ignore"):
            setattr(config, key, _names(config, key, value))
        elif key == "fail-on":
            if value not in FAIL_ON:
                raise CommandError(f"{config.where(key)}: expected one of {', '.join(map(repr, FAIL_ON))}, "
                                   f"got {value!r}", EXIT_USAGE)
            config.fail_on = value
        else:
            close = difflib.get_close_matches(str(key), KEYS, n=1)
            hint = f" (did you mean {close[0]!r}?)" if close else ""
            raise CommandError(f"{config.where(repr(key))}: unknown key{hint}; the keys are "
                               f"{', '.join(KEYS)}", EXIT_USAGE)
    return config


def load_config(args: argparse.Namespace) -> Config:
    """The configuration `--config` names, else the one found from the
    working folder; none with `--no-config`."""
    if getattr(args, "no_config", False):
        return Config()
    named = getattr(args, "config", None)
    if named is not None:
        if not os.path.isfile(named):
            raise CommandError(f"--config {shown(named)}: no such file", EXIT_USAGE)
        return read_config(named, _table(named, required=True) or {})
    found = find_config(os.getcwd())
    return read_config(*found) if found else Config()


# Longer than any family or code by far: a name this long is no typo of one.
_NAME_SHOWN = 120


def _shown_name(name: str) -> str:
    """A name as given, quoted for a message: clipped as the notices clip a
    value, its control characters (a NUL too) escaped."""
    return repr(name if len(name) <= _NAME_SHOWN else name[:_NAME_SHOWN] + "…")


def check_names(names: List[str], where: str) -> None:
    """Refuses a name that is neither an extended family nor one of their codes."""
    from .. import check_families

    families = check_families()
    known = {f["name"] for f in families} | {c["code"] for f in families for c in f["codes"]}
    for name in names:
        if name in known:
            continue
        if name in CODES:
            raise CommandError(f"{where}: {name!r} is a code of the scan, which always runs; "
                               "--select and --ignore name extended checks", EXIT_USAGE)
        close = difflib.get_close_matches(name, sorted(known), n=1) if len(name) <= _NAME_SHOWN else []
        hint = f" (did you mean {close[0]!r}?)" if close else ""
        raise CommandError(f"{where}: unknown check family or code {_shown_name(name)}{hint}; the families are "
                           f"{', '.join(f['name'] for f in families)} (`python -m meridel.codes` lists their "
                           "codes)", EXIT_USAGE)


@dataclass
class Checks:
    """What a scan command runs: the extended checks or not, with which
    names, and the severity that fails it."""

    extended: bool
    select: Optional[List[str]]
    ignore: Optional[List[str]]
    fail_on: str

    def options(self) -> Dict[str, Any]:
        return {"select": self.select, "ignore": self.ignore}


def _split(values: Optional[List[List[str]]]) -> Optional[List[str]]:
    return None if values is None else [name for value in values for name in value]


def resolve_checks(args: argparse.Namespace) -> Checks:
    """The command's options over the configuration: --extended or
    --no-extended, else naming checks with --select or --ignore, else the
    file's `extended`, else whether the file names checks. Each of select,
    ignore and fail-on given on the command line replaces the file's."""
    config = load_config(args)
    select, ignore = _split(args.select), _split(args.ignore)
    if args.extended is False and (select is not None or ignore is not None):
        raise CommandError("--no-extended cannot be combined with --select or --ignore", EXIT_USAGE)
    if args.extended is not None:
        extended = bool(args.extended)
    elif select is not None or ignore is not None:
        extended = True
    elif config.extended is not None:
        extended = config.extended
    else:
        extended = config.select is not None or config.ignore is not None
    # The file's names are checked even where the command replaces them: a
    # typo there would surface on the next plain run anyway.
    for key in ("select", "ignore"):
        if getattr(config, key) is not None:
            check_names(getattr(config, key), config.where(key))
    for names, option in ((select, "--select"), (ignore, "--ignore")):
        if names is not None:
            check_names(names, option)
    return Checks(
        extended=extended,
        select=select if select is not None else config.select,
        ignore=ignore if ignore is not None else config.ignore,
        fail_on=args.fail_on or config.fail_on or "error",
    )
