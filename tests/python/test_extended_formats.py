"""The formats family: colours, URLs, mail addresses, phone numbers, currencies and ids."""

import pytest

from feeds import check, extended, feed


def agency(**values):
    columns = {"agency_id": "A", "agency_name": "Agency", "agency_url": "http://a.example",
               "agency_timezone": "Europe/Warsaw", **values}
    return ",".join(columns) + "\n" + ",".join(columns.values()) + "\n"


@pytest.mark.parametrize("value, valid", [
    ("FFFFFF", True),
    ("0039a6", True),
    ("#FFFFFF", False),
    ("FFF", False),
    ("GGGGGG", False),
    ("0", False),
])
def test_colours(tmp_path, value, valid):
    members = feed(routes=f"route_id,agency_id,route_short_name,route_type,route_color\nR1,A,1,3,{value}\n")
    found = extended(check(tmp_path, members, select=["formats"]), "invalid_color")
    assert [n["context"] for n in found] == ([] if valid else [
        {"csvRowNumber": 2, "fieldName": "route_color", "fieldValue": value, "filename": "routes.txt"}])


@pytest.mark.parametrize("value, valid", [
    ("http://a.example", True),
    ("https://www.example.com/path/to?q=1&r=%20#top", True),
    ("HTTPS://EXAMPLE.COM", True),
    ("http://localhost:8080/x", True),
    ("http://192.168.0.1/", True),
    ("http://[2001:db8::1]:8080/", True),
    ("https://user@example.com:443/", True),
    ("https://例え.jp/パス", True),
    ("https://wiki.example.org/wiki/Côte_d'Ivoire", True),
    ("www.example.com", False),
    ("example.com/path", False),
    ("ftp://example.com", False),
    ("mailto:info@example.com", False),
    ("http://", False),
    ("http:/example.com", False),
    ("http://example", False),
    ("http://example.123", False),
    ("http://-bad.example.com", False),
    ("http://exa mple.com", False),
    ("https://example.com:port/", False),
    ("https://example.com/<script>", False),
])
def test_urls(tmp_path, value, valid):
    members = feed(agency=agency(agency_url=value))
    found = extended(check(tmp_path, members, select=["formats"]), "invalid_url")
    assert [n["context"]["fieldValue"] for n in found] == ([] if valid else [value])


def test_every_url_field_is_read(tmp_path):
    members = feed(
        agency=agency(agency_fare_url="fares"),
        routes="route_id,agency_id,route_short_name,route_type,route_url\nR1,A,1,3,route\n",
        stops="stop_id,stop_name,stop_lat,stop_lon,stop_url\nS1,One,52.1,21.0,stop\nS2,Two,52.2,21.1,\n",
        feed_info="feed_publisher_name,feed_publisher_url,feed_lang,feed_contact_url\nP,publisher,pl,contact\n",
        attributions="organization_name,is_producer,attribution_url\nO,1,attribution\n")
    found = extended(check(tmp_path, members, select=["formats"]), "invalid_url")
    assert sorted((n["context"]["filename"], n["context"]["fieldName"]) for n in found) == [
        ("agency.txt", "agency_fare_url"), ("attributions.txt", "attribution_url"),
        ("feed_info.txt", "feed_contact_url"), ("feed_info.txt", "feed_publisher_url"),
        ("routes.txt", "route_url"), ("stops.txt", "stop_url")]
    assert all(n["severity"] == "ERROR" for n in found)


@pytest.mark.parametrize("value, valid", [
    ("info@a.example", True),
    ("first.last+tag@sub.example.co.uk", True),
    ("o'brien@example.ie", True),
    ("zoë@example.de", True),
    ("mailto:info@example.com", False),
    ("info@example", False),
    ("@example.com", False),
    ("info.@example.com", False),
    ("in..fo@example.com", False),
    ("in fo@example.com", False),
    ("a@b@example.com", False),
    ("info@-example.com", False),
    ("https://example.com/contact", False),
])
def test_mail_addresses(tmp_path, value, valid):
    members = feed(agency=agency(agency_email=value))
    found = extended(check(tmp_path, members, select=["formats"]), "invalid_email")
    assert [n["context"] for n in found] == ([] if valid else [
        {"csvRowNumber": 2, "fieldName": "agency_email", "fieldValue": value, "filename": "agency.txt"}])


@pytest.mark.parametrize("value, valid", [
    ("+1 212-555-0100", True),
    ("156", True),
    ("1-800-FLOWERS", True),
    ("N/A", False),
    ("none", False),
])
def test_phone_numbers_without_a_digit(tmp_path, value, valid):
    members = feed(agency=agency(agency_phone=value))
    found = extended(check(tmp_path, members, select=["formats"]), "invalid_phone_number")
    assert [n["context"]["fieldValue"] for n in found] == ([] if valid else [value])


def test_ids_outside_printable_ascii_are_one_notice_a_file(tmp_path):
    members = feed(stops="stop_id,stop_name,stop_lat,stop_lon\n"
                         "S1,One,52.1,21.0\nGare_Montréal,Two,52.2,21.1\nS\x7f3,Three,52.3,21.2\nS4,Four,52.4,21.4\n",
                   trips="route_id,service_id,trip_id,block_id\nR1,WK,T1,Błok\n")
    found = extended(check(tmp_path, members, select=["formats"]), "non_ascii_or_non_printable_char")
    assert [(n["severity"], n["context"]) for n in found] == [
        ("WARNING", {"columnName": "stop_id", "count": 2, "csvRowNumber": 3, "fieldValue": "Gare_Montréal",
                     "filename": "stops.txt"}),
        ("WARNING", {"columnName": "block_id", "count": 1, "csvRowNumber": 2, "fieldValue": "Błok",
                     "filename": "trips.txt"}),
    ]


def test_bytes_that_are_not_utf8_are_left_to_the_scan(tmp_path):
    members = feed(stops=b"stop_id,stop_name,stop_lat,stop_lon\nS\xff1,One,52.1,21.0\nS2,Two,52.2,21.1\n")
    report = check(tmp_path, members, select=["formats"])
    assert any(n["code"] == "invalid_character" for n in report["notices"])
    assert extended(report, "non_ascii_or_non_printable_char") == []


def test_a_table_cut_short_is_still_judged_as_read(tmp_path):
    members = feed(agency=agency(agency_url="www.a.example"))
    report = check(tmp_path, members, select=["formats"], max_rows=1)
    assert report["extended"]["families"]["formats"]["status"] == "ran"
    assert [n["context"]["fieldValue"] for n in extended(report, "invalid_url")] == ["www.a.example"]


FARE_ATTRIBUTES_HEAD = "fare_id,price,currency_type,payment_method,transfers\n"


@pytest.mark.parametrize("file, text, valid", [
    ("fare_attributes.txt", FARE_ATTRIBUTES_HEAD + "F1,2.50,{},0,0\n", True),
    ("fare_products.txt", "fare_product_id,amount,currency\nP1,2.50,{}\n", True),
])
@pytest.mark.parametrize("value, known", [
    ("EUR", True),
    ("JPY", True),
    ("XXX", True),     # the code for no currency is a code of the list
    ("eur", False),    # codes are written in capitals
    ("EURO", False),
    ("ZZZ", False),    # three capitals, but no currency
    ("DEM", False),    # withdrawn long ago
    ("€", False),
])
def test_currency_codes(tmp_path, file, text, valid, value, known):
    members = feed(**{file: text.format(value)})
    found = extended(check(tmp_path, members, select=["formats"]), "invalid_currency")
    field = "currency_type" if file == "fare_attributes.txt" else "currency"
    assert [(n["severity"], n["context"]) for n in found] == ([] if known else [
        ("ERROR", {"csvRowNumber": 2, "fieldName": field, "fieldValue": value, "filename": file})])
