"""The shapes of the reports the three functions return."""

from __future__ import annotations

from typing import Any, Dict, List, Literal, Optional, TypedDict

Severity = Literal["INFO", "WARNING", "ERROR"]


class Notice(TypedDict):
    code: str
    context: Dict[str, Any]
    severity: Severity


class Moment(TypedDict):
    activeRoutes: int
    activeTrips: int
    baselineTrips: Optional[float]
    referenceDate: str
    referenceTime: Optional[str]
    stopsServed: int
    windowDays: int


class PredictedDistances(TypedDict):
    crow_fly: int
    shape_dist: int
    shape_linref: int


class DistanceReadiness(TypedDict):
    predicted: PredictedDistances
    skipped: int
    trips: int
    unprocessed: int
    varnok: str
    verdict: Optional[Literal["full", "straight_line", "partial"]]


class V1Fares(TypedDict):
    agencyAmbiguous: bool
    fares: int
    priceable: int
    routeCompatibility: Optional[float]


class V2Fares(TypedDict):
    legRules: bool
    present: bool
    priceable: int
    products: int
    transferRules: bool


class FareReadiness(TypedDict):
    transferPricing: Literal["present", "absent"]
    v1: V1Fares
    v2: V2Fares
    verdict: Literal["blocked", "computable", "partial", "absent"]


class Readiness(TypedDict):
    distances: Optional[DistanceReadiness]
    fares: Optional[FareReadiness]


class ScanReport(TypedDict):
    incomplete: List[str]
    moment: Optional[Moment]
    notices: List[Notice]
    readiness: Optional[Readiness]
    row_counts: Dict[str, int]
    service_window: Optional[List[str]]
    stop_bounds: Optional[List[float]]


class _FixBase(TypedDict):
    action: Literal["trim_whitespace", "default_value", "clear_reference", "drop_entity"]
    csvRowNumber: int
    filename: str
    triggered_by: str


class Fix(_FixBase, total=False):
    field: str
    new_value: str
    old_value: str


class RepairReport(TypedDict):
    fixes: List[Fix]
    remaining_notices: List[Notice]
    service_window: Optional[List[str]]


class DroppedRows(TypedDict):
    code: str
    fieldName: str
    filename: str
    parentFilename: Optional[str]
    rowCount: int
    sampleValues: List[str]
    valueCount: int


class CropReport(TypedDict):
    dropped_rows: List[DroppedRows]
    remaining_notices: List[Notice]
    row_counts: Dict[str, int]
    service_window: Optional[List[str]]
    source_counts: Dict[str, int]
    source_notices: List[Notice]
    source_routes: Optional[List[str]]
    validation: ScanReport


class FeedSummary(TypedDict):
    severity_counts: Dict[str, int]
    code_counts: Dict[str, int]
    service_window: Optional[List[str]]
    distances: Optional[Literal["full", "straight_line", "partial"]]
    fares: Optional[Literal["blocked", "computable", "partial", "absent"]]
    incomplete: List[str]


class FeedResult(TypedDict):
    path: str
    size: Optional[int]
    sha256: Optional[str]
    elapsed: float
    report: Optional[ScanReport]
    error: Optional[str]
    summary: Optional[FeedSummary]


__all__ = [
    "CropReport", "DistanceReadiness", "DroppedRows", "FareReadiness", "FeedResult", "FeedSummary", "Fix",
    "Moment", "Notice",
    "PredictedDistances", "Readiness", "RepairReport", "ScanReport", "Severity", "V1Fares", "V2Fares",
]
