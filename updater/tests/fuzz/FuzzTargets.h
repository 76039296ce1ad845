// The bodies of the libFuzzer targets. Each target is a pair of functions:
// Fuzz<Name> runs one input through real code and must never crash, hang or
// leak whatever the bytes are; Fuzz<Name>Seeds gives the small starting
// corpus. The normal build compiles the bodies and replays their seeds and
// every input kept under tests/data/fuzz/<name>/; the fuzz build links one
// of them into each libFuzzer executable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Korvane::Fuzz {

using Seeds = std::vector<std::string>;

// The update-index parser, over a file holding the input.
void FuzzIndex(const std::uint8_t* data, std::size_t size);
Seeds FuzzIndexSeeds();

// Agent-core replies (key set, token) through the client over its unix
// socket, and tokens through the verifier. The first byte picks the path.
void FuzzAgentCore(const std::uint8_t* data, std::size_t size);
Seeds FuzzAgentCoreSeeds();

// Raw bytes as an HTTP request to the local REST API: the real server,
// authorization middleware and routes, over a brain of our own.
void FuzzHttpRequest(const std::uint8_t* data, std::size_t size);
Seeds FuzzHttpRequestSeeds();

// REST parts: request targets through the router, query strings, JSON
// readers. The input is "target\nbody".
void FuzzRestParts(const std::uint8_t* data, std::size_t size);
Seeds FuzzRestPartsSeeds();

// The settings store: a YAML file, then a JSON file merged over it. The input
// is "yaml\0json".
void FuzzSettings(const std::uint8_t* data, std::size_t size);
Seeds FuzzSettingsSeeds();

// URL, path and version helpers.
void FuzzUrlVersion(const std::uint8_t* data, std::size_t size);
Seeds FuzzUrlVersionSeeds();

// The object loader's version patterns against version texts. The input is
// "pattern\0version".
void FuzzVersionPattern(const std::uint8_t* data, std::size_t size);
Seeds FuzzVersionPatternSeeds();

// Peer replies through the gateway: a loopback server answers every request
// with the input bytes. The first byte picks the request.
void FuzzPeerReply(const std::uint8_t* data, std::size_t size);
Seeds FuzzPeerReplySeeds();

}  // namespace Korvane::Fuzz
