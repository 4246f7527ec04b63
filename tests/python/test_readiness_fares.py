"""Fare readiness: priceable fares, agencies, the routes fares can apply to."""

import pytest

from feeds import MINIMAL, feed, notices, scan, zip_bytes

FARE_HEADER = "fare_id,price,currency_type,payment_method,transfers,agency_id,transfer_duration\n"
TWO_AGENCIES = ("agency_id,agency_name,agency_url,agency_timezone\n"
                "A,Agency,http://a.example,Europe/Warsaw\nB,Other,http://b.example,Europe/Warsaw\n")


def fares_of(report):
    return report["readiness"]["fares"]


def fare_notices(report, *codes):
    codes = codes or ("fare_attribute_not_priceable", "fare_without_agency_id", "no_fare_information",
                      "partial_fare_coverage")
    return [(n["code"], n["context"]) for n in report["notices"] if n["code"] in codes]


def routes_feed(count, **members):
    """`count` routes of agency A, each with one trip of two stop times."""
    return feed(routes="route_id,agency_id,route_short_name,route_type\n" +
                "".join(f"R{i:04d},A,{i},3\n" for i in range(count)),
                trips="route_id,service_id,trip_id\n" + "".join(f"R{i:04d},WK,T{i}\n" for i in range(count)),
                stop_times="trip_id,stop_id,stop_sequence\n" +
                "".join(f"T{i},S1,1\nT{i},S2,2\n" for i in range(count)),
                **members)


@pytest.mark.parametrize("price,currency,priceable", [
    ("0", "eur", True),
    ("2.50", "PLN", True),
    ("-0", "EUR", True),
    ("-1", "EUR", False),
    ("abc", "EUR", False),
    ("inf", "EUR", False),
    ("", "EUR", False),
    ("1", "EU", False),
    ("1", "E1R", False),
])
def test_priceable_fares(tmp_path, price, currency, priceable):
    report = scan(tmp_path, zip_bytes(feed(fare_attributes=FARE_HEADER + f"F1,{price},{currency},0,0,,\n")))
    v1 = fares_of(report)["v1"]
    assert (v1["fares"], v1["priceable"]) == (1, int(priceable))
    expected = [] if priceable else [("fare_attribute_not_priceable", {"fareId": "F1", "csvRowNumber": 2})]
    assert fare_notices(report, "fare_attribute_not_priceable") == expected
    assert fares_of(report)["verdict"] == ("computable" if priceable else "absent")


def test_fare_without_agency_among_several(tmp_path):
    fares = FARE_HEADER + "F1,1,EUR,0,0,,\nF2,x,EUR,0,0,A,\n"
    report = scan(tmp_path, zip_bytes(feed(agency=TWO_AGENCIES, fare_attributes=fares)))
    assert fare_notices(report) == [("fare_without_agency_id", {"fareId": "F1", "csvRowNumber": 2}),
                                    ("fare_attribute_not_priceable", {"fareId": "F2", "csvRowNumber": 3})]
    fares = fares_of(report)
    assert fares["v1"]["agencyAmbiguous"] is True
    assert fares["v1"]["routeCompatibility"] == 1.0
    assert fares["verdict"] == "blocked"


@pytest.mark.parametrize("fare_agency,compatibility,verdict", [
    ("", 1.0, "computable"),
    ("A", 0.0, "partial"),  # with no default agency, no route has agency A
])
def test_single_agency_without_id(tmp_path, fare_agency, compatibility, verdict):
    agency = "agency_id,agency_name,agency_url,agency_timezone\n,Agency,http://a.example,Europe/Warsaw\n"
    routes = "route_id,agency_id,route_short_name,route_type\nR1,,1,3\n"
    fares = FARE_HEADER + f"F1,1,EUR,0,0,{fare_agency},\n"
    report = scan(tmp_path, zip_bytes(feed(agency=agency, routes=routes, fare_attributes=fares)))
    assert fares_of(report)["v1"]["routeCompatibility"] == compatibility
    assert fares_of(report)["verdict"] == verdict
    assert [code for code, _ in fare_notices(report)] == ([] if compatibility else ["partial_fare_coverage"])


@pytest.mark.parametrize("rule,applies", [
    ("F1,,,,", True),            # a rule naming only the fare leaves it unrestricted
    ("F1,,,,Z1", True),
    ("F1,,,,Z9", False),
    ("F1,,Z1,Z2,", True),
    ("F1,,Z1,Z9,", False),
    ("F1,,,Z2,", True),
    ("F1,R1,Z1,,", True),
    ("F1,R2,Z1,,", False),
    ("F1,R1,,,", True),
    ("F1,R2,,,", False),
    ("F1,R1,,,Z9", False),       # a route given with a contains zone is not a route grant
    ("F9,,,,Z9", True),          # rules of another fare leave F1 unrestricted
])
def test_fare_rules_and_route_zones(tmp_path, rule, applies):
    stops = "stop_id,stop_lat,stop_lon,zone_id\nS1,52.1,21.0,Z1\nS2,52.2,21.1,Z2\n"
    fare_rules = "fare_id,route_id,origin_id,destination_id,contains_id\n" + rule + "\n"
    report = scan(tmp_path, zip_bytes(feed(stops=stops, fare_attributes=FARE_HEADER + "F1,1,EUR,0,0,,\n",
                                           fare_rules=fare_rules)))
    assert fares_of(report)["v1"]["routeCompatibility"] == (1.0 if applies else 0.0)


@pytest.mark.parametrize("covered,routes,reported", [
    (1, 7, 0.1429),
    (3, 20, 0.15),
    (1, 5, None),  # exactly the threshold
])
def test_partial_coverage(tmp_path, covered, routes, reported):
    fare_rules = "fare_id,route_id\n" + "".join(f"F1,R{i:04d}\n" for i in range(covered))
    report = scan(tmp_path, zip_bytes(routes_feed(routes, fare_attributes=FARE_HEADER + "F1,1,EUR,0,0,,\n",
                                                  fare_rules=fare_rules)))
    assert fares_of(report)["v1"]["routeCompatibility"] == covered / routes
    assert fares_of(report)["verdict"] == "partial"
    expected = [] if reported is None else [("partial_fare_coverage",
                                             {"routeCompatibility": reported, "threshold": 0.2})]
    assert fare_notices(report, "partial_fare_coverage") == expected


@pytest.mark.parametrize("routes,compatibility", [(500, 0.0), (501, None)])
def test_work_cap(tmp_path, routes, compatibility):
    # 1000 fares of agency B, none for agency A's routes: every route tries
    # them all at 2 units each, 2000 per route against a cap of 1,000,000.
    fares = FARE_HEADER + "".join(f"F{j},1,EUR,0,0,B,\n" for j in range(1000))
    report = scan(tmp_path, zip_bytes(routes_feed(routes, agency=TWO_AGENCIES, fare_attributes=fares)))
    assert fares_of(report)["v1"]["routeCompatibility"] == compatibility
    assert fares_of(report)["verdict"] == "partial"
    assert len(fare_notices(report, "partial_fare_coverage")) == (compatibility is not None)


@pytest.mark.parametrize("transfers,duration,pricing", [
    ("1", "", "present"),
    ("", "+3600", "present"),
    ("", "0", "present"),
    ("", "-5", "absent"),
    ("", "+", "absent"),
    ("", "18446744073709551616", "absent"),
    ("3", "", "absent"),
])
def test_transfer_pricing(tmp_path, transfers, duration, pricing):
    fares = FARE_HEADER + f"F1,1,EUR,0,{transfers},,{duration}\nF2,x,EUR,0,1,,\n"
    report = scan(tmp_path, zip_bytes(feed(fare_attributes=fares)))
    assert fares_of(report)["transferPricing"] == pricing


def test_product_model_is_counted_only(tmp_path):
    products = "fare_product_id,amount,currency\nP1,2.5,EUR\nP2,,EUR\nP3,1,euro\n"
    report = scan(tmp_path, zip_bytes(feed(fare_products=products,
                                           fare_leg_rules="leg_group_id,fare_product_id\nL1,P1\n")))
    assert fares_of(report)["v2"] == {"legRules": True, "present": True, "priceable": 1, "products": 3,
                                      "transferRules": False}
    assert fares_of(report)["verdict"] == "absent"
    assert fare_notices(report) == []

    report = scan(tmp_path, zip_bytes(feed(fare_leg_rules="leg_group_id,fare_product_id\nL1,P1\n")))
    assert fares_of(report)["v2"]["present"] is True
    assert fare_notices(report) == [("no_fare_information", {})]


def test_route_needs_a_trip_of_two_stop_times(tmp_path):
    stop_times = "trip_id,stop_id,stop_sequence\nT1,S1,1\n"
    report = scan(tmp_path, zip_bytes(feed(stop_times=stop_times, fare_attributes=FARE_HEADER + "F1,1,EUR,0,0,,\n")))
    assert fares_of(report)["v1"]["routeCompatibility"] is None
    assert fares_of(report)["verdict"] == "partial"
    assert fare_notices(report) == []
