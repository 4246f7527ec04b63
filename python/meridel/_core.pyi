# The raw boundary: each function returns its report as one JSON text.
import os
from typing import Optional, Sequence, Tuple, Union

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Point = Tuple[float, float]

__version__: str

def scan_feed(
    path: _Path,
    *,
    max_entry_bytes: Optional[int] = ...,
    max_total_bytes: Optional[int] = ...,
    max_rows: Optional[int] = ...,
    max_columns: Optional[int] = ...,
    max_notices_per_file: Optional[int] = ...,
    reference_date: Optional[str] = ...,
    reference_time: Optional[str] = ...,
) -> str: ...
def repair_feed(
    path: _Path,
    output: _Path,
    *,
    max_entry_bytes: Optional[int] = ...,
    max_total_bytes: Optional[int] = ...,
    max_rows: Optional[int] = ...,
    max_columns: Optional[int] = ...,
    max_notices_per_file: Optional[int] = ...,
    reference_date: Optional[str] = ...,
    reference_time: Optional[str] = ...,
) -> str: ...
def crop_feed(
    path: _Path,
    output: _Path,
    *,
    bbox: Optional[Tuple[float, float, float, float]] = ...,
    polygon: Optional[Sequence[Sequence[Sequence[_Point]]]] = ...,
    start_date: Optional[str] = ...,
    end_date: Optional[str] = ...,
    full_trips_only: bool = ...,
    routes: Optional[Sequence[str]] = ...,
    exclude_trips: Optional[Sequence[str]] = ...,
    max_entry_bytes: Optional[int] = ...,
    max_total_bytes: Optional[int] = ...,
    max_rows: Optional[int] = ...,
    max_columns: Optional[int] = ...,
    max_notices_per_file: Optional[int] = ...,
    reference_date: Optional[str] = ...,
    reference_time: Optional[str] = ...,
) -> str: ...
