/*
 * Keeps both ends of a backup and restore in memory. A writer takes a stream from CreateStream,
 * gets a buffer from Allocate, fills it and passes it to WriteBuffer, which appends the payload to
 * that stream's chunk in the target. MemoryChunkSource::From copies the chunks, and NextChunk
 * hands them out again as input files. A target must outlive its streams, because even their
 * destructors record an event in it.
 */
#include "support/MemoryChunks.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "file/FileErrors.h"

namespace UninstallerTest {
namespace {

struct MemoryBuffer : backup_buffer {
  explicit MemoryBuffer(std::uint64_t size, std::uint64_t room) : block(size + room) {
    // With size 5 and room 16 the block has 21 bytes and the payload starts at offset 16, behind
    // the free room.
    data = block.data();
    offset = room;
    length = size;
  }
  std::vector<unsigned char> block;
};

class MemoryStream : public file_backup_stream {
 public:
  MemoryStream(MemoryChunkTarget& target, std::size_t index) : target_(target), index_(index) {}
  ~MemoryStream() override { target_.events.push_back("delete " + std::to_string(target_.chunks[index_].type)); }
  backup_buffer* Allocate(std::uint64_t size) override {
    if (target_.nullBuffers) return nullptr;
    return new MemoryBuffer(size, target_.headroom);
  }
  void WriteBuffer(std::unique_ptr<backup_buffer>& buffer) override {
    MemoryChunk& chunk = target_.chunks[index_];
    chunk.bytes.append(reinterpret_cast<const char*>(buffer->data + buffer->offset), buffer->length);
    chunk.writes.push_back(buffer->length);
    buffer.reset();
  }

 private:
  MemoryChunkTarget& target_;
  // An index, not a pointer: a later CreateStream can reallocate chunks while this stream is still
  // open.
  std::size_t index_;
};

std::string Le(std::uint64_t value, std::size_t bytes) {
  std::string out;
  // The cast keeps the low eight bits of each shift, so Le(0x1234, 2) gives the bytes 34 12.
  for (std::size_t i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
  return out;
}

}  // namespace

file_backup_stream* MemoryChunkTarget::CreateStream(std::uint8_t type) {
  if (refusedTypes.count(type)) {
    error = FileErrors::Make(COMMON_LINE_TAG("CreateStream"), FileErrors::kWriteError);
    return nullptr;
  }
  chunks.push_back({type, {}, {}});
  events.push_back("create " + std::to_string(type));
  return new MemoryStream(*this, chunks.size() - 1);
}

std::vector<int> MemoryChunkTarget::Types() const {
  std::vector<int> types;
  for (const MemoryChunk& chunk : chunks) types.push_back(chunk.type);
  return types;
}

const MemoryChunk* MemoryChunkTarget::Find(std::uint8_t type) const {
  auto it = std::find_if(chunks.begin(), chunks.end(), [&](const MemoryChunk& c) { return c.type == type; });
  // Points into chunks, so a later CreateStream can invalidate it.
  return it == chunks.end() ? nullptr : &*it;
}

void MemoryInputFile::Read(void* buffer, std::size_t n, std::size_t& got) {
  got = 0;
  if (HasError()) return;
  // at_ never passes the end, so the subtraction cannot wrap; at the end got stays 0.
  got = std::min(n, bytes_.size() - at_);
  std::memcpy(buffer, bytes_.data() + at_, got);
  at_ += got;
}

MemoryChunkSource::Chunks MemoryChunkSource::From(const MemoryChunkTarget& target) {
  Chunks chunks;
  for (const MemoryChunk& chunk : target.chunks) chunks.emplace_back(chunk.type, chunk.bytes);
  return chunks;
}

i_file* MemoryChunkSource::NextChunk(std::uint8_t& type) {
  if (next_ >= chunks_.size()) return nullptr;
  type = chunks_[next_].first;
  // The file gets its own copy of the bytes, so it does not depend on the source staying alive.
  return new MemoryInputFile(chunks_[next_++].second);
}

bool RecordingCallback::IsCanceled() {
  ++cancelCalls;
  // The call is already counted here, so cancelAtCall = 1 cancels the very first one.
  if (cancelAtCall >= 0 && cancelCalls >= cancelAtCall) return true;
  return cancelAfterProgress >= 0 && static_cast<int>(progress.size()) >= cancelAfterProgress;
}

u32 RecordingCallback::QuerySecurityWriting(const Common::Error& error, const u16*) {
  securityQuestions.push_back(error.GetCode());
  return securityAnswer;
}

std::string Le16(std::uint16_t value) { return Le(value, 2); }
std::string Le32(std::uint32_t value) { return Le(value, 4); }
std::string Le64(std::uint64_t value) { return Le(value, 8); }

}  // namespace UninstallerTest
