/*
 * Writes the input bytes to a scratch file, opens that file as a zip archive and walks its
 * entries, trying to open each one through the iterator, by name, through its parent folder and by
 * identifier. ReadToEnd drains and frees whatever comes back, so decompression runs as well as
 * directory parsing. The seeds start from a valid archive that Archive builds in memory with zlib,
 * so that mutations begin close to what the reader accepts.
 */
#include <zlib.h>

#include <memory>
#include <string>

#include "file/posix_dir.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTargets.h"
#include "zip/zip_file.h"

namespace UninstallerFuzz {

namespace {

Common::String Wide(const std::string& text) { return Common::String(text.begin(), text.end()); }

// Takes ownership of member and accepts null, so the result of a failed open can be passed
// straight in. got starts at 1 only to enter the loop, which ends at the first read that yields no
// bytes.
void ReadToEnd(si_file* member) {
  if (!member) return;
  static char buffer[65536];
  for (std::size_t got = 1; got != 0;) member->Read(buffer, sizeof buffer, got);
  member->GetError();
  delete member;
}

// Appends the low bytes of value, lowest first, as zip fields are stored: 0x04034b50 in 4 bytes
// becomes 50 4B 03 04.
void Put(std::string& out, unsigned value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A small archive: one stored and one deflated member, and a folder entry.
std::string Archive() {
  struct Member {
    std::string name;
    std::string text;
    bool deflate;
  };
  const Member members[] = {
      {"a.txt", "stored text\n", false}, {"Sub/", "", false}, {"Sub/b.txt", std::string(2000, 'b') + "end\n", true}};
  std::string body;
  std::string directory;
  for (const Member& m : members) {
    std::string data = m.text;
    if (m.deflate) {
      z_stream stream{};
      // Negative window bits give a raw deflate stream without the zlib header and trailer, which
      // is the form a zip member holds.
      deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      // With deflateBound's size as output space a single Z_FINISH call can complete; the string
      // is then cut to the bytes written.
      data.assign(deflateBound(&stream, m.text.size()), '\0');
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.text.data()));
      stream.avail_in = static_cast<uInt>(m.text.size());
      stream.next_out = reinterpret_cast<Bytef*>(data.data());
      stream.avail_out = static_cast<uInt>(data.size());
      deflate(&stream, Z_FINISH);
      data.resize(stream.total_out);
      deflateEnd(&stream);
    }
    const unsigned crc = crc32(0, reinterpret_cast<const Bytef*>(m.text.data()), static_cast<uInt>(m.text.size()));
    // Taken before the local header is appended, so the directory entry points at that header.
    const unsigned offset = static_cast<unsigned>(body.size());
    auto common = [&](std::string& out) {
      Put(out, 20, 2);                 // version needed
      Put(out, 0, 2);                  // flags
      Put(out, m.deflate ? 8 : 0, 2);  // method
      Put(out, 0, 4);                  // time and date
      Put(out, crc, 4);
      Put(out, static_cast<unsigned>(data.size()), 4);
      Put(out, static_cast<unsigned>(m.text.size()), 4);
      Put(out, static_cast<unsigned>(m.name.size()), 2);
      Put(out, 0, 2);  // extra length
    };
    Put(body, 0x04034b50, 4);
    common(body);
    body += m.name + data;
    Put(directory, 0x02014b50, 4);
    Put(directory, 20, 2);  // version made by
    common(directory);
    Put(directory, 0, 2);  // comment length
    Put(directory, 0, 2);  // disk
    Put(directory, 0, 2);  // internal attributes
    Put(directory, 0, 4);  // external attributes
    Put(directory, offset, 4);
    directory += m.name;
  }
  std::string archive = body + directory;
  // The end record: 3 entries on this disk and in total, the directory's size, its offset (the
  // body's length) and a 2-byte comment, "ok".
  Put(archive, 0x06054b50, 4);
  Put(archive, 0, 4);  // disks
  Put(archive, 3, 2);
  Put(archive, 3, 2);
  Put(archive, static_cast<unsigned>(directory.size()), 4);
  Put(archive, static_cast<unsigned>(body.size()), 4);
  Put(archive, 2, 2);
  archive += "ok";
  return archive;
}

}  // namespace

void FuzzZip(const std::uint8_t* data, std::size_t size) {
  const std::string path = ScratchFolder() + "/archive.zip";
  WriteFile(path, Text(data, size));
  posix_dir folder(ScratchFolder());
  auto* random = dynamic_cast<ri_file*>(folder.OpenI(Wide("archive.zip").c_str(), true));
  if (!random) return;
  std::unique_ptr<i_dir> archive(OpenZipFile(std::unique_ptr<ri_file>(random)));
  if (!archive) return;
  std::unique_ptr<i_dir::iterator> it(archive->GetIterator());
  for (int entries = 0; it && !it->HasError() && entries < 10000; it->Next(), ++entries) {
    const u16* raw = it->FileName();
    const Common::String name = raw ? Common::String(raw) : Common::String();
    it->Size();
    it->FileType();
    it->ModificationTime();
    ReadToEnd(archive->OpenI(it.get(), false));
    // The same member by its name, and the folder the name lies in.
    ReadToEnd(archive->OpenI(name.c_str(), false));
    // rest points into name's buffer, so name has to live until the parent folder has been used.
    const u16* rest = name.c_str();
    std::unique_ptr<i_dir> parent(archive->OpenDirOfFile(rest));
    if (parent) ReadToEnd(parent->OpenI(rest, false));
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    if (id) ReadToEnd(archive->OpenI(id.get(), false));
  }
}

Seeds FuzzZipSeeds() {
  const std::string archive = Archive();
  // The prefix makes the recorded offsets 100 too small; the cut leaves 14 of the end record's 24
  // bytes.
  return {archive, std::string(100, 'x') + archive, archive.substr(0, archive.size() - 10)};
}

}  // namespace UninstallerFuzz
