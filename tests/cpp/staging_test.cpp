// The staged replacement: publish moves only the file its write holds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "check.h"
#include "output/staging.h"
#include "output/zip_output.h"
#include "tables.h"

using namespace meridel;

namespace {

// mkdtemp makes the directory; on failure path stays empty, which each test requires against
// before use.
struct Folder {
    std::string path;
    Folder() {
        char name[] = "/tmp/meridel_staging_XXXXXX";
        path = ::mkdtemp(name) ? name : "";
    }
    ~Folder() {
        std::error_code ignored;
        // Errors are ignored so that cleanup in the destructor never throws.
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Two feeds differ only in agency name, so their bytes tell which one ended up at a path; nullopt
// means the write succeeded.
std::optional<std::string> feed_at(const std::string& path, const std::string& agency) {
    std::map<std::string, Table> tables;
    tables.emplace("agency.txt", table_of({"agency_id", "agency_name"}, {{"A", agency}}));
    return write_zip(tables, std::nullopt, path);
}

}  // namespace

// Another feed renamed over the staging file, before the read-back or between
// the read-back and the move: it is neither published nor removed.
TEST(publish_refuses_a_staging_file_that_was_replaced) {
    // One case replaces the staging file before publish starts, the other from inside the
    // read-back check.
    for (bool during_check : {false, true}) {
        CAPTURE(during_check);
        Folder dir;
        REQUIRE(!dir.path.empty());
        const std::string source = dir / "in.zip", output = dir / "out.zip", other = dir / "other.zip";
        put(output, "previous");
        std::string staging;
        StagingLock lock;
        // prepare_staging fills in the staging path and the lock that publish and remove_staging
        // later compare against.
        REQUIRE(!prepare_staging(source, output, staging, lock));
        REQUIRE(!feed_at(staging, "ours"));
        REQUIRE(!feed_at(other, "theirs"));
        const std::string theirs = contents(other);
        // rename puts a different file at the staging path, so it is no longer the file the lock
        // holds.
        if (!during_check) REQUIRE(std::rename(other.c_str(), staging.c_str()) == 0);
        bool checked = false;
        auto published = publish(staging, output, Limits(), "repaired feed", lock, [&](ScanResult&) {
            checked = true;
            if (during_check) CHECK(std::rename(other.c_str(), staging.c_str()) == 0);
            // An empty optional from the check accepts the read-back.
            return std::optional<std::string>();
        });
        auto* error = std::get_if<std::string>(&published);
        REQUIRE(error);
        CHECK_EQ(*error, staging + " was replaced while it was being written; nothing was published");
        // When the file is replaced beforehand, publish refuses before the check ever runs.
        CHECK_EQ(checked, during_check);
        CHECK_EQ(contents(output), "previous");
        // The replacing file is neither moved to the output nor removed.
        CHECK_EQ(contents(staging), theirs);
    }
}

// A refused read-back removes the staging file only while it is the one held.
TEST(publish_removes_only_the_file_it_holds) {
    Folder dir;
    REQUIRE(!dir.path.empty());
    const std::string output = dir / "out.zip", other = dir / "other.zip";
    std::string staging;
    StagingLock lock;
    REQUIRE(!prepare_staging(dir / "in.zip", output, staging, lock));
    REQUIRE(!feed_at(staging, "ours"));
    // The check's error text is returned to the caller as it stands.
    auto refused = publish(staging, output, Limits(), "repaired feed", lock,
                           [](ScanResult&) { return std::optional<std::string>("refused"); });
    CHECK_EQ(std::get<std::string>(refused), "refused");
    CHECK(!std::filesystem::exists(staging));
    // The output did not exist before, and a refusal creates none.
    CHECK(!std::filesystem::exists(output));

    // The same lock and staging variables are prepared again for a second staging file.
    REQUIRE(!prepare_staging(dir / "in.zip", output, staging, lock));
    REQUIRE(!feed_at(staging, "ours"));
    put(other, "not a zip");
    // other is not the held file, so remove_staging leaves it in place, and the held staging file
    // stays ready for publish.
    remove_staging(other, lock);
    CHECK_EQ(contents(other), "not a zip");
    auto published = publish(staging, output, Limits(), "repaired feed", lock,
                             [](ScanResult&) { return std::optional<std::string>(); });
    CHECK(std::holds_alternative<ScanResult>(published));
    CHECK(!std::filesystem::exists(staging));
    CHECK(std::filesystem::exists(output));
}

// A move that fails (the destination became a folder after it was checked)
// leaves the staging file, whole and checked, and the destination as it was.
TEST(publish_keeps_a_staging_file_it_could_not_move) {
    Folder dir;
    REQUIRE(!dir.path.empty());
    const std::string output = dir / "out.zip";
    std::string staging;
    StagingLock lock;
    // The output is still absent here, so it passes the check; the folder below is made after the
    // check.
    REQUIRE(!check_output_path(dir / "in.zip", output));
    REQUIRE(!prepare_staging(dir / "in.zip", output, staging, lock));
    REQUIRE(!feed_at(staging, "ours"));
    const std::string ours = contents(staging);
    REQUIRE(::mkdir(output.c_str(), 0755) == 0);
    put(output + "/keep", "x");
    auto published = publish(staging, output, Limits(), "repaired feed", lock,
                             [](ScanResult&) { return std::optional<std::string>(); });
    const std::string error = std::get<std::string>(published);
    // The error begins with the fixed move prefix and ends with ")".
    CHECK(error.starts_with("cannot move repaired feed into place: "));
    CHECK(error.ends_with(")"));
    // The staging file keeps the bytes that were written and checked.
    CHECK_EQ(contents(staging), ours);
    CHECK_EQ(contents(output + "/keep"), "x");
}

// What is at the destination or the staging path and may not be replaced,
// refused before anything is written, and left where it is.
TEST(output_and_staging_paths_that_are_not_regular_files) {
    Folder dir;
    REQUIRE(!dir.path.empty());
    // A pipe and a folder stand at destination paths, neither of which may be replaced.
    REQUIRE(::mkfifo((dir / "pipe").c_str(), 0644) == 0);
    REQUIRE(::mkdir((dir / "folder").c_str(), 0755) == 0);
    const std::string source = dir / "in.zip";
    CHECK_EQ(check_output_path(source, dir / "pipe").value_or(""),
             "output path is not a regular file; refusing to replace it");
    CHECK_EQ(check_output_path(source, dir / "folder").value_or(""),
             "output path is not a regular file; refusing to replace it");
    CHECK(!check_output_path(source, dir / "absent.zip"));
    // Any name ending in ".zip.part" is refused, including a bare ".zip.part"; "out.part" passes
    // since it lacks ".zip".
    for (const char* destination : {"out.zip.part", "feed.zip.zip.part", ".zip.part"})
        CHECK_EQ(check_output_path(source, dir / destination).value_or(""),
                 "output path ends in \".zip.part\", the name of a staging file; refusing to write it");
    CHECK(!check_output_path(source, dir / "out.part"));

    // These sit at the staging paths the two destinations below lead to: out.zip.part for out.zip
    // and feed.zip.part for feed.
    REQUIRE(::mkfifo((dir / "out.zip.part").c_str(), 0644) == 0);
    REQUIRE(::mkdir((dir / "feed.zip.part").c_str(), 0755) == 0);
    for (const char* destination : {"out.zip", "feed"}) {
        std::string staging;
        StagingLock lock;
        CHECK_EQ(prepare_staging(source, dir / destination, staging, lock).value_or(""),
                 "staging path is not a regular file; refusing to replace it");
    }
    struct stat st;
    // lstat confirms that both refused paths remain the pipe and the folder they were.
    CHECK((::lstat((dir / "out.zip.part").c_str(), &st) == 0 && S_ISFIFO(st.st_mode)));
    CHECK((::lstat((dir / "feed.zip.part").c_str(), &st) == 0 && S_ISDIR(st.st_mode)));
}
