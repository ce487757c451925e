#include "vncserver/server/FileTransferWire.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "vncserver/base/ByteOrder.h"
#include "vncserver/server/Win1252.h"

namespace fernhold {

namespace {

// 100-ns ticks from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeEpoch = 116444736000000000;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void WriteFileTime(uint8_t* p, int64_t time) {
  const int64_t ticks = std::max<int64_t>(0, FloorDiv(time, 100) + kFileTimeEpoch);
  WriteLE32(p, static_cast<uint32_t>(ticks));
  WriteLE32(p + 4, static_cast<uint32_t>(static_cast<uint64_t>(ticks) >> 32));
}

// The decimal number at text[start, start + n), or 0 when that is not one.
int DateField(std::string_view text, size_t start, size_t n) {
  if (start + n > text.size()) return 0;
  int value = 0;
  for (size_t i = start; i < start + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::array<uint8_t, 12> FileTransferHeader(FileTransferContent content, uint8_t parameter,
                                           uint32_t size, uint32_t length) {
  std::array<uint8_t, 12> h{};
  h[0] = kFileTransferMessage;
  h[1] = static_cast<uint8_t>(content);
  h[2] = parameter;
  WriteBE32(&h[4], size);
  WriteBE32(&h[8], length);
  return h;
}

std::optional<std::filesystem::path> WireToLocalPath(std::string_view wire) {
  std::string text = Win1252ToUtf8(wire);
  std::replace(text.begin(), text.end(), '\\', '/');
  const bool hasDrive = text.size() >= 2 && text[1] == ':' &&
                        ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
  if (!hasDrive) return std::filesystem::path(text);
  if (text[0] != 'C' && text[0] != 'c') return std::nullopt;
  text.erase(0, 2);
  if (text.empty() || text.front() != '/') text.insert(text.begin(), '/');
  return std::filesystem::path(text);
}

std::string LocalToWirePath(const std::filesystem::path& local) {
  std::string text = local.string();
  if (!text.empty() && text.front() == '/') text.insert(0, "C:");
  std::replace(text.begin(), text.end(), '/', '\\');
  return Utf8ToWin1252(text);
}

std::string FormatDateText(int64_t time) {
  using namespace std::chrono;
  const sys_time<nanoseconds> t{nanoseconds(time)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%2.2d/%2.2d/%4.4d %2.2d:%2.2d",
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()));
  return text;
}

std::optional<int64_t> ParseDateText(std::string_view text) {
  using namespace std::chrono;
  const int month = DateField(text, 0, 2);
  const int day = DateField(text, 3, 2);
  const int year = DateField(text, 6, 4);
  const int hour = DateField(text, 11, 2);
  const int minute = DateField(text, 14, 2);
  const year_month_day ymd{std::chrono::year(year),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // Windows file times start in 1601.
  if (!ymd.ok() || year < 1601 || hour > 23 || minute > 59) return std::nullopt;
  const sys_time<nanoseconds> t = sys_days(ymd) + hours(hour) + minutes(minute);
  return t.time_since_epoch().count();
}

std::vector<uint8_t> FindDataRecord(const std::string& wireName, const platform::FileInfo& info,
                                    bool hidden) {
  std::vector<uint8_t> record(46 + wireName.size(), 0);
  uint32_t attributes = 0;
  if (info.isDirectory) attributes |= 0x10;
  if (!info.writable) attributes |= 0x01;
  if (hidden) attributes |= 0x02;
  if (attributes == 0) attributes = 0x80;
  WriteLE32(&record[0], attributes);
  WriteFileTime(&record[4], info.creationTime);
  WriteFileTime(&record[12], info.accessTime);
  WriteFileTime(&record[20], info.writeTime);
  const uint64_t size = info.isDirectory ? 0 : info.size;
  WriteLE32(&record[28], static_cast<uint32_t>(size >> 32));
  WriteLE32(&record[32], static_cast<uint32_t>(size));
  std::copy(wireName.begin(), wireName.end(), record.begin() + 44);
  return record;
}

std::optional<std::vector<uint8_t>> CompressBuffer(std::span<const uint8_t> data) {
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  std::vector<uint8_t> out(length);
  if (compress2(out.data(), &length, data.data(), static_cast<uLong>(data.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::optional<std::vector<uint8_t>> DecompressBuffer(std::span<const uint8_t> data) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  // The output grows by the input size rounded up to 256 bytes each time it fills.
  const size_t step = std::max<size_t>(256, (data.size() + 255) / 256 * 256);
  std::vector<uint8_t> out(step);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  int result = Z_OK;
  while (result == Z_OK) {
    if (z.total_out == out.size()) out.resize(out.size() + step);
    z.next_out = out.data() + z.total_out;
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    result = inflate(&z, Z_NO_FLUSH);
    if (result == Z_BUF_ERROR && z.avail_out > 0) break;  // the input ended inside the stream
    if (result == Z_BUF_ERROR) result = Z_OK;
  }
  const bool whole = result == Z_STREAM_END && z.avail_in == 0;
  out.resize(z.total_out);
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace fernhold
