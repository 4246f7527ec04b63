"""Examine, repair and crop GTFS Schedule feeds."""

import json as _json

from . import _core

__version__ = _core.__version__


def scan_feed(path, **options):
    """Scan the feed at `path` and return the scan report as a dict."""
    return _json.loads(_core.scan_feed(path, **options))


def repair_feed(path, output, **options):
    """Repair the feed at `path` into `output` and return the repair report as a dict."""
    return _json.loads(_core.repair_feed(path, output, **options))


def crop_feed(path, output, **options):
    """Crop the feed at `path` into `output` and return the crop report as a dict."""
    return _json.loads(_core.crop_feed(path, output, **options))


__all__ = ["scan_feed", "repair_feed", "crop_feed", "__version__"]
