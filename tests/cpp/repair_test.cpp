// The refusal message, the staging path and the in-place changes of a table.
#include "check.h"
#include "output/staging.h"
#include "scan/refusal.h"
#include "tables.h"

using namespace meridel;

// Each case gives the notices, the set of files that could not be read whole, and an optional list
// of repairable codes, then the exact refusal text or none. Limit values in the expected messages
// come from the default-constructed Limits, and the ending switches between "raise it", "raise
// them" and "cannot repair this feed".
TEST(refusal_messages) {
    Limits limits;
    // Builds a too_many_rows notice for one file, which the refusal reports against the max_rows
    // budget.
    auto rows = [](const char* file) {
        return Notice("too_many_rows", Severity::ERROR).with("filename", file).with("rowNumber", uint64_t{9});
    };
    // Each name in budgets becomes its own "exceeds" clause. In the third case stops.txt names two
    // budgets and so appears twice in the message.
    auto unread = [](const char* file, std::vector<std::string> budgets) {
        return Notice("unreadable_file", Severity::ERROR)
            .with("filename", file)
            .with("message", "declares too much")
            .with("budgets", std::move(budgets));
    };
    Notice guard = unread("shapes.txt", {"max_columns"});
    guard.with("lineNumber", uint64_t{7}).with("delimiterGuard", uint64_t{4096});
    // A duplicate zip entry names no budget, so raising a limit cannot help. Once it is present,
    // the message ends with "cannot repair this feed" even when other files only need a larger
    // limit.
    Notice duplicate = Notice("duplicate_zip_entry", Severity::ERROR).with("filename", "trips.txt");
    // The capped codes list only invalid_url, which is not in codes, so this cap alone produces no
    // refusal.
    Notice capped = Notice("notice_limit_reached", Severity::ERROR)
                        .with("filename", "stops.txt")
                        .with("suppressedCodes", std::vector<std::string>{"invalid_url"});
    // The codes the caller will repair. Cases that pass nullptr have no list, which changes how
    // notice_limit_reached caps are weighed.
    const std::vector<std::string_view> codes = {"invalid_date"};

    struct Case {
        Notices notices;
        std::set<std::string> files;
        const std::vector<std::string_view>* codes;
        std::optional<std::string> expected;
    };
    // In the calendar.txt case a file is listed as unreadable with no notice explaining why, and
    // it is reported with the generic reason "unreadable".
    std::vector<Case> cases = {
        {{}, {}, nullptr, std::nullopt},
        {{rows("stop_times.txt")}, {"stop_times.txt"}, &codes,
         "stop_times.txt exceeds max_rows (20000000); raise it to repair this feed"},
        {{rows("stop_times.txt"), unread("stops.txt", {"max_entry_bytes", "max_total_bytes"})},
         {"stop_times.txt", "stops.txt"}, nullptr,
         "stop_times.txt exceeds max_rows (20000000), stops.txt exceeds max_entry_bytes (2147483648), "
         "stops.txt exceeds max_total_bytes (2147483648); raise them to repair this feed"},
        {{rows("stop_times.txt"), duplicate}, {"stop_times.txt", "trips.txt"}, nullptr,
         "stop_times.txt exceeds max_rows (20000000), trips.txt cannot be read whole: duplicate_zip_entry; "
         "cannot repair this feed"},
        {{guard}, {"shapes.txt"}, nullptr,
         "shapes.txt line 7 has more than 4096 delimiters outside quotes, the guard set by max_columns (1000); "
         "raise it to repair this feed"},
        {{}, {"calendar.txt"}, nullptr, "calendar.txt cannot be read whole: unreadable; cannot repair this feed"},
        // A cap that hid only codes nobody repairs is no reason; without codes it is ignored altogether.
        {{capped}, {}, &codes, std::nullopt},
        {{capped}, {}, nullptr, std::nullopt},
    };
    // Mapping both sides through value_or("none") lets an expected nullopt compare equal to a
    // refusal that returned nothing.
    for (const Case& c : cases)
        CHECK_EQ(refusal(c.notices, c.files, limits, c.codes, "repair").value_or("none"), c.expected.value_or("none"));

    // The block-overlap pair cap stops a check that no repair acts on: a feed
    // with a block that large is repaired, not refused.
    Notice blocks = Notice("notice_limit_reached", Severity::WARNING).with("filename", "trips.txt").with("blockId", "B1");
    CHECK_EQ(refusal({blocks}, {}, limits, &codes, "repair").value_or("none"), std::string("none"));
}

// The last extension of the file name is replaced by .zip.part, or .zip.part is appended when
// there is none. A leading dot (.hidden), a dot in a directory name (a.b/) and a trailing dot are
// not treated as extensions, and feed.tar.gz keeps .tar.
TEST(staging_path) {
    const std::pair<const char*, const char*> cases[] = {
        {"out/feed.zip", "out/feed.zip.part"},   {"out/feed", "out/feed.zip.part"},
        {"out/feed.tar.gz", "out/feed.tar.zip.part"}, {"out/.hidden", "out/.hidden.zip.part"},
        {"a.b/feed", "a.b/feed.zip.part"},       {"feed.", "feed.zip.part"},
    };
    for (const auto& [destination, staging] : cases) CHECK_EQ(staging_path_for(destination), std::string(staging));
}

TEST(table_set_and_retain) {
    Table t = table_of({"id", "name"}, {{"a", "x"}, {"b", "y"}, {"c", "z"}, {"d", "w"}});
    // set returns the previous text, and a value much longer than the one it replaces must be
    // stored whole, as the size check shows.
    CHECK_EQ(t.set(1, 1, std::string(300, 'q')), std::string("y"));
    CHECK_EQ(t.field(1, 1).size(), size_t{300});
    CHECK_EQ(t.field(1, 0), std::string_view("b"));
    CHECK_EQ(t.set(2, 0, ""), std::string("c"));
    // A zero in the mask drops that row and a one keeps it, so rows a, c and d remain, with c's id
    // still emptied by the earlier set.
    t.retain({1, 0, 1, 1});
    CHECK_EQ(t.size(), size_t{3});
    CHECK_EQ(t.csv_row_number(1), uint64_t{4});
    CHECK_EQ(t.field(1, 0), std::string_view(""));
    CHECK_EQ(t.field(2, 1), std::string_view("w"));
    CHECK_EQ(t.find_row(5).value_or(99), size_t{2});
    CHECK(!t.find_row(3));
}
