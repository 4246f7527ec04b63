"""Service calendars: the service window and the calendar notices."""

import pytest

from feeds import feed, notices, scan, zip_bytes

CAL = "service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n"
DATES = "service_id,date,exception_type\n"
CALENDAR_CODES = {"service_has_no_active_day_of_the_week", "calendar_span_truncated", "service_expansion_truncated",
                  "expired_calendar"}


def calendar_found(report):
    return [(n["code"], n["context"]) for n in report["notices"] if n["code"] in CALENDAR_CODES]


def calendar_feed(calendar=None, dates=None):
    return feed(calendar=None if calendar is None else CAL + calendar,
                calendar_dates=None if dates is None else DATES + dates)


@pytest.mark.parametrize("calendar, dates, reference, window, expected", [
    # Flags all "0" and unusable dates: the row is reported and counts for nothing.
    ("X,0,0,0,0,0,0,0,2024,20240101\n", None, None, None,
     [("service_has_no_active_day_of_the_week", {"csvRowNumber": 2, "serviceId": "X"})]),
    # Pattern longer than 4000 days: cut in the expansion, not in the window.
    ("L,1,1,1,1,1,1,1,20240101,20341231\n", None, None, ["20240101", "20341231"],
     [("calendar_span_truncated", {"csvRowNumber": 2, "serviceId": "L"})]),
    # Only calendar_dates: an added date runs, removed dates never do.
    (None, "A,20240305,1\nR,20240301,2\nR,20240401,2\n", "20250101", ["20240305", "20240305"],
     [("expired_calendar", {"serviceId": "A"})]),
    (None, "R,20240301,2\n", "20250101", None, []),
    # The later row for a date wins.
    (None, "S,20240305,1\nS,20240305,2\n", None, None, []),
    (None, "S,20240305,2\nS,20240305,1\nS,20240306,3\nS,2024-03-07,1\n", None, ["20240305", "20240305"], []),
    # Expired: ends before the reference date, unless an added date is later.
    ("OLD,1,1,1,1,1,1,1,20240101,20241231\nNEW,1,1,1,1,1,1,1,20240101,20241231\n", "NEW,20250105,1\n",
     "20250101", ["20240101", "20250105"], [("expired_calendar", {"csvRowNumber": 2, "serviceId": "OLD"})]),
    # The last running date counts, not the pattern's end: 31 December 2024 is
    # a Tuesday, so a Monday-only service last ran on the 30th.
    ("M,1,0,0,0,0,0,0,20240101,20241231\n", "M,20241230,2\n", "20241231", ["20240101", "20241223"],
     [("expired_calendar", {"csvRowNumber": 2, "serviceId": "M"})]),
    ("M,1,0,0,0,0,0,0,20240101,20241231\n", None, "20241230", ["20240101", "20241230"], []),
    # Expired services come in ascending id order, after the row notices.
    ("b,1,1,1,1,1,1,1,20200101,20200131\nB,0,0,0,0,0,0,0,20200101,20200131\na,1,1,1,1,1,1,1,20200101,20200131\n",
     None, "20240101", ["20200101", "20200131"],
     [("service_has_no_active_day_of_the_week", {"csvRowNumber": 3, "serviceId": "B"}),
      ("expired_calendar", {"csvRowNumber": 4, "serviceId": "a"}),
      ("expired_calendar", {"csvRowNumber": 2, "serviceId": "b"})]),
])
def test_window_and_notices(tmp_path, calendar, dates, reference, window, expected):
    options = {"reference_date": reference} if reference else {}
    report = scan(tmp_path, zip_bytes(calendar_feed(calendar, dates)), **options)
    assert report["service_window"] == window
    assert calendar_found(report) == expected


def test_window_from_exact_dates_of_merged_rows(tmp_path):
    # Weekends only, with the first weekend removed and the last row's end
    # on a Wednesday: the window is the first and last Saturday/Sunday.
    calendar = "W,0,0,0,0,0,1,1,20240106,20240121\nW,0,0,0,0,0,1,1,20240121,20240131\n"
    dates = "W,20240106,2\nW,20240107,2\n"
    report = scan(tmp_path, zip_bytes(calendar_feed(calendar, dates)))
    assert report["service_window"] == ["20240113", "20240128"]


def test_window_unknown_when_a_calendar_file_is_incomplete(tmp_path):
    dates = "WK,20240601,1\nWK,20240602,1\nWK,20240603,1\n"
    members = calendar_feed("WK,1,1,1,1,1,0,0,20240101,20241231\n", dates)
    assert scan(tmp_path, zip_bytes(members))["service_window"] == ["20240101", "20241231"]
    report = scan(tmp_path, zip_bytes(members), max_rows=2)
    assert "calendar_dates.txt" in report["incomplete"]
    assert report["service_window"] is None
    assert report["moment"] is None


def test_expansion_limit_over_all_patterns(tmp_path):
    # 501 patterns of 7671 days, each cut to 4000: the budget of 2000000 days
    # is used up by the first 500, so the last one is not expanded at all.
    rows = "".join(f"S{i},1,1,1,1,1,1,1,20000101,20201231\n" for i in range(501))
    report = scan(tmp_path, zip_bytes(calendar_feed(rows)), max_notices_per_file=600)
    assert [n["context"] for n in notices(report, "service_expansion_truncated")] == [
        {"calendarDays": 501 * 7671, "maxServiceDays": 2000000}]
    assert len(notices(report, "calendar_span_truncated")) == 501
    assert notices(report, "service_expansion_truncated")[0]["severity"] == "WARNING"
    assert report["service_window"] == ["20000101", "20201231"]


def test_calendar_notices_share_the_phase_cap(tmp_path):
    rows = "".join(f"S{i},0,0,0,0,0,0,0,20240101,20240131\n" for i in range(4))
    report = scan(tmp_path, zip_bytes(calendar_feed(rows)), max_notices_per_file=1)
    assert len(notices(report, "service_has_no_active_day_of_the_week")) == 1
    summaries = [n["context"] for n in notices(report, "notice_limit_reached")
                 if n["context"]["filename"] == "calendar.txt"]
    assert {"filename": "calendar.txt", "suppressedCodes": ["service_has_no_active_day_of_the_week"],
            "suppressedCount": 3} in summaries
