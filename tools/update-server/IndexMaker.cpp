/*
 * Generates reproducible package files and the JSON index that describes them. WritePackageFile
 * hashes the bytes while writing them and returns the digest, which a caller stores in
 * ProductBuild::hash before MakeIndex turns the builds into text; WriteFileAtomically can then put
 * that text on disk. Both writers fill a temporary file beside the target and rename it once it is
 * complete, so a reader opens either the old content or the new.
 */
#include "IndexMaker.h"

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace UpdateServerTool {
namespace {

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest NewDigest() {
    Digest ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return ctx;
}

// Finishes the digest, so the context takes no more data afterwards. The high half of each byte
// comes first: 0x3A gives "3a".
std::string Hex(EVP_MD_CTX* ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 0xF];
    }
    return text;
}

// Stays in the target's folder because rename cannot cross file systems; the process id keeps
// concurrent processes apart.
std::string TemporaryBeside(const std::string& path) { return path + ".tmp" + std::to_string(::getpid()); }

}  // namespace

std::string WritePackageFile(const std::string& path, std::uint64_t size, std::uint32_t seed) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string temporary = TemporaryBeside(path);
    Digest ctx = NewDigest();
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::runtime_error("cannot write " + temporary);
        }
        std::mt19937 generator(seed);
        std::vector<char> block(64 * 1024);
        std::uint64_t left = size;
        while (left > 0) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            // Each 32-bit value supplies four bytes, lowest first, whatever the host byte order. A
            // size of 6 uses all of the first value and two bytes of the second.
            for (std::size_t i = 0; i < n; i += 4) {
                std::uint32_t value = generator();
                for (std::size_t b = 0; b < 4 && i + b < n; ++b) {
                    block[i + b] = static_cast<char>(value >> (8 * b));
                }
            }
            out.write(block.data(), static_cast<std::streamsize>(n));
            EVP_DigestUpdate(ctx.get(), block.data(), n);
            left -= n;
        }
        // Brings out write errors still hidden in the buffer, before the rename can replace a good
        // file.
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + temporary);
        }
    }
    std::filesystem::rename(temporary, path);
    return Hex(ctx.get());
}

std::string Sha256OfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    Digest ctx = NewDigest();
    std::vector<char> block(64 * 1024);
    // The last read usually comes up short and ends the loop, but gcount still reports its bytes:
    // 70000 bytes are hashed as 65536 and 4464.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(in.gcount()));
    }
    return Hex(ctx.get());
}

// Every build becomes a product entry of its own with one os, one arch and one version; builds
// that share an id are not merged.
std::string MakeIndex(const std::string& version, const std::vector<ProductBuild>& builds) {
    nlohmann::json products = nlohmann::json::array();
    for (const auto& build : builds) {
        nlohmann::json versionEntry = {{"version", build.version}, {"hash", build.hash}, {"url", build.url}};
        nlohmann::json arch = {{"arch_type", build.arch}, {"versions", nlohmann::json::array({versionEntry})}};
        nlohmann::json os = {{"os_type", build.os}, {"arch", nlohmann::json::array({arch})}};
        products.push_back({{"id", build.id}, {"name", build.name}, {"os", nlohmann::json::array({os})}});
    }
    nlohmann::json index = {{"version", version}, {"release_date", "2024-01-01"}, {"products", products}};
    return index.dump(2) + "\n";
}

void WriteFileAtomically(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string temporary = TemporaryBeside(path);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // A failed open also ends here, since the stream then stays in its failed state.
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + temporary);
        }
    }
    std::filesystem::rename(temporary, path);
}

}  // namespace UpdateServerTool
