// Reading gzip log files in tests: the members one by one (zlib), and the
// standard tools' view (gzip -t, zcat).
#pragma once

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace Logging {

// The inflated text of every member of bytes, in order; false when bytes is
// not a clean chain of members.
inline bool Members(const std::string& bytes, std::vector<std::string>& members) {
  members.clear();
  size_t position = 0;
  while (position < bytes.size()) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + position));
    stream.avail_in = static_cast<uInt>(bytes.size() - position);
    std::string text;
    char out[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
      stream.next_out = reinterpret_cast<Bytef*>(out);
      stream.avail_out = sizeof out;
      rc = inflate(&stream, Z_NO_FLUSH);
      text.append(out, sizeof out - stream.avail_out);
    }
    position = bytes.size() - stream.avail_in;
    inflateEnd(&stream);
    if (rc != Z_STREAM_END) return false;
    members.push_back(text);
  }
  return true;
}

// One gzip member of text as the writer makes it: deflate level 5, no name,
// no time.
inline std::string Member(const std::string& text) {
  z_stream stream{};
  if (deflateInit2(&stream, 5, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return rc == Z_STREAM_END ? out : std::string();
}

inline std::string Quoted(const std::string& path) { return "'" + path + "'"; }

inline bool GzipTestPasses(const std::string& path) {
  return std::system(("gzip -t " + Quoted(path) + " 2>/dev/null").c_str()) == 0;
}

// zcat's output for path; "<zcat failed>" appended when it reports an error.
inline std::string Zcat(const std::string& path) {
  std::string text;
  FILE* pipe = popen(("zcat " + Quoted(path) + " 2>/dev/null").c_str(), "r");
  if (!pipe) return "<zcat failed>";
  char buffer[65536];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  if (pclose(pipe) != 0) text += "<zcat failed>";
  return text;
}

}  // namespace Logging
