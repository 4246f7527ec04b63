"""The shapes of the reports the three functions return."""

from __future__ import annotations

from typing import Any, Dict, List, Literal, Optional, TypedDict

Severity = Literal["INFO", "WARNING", "ERROR"]


class Notice(TypedDict):
    """One finding about the feed.

    code: what was found, e.g. "foreign_key_violation" (all codes: docs/codes.md).
    context: where and what: usually "filename", "csvRowNumber" (the line in
        the file, the header being 1), "fieldName", "fieldValue", and what
        else the code names (the missing id of a broken reference is its
        "fieldValue", its file "childFilename").
    severity: "ERROR" (the feed is wrong), "WARNING" (probably wrong, or
        unusable by some consumers) or "INFO".
    """

    code: str
    context: Dict[str, Any]
    severity: Severity


class Moment(TypedDict):
    """What runs at the reference moment.

    activeRoutes: routes with a trip running (or under way at referenceTime).
    activeTrips: trips running that day (or under way at referenceTime).
    baselineTrips: the same count on an average day of the service window,
        for comparison; None when it cannot be computed.
    referenceDate: the reference date, YYYYMMDD.
    referenceTime: the reference time, HH:MM:SS, or None for the whole day.
    stopsServed: stops visited by the active trips.
    windowDays: the length of the service window in days.
    """

    activeRoutes: int
    activeTrips: int
    baselineTrips: Optional[float]
    referenceDate: str
    referenceTime: Optional[str]
    stopsServed: int
    windowDays: int


class PredictedDistances(TypedDict):
    """Trips by the way their travelled distances can be computed.

    crow_fly: only as straight lines between stops.
    shape_dist: from the feed's own shape_dist_traveled.
    shape_linref: by placing the stops along the trip's shape.
    """

    crow_fly: int
    shape_dist: int
    shape_linref: int


class DistanceReadiness(TypedDict):
    """Can travelled distances be computed for the trips, and how well.

    predicted: the trips in each way (PredictedDistances).
    skipped: trips that cannot be placed at all (no stop times, or a stop
        not in stops.txt).
    trips: every trip of trips.txt.
    unprocessed: trips left undecided (along a shape that does not settle
        it, or beyond the work budget of the shape projection).
    varnok: the version of the rules these counts follow, a fixed text
        ("0.10.0"); counts from reports of different versions may differ.
    verdict: "full" (no placed trip needs straight lines), "straight_line"
        (every placed trip does), "partial", or None when no trip could be
        placed.
    """

    predicted: PredictedDistances
    skipped: int
    trips: int
    unprocessed: int
    varnok: str
    verdict: Optional[Literal["full", "straight_line", "partial"]]


class V1Fares(TypedDict):
    """Fares of fare_attributes.txt and fare_rules.txt.

    agencyAmbiguous: fares cannot be told apart by agency, so no price can
        be chosen for sure.
    fares: fares defined.
    priceable: fares with a usable price and currency.
    routeCompatibility: the share of routes (0 to 1) that some fare can
        price; None when not computed.
    """

    agencyAmbiguous: bool
    fares: int
    priceable: int
    routeCompatibility: Optional[float]


class V2Fares(TypedDict):
    """Fare products (fare_products.txt and the tables around it).

    legRules: fare_leg_rules.txt is present.
    present: fare products are defined.
    priceable: fare products with a usable amount and currency.
    products: fare products defined.
    transferRules: fare_transfer_rules.txt is present.
    """

    legRules: bool
    present: bool
    priceable: int
    products: int
    transferRules: bool


class FareReadiness(TypedDict):
    """Can fares be computed for journeys.

    transferPricing: "present" when a priceable fare product says how
        transfers are priced, else "absent".
    v1: the fares of fare_attributes.txt (V1Fares).
    v2: the fare products (V2Fares).
    verdict: "computable" (every route can be priced), "partial", "blocked"
        (fares exist but cannot be chosen between) or "absent".
    """

    transferPricing: Literal["present", "absent"]
    v1: V1Fares
    v2: V2Fares
    verdict: Literal["blocked", "computable", "partial", "absent"]


class Readiness(TypedDict):
    """Readiness for downstream computation.

    distances: DistanceReadiness, or None when stops, stop times, trips or
        shapes are missing or not read whole.
    fares: FareReadiness, or None when the fare tables are missing or not
        read whole.
    """

    distances: Optional[DistanceReadiness]
    fares: Optional[FareReadiness]


class ScanReport(TypedDict):
    """What scan_feed returns.

    incomplete: files not read whole (a budget was reached); their checks
        saw only part of them.
    moment: what runs at the reference moment (Moment), or None without one.
    notices: every finding, in the order found.
    readiness: distance and fare readiness (Readiness), or None.
    row_counts: data rows per file read, by file name.
    service_window: [first, last] day with service, YYYYMMDD, or None.
    stop_bounds: [min_lon, min_lat, max_lon, max_lat] of the stops, or None.
    """

    incomplete: List[str]
    moment: Optional[Moment]
    notices: List[Notice]
    readiness: Optional[Readiness]
    row_counts: Dict[str, int]
    service_window: Optional[List[str]]
    stop_bounds: Optional[List[float]]


class FamilyRun(TypedDict):
    """How one family of extended checks ran.

    status: "ran", "skipped" (not selected, ignored, or a table it needs was
        not read whole) or "truncated" (a work budget stopped it early).
    reason: why it was skipped or truncated; "" when it ran.
    """

    reason: str
    status: str


class ExtendedReport(TypedDict):
    """The extended checks of check_feed.

    families: how each family ran, by family name.
    notices: their findings, shaped like the scan's, capped per file the
        same way ("notice_limit_reached" at the end).
    """

    families: Dict[str, FamilyRun]
    notices: List[Notice]


class CheckReport(ScanReport):
    """What check_feed returns: every member of the scan report, with the
    values scan_feed gives, and "extended" (ExtendedReport)."""

    extended: ExtendedReport


class _FixBase(TypedDict):
    action: Literal["trim_whitespace", "default_value", "clear_reference", "drop_entity"]
    csvRowNumber: int
    filename: str
    triggered_by: str


class Fix(_FixBase, total=False):
    """One change the repair made.

    action: "trim_whitespace", "default_value" (an invalid value replaced
        by the field's default), "clear_reference" (a broken reference
        emptied) or "drop_entity" (a row removed).
    csvRowNumber: the row's line in the source file (the header being 1).
    filename: the file changed.
    triggered_by: the notice code that called for the fix.
    field: the field changed (not for drop_entity).
    new_value: the value written.
    old_value: the value replaced.
    """

    field: str
    new_value: str
    old_value: str


class RepairReport(TypedDict):
    """What repair_feed returns.

    fixes: every change made (Fix), in order.
    remaining_notices: the notices of the repaired feed's structural,
        field and reference checks; the readiness and reference-moment
        checks are not run on it (scan the output for those).
    service_window: [first, last] day with service of the repaired feed.
    """

    fixes: List[Fix]
    remaining_notices: List[Notice]
    service_window: Optional[List[str]]


class DroppedRows(TypedDict):
    """Rows a crop dropped because keeping them would break the feed.

    code: why, e.g. "foreign_key_violation".
    fieldName: the field whose values caused it.
    filename: the file the rows were dropped from.
    parentFilename: the file the values should have been found in, or None.
    rowCount: rows dropped.
    sampleValues: the first (at most 50) distinct values, in byte order.
    valueCount: distinct values in all.
    """

    code: str
    fieldName: str
    filename: str
    parentFilename: Optional[str]
    rowCount: int
    sampleValues: List[str]
    valueCount: int


class CropReport(TypedDict):
    """What crop_feed returns.

    dropped_rows: rows dropped to keep the feed consistent (DroppedRows).
    remaining_notices: the notices of the cropped feed (as validation["notices"]).
    row_counts: data rows per file written.
    service_window: [first, last] day with service of the cropped feed.
    source_counts: rows of the source for "stops.txt" and "trips.txt".
    source_notices: notices about the source worth carrying over.
    source_routes: every route_id of the source's routes.txt, sorted; None
        without that table.
    source_rows_read: meridel's own addition: rows of the source for every
        table the crop read, by file name (stop_times.txt and shapes.txt
        only when the crop streamed them), so that what each lost shows.
    validation: the full scan report of the cropped feed (ScanReport).
    """

    dropped_rows: List[DroppedRows]
    remaining_notices: List[Notice]
    row_counts: Dict[str, int]
    service_window: Optional[List[str]]
    source_counts: Dict[str, int]
    source_notices: List[Notice]
    source_routes: Optional[List[str]]
    source_rows_read: Dict[str, int]
    validation: ScanReport


class ExtendedSummary(TypedDict):
    """The extended checks of one feed in a batch.

    severity_counts: their notices by severity.
    code_counts: their notices by code.
    families: each family's status ("ran", "skipped", "truncated") by name.
    """

    severity_counts: Dict[str, int]
    code_counts: Dict[str, int]
    families: Dict[str, str]


class FeedSummary(TypedDict):
    """The summary of one feed's scan in a batch.

    severity_counts: the scan's notices by severity.
    code_counts: the scan's notices by code.
    service_window: [first, last] day with service, or None.
    distances: the distance readiness verdict, or None.
    fares: the fare readiness verdict, or None.
    incomplete: files not read whole.
    extended: the extended checks (ExtendedSummary), or None when they
        were not run.
    """

    severity_counts: Dict[str, int]
    code_counts: Dict[str, int]
    service_window: Optional[List[str]]
    distances: Optional[Literal["full", "straight_line", "partial"]]
    fares: Optional[Literal["blocked", "computable", "partial", "absent"]]
    incomplete: List[str]
    extended: Optional[ExtendedSummary]


class FeedResult(TypedDict):
    """One feed's result from meridel.batch.scan_many.

    path: the feed's path.
    size: its size in bytes; None when it cannot be read.
    sha256: the hex SHA-256 of the file; None when it cannot be read.
    elapsed: seconds taken (hashing and scan).
    report: the scan report (ScanReport, or CheckReport with the extended
        checks), or None when the scan failed.
    error: why the feed could not be scanned, or None.
    summary: the summary of the report (FeedSummary), or None.
    """

    path: str
    size: Optional[int]
    sha256: Optional[str]
    elapsed: float
    report: Optional[ScanReport]
    error: Optional[str]
    summary: Optional[FeedSummary]


__all__ = [
    "CropReport", "DistanceReadiness", "DroppedRows", "ExtendedReport", "ExtendedSummary",
    "FamilyRun", "FareReadiness", "FeedResult", "FeedSummary", "Fix",
    "Moment", "Notice",
    "PredictedDistances", "Readiness", "RepairReport", "ScanReport", "Severity", "V1Fares", "V2Fares",
]
