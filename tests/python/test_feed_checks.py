import pytest

from feeds import MINIMAL, feed, notices, scan, scan_notices, zip_bytes


def test_missing_files_in_table_order(tmp_path):
    report = scan(tmp_path, zip_bytes({"stops.txt": MINIMAL["stops.txt"], "routes.txt": MINIMAL["routes.txt"]}))
    found = [(n["code"], n["context"].get("filename"), n["severity"]) for n in scan_notices(report)]
    assert found == [("missing_required_file", "agency.txt", "ERROR"),
                     ("missing_required_file", "trips.txt", "ERROR"),
                     ("missing_required_file", "stop_times.txt", "ERROR"),
                     ("missing_calendar_and_calendar_date_files", None, "ERROR"),
                     ("missing_recommended_file", "feed_info.txt", "WARNING")]
    assert notices(report, "missing_calendar_and_calendar_date_files")[0]["context"] == {}


def test_presence_not_readability_decides(tmp_path):
    members = feed(agency="", calendar=None, calendar_dates="service_id,date,exception_type\nWK,20240101,1\n")
    report = scan(tmp_path, zip_bytes(members))
    codes = [n["code"] for n in report["notices"]]
    assert "missing_required_file" not in codes
    assert "missing_calendar_and_calendar_date_files" not in codes
    assert [n["context"] for n in notices(report, "empty_file")] == [{"filename": "agency.txt"}]


def test_more_than_one_feed_info(tmp_path):
    info = MINIMAL["feed_info.txt"] + "Q,http://q.example,en\n"
    report = scan(tmp_path, zip_bytes(feed(feed_info=info)))
    assert notices(report, "more_than_one_entity")[0]["context"] == {"filename": "feed_info.txt", "entityCount": 2}


def test_duplicate_keys(tmp_path):
    rows = ["T1,S1,1", "T1,S2,2", "T2,S1,1", "T1,S1,1", "T1,,3", "T2,S1,2", "T9,,", "T1,S3,1", "T9,,"]
    stop_times = "trip_id,stop_id,stop_sequence\n" + "\n".join(rows) + "\n"
    stops = "stop_id,stop_name\n,a\n,b\n"
    report = scan(tmp_path, zip_bytes(feed(stop_times=stop_times, stops=stops)))
    found = [(n["context"]["filename"], n["context"]["oldCsvRowNumber"], n["context"]["csvRowNumber"],
              n["context"]["fieldNames"]) for n in notices(report, "duplicate_key")]
    assert found == [("stop_times.txt", 2, 5, "trip_id, stop_sequence"),
                     ("stop_times.txt", 2, 9, "trip_id, stop_sequence"),
                     ("stop_times.txt", 8, 10, "trip_id, stop_sequence")]


def test_optional_key_columns(tmp_path):
    fare_rules = "fare_id,route_id\nF,R1\nF,R2\nF,R1\n"
    report = scan(tmp_path, zip_bytes(feed(fare_rules=fare_rules, stop_areas="area_id,x\nA,1\nA,1\n")))
    [n] = notices(report, "duplicate_key")
    assert n["context"] == {"filename": "fare_rules.txt", "oldCsvRowNumber": 2, "csvRowNumber": 4,
                            "fieldNames": "fare_id, route_id, origin_id, destination_id, contains_id"}


def test_duplicate_key_cap(tmp_path):
    stops = "stop_id\n" + "S\n" * 4
    report = scan(tmp_path, zip_bytes(feed(stops=stops)), max_notices_per_file=1)
    assert len(notices(report, "duplicate_key")) == 1
    assert notices(report, "notice_limit_reached")[0] == {
        "code": "notice_limit_reached", "severity": "ERROR",
        "context": {"filename": "stops.txt", "suppressedCount": 2, "suppressedCodes": ["duplicate_key"]}}


@pytest.mark.parametrize("name", ["feed_info.txt", "transfers.txt", "translations.txt"])
def test_files_without_keys_are_not_checked(tmp_path, name):
    text = {"feed_info.txt": MINIMAL["feed_info.txt"] + MINIMAL["feed_info.txt"].split("\n")[1] + "\n",
            "transfers.txt": "transfer_type\n0\n0\n",
            "translations.txt": "table_name,field_name,language,translation\nstops,stop_name,en,x\nstops,stop_name,en,x\n",
            }[name]
    assert not notices(scan(tmp_path, zip_bytes(feed(**{name: text}))), "duplicate_key")
