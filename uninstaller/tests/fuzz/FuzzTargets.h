// The bodies of the uninstaller's libFuzzer targets. Each target is a pair of
// functions: Fuzz<Name> runs one input through real code and must never
// crash, hang or leak whatever the bytes are; Fuzz<Name>Seeds gives the
// small starting corpus. The normal build compiles the bodies and replays
// their seeds and every input kept under tests/data/fuzz/<name>/; the fuzz
// build links one of them into each libFuzzer executable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzHarness.h"

namespace UninstallerFuzz {

using FuzzHarness::Seeds;

// The XML text reader over the input; what it reads is written again as
// text and as binary XML.
void FuzzXmlText(const std::uint8_t* data, std::size_t size);
Seeds FuzzXmlTextSeeds();

// The binary XML readers: "BXML" and the input through the tree builder,
// and the input after "BXML" through the event reader alone.
void FuzzXmlBinary(const std::uint8_t* data, std::size_t size);
Seeds FuzzXmlBinarySeeds();

// The zip reader over the input as an archive file: every member listed,
// looked up by name and read to its end.
void FuzzZip(const std::uint8_t* data, std::size_t size);
Seeds FuzzZipSeeds();

// A registry key file: the input is "file\0disk". The key file is read and
// walked through the registry functions, a value is written, and the save
// merges with "disk", written over the file in the meantime.
void FuzzKeyFile(const std::uint8_t* data, std::size_t size);
Seeds FuzzKeyFileSeeds();

// A message file: the table check, then every text of a usable table
// through the message formatter. An input starting with "{" is a message
// text for the formatter alone.
void FuzzMessageFile(const std::uint8_t* data, std::size_t size);
Seeds FuzzMessageFileSeeds();

// The gzip log's tail check: the input (after a flag byte) is a log file
// found when the channel opens; the channel then writes and closes.
void FuzzGzipTail(const std::uint8_t* data, std::size_t size);
Seeds FuzzGzipTailSeeds();

// Logging datagrams: the input as a channel list through ProcessPackets
// (each entry's record through RestoreFromStream) and through the event
// packet check, then as one datagram on 127.0.0.1 to a manager's UDP
// receiver (PacketReceived), whose channel list answers are read back.
void FuzzUdp(const std::uint8_t* data, std::size_t size);
Seeds FuzzUdpSeeds();

// A logging configuration file (XML or binary XML) read by a manager whose
// log folder and configuration folder are one folder; every channel it made
// then writes a line. Runs confined: a file can name any path.
void FuzzLoggingConfig(const std::uint8_t* data, std::size_t size);
Seeds FuzzLoggingConfigSeeds();

// Control connections through a socket pair, served as the worker serves
// the control socket's: frame reading, the peer check and the commands, on
// a manager with a file and a null channel. After a first byte with its low
// bit set, the input is command texts, one per line, each framed on a
// connection of its own; else the raw bytes of one connection. Runs
// confined: tune can name any path.
void FuzzControl(const std::uint8_t* data, std::size_t size);
Seeds FuzzControlSeeds();

}  // namespace UninstallerFuzz
