#pragma once
// An in-memory session for file-transfer tests: requests are pushed as the viewer would send
// them, replies are kept as the OutMessages the writer would send. With a stream plugin every
// read must take exactly one pushed unit, which checks the unit discipline.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "vncserver/base/ByteOrder.h"
#include "vncserver/server/FileTransferWire.h"
#include "vncserver/server/FolderArchive.h"
#include "vncserver/base/OutMessage.h"
#include "vncserver/base/SessionIO.h"

namespace fernhold::test {

// A new folder under the temporary folder, removed with its contents at the end.
class ScopedTempFolder {
 public:
  explicit ScopedTempFolder(const std::string& label)
      : path_(std::filesystem::temp_directory_path() /
              ("fernhold-" + label + "-" + std::to_string(std::random_device()()))) {
    std::filesystem::create_directories(path_);
  }
  ~ScopedTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedTempFolder(const ScopedTempFolder&) = delete;
  ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline platform::FileTime UtcTime(int y, unsigned m, unsigned d, int hour, int minute,
                                  int second = 0) {
  using namespace std::chrono;
  return platform::FileTime{sys_days(year(y) / month(m) / day(d)) + hours(hour) +
                            minutes(minute) + seconds(second)};
}

// Date texts far from now, each with its time: the first a Windows file time holds, dates past
// what 64-bit nanoseconds or common file systems hold, and the last the text can name.
struct DatedText {
  const char* text;
  platform::FileTime time;
};
inline std::vector<DatedText> FarDates() {
  return {{"01/01/1601 00:00", UtcTime(1601, 1, 1, 0, 0)},
          {"01/01/2400 12:30", UtcTime(2400, 1, 1, 12, 30)},
          {"01/01/3000 00:00", UtcTime(3000, 1, 1, 0, 0)},
          {"12/31/9999 23:59", UtcTime(9999, 12, 31, 23, 59)}};
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Every path below folder, relative, sorted, with "/" after folders.
inline std::vector<std::string> FolderTree(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    out.push_back(e.path().lexically_relative(folder).generic_string() +
                  (e.is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An archive written as given: names raw (no checks, no conversion), for hostile cases.
struct RawEntry {
  std::string name;
  std::string data;
  bool link = false;
};
inline void WriteRawArchive(const std::filesystem::path& archive,
                            const std::vector<RawEntry>& entries) {
  int error = 0;
  zip_t* za = zip_open(ZipName(archive).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    ASSERT_GE(index, 0) << e.name;
    if (e.link) {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       (0120777u) << 16);
    }
  }
  ASSERT_EQ(zip_close(za), 0);
}

// The entry names of an archive as stored, sorted.
inline std::vector<std::string> ArchiveNames(const std::filesystem::path& archive) {
  int error = 0;
  zip_t* za = zip_open(ZipName(archive).c_str(), ZIP_RDONLY, &error);
  std::vector<std::string> names;
  if (za == nullptr) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    names.push_back(zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW));
  }
  zip_discard(za);
  std::sort(names.begin(), names.end());
  return names;
}

class FileTransferTestHost final : public FileTransferHost {
 public:
  explicit FileTransferTestHost(bool dsm = false) : dsm_(dsm) {}

  // ---- What the viewer sends after a record (each call one unit with a plugin) ----
  void Push(std::string_view data) { units_.emplace_back(data.begin(), data.end()); }
  void Push(const std::vector<uint8_t>& data) { units_.push_back(data); }
  size_t UnreadBytes() const {
    size_t n = 0;
    for (const auto& u : units_) n += u.size();
    return n - offset_;
  }

  // ---- FileTransferHost ----
  void ReadExact(void* buffer, size_t n) override {
    reads.push_back(n);
    if (dsm_) {
      if (units_.empty() || units_.front().size() != n) {
        ADD_FAILURE() << "read of " << n << " bytes does not match the next unit";
        failed_ = true;
        return;
      }
      std::memcpy(buffer, units_.front().data(), n);
      units_.pop_front();
      return;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    while (n > 0) {
      if (units_.empty()) {
        failed_ = true;  // the viewer has gone
        return;
      }
      auto& front = units_.front();
      const size_t take = std::min(n, front.size() - offset_);
      if (take > 0) std::memcpy(out, front.data() + offset_, take);
      out += take;
      n -= take;
      offset_ += take;
      if (offset_ == front.size()) {
        units_.pop_front();
        offset_ = 0;
      }
    }
  }
  void WriteBuffer(const void*, size_t) override { ADD_FAILURE() << "handshake write"; }
  bool SocketFailed() const override { return failed_; }
  bool DSMActive() const override { return dsm_; }
  void SkipBytes(uint64_t n) override {
    skipped.push_back(n);
    if (n == 0) return;
    std::vector<uint8_t> scratch(static_cast<size_t>(n));
    ReadExact(scratch.data(), scratch.size());
    reads.pop_back();
  }
  void QueueMessage(OutMessage message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  void CloseSession() override { closed = true; }
  bool FileTransferEnabled() const override { return enabled; }
  uint64_t MaxFolderArchiveBytes() const override { return maxArchiveBytes; }
  std::mutex& SendLock() override { return sendLock_; }
  void SetSending(bool value) override { sending = value; }

  // ---- Observations ----
  // The messages queued since the last call.
  std::vector<OutMessage> TakeMessages() {
    std::lock_guard lock(mutex_);
    std::vector<OutMessage> out;
    out.swap(messages_);
    return out;
  }

  bool enabled = true;
  uint64_t maxArchiveBytes = kDefaultMaxFolderArchiveBytes;
  bool sending = false;
  bool closed = false;
  std::vector<size_t> reads;      // sizes of the ReadExact calls of the handler
  std::vector<uint64_t> skipped;  // sizes of the SkipBytes calls

 private:
  bool dsm_;
  bool failed_ = false;
  std::deque<std::vector<uint8_t>> units_;
  size_t offset_ = 0;
  std::mutex mutex_;
  std::mutex sendLock_;
  std::vector<OutMessage> messages_;
};

// One file-transfer message as the viewer sees it.
struct Reply {
  uint8_t content = 0;
  uint8_t parameter = 0;
  uint32_t size = 0;
  uint32_t length = 0;
  std::string data;           // the length bytes after the header
  std::vector<uint8_t> high;  // the 4 size bytes after a download header
  std::vector<size_t> units;  // unit sizes of the message as the writer frames it

  FileTransferContent Content() const { return static_cast<FileTransferContent>(content); }
};

// Splits queued messages into file-transfer replies, checking every header's type byte and,
// with a plugin, that the type byte goes alone before the header.
inline std::vector<Reply> ParseReplies(const std::vector<OutMessage>& messages, bool dsm = false) {
  std::vector<Reply> replies;
  for (const OutMessage& m : messages) {
    const auto& units = m.Units();
    size_t i = 0;
    while (i < units.size()) {
      Reply r;
      if (dsm) {
        EXPECT_EQ(units[i], std::vector<uint8_t>{kFileTransferMessage});
        r.units.push_back(units[i++].size());
      }
      const std::vector<uint8_t>& h = units.at(i++);
      EXPECT_EQ(h.size(), 12u);
      EXPECT_EQ(h[0], kFileTransferMessage);
      EXPECT_EQ(h[3], 0);
      r.units.push_back(h.size());
      r.content = h[1];
      r.parameter = h[2];
      r.size = ReadBE32(&h[4]);
      r.length = ReadBE32(&h[8]);
      if (r.length > 0) {
        const std::vector<uint8_t>& d = units.at(i++);
        r.units.push_back(d.size());
        r.data.assign(d.begin(), d.end());
        EXPECT_EQ(d.size(), r.length);
      }
      if (r.Content() == FileTransferContent::ftcDownloadHeader) {
        r.high = units.at(i++);
        r.units.push_back(r.high.size());
      }
      replies.push_back(std::move(r));
    }
  }
  return replies;
}

// The 12-byte record of a viewer request.
inline std::vector<uint8_t> Record(FileTransferContent content, uint16_t parameter, uint32_t size,
                                   uint32_t length) {
  std::vector<uint8_t> r(12, 0);
  r[0] = kFileTransferMessage;
  r[1] = static_cast<uint8_t>(content);
  r[2] = static_cast<uint8_t>(parameter);
  r[3] = static_cast<uint8_t>(parameter >> 8);
  WriteBE32(&r[4], size);
  WriteBE32(&r[8], length);
  return r;
}

}  // namespace fernhold::test
