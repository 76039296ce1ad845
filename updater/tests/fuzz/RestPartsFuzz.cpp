/*
 * Takes the REST layer apart and feeds its pieces directly, with no server or socket. The first
 * line of the input is a request target, which goes through the query string reader, the decoder
 * and the router; what follows the newline is parsed as JSON and read in every way ReadJson knows.
 * Results are thrown away, as only the calls themselves are under test.
 */
#include <exception>

#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTargets.h"
#include "http/JsonValue.h"
#include "http/QueryString.h"
#include "http/Router.h"

namespace Korvane::Fuzz {
namespace {

using namespace Korvane::Bax::Http;

// The shapes of the local and peer APIs' routes.
const Router& Routes() {
    // Built once and shared by all inputs. The handlers do nothing because Find only looks routes
    // up here.
    static const Router router = [] {
        Router r;
        const Handler none = [](const Request&, Response&, const Params&) {};
        r.Add(Method::Get, "/healthcheck", none);
        r.Add(Method::Get, "/qsm_downloader/api/1/update/<str>/<str>/<str>/<str>", none);
        r.Add(Method::Get, "/qsm_downloader/api/1/update/<str>/<str>/<str>/<str>/<str>/<str>", none);
        r.Add(Method::Put, "/qsm_downloader/api/1/settings_pack", none);
        r.Add(Method::Post, "/api/1/package", none);
        r.Add(Method::Get, "/api/1/packages", none);
        return r;
    }();
    return router;
}

// Each conversion has its own try, so a value that refuses one reading, such as a text read as a
// number, still gets the others.
void ReadJson(const JsonValue& value, int depth) {
    value.Dump();
    try {
        value.AsString();
    } catch (const std::exception&) {
    }
    try {
        value.AsInt64();
    } catch (const std::exception&) {
    }
    try {
        value.AsUInt64();
    } catch (const std::exception&) {
    }
    try {
        std::vector<std::string> texts;
        value.AppendStrings(texts);
    } catch (const std::exception&) {
    }
    try {
        if (value.Has("UpdaterMode")) ReadJson(value.Get("UpdaterMode"), depth + 1);
    } catch (const std::exception&) {
    }
    // Elements are visited from depths 0 to 3; those at depth 4 are read themselves but not opened
    // further.
    if (depth >= 4 || (!value.IsArray() && !value.IsObject())) return;
    for (const JsonValue& element : value.Elements()) ReadJson(element, depth + 1);
}

}  // namespace

void FuzzRestParts(const std::uint8_t* data, std::size_t size) {
    const auto [target, body] = SplitAt(Text(data, size), '\n');
    const std::size_t question = target.find('?');
    // Without a question mark the position is npos, and substr then gives the whole target. For
    // "/healthcheck?%zz=%41" the path is "/healthcheck" and the query "%zz=%41".
    const std::string path = target.substr(0, question);
    const QueryString query(question == std::string::npos ? std::string_view()
                                                          : std::string_view(target).substr(question + 1));
    query.Get("version_match");
    query.GetList("indexUrl");
    DecodeQueryComponent(target);
    Params params;
    for (Method method : {Method::Get, Method::Put, Method::Post}) Routes().Find(method, path, params);
    SplitPath(path);
    // Text that doesn't parse gives an empty optional and is not read.
    if (const std::optional<JsonValue> document = JsonValue::Parse(body)) ReadJson(*document, 0);
}

Seeds FuzzRestPartsSeeds() {
    return {
        "/qsm_downloader/api/1/update/AB12/1.0.0.0/mac/x64?lang=en&version_match=true\n{}",
        "/qsm_downloader/api/1/update/AB12/1.0/mac/x64/comp/2.0?indexUrl[]=a%20b&indexUrl[]=c+d\n[]",
        "/qsm_downloader/api/1/settings_pack\n"
        R"({"UpdaterMode":"Updater","UpdaterAgents":["10.0.0.1:18018"],"CacheSize":"5","AuthToken":"x"})",
        "/api/1/package\n{\"guid\":\"p\"}",
        "/healthcheck?%zz=%41\n\"text\"",
    };
}

}  // namespace Korvane::Fuzz
