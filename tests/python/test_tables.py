import pytest

from feeds import codes, notices, scan, scan_notices, zip_bytes


def stops(text, **options):
    return lambda tmp_path: scan(tmp_path, zip_bytes({"stops.txt": text}), **options)


def file_notices(report, filename="stops.txt"):
    return [(n["code"], {k: v for k, v in n["context"].items() if k != "filename"})
            for n in scan_notices(report) if n["context"].get("filename") == filename]


@pytest.mark.parametrize("text", [b"", b"\xef\xbb\xbf", b"\n\n\r\n"])
def test_empty_members(tmp_path, text):
    report = scan(tmp_path, zip_bytes({"stops.txt": text}))
    assert file_notices(report) == [("empty_file", {})]
    assert report["incomplete"] == [] and "stops.txt" not in report["row_counts"]


def test_header_without_data_reports_header_notices_first(tmp_path):
    report = scan(tmp_path, zip_bytes({"stops.txt": "stop_name,,stop_name\n"}))
    assert file_notices(report) == [("empty_column_name", {}),
                                    ("duplicated_column", {"fieldName": "stop_name"}),
                                    ("missing_required_column", {"fieldName": "stop_id"}),
                                    ("empty_file", {})]


def test_header_checks(tmp_path):
    report = scan(tmp_path, zip_bytes({"stops.txt": b"\xef\xbb\xbfstop_id, stop_name,a,a,a,b\xff\nS,n,1,2,3,4\n"}))
    assert file_notices(report) == [
        ("invalid_character", {"csvRowNumber": 1}),
        ("duplicated_column", {"fieldName": "a"}),
        ("duplicated_column", {"fieldName": "a"}),
        ("leading_or_trailing_whitespaces",
         {"csvRowNumber": 1, "fieldName": "stop_name", "fieldValue": " stop_name", "trimmedCount": 1}),
    ]


def test_rows_are_checked_and_numbered_by_record(tmp_path):
    text = ('stop_id,stop_name,stop_desc\n'
            'S1,"two\nlines",x\n'       # record 2 spans two lines
            'S2,short\n'                # record 3: one field too few
            '\n'                        # blank line: not a record
            ' , ,\t\n'                  # record 4: empty after trimming
            'S3,caf\xe9,ok\n'           # record 5: not UTF-8
            'S4, padded ,x\n')          # record 6
    report = scan(tmp_path, zip_bytes({"stops.txt": text.encode("latin-1")}))
    assert file_notices(report) == [
        ("invalid_row_length", {"csvRowNumber": 3, "rowLength": 2, "headerCount": 3}),
        ("empty_row", {"csvRowNumber": 4}),
        ("invalid_character", {"csvRowNumber": 5, "fieldName": "stop_name"}),
        ("leading_or_trailing_whitespaces",
         {"csvRowNumber": 4, "fieldName": "stop_id", "fieldValue": " ", "trimmedCount": 4}),
    ]
    assert report["row_counts"] == {"stops.txt": 3}


def test_row_limit(tmp_path):
    text = "stop_id\n" + "".join(f"S{i}\n" for i in range(5))
    report = scan(tmp_path, zip_bytes({"stops.txt": text}), max_rows=2)
    assert file_notices(report) == [("too_many_rows", {"rowNumber": 4})]
    assert report["row_counts"] == {"stops.txt": 2} and report["incomplete"] == ["stops.txt"]
    report = scan(tmp_path, zip_bytes({"stops.txt": text}), max_rows=0)
    assert file_notices(report) == [("too_many_rows", {"rowNumber": 2})]
    assert "stops.txt" not in report["row_counts"] and report["incomplete"] == ["stops.txt"]


def test_column_budget(tmp_path):
    report = scan(tmp_path, zip_bytes({"stops.txt": "stop_id,a,b\nS,1,2\n"}), max_columns=2)
    assert file_notices(report) == [("unreadable_file", {"message": "3 columns exceed the 2-column limit",
                                                         "budgets": ["max_columns"]})]
    assert report["incomplete"] == ["stops.txt"]


@pytest.mark.parametrize("max_columns, tripped", [(1000, True), (2000, False)])
def test_delimiter_guard(tmp_path, max_columns, tripped):
    text = "stop_id,stop_name\n" + '"a,b,c\nd\ne",x\n' + "," * 5000 + "\nS9,last\n"
    report = scan(tmp_path, zip_bytes({"stops.txt": text}), max_columns=max_columns)
    if tripped:
        [(code, context)] = file_notices(report)
        assert code == "unreadable_file"
        assert context == {"lineNumber": 5, "budgets": ["max_columns"], "delimiterGuard": 4096,
                           "message": "line 5 has more than 4096 delimiters outside quotes "
                                      "(the delimiter guard: 4 \u00d7 max_columns, at least 4096)"}
        assert report["incomplete"] == ["stops.txt"]
    else:
        assert codes(report, "stops.txt") == ["invalid_row_length"]
        assert report["row_counts"] == {"stops.txt": 2}


def test_row_notice_cap(tmp_path):
    text = "stop_id,stop_name\n" + "x\n" * 5 + ",\n" * 3 + "ok,1\n"
    report = scan(tmp_path, zip_bytes({"stops.txt": text}), max_notices_per_file=2)
    assert file_notices(report) == [
        ("invalid_row_length", {"csvRowNumber": 2, "rowLength": 1, "headerCount": 2}),
        ("invalid_row_length", {"csvRowNumber": 3, "rowLength": 1, "headerCount": 2}),
        ("empty_row", {"csvRowNumber": 7}),
        ("empty_row", {"csvRowNumber": 8}),
        ("notice_limit_reached", {"suppressedCount": 4, "suppressedCodes": ["empty_row", "invalid_row_length"]}),
    ]
    assert notices(report, "notice_limit_reached")[0]["severity"] == "ERROR"
    only_empty = scan(tmp_path, zip_bytes({"stops.txt": "stop_id,a\n" + ",\n" * 3 + "s,1\n"}), max_notices_per_file=0)
    assert file_notices(only_empty) == [("notice_limit_reached", {"suppressedCount": 3,
                                                                  "suppressedCodes": ["empty_row"]})]
    assert notices(only_empty, "notice_limit_reached")[0]["severity"] == "WARNING"


def test_values_are_trimmed_and_unquoted(tmp_path):
    text = 'stop_id,stop_name,stop_lat,stop_lon\n"S1"," A ""B"" ",\u00a01.5\u3000,"2"\n'
    report = scan(tmp_path, zip_bytes({"stops.txt": text}))
    assert report["stop_bounds"] == [2.0, 1.5, 2.0, 1.5]
    [n] = notices(report, "leading_or_trailing_whitespaces")
    assert n["context"]["fieldValue"] == ' A "B" ' and n["context"]["trimmedCount"] == 2


def test_long_values_are_clipped_in_notices(tmp_path):
    long_name = " " + "\u00e9" * 200
    report = scan(tmp_path, zip_bytes({"stops.txt": f"stop_id,stop_name\nS,{long_name}\n"}))
    [n] = notices(report, "leading_or_trailing_whitespaces")
    assert n["context"]["fieldValue"] == long_name[:120] + "\u2026"
