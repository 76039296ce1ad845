// The settings route: checks, application, saving, reloads and its lock.
#include "LocalApiTestSupport.h"
#include "support/Files.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

namespace LocalApiTest {
namespace {

constexpr const char* kRoute = "/qsm_downloader/api/1/settings_pack";
// A document that is ignored because of user priority gets this same answer, so a test that
// expects a change must also look at the configurator or the file.
constexpr const char* kOk = R"({"result":"ok"})";
using Korvane::Updater::HostAddress;
using Korvane::Updater::Types::ConfigPriority;
using Korvane::Updater::Types::UpdaterMode;

// The tests compare three places a setting can reach: the configurator in memory, the global
// settings file on disk, and the reload counts of the brain and the peer API.
class SettingsRouteTest : public LocalApiFixture {
protected:
    RawResponse Put(const std::string& body) { return Call("PUT", kRoute, body); }

    // The value of a top-level key in the saved global settings file.
    std::optional<std::string> Saved(const std::string& key) const {
        // The file is opened anew on each call, so the result is what is on disk now and not what
        // the configurator holds.
        std::ifstream in(GlobalSettingsFile());
        if (!in) return std::nullopt;
        // The last argument turns exceptions off: broken text gives a discarded value, which is
        // not an object and so ends as nullopt below.
        const auto document = nlohmann::json::parse(in, nullptr, false);
        // No file, broken JSON, a document that is not an object and a missing key all give
        // nullopt, so an empty result does not tell which of them it was.
        if (!document.is_object() || !document.contains(key)) return std::nullopt;
        const auto& value = document[key];
        // Strings come back without quotes and other values as JSON text, so a saved "60" and a
        // saved 60 both read as 60.
        return value.is_string() ? value.get<std::string>() : value.dump();
    }
    bool SettingsFileExists() const { return std::filesystem::exists(GlobalSettingsFile()); }
    // The count includes the reload done by Boot, so it stands at 1 before the first request.
    int Reloads() { return brain_->Count("ReloadSettings"); }
};

TEST_F(SettingsRouteTest, RefusedDocumentsChangeNothing) {
    Boot();
    configurator_->SetUpdaterMode(UpdaterMode::UpdaterAgent);
    configurator_->SetUpdateIndexes({"http://old/index.json"});
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    // 100,000 nested objects, under the body limit: once the recursive
    // token masking and the log line's dump overflowed the stack.
    std::string deep;
    // Each level costs six bytes, five to open and one to close, so the body comes to 600,001
    // bytes.
    for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
    deep += "1" + std::string(100000, '}');
    // The second row is valid JSON of only 272 bytes but 130 levels deep, 129 arrays in one
    // object, so it is depth and not size that refuses it. For the mode, a value that is not a
    // string, or a document that is not an object, answers "is invalid"; a string that is not a
    // known mode answers "is required", and case counts, so "updater" fails.
    const Case cases[] = {
        {deep, 400, ""},
        {"{\"AuthToken\":" + std::string(129, '[') + std::string(129, ']') + "}", 400, ""},
        {"", 400, ""},
        {"{", 400, ""},
        {R"({"UpdaterMode":"Updater"} x)", 400, ""},
        {"null", 400, "UpdaterMode is invalid"},
        {"5", 400, "UpdaterMode is invalid"},
        {R"("UpdaterAgent")", 400, "UpdaterMode is invalid"},
        {R"({"UpdaterMode":1})", 400, "UpdaterMode is invalid"},
        {R"({"UpdaterMode":"updater"})", 400, "UpdaterMode is required"},
        {R"({"UpdaterMode":""})", 400, "UpdaterMode is required"},
        {R"({"UpdaterMode":"Updater","UpdaterAgents":"10.0.0.1:18018"})", 400, "UpdaterAgents is required"},
        {R"({"UpdaterMode":"Updater","UpdaterAgents":["10.0.0.1:18018",7]})", 400, "UpdaterAgents is required"},
        {R"({"UpdateIndexes":[]})", 400, "UpdateIndexes cannot be empty"},
        {R"({"UpdateIndexes":{}})", 400, "UpdateIndexes cannot be empty"},
        {R"({"UpdateIndexes":"http://new/index.json"})", 400, "UpdateIndexes is required"},
        {R"({"UpdateIndexes":["http://new/index.json",null]})", 400, "UpdateIndexes is required"},
        // Wrong types of the keys applied at once end as an empty 500.
        {R"({"ConnectionTimeout":60.5})", 500, ""},
        {R"({"ConnectionTimeout":true})", 500, ""},
        {R"({"CacheSize":-1})", 500, ""},
        {R"({"CacheSize":"-5"})", 500, ""},
        {R"({"CacheTTL":"1e3"})", 500, ""},
        {R"({"UpdaterListen":18019})", 500, ""},
        // An address that cannot be read refuses the whole document, naming
        // the setting and the value.
        {R"({"CacheSize":"1000","UpdaterAgentListen":"::1:18018"})", 400,
         "the address '::1:18018' of UpdaterAgentListen cannot be read: it is not host[:port] (an IPv6 address in "
         "brackets)"},
        {R"({"UpdaterListen":"::1"})", 400,
         "the address '::1' of UpdaterListen cannot be read: an IPv6 address is written in brackets, as in "
         "[::1]:18018"},
        {R"({"UpdaterListen":"h:70000"})", 400,
         "the address 'h:70000' of UpdaterListen cannot be read: the port is not a number from 0 to 65535"},
        {R"({"UpdaterMode":"Updater","UpdaterAgents":["10.0.0.1","[2001:db8::1"]})", 400,
         "the address '[2001:db8::1' of UpdaterAgents cannot be read: it is not host[:port] (an IPv6 address in "
         "brackets)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // All rows go to one running server and the state is compared only after the loop, so a
        // change left behind by any row is caught there unless a later row undoes it.
        const RawResponse response = Put(c.body);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.answer);
        EXPECT_TRUE(OwnHeaders(response).empty());
    }
    EXPECT_EQ(Reloads(), 1);  // only the start-up reload
    EXPECT_EQ(peerApi_->reloads, 1);
    // This also shows that Boot writes no global settings file; only an accepted document creates
    // it.
    EXPECT_FALSE(SettingsFileExists());
    // Several rows pair the valid mode Updater with a bad agent list. The mode would have changed
    // here if it were stored before the list was checked.
    EXPECT_EQ(configurator_->GetDirectiveUpdaterMode(), UpdaterMode::UpdaterAgent);
    // One refused list holds a good URL followed by null, so a list must be read to its end before
    // any of it is stored.
    EXPECT_EQ(configurator_->GetUpdateIndexes(), std::vector<std::string>{"http://old/index.json"});
    // One row sends CacheSize 1000 together with an unreadable UpdaterAgentListen. The size is
    // still the starting one, so addresses are checked before the first key is applied.
    EXPECT_EQ(configurator_->GetCacheSize(), 209715200u);
    EXPECT_TRUE(Contains(apiLog_, Severity::error, "] Could not parse UpdaterMode from settings: "));
    EXPECT_TRUE(Contains(apiLog_, Severity::error, "] UpdaterMode is not recognized."));
    EXPECT_TRUE(Contains(apiLog_, Severity::error, "] UpdaterAgents is required. Error: "));
    EXPECT_TRUE(Contains(apiLog_, Severity::error, "] UpdateIndexes cannot be empty"));
    EXPECT_TRUE(Contains(apiLog_, Severity::error, "] No UpdateIndexes in setting_pack. Error: "));

    // The lock was released on every path: a good document still passes.
    EXPECT_EQ(Put("{}").status, 200);
}

TEST_F(SettingsRouteTest, AcceptedDocumentsAreAppliedSavedAndReloaded) {
    Boot();
    struct Case {
        std::string body;
        // Run after the answer has arrived, since it reads the state that the request left behind.
        std::function<void()> check;
    };
    // The order of the rows matters: they share one server, and several expect what an earlier row
    // set. The CacheTTL of 5 must survive the rows with 0 and -3, and "first-token" the two token
    // rows that follow it.
    const Case cases[] = {
        {"{}", [] {}},
        {"[]", [] {}},
        {R"({"UpdaterMode":"UpdaterAgent","UpdaterAgents":"10.0.0.1:18018"})",
         [&] {
             // In mode UpdaterAgent a list of the wrong type only brings a warning and an empty
             // list; the same value with mode Updater is refused with 400.
             EXPECT_EQ(configurator_->GetDirectiveUpdaterMode(), UpdaterMode::UpdaterAgent);
             EXPECT_TRUE(configurator_->GetUpdaterAgents().empty());
             EXPECT_TRUE(Contains(apiLog_, Severity::warning, "] UpdaterAgents should be present for DHT to work."));
         }},
        {R"({"UpdaterMode":"UpdaterAgent","UpdaterAgents":["10.0.0.1:18018",5]})",
         [&] {
             // The 5 is not an address and is left out, while the address before it is kept. With
             // mode Updater, such a mixed list refuses the document.
             EXPECT_EQ(configurator_->GetUpdaterAgents(), (std::vector<HostAddress>{{"10.0.0.1", 18018}}));
         }},
        {R"({"UpdaterAgents":["10.0.0.9:1"]})",  // read and logged, not stored without a mode
         [&] {
             // This is still the list stored by the row before.
             EXPECT_EQ(configurator_->GetUpdaterAgents(), (std::vector<HostAddress>{{"10.0.0.1", 18018}}));
             EXPECT_TRUE(Contains(apiLog_, Severity::debug, "] friendly UpdaterAgent: 10.0.0.9:1"));
         }},
        {R"({"UpdaterMode":"Updater"})",  // a mode without agents empties the list
         [&] {
             // Mode Updater does not need the agents key to be present; only a key with a wrong
             // value is refused.
             EXPECT_EQ(configurator_->GetDirectiveUpdaterMode(), UpdaterMode::Updater);
             EXPECT_TRUE(configurator_->GetUpdaterAgents().empty());
             EXPECT_EQ(Saved("UpdaterMode"), "Updater");
         }},
        {R"({"UpdaterMode":"Updater","UpdaterAgents":[]})",
         [&] { EXPECT_EQ(configurator_->GetDirectiveUpdaterMode(), UpdaterMode::Updater); }},
        {R"({"UpdateIndexes":{"a":"http://a/i.json","b":"http://b/i.json"}})",
         [&] {
             // An object is accepted as well as an array: its values become the list and the names
             // a and b are dropped.
             EXPECT_EQ(configurator_->GetUpdateIndexes(),
                       (std::vector<std::string>{"http://a/i.json", "http://b/i.json"}));
         }},
        {R"({"ConnectionTimeout":"60","DownloadTimeout":"+7","IndexDownloadTimeout":-2})",
         [&] {
             // Timeouts may be sent as a number or as text, with a sign allowed: "+7" reads as 7,
             // and -2 is kept as it is.
             EXPECT_EQ(configurator_->GetConnectionTimeout(), 60);
             EXPECT_EQ(configurator_->GetDownloadTimeout(), 7);
             EXPECT_EQ(configurator_->GetIndexDownloadTimeout(), -2);
             EXPECT_EQ(Saved("ConnectionTimeout"), "60");
         }},
        {R"({"ConnectionTimeout":500})",  // stored as sent, read back (and logged) as the ceiling
         [&] {
             EXPECT_EQ(Saved("ConnectionTimeout"), "500");
             EXPECT_EQ(configurator_->GetConnectionTimeout(), 300);
             EXPECT_TRUE(Contains(apiLog_, Severity::debug, "] ConnectionTimeout: 300"));
         }},
        {R"({"CacheSize":"1000","CacheTTL":5})",
         [&] {
             EXPECT_EQ(configurator_->GetCacheSize(), 1000u);
             EXPECT_EQ(configurator_->GetCacheTTL(), 5u);
             EXPECT_TRUE(Contains(apiLog_, Severity::debug, "] CacheSize: 1000 bytes"));
         }},
        {R"({"CacheTTL":0})",
         [&] {
             // An invalid lifetime is ignored, not refused: the request still answers 200 and the
             // 5 from the row before stays.
             EXPECT_EQ(configurator_->GetCacheTTL(), 5u);
             EXPECT_TRUE(Contains(apiLog_, Severity::error, "] ignore invalid ttl: 0"));
         }},
        {R"({"CacheTTL":-3})",
         [&] {
             EXPECT_EQ(configurator_->GetCacheTTL(), 5u);
             EXPECT_TRUE(Contains(apiLog_, Severity::error, "] ignore invalid ttl: -3"));
         }},
        {R"({"AuthToken":"first-token"})", [&] { EXPECT_EQ(configurator_->GetAuthToken(), "first-token"); }},
        {R"({"AuthToken":""})", [&] { EXPECT_EQ(configurator_->GetAuthToken(), "first-token"); }},
        {R"({"AuthToken":5})",
         [&] {
             // A token of the wrong type does not fail the request either; the one set two rows
             // earlier stays in force.
             EXPECT_EQ(configurator_->GetAuthToken(), "first-token");
             EXPECT_TRUE(Contains(apiLog_, Severity::error, "] invalid authToken, move back to default. Error: "));
         }},
        {R"({"UpdaterListen":"127.0.0.1:1","UpdaterAgentListen":"0.0.0.0"})",
         [&] {
             // Saved for the next start; this server keeps its address.
             EXPECT_EQ(Saved("UpdaterListen"), "127.0.0.1:1");
             // The address was sent without a port, and 18018 is filled in.
             EXPECT_EQ(configurator_->GetUpdaterAgentListen(), (HostAddress{"0.0.0.0", 18018}));
             EXPECT_EQ(Call("GET", "/healthcheck").status, 200);
         }},
        {"{\"CachePath\":\"" + dir_.Path() + "/new/cache\"}",
         [&] {
             // Setting the path also creates the folder, including its parent "new".
             EXPECT_TRUE(std::filesystem::is_directory(dir_.Path() + "/new/cache"));
             EXPECT_EQ(configurator_->GetCacheSettings().path, dir_.Path() + "/new/cache");
             EXPECT_EQ(Saved("CachePath"), dir_.Path() + "/new/cache");
         }},
        {R"({"UpdaterMode":"UpdaterAgent","UpdaterAgents":["[2001:db8:7::1]:18018","[::1]"],)"
         R"("UpdaterAgentListen":"[::]:18018"})",
         [&] {
             // Brackets belong to the written form only and are gone from the stored host. "[::1]"
             // has no port and gets 18018.
             EXPECT_EQ(configurator_->GetUpdaterAgents(),
                       (std::vector<HostAddress>{{"2001:db8:7::1", 18018}, {"::1", 18018}}));
             EXPECT_EQ(configurator_->GetUpdaterAgentListen(), (HostAddress{"::", 18018}));
             // The file keeps the written form with brackets, which can be read back as an address
             // with its port.
             EXPECT_EQ(Saved("UpdaterAgentListen"), "[::]:18018");
         }},
    };
    int reloads = Reloads();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The file of the previous row is removed, so finding one below proves that this request
        // wrote it. On the first row there is none, which remove does not treat as an error.
        std::filesystem::remove(GlobalSettingsFile());
        const RawResponse response = Put(c.body);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, kOk);
        EXPECT_TRUE(OwnHeaders(response).empty());
        EXPECT_TRUE(SettingsFileExists());
        // Exactly one more reload is expected per accepted document, even for {} which changes
        // nothing. The increment here also sets the count that the peer check on the next line
        // uses.
        EXPECT_EQ(Reloads(), ++reloads);
        EXPECT_EQ(peerApi_->reloads, reloads);
        c.check();
    }
}

TEST_F(SettingsRouteTest, UserPriorityAppliesNothing) {
    Boot();
    // Set after Boot, so the test also shows that the priority is looked at per request and not
    // just at start-up.
    configurator_->SetConfigPriority(ConfigPriority::User);
    // With another priority both bodies would be refused with 400, one for an unknown mode and one
    // for an empty index list. The 200 shows that the checks are skipped along with the changes.
    const std::string bodies[] = {R"({"UpdaterMode":"x"})", R"({"CacheSize":5,"UpdateIndexes":[]})"};
    for (const std::string& body : bodies) {
        const RawResponse response = Put(body);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, kOk);
    }
    EXPECT_EQ(Put("{").status, 400);  // still not one JSON value
    EXPECT_EQ(configurator_->GetCacheSize(), 209715200u);
    EXPECT_FALSE(SettingsFileExists());
    // No reload follows a document that was not applied; the one counted is from Boot.
    EXPECT_EQ(Reloads(), 1);
    EXPECT_TRUE(Contains(apiLog_, Severity::warning,
                         "] User config is used, so settings won't be applied. Please change 'ConfigPriority' field "
                         "value to be able to apply settings changes."));
}

TEST_F(SettingsRouteTest, CachePathRefusalKeepsTheFileAndStopsTheDocument) {
    Boot();
    const std::string file = dir_.Path() + "/not-a-folder";
    { std::ofstream(file) << "precious"; }
    const std::string oldCache = configurator_->GetCacheSettings().path;

    // The other keys show how far the document got: the timeout of 77 takes effect, while the size
    // of 1234 and the mode do not. Nothing is rolled back, so whatever was applied before a
    // failure stays in memory.
    const RawResponse response =
        Put("{\"ConnectionTimeout\":77,\"CachePath\":\"" + file + "\",\"CacheSize\":1234,\"UpdaterMode\":\"Updater\"}");
    // The document is well formed and fails only while it is being applied, hence 500 with an
    // error code and not 400.
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, R"({"error":"Invalid cache path.","error_code":6})");

    EXPECT_EQ(Korvane::Test::ReadFile(file), "precious");  // never deleted
    EXPECT_EQ(configurator_->GetCacheSettings().path, oldCache);
    EXPECT_EQ(configurator_->GetConnectionTimeout(), 77);  // applied before the refusal, in memory
    EXPECT_EQ(configurator_->GetCacheSize(), 209715200u);  // after it: not applied
    // The test never set a mode, so it can only say which one must not have been stored.
    EXPECT_NE(configurator_->GetDirectiveUpdaterMode(), UpdaterMode::Updater);
    // Saving and reloading come after the last key, so a document that stops halfway reaches
    // neither.
    EXPECT_FALSE(SettingsFileExists());
    EXPECT_EQ(Reloads(), 1);
    EXPECT_TRUE(Contains(apiLog_, Severity::error, "] can't set cache path '" + file + "' reason: "));

    // The next request that passes saves what stayed in memory.
    EXPECT_EQ(Put("{}").status, 200);
    // The empty document names no timeout; the 77 gets into the file because saving writes the
    // current settings, not just the keys of the request.
    EXPECT_EQ(Saved("ConnectionTimeout"), "77");
}

TEST_F(SettingsRouteTest, TokenNeverReachesTheLog) {
    Boot();
    // An unusual text, so that a match in the log or the file can only come from this request.
    const std::string secret = "s3cr3t-t0ken-value";
    // The token is sent twice, once inside another object, because the whole document is logged
    // and masking must reach every level.
    const RawResponse response =
        Put("{\"CacheTTL\":9,\"AuthToken\":\"" + secret + "\",\"nested\":{\"AuthToken\":\"" + secret + "\"}}");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(configurator_->GetAuthToken(), secret);
    // The expected text stops at the opening quote of the token, so the test does not fix what the
    // mask looks like.
    EXPECT_TRUE(Contains(apiLog_, Severity::debug, "] settings: {\"CacheTTL\":9,\"AuthToken\":\""));
    EXPECT_TRUE(Contains(apiLog_, Severity::debug, "] AuthToken: "));
    // Every captured record is searched, not only the settings line, so a token logged by any
    // other step is found too.
    for (const auto& record : apiLog_.Records()) {
        EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
    // The token takes effect in memory but is not written to disk. Saved looks only at top-level
    // keys, so the raw search of the file below is needed for the nested copy.
    EXPECT_FALSE(Saved("AuthToken"));
    EXPECT_EQ(Korvane::Test::ReadFile(GlobalSettingsFile()).find(secret), std::string::npos);
}

TEST_F(SettingsRouteTest, ConcurrentRequestsAreSerialisedWhileOtherRoutesServe) {
    Boot();
    // Guards release, inside and most, which the test thread shares with the server threads that
    // run the hook.
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int inside = 0;
    // The highest number of reloads seen at the same time; it would reach 2 if both requests got
    // in together.
    int most = 0;
    // Holds a request inside its reload, where it still owns the settings lock. The hook must be
    // set after Boot, because the start-up reload would otherwise wait for a release that comes
    // only later.
    brain_->SetReloadHook([&] {
        std::unique_lock lock(mutex);
        most = std::max(most, ++inside);
        changed.notify_all();
        // Waiting gives up the mutex, so the test thread can read inside and later set release
        // while the hook is blocked.
        changed.wait(lock, [&] { return release; });
        --inside;
    });

    // The async policy forces a thread of its own; a deferred call would not start until get, and
    // the wait below would run out.
    auto first = std::async(std::launch::async, [&] { return Put(R"({"CacheTTL":11})"); });
    {
        std::unique_lock lock(mutex);
        // The predicate covers a notification sent before the wait began, and the limit turns a
        // request that never arrives into a failure.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside == 1; }));
    }
    // The first change holds the settings lock; the health and status
    // routes do not wait for it (given a worker to run on).
    if (std::thread::hardware_concurrency() >= 2) {
        EXPECT_EQ(Exchange(port_, MakeRequest("GET", "/healthcheck")).status, 200);
        brain_->SetStatus(3, 4);
        // Usage and size are given different numbers, 3 and 4, so swapped fields would be noticed.
        EXPECT_EQ(Call("GET", "/qsm_downloader/api/1/status").body, R"({"cache_size":4,"cache_usage":3})");
    }
    auto second = std::async(std::launch::async, [&] { return Put(R"({"CacheTTL":12})"); });
    // Timing out is the wanted result. A slow machine can only hide an overlap here; it cannot
    // make a correct server fail.
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(configurator_->GetCacheTTL(), 11u);  // the second document waits before its first key

    {
        std::lock_guard lock(mutex);
        // The flag stays true, so the second request passes through the hook without blocking.
        release = true;
        changed.notify_all();
    }
    // Both answers are collected before most is read, so both runs of the hook have been counted
    // by then.
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.get().status, 200);
    EXPECT_EQ(most, 1);
    EXPECT_EQ(configurator_->GetCacheTTL(), 12u);
    // One reload at start-up and one for each of the two documents.
    EXPECT_EQ(Reloads(), 3);
}

}  // namespace
}  // namespace LocalApiTest
