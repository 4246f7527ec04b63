"""Examine, repair and crop GTFS Schedule feeds."""

import json as _json

from . import _core

__version__ = _core.__version__


def scan_feed(path, **options):
    """Scan the feed at `path` and return the scan report as a dict."""
    return _json.loads(_core.scan_feed(path, **options))


__all__ = ["scan_feed", "__version__"]
