// Types 4 and 10: a channel written into one text file with one backup
// (".bak") beside it. FileBackend keeps its file open and locked for the life
// of the channel, so a second process configuring the same file loses its
// events. SharedFileBackend lets several processes append to one file: it
// opens, locks, appends and closes for every event, and rotates while it
// holds the lock.
//
// Threads: the manager calls HandleEvent under the backend's lock; property
// operations run under the manager's channel lock.
#pragma once

#include <string>
#include <vector>

#include "logging/Backend.h"
#include "logging/FileIo.h"

namespace Logging {

class FileBackend : public BaseBackend<FileConfig, 0>, public FileIo {
 public:
  // homeDir: the folder of relative file names; "" is the program's folder.
  explicit FileBackend(const std::string& homeDir);

  void HandleEvent(LogEvent& event) override;
  uint32_t ApplyConfig(const char* name) override;
  void BuildPropertyArray() override;
  uint32_t GetProperty(const char* name, std::string& value) override;
  uint32_t ReadLog(int lines, std::string& out, int index) override { return Read(lines, out, index); }
  // 0: the configured file (templates expanded; relative to the home
  // folder), 1: its ".bak", others "".
  std::string GetPathName(int index) override;

 private:
  void Rotate();

  std::string homeDir_;
  std::vector<char> line_;
};

class SharedFileBackend : public BaseBackend<SharedFileConfig, 0>, public FileIo {
 public:
  explicit SharedFileBackend(const std::string& homeDir);

  void HandleEvent(LogEvent& event) override;
  uint32_t ApplyConfig(const char* name) override;
  void BuildPropertyArray() override;
  uint32_t GetProperty(const char* name, std::string& value) override;
  uint32_t ReadLog(int lines, std::string& out, int index) override { return Read(lines, out, index); }
  std::string GetPathName(int index) override;

 private:
  std::string homeDir_;
  std::vector<char> line_;
};

// The path of log file index of a file-type channel; shared by both.
std::string LogFilePath(const std::string& homeDir, const std::string& file, int index);
// Answers "log-file-N" (true when name has that form); code is the result.
bool LogFileProperty(FileIo& io, const char* name, std::string& value, uint32_t& code);

}  // namespace Logging
