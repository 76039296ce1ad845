// Parses a synthetic update index of 10k products, 50k components and 100k
// patches (products: another number of products, each with 5 components of
// 2 patches) and loads it into a fresh index.db the way the index refresh
// does (one transaction). Writes the same rows as an SQL script for the
// sqlite3 tool, so ./run can time both in one run.
//
//   index_load_bench <work folder> [products]
// Prints "parse <seconds>" and "load <seconds>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "framework/ModuleManager.h"
#include "framework/ModuleRegistry.h"
#include "framework/RegisterModule.h"
#include "modules/StorageRepository/StorageRepository.h"
#include "modules/UpdaterBrain/impl/UpdateIndexParser.h"
#include "support/FakeConfigurator.h"

namespace fs = std::filesystem;
using namespace Korvane::Updater;

namespace {

// Builds an index as JSON, times its parsing, then times feeding the parsed products, patches and
// components to the storage repository. The parser object is the shared source: the repository
// load and the SQL script both walk its lists, so both runs store the same data. The order in main
// matters: the JSON must be on disk before parsing, the modules registered and the folder set
// before they are initialized, and the script is written only after both timings are taken.
constexpr int kProducts = 10000;  // by default
constexpr int kComponentsPerProduct = 5;
constexpr int kPatchesPerComponent = 2;

// Numbers keep the generated entries apart while the hashes are constant filler. For p=3, c=2, x=1
// the patch has base_version "1.0.1.*" and a url ending in "/p3/c2/patch1". Component ids repeat
// from product to product ("component0" to "component4"); their urls carry the product number.
void WriteIndex(const std::string& path, int productCount) {
    nlohmann::json products = nlohmann::json::array();
    for (int p = 0; p < productCount; ++p) {
        nlohmann::json components = nlohmann::json::array();
        for (int c = 0; c < kComponentsPerProduct; ++c) {
            nlohmann::json patches = nlohmann::json::array();
            for (int x = 0; x < kPatchesPerComponent; ++x) {
                patches.push_back({{"base_version", "1.0." + std::to_string(x) + ".*"},
                                   {"hash", std::string(64, 'b')},
                                   {"url", "https://cdn.example/p" + std::to_string(p) + "/c" + std::to_string(c) +
                                               "/patch" + std::to_string(x)}});
            }
            // The extra braces around the version entry make it an array holding one object, not
            // an object. The product_version text is 2\.0\..* once C++ has read the escapes; as a
            // regular expression it matches every generated product version, such as 2.0.0.7.
            components.push_back({{"id", "component" + std::to_string(c)},
                                  {"name", "Component " + std::to_string(c)},
                                  {"versions",
                                   {{{"version", "1.1.0." + std::to_string(c)},
                                     {"hash", std::string(64, 'c')},
                                     {"url", "https://cdn.example/p" + std::to_string(p) + "/c" + std::to_string(c)},
                                     {"product_version", "2\\.0\\..*"},
                                     {"patches", patches}}}}});
        }
        // The product number is also the last part of the version, so product 7 is 2.0.0.7. The
        // components sit beside the versions, under the same os and arch entry.
        products.push_back({{"id", "product-" + std::to_string(p)},
                            {"name", "Product " + std::to_string(p)},
                            {"os",
                             {{{"os_type", "macOS"},
                               {"arch",
                                {{{"arch_type", "amd64"},
                                  {"versions",
                                   {{{"version", "2.0.0." + std::to_string(p)},
                                     {"hash", std::string(64, 'a')},
                                     {"url", "https://cdn.example/p" + std::to_string(p) + ".dmg"},
                                     {"lang", "en"}}}},
                                  {"components", components}}}}}}}});
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before main hands it to the parser.
    std::ofstream(path) << nlohmann::json{{"version", "1.0.0.1"}, {"products", products}}.dump();
}

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s', and empty text
// becomes ''.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c;
        if (c == '\'') {
            quoted += '\'';
        }
    }
    return quoted + "'";
}

// A comma goes in only once the row has text, so the first value must not be empty. The callers
// keep to this: they start with "1" or with a Quote result, which has at least its two quotes.
std::string Row(std::initializer_list<std::string> values) {
    std::string row;
    for (const std::string& value : values) {
        row += (row.empty() ? "" : ",") + value;
    }
    return row;
}

// The same rows as the repository writes, as one transaction for sqlite3.
void WriteScript(const UpdateIndexParser& parser, const std::string& schemaFrom, const std::string& path) {
    std::ofstream script(path);
    // The tables are created by .read, a command of the sqlite3 tool, before the transaction
    // opens; the inserts alone share it.
    script << ".read " << schemaFrom << "\nBEGIN TRANSACTION;\n";
    // In a fresh database this row gets rowid 1, which is why the rows below carry the literal "1"
    // as their indexId.
    script << "insert or ignore into indices(url) values ('http://bench/index');\n";
    for (const Product& p : parser.products) {
        // The same concatenation is built for product_arch in the components rows below, so the
        // two must change together. Versions of one product on one platform share this key, and
        // "insert or ignore" then keeps a single product_archs row.
        const std::string archId = p.productId + p.platform.os + p.platform.arch;
        script << "insert or ignore into product_archs(productId,display_name,os,arch,archId)values("
               << Row({Quote(p.productId), Quote(p.displayName), Quote(p.platform.os), Quote(p.platform.arch),
                       Quote(archId)})
               << ");\n";
        script << "insert into product(indexId, packageId,version_major,version_minor,patch_number,"
                  "build_number,lang,product_arch,hash,url)values("
               << Row({"1", Quote(p.packageId), std::to_string(p.version.major), std::to_string(p.version.minor),
                       std::to_string(p.version.patch), std::to_string(p.version.build), Quote(p.lang), Quote(archId),
                       Quote(p.hash), Quote(p.url)})
               << ");\n";
    }
    for (const Component& c : parser.components) {
        // A component's patches go in before the component itself, the order main uses with the
        // repository.
        for (const Patch& x : c.patches) {
            script << "insert into component_patch(indexId,packageId,base_version,hash,url,componentPackageId)values("
                   << Row({"1", Quote(x.packageId), Quote(x.baseVersion), Quote(x.hash), Quote(x.url),
                           Quote(x.componentPackageId)})
                   << ");\n";
        }
        script << "insert into components(indexId,packageId,componentId,display_name,version_major,"
                  "version_minor,patch_number,build_number,hash,url,product_arch,product_versions)values("
               << Row({"1", Quote(c.packageId), Quote(c.componentId), Quote(c.displayName),
                       std::to_string(c.version.major), std::to_string(c.version.minor),
                       std::to_string(c.version.patch), std::to_string(c.version.build), Quote(c.hash), Quote(c.url),
                       Quote(c.productId + c.platform.os + c.platform.arch), Quote(c.productVersions)})
               << ");\n";
    }
    script << "COMMIT;\n";
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    // argv[2] is read only when it exists. atoi gives 0 for text that is not a number, so such
    // input ends in the usage message just like a negative count.
    const int productCount = argc == 3 ? std::atoi(argv[2]) : kProducts;
    if ((argc != 2 && argc != 3) || productCount <= 0) {
        std::cerr << "usage: index_load_bench <work folder> [products]\n";
        return 2;
    }
    const fs::path work = argv[1];
    // Removing the old folder makes the load start without a database from an earlier run.
    // Creating it again also creates the work folder, which WriteIndex needs.
    fs::remove_all(work / "repo");
    fs::create_directories(work / "repo");
    const std::string index = (work / "index.json").string();
    WriteIndex(index, productCount);

    auto started = std::chrono::steady_clock::now();
    const UpdateIndexParser parser(index.c_str(), false);
    std::printf("parse %.6f\n", Seconds(started));

    using Korvane::Bax::RegisterModule;
    using Korvane::Updater::Testing::FakeConfigurator;
    // Both modules have to be registered before the manager initializes them. The pointer kept
    // here is the one the timed load calls.
    RegisterModule<>("Configurator", {typeid(Configurator)}).CreateFromFunc<&FakeConfigurator::Create>();
    auto* repository =
        dynamic_cast<StorageRepository*>(RegisterModule<>("StorageRepository", {typeid(StorageRepository)})
                                             .CreateFromFunc<&Korvane::Bax::CreateStorageRepository>());
    {
        Korvane::Bax::ModuleManager manager;
        // Set before initialization, so the folder is already in place when the modules start up.
        FakeConfigurator::Instance()->SetFolder((work / "repo").string());
        manager.InitializeAllModules();

        // The schema for the sqlite3 run, taken from the repository's own file.
        {
            // The inner block closes the stream, so the schema is complete on disk before the load
            // is timed.
            std::ofstream schema(work / "schema.sql");
            // The unique(productId, os, arch) constraint is what lets "insert or ignore" in the
            // script skip a repeated platform row. The packages table is created too, though the
            // script puts no rows in it.
            schema << "create table if not exists product_archs(productId text not null,display_name text,os text not "
                      "null,arch text not null,archId text not null,unique(productId, os, arch));\n"
                      "create table if not exists product(indexId integer,packageId text not null unique primary "
                      "key,version_major integer not null,version_minor integer not null,patch_number integer not "
                      "null,build_number integer not null,lang text,product_arch text not null,hash text not null,url  "
                      "text not null,unique(version_major, version_minor, patch_number, build_number, lang, "
                      "product_arch));\n"
                      "create table if not exists components(indexId integer,packageId text not null unique primary "
                      "key,componentId text not null,display_name text,version_major integer not null,version_minor "
                      "integer not null,patch_number integer not null,build_number integer not null,hash text not "
                      "null,url  text not null,product_arch text not null,product_versions text not null);\n"
                      "create table if not exists component_patch(indexId integer,packageId text not null unique "
                      "primary key,base_version text not null,hash text not null,url  text not null,componentPackageId "
                      "text not null);\n"
                      "create table if not exists packages(packageId text not null unique primary key,filename text "
                      "not null unique,dst_file text,magnet   text,type     integer not null,size     integer not "
                      "null,access_time datetime default current_timestamp,creation_date datetime default "
                      "current_timestamp);\n"
                      "create table if not exists indices(url text not null unique,version text);\n";
        }

        // The clock covers everything up to the return of StopRepositoryRebuilding, so the work of
        // ending the rebuild counts as load time.
        started = std::chrono::steady_clock::now();
        repository->StartRepositoryRebuilding();
        const std::uint16_t indexId = repository->InsertIndex("http://bench/index");
        // The cleanup precedes the first insert, since the rows below are stored under this same
        // indexId.
        repository->CleanupIndex(indexId);
        for (const Product& product : parser.products) {
            // An empty packageId in the answer means the product is not stored yet. The lookup
            // runs once per product and is part of the measured time, 10,000 lookups by default;
            // components and patches are inserted without one.
            if (repository->QueryProduct(product.packageId).packageId.empty()) {
                repository->InsertProduct(&product, indexId);
            }
        }
        for (const Component& component : parser.components) {
            for (const Patch& patch : component.patches) {
                repository->InsertPatch(&patch, indexId);
            }
            repository->InsertComponent(&component, indexId);
        }
        repository->StopRepositoryRebuilding();
        std::printf("load %.6f\n", Seconds(started));
        manager.Destroy();
    }
    // The registry is torn down only after the manager has gone out of scope. The script below
    // needs nothing from the modules, just the parser's lists.
    Korvane::Bax::ModuleRegistry::Get().Destroy(true);
    WriteScript(parser, (work / "schema.sql").string(), (work / "rows.sql").string());
    // These are the parser's counts, not the database's: 10,000 and 50,000 by default if every
    // generated entry was parsed.
    std::printf("rows %zu products, %zu components\n", parser.products.size(), parser.components.size());
    return 0;
}
