/*
 * Exercises a store that keeps each song's lyrics in a JSON file of its own, first directly on a
 * temporary directory and then through the HTTP API. A save looks for an item with the same title
 * and artist, keeps its id and creation time if there is one, and writes the file by way of a
 * temporary and a rename. Listing summarises the readable files, while reading and deleting go by
 * an id filtered into a file name. A save that finds no room comes back as an error value, which
 * the API answers with 507, whereas an unusable directory throws. Most checks compare the returned
 * items with the files left on disk.
 */
#include <lyrics_cache.hpp>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <manual_lyrics.hpp>
#include <platform/files.hpp>
#include <routes/lyrics_manual.hpp>
#include <support/disk_steps.hpp>
#include <support/parts.hpp>
#include <support/route_server.hpp>
#include <support/service.hpp>

namespace qd::lyrics_cache {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Sorted because directory order is unspecified. Each entry is listed whatever its kind, so
// comparing the whole result also shows that no temporary was left. A missing directory throws.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class LyricCache : public ::testing::Test {
protected:
    // The order of declaration matters: dir_ is built from tmp_, and cache_ from dir_. Neither
    // "data" nor "lyrics" exists yet, so the cache has to make both levels itself.
    test::temp_dir tmp_;
    fs::path dir_ = tmp_.path() / "data" / "lyrics";
    cache cache_{dir_};
};

TEST(LyricCacheIds, FileNamesKeepLettersAndNumbersOfAnyScript) {
    struct row {
        const char* id;
        const char* stem;
    };
    // Separators and dots are dropped, so "../../etc/passwd" becomes a plain name inside the
    // directory. Underscore and hyphen stay, an invalid byte disappears, and an empty id gives an
    // empty stem.
    const row rows[] = {
        {"0123456789", "0123456789"},
        {"a/b", "ab"},
        {"../../etc/passwd", "etcpasswd"},
        {"晴天_-1", "晴天_-1"},
        {"a b.c", "abc"},
        {"١٢٣", "١٢٣"},
        {"x\xff", "x"},
        {"", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(file_stem(r.id), r.stem) << r.id;
}

TEST_F(LyricCache, SavingTheSameSongTwiceKeepsOneItem) {
    EXPECT_EQ(cache_.list_items(), json::array()) << "a new cache lists nothing";
    const json lines = {"第一行", ""};
    // The second timed entry has no text, and the save still accepts it.
    const json first = cache_
                           .save_item("晴天", "周杰伦", lines, "浪漫",
                                      json::parse(R"([{"time":1.5,"text":"第一行"},{"time":2}])"))
                           .value();
    EXPECT_TRUE(first["id"].get<std::string>().find_first_not_of("0123456789abcdef") ==
                std::string::npos);
    EXPECT_EQ(first["id"].get<std::string>().size(), 10u);
    // Title and artist match the first save, so the id and creation time stay while lines, mood
    // and timing are replaced, not merged.
    const json second = cache_.save_item("晴天", "周杰伦", {"新"}, "平静", json::array()).value();
    EXPECT_EQ(second["id"], first["id"]);
    EXPECT_EQ(second["created_at"], first["created_at"]);
    // Not strictly greater, as both saves can fall on the same reading of the clock.
    EXPECT_GE(second["updated_at"].get<double>(), first["updated_at"].get<double>());
    EXPECT_EQ(second["timed"], nullptr) << "an empty timed list is stored as null";
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{first["id"].get<std::string>() + ".json"})
        << "one file, no temporary left";

    // The file is meant to be readable by hand: two-space indentation and Chinese text unescaped.
    const std::string text = read_file(dir_ / (first["id"].get<std::string>() + ".json"));
    EXPECT_EQ(text.substr(0, 2), "{\n");
    EXPECT_NE(text.find("\n  \"title\": \"晴天\",\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  \"lines\": [\n    \"新\"\n  ],\n"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '}') << "no line break after the closing brace";
    EXPECT_EQ(*cache_.get_item(first["id"].get<std::string>()), second);

    // Each of the four differs in one detail from another item: a trailing space, a variant
    // character, a new title, then only its case. With the first song that makes 5.
    cache_.save_item("晴天", "周杰伦 ", lines, "平静");
    cache_.save_item("晴天", "周杰倫", lines, "平静");
    cache_.save_item("Sunny", "A", lines, "平静");
    cache_.save_item("sunny", "A", lines, "平静");
    EXPECT_EQ(cache_.list_items().size(), 5u) << "titles and artists compare exactly";
}

TEST_F(LyricCache, ListingSummarisesNewestFirst) {
    fs::create_directories(dir_);
    // b.json is written before a.json with the same time, yet a must be listed first, so ties do
    // not follow the order of writing.
    write_file(dir_ / "b.json",
               R"({"id":"b","title":"B","updated_at":5,"lines":[1,2],"timed":[]})");
    // Has no id of its own, so the listing takes "a" from the file name.
    write_file(dir_ / "a.json", R"({"title":"A","updated_at":5,"timed":[{}]})");
    write_file(dir_ / "c.json", R"({"id":"c","updated_at":9,"created_at":1,"mood":null})");
    write_file(dir_ / "old.json", R"({"title":"no times","lines":null})");
    write_file(dir_ / "odd.json", R"({"updated_at":"yesterday","lines":"abc"})");
    // From here on nothing may appear in the list: an array, broken JSON, invalid UTF-8, another
    // extension and a directory. Each is passed over without failing the rest.
    write_file(dir_ / "list.json", R"([{"title":"A"}])");
    write_file(dir_ / "broken.json", R"({"title":)");
    write_file(dir_ / "bad-utf8.json", "{\"title\":\"\xff\"}");
    write_file(dir_ / "note.txt", R"({"title":"not an item"})");
    fs::create_directories(dir_ / "folder.json");

    const json items = cache_.list_items();
    std::vector<std::string> ids;
    for (const auto& i : items)
        ids.push_back(i["id"]);
    // The times order as 9, 5, 5, 0, 0: text in "odd" and the missing time in "old" both count as
    // 0.
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b", "odd", "old"}));
    // A missing title becomes "", but a mood stored as null stays null, and the keys keep this
    // order.
    EXPECT_EQ(items[0].dump(), R"({"id":"c","title":"","artist":"","mood":null,"line_count":0,)"
                               R"("has_timed":false,"created_at":1,"updated_at":9})");
    EXPECT_EQ(items[1]["has_timed"], true);
    EXPECT_EQ(items[2]["line_count"], 2);
    EXPECT_EQ(items[2]["has_timed"], false);
    EXPECT_EQ(items[3]["updated_at"], "yesterday") << "copied as stored, ordered as 0";
    EXPECT_EQ(items[4]["created_at"], 0);

    // Reading is looser than listing: a file that holds an array is returned as it is, though the
    // list leaves it out.
    EXPECT_EQ(*cache_.get_item("list"), json::parse(R"([{"title":"A"}])"));
    EXPECT_FALSE(cache_.get_item("broken"));
    EXPECT_FALSE(cache_.get_item("bad-utf8"));
    EXPECT_EQ((*cache_.get_item("../c"))["id"], "c") << "an id reads its filtered file";
}

TEST_F(LyricCache, AHandMadeFileIsFoundAndRewrittenInPlace) {
    fs::create_directories(dir_);
    write_file(dir_ / "hand_made-1.json", R"({"title":"T","artist":"A","created_at":12.5})");
    // Holds a matching title and artist inside an array. The search must pass over it, neither
    // failing nor rewriting it.
    write_file(dir_ / "list.json", R"([{"title":"T","artist":"A"}])");
    EXPECT_EQ(cache_.list_items()[0]["id"], "hand_made-1");
    // The match is made on title and artist, and the file name serves as the id. A new id here
    // would leave two files for one song.
    const json saved = cache_.save_item("T", "A", {"x"}).value();
    EXPECT_EQ(saved["id"], "hand_made-1");
    EXPECT_EQ(saved["created_at"], 12.5);
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"hand_made-1.json", "list.json"}));
    EXPECT_EQ((*cache_.get_item("hand_made-1"))["id"], "hand_made-1");
}

TEST_F(LyricCache, ReadingAndDeletingNeverCreateTheDirectory) {
    EXPECT_FALSE(cache_.get_item("0123456789"));
    EXPECT_FALSE(cache_.delete_item("0123456789"));
    // Checked before the first save, since that save creates the directory.
    EXPECT_FALSE(fs::exists(dir_));

    const std::string id = cache_.save_item("T", "", {"x"}).value()["id"];
    // The result tells whether there was a file to delete, so the second call gives false.
    EXPECT_TRUE(cache_.delete_item(id));
    EXPECT_FALSE(cache_.delete_item(id));
    EXPECT_FALSE(cache_.get_item(id));
}

TEST_F(LyricCache, ADirectoryThatCannotBeMadeFailsListingAndSaving) {
    fs::create_directories(dir_.parent_path());
    // A regular file under that name keeps the directory from being created. That is a broken
    // setup, not a lack of room, so it throws instead of returning a refusal.
    write_file(dir_, "a file where the directory belongs");
    EXPECT_THROW(cache_.list_items(), fs::filesystem_error);
    EXPECT_THROW(cache_.save_item("T", "A", {"x"}), fs::filesystem_error);
    EXPECT_EQ(read_file(dir_), "a file where the directory belongs");
}

TEST_F(LyricCache, SavedItemsReachTheDisk) {
    // Has to exist before the saves whose steps it records.
    test::disk_step_recorder steps;
    const std::string id = cache_.save_item("晴天", "周杰伦", {"x"}).value()["id"];
    cache_.save_item("晴天", "周杰伦", {"y"});
    // The order is what protects the data. Syncing the file before the rename keeps a crash from
    // leaving the final name on incomplete contents, and syncing the directory afterwards makes
    // the rename itself last.
    const std::vector<std::string> one = {"sync_file ." + id + ".json.#.tmp",
                                          "rename " + id + ".json", "sync_directory ."};
    std::vector<std::string> want = one;
    // The second save reuses the id, so it repeats the same three steps on the same name.
    want.insert(want.end(), one.begin(), one.end());
    // The id is ten random digits: shown as "#" too.
    for (auto& w : want)
        w = std::regex_replace(w, std::regex(id), "#");
    EXPECT_EQ(steps.take_shown(dir_), want);
}

// A save past a limit, or into the disk's reserve, is refused as a value naming what was full,
// and leaves the cache as it was; within the limits a replace that does not grow passes.
TEST_F(LyricCache, ASaveWithoutRoomIsRefusedAsAValueAndWritesNothing) {
    const json first = cache_.save_item("A", "", {"x"}).value();
    const auto one_item = fs::file_size(dir_ / (first["id"].get<std::string>() + ".json"));
    struct row {
        const char* what;
        limits caps;
        no_room::kind refused;
        bool replace_passes; // a replace of A by the same item
    };
    // B is as large as A. With a count of 1, or with A's size plus 10 bytes, B does not fit but a
    // rewritten A does; the spare bytes cover a time that prints a little longer. Under the disk
    // reserve even the rewrite is refused.
    const row rows[] = {
        {"count", {1, 1024 * 1024, {}}, no_room::kind::items, true},
        {"bytes", {100, one_item + 10, {}}, no_room::kind::bytes, true},
        // A reserve of the whole file system: no write can leave it free.
        {"disk reserve", {100, 1024 * 1024, {UINT64_MAX, 1.0}}, no_room::kind::disk, false},
    };
    for (const auto& r : rows) {
        // A second cache over the same directory: its limits must count the file that is already
        // there, not just its own saves.
        cache limited(dir_, r.caps);
        const save_result refused = limited.save_item("B", "", {"x"});
        ASSERT_FALSE(refused) << r.what;
        EXPECT_EQ(refused.error().what, r.refused) << r.what;
        EXPECT_FALSE(refused.error().text.empty()) << r.what;
        // Taking the value of a refusal is a programming error and throws, so callers must test
        // the result first.
        EXPECT_THROW(refused.value(), std::logic_error) << r.what;
        EXPECT_EQ(names_in(dir_),
                  std::vector<std::string>{first["id"].get<std::string>() + ".json"})
            << r.what << ": nothing written, no temporary left";
        EXPECT_EQ(limited.save_item("A", "", {"x"}).has_value(), r.replace_passes) << r.what;
    }
}

// The lyrics API with a small cache behind a real server.
class LyricCacheLimits : public ::testing::Test {
protected:
    // Must run before save(), which uses the server's port. The limits go into the options before
    // the component is built, and the component comes before the server that refers to it.
    void start(limits caps) {
        routes::lyrics_manual::options o;
        o.cache_dir = dir_;
        o.cache_limits = caps;
        api_.emplace(parts_.ctx, manual_, o);
        server_.emplace(parts_, *api_);
    }
    // line_bytes sets the length of the single line and so, apart from the fixed fields, the size
    // of the file.
    test::http_result save(const std::string& title, std::size_t line_bytes = 1) {
        return test::http_json(server_->port(), "POST", "/api/lyrics/cache",
                               {{"title", title}, {"lines", {std::string(line_bytes, 'x')}}});
    }
    std::size_t files() const { return names_in(dir_).size(); }

    // Members are destroyed in reverse order, so the server goes first, then the component, and
    // the temporary directory last.
    test::temp_dir tmp_;
    fs::path dir_ = tmp_.path() / "lyrics";
    test::parts parts_{tmp_.path() / "config.json"};
    manual_lyrics::driver manual_{parts_.ctx};
    std::optional<routes::lyrics_manual::component> api_;
    std::optional<test::route_server> server_;
};

TEST_F(LyricCacheLimits, ANewItemPastTheCountIsRefusedLikeAFullDisk) {
    start({3, 1024 * 1024});
    for (const char* title : {"A", "B", "C"})
        ASSERT_EQ(save(title).status, 200) << title;
    auto r = save("D");
    EXPECT_EQ(r.status, 507);
    EXPECT_EQ(r.body, R"({"detail":"No space left on device"})");
    EXPECT_EQ(files(), 3u);

    EXPECT_EQ(save("A").status, 200) << "replacing an item adds none";
    // The newest item comes first, so this is A, just replaced. Deleting it takes the count from 3
    // to 2, and D brings it back to 3.
    const std::string id =
        test::http_get(server_->port(), "/api/lyrics/cache").json_body()["items"][0]["id"];
    EXPECT_EQ(test::http_call(server_->port(), "DELETE", "/api/lyrics/cache/" + id).status, 200);
    EXPECT_EQ(save("D").status, 200) << "room again after a deletion";
    EXPECT_EQ(files(), 3u);
}

TEST_F(LyricCacheLimits, BytesPastTheLimitAreRefusedButAShrinkingReplacePasses) {
    // A and B take a little over 3000 bytes. C would pass 4500, and A grown to 2500 would pass
    // 4000 together with B. Once A shrinks to 10, C fits again at a little over 3010 plus the
    // fields of three files.
    start({100, 4000});
    auto first = save("A", 1500);
    ASSERT_EQ(first.status, 200);
    const std::string a = first.json_body()["id"];
    ASSERT_EQ(save("B", 1500).status, 200);
    EXPECT_EQ(save("C", 1500).status, 507);
    EXPECT_EQ(save("A", 2500).status, 507) << "a replace that grows past the limit";
    // Read through a fresh cache object, so the answer comes from the file and not from the
    // server's own cache.
    EXPECT_EQ((*cache(dir_).get_item(a))["lines"][0], std::string(1500, 'x'))
        << "the refused replace left the item as it was";
    EXPECT_EQ(save("A", 10).status, 200);
    EXPECT_EQ(save("C", 1500).status, 200);
    EXPECT_EQ(files(), 3u);
}

TEST(ReplaceFile, AFailedReplaceLeavesTheTargetAndNoTemporary) {
    test::temp_dir tmp;
    const fs::path target = tmp.path() / "item.json";
    // The first call creates the file and the second replaces it; both use the same function.
    platform::replace_file(target, "one");
    platform::replace_file(target, "two");
    EXPECT_EQ(read_file(target), "two");

    // A directory in the target's place cannot be replaced by a file.
    const fs::path blocked = tmp.path() / "blocked.json";
    // The directory is not empty, so a rename onto it cannot succeed. The failure must also remove
    // the temporary, which the list of names below would show.
    fs::create_directories(blocked / "inside");
    EXPECT_THROW(platform::replace_file(blocked, "three"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"blocked.json", "item.json"}));
    // A missing parent directory is an error; the function does not create it.
    EXPECT_THROW(platform::replace_file(tmp.path() / "missing" / "x.json", "x"),
                 fs::filesystem_error);
}

} // namespace
} // namespace qd::lyrics_cache
