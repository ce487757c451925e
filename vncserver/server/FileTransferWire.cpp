#include "vncserver/server/FileTransferWire.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "vncserver/base/ByteOrder.h"

namespace fernhold {

namespace {

using platform::FileTicks;
using platform::FileTime;

// 100-ns ticks from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeEpoch = 116444736000000000;

// A Windows file time counts from 1601 and is read as a signed number: times outside that range
// take its nearest end.
void WriteFileTime(uint8_t* p, FileTime time) {
  const int64_t since1970 = time.time_since_epoch().count();
  const int64_t ticks = since1970 < -kFileTimeEpoch ? 0
                        : since1970 > std::numeric_limits<int64_t>::max() - kFileTimeEpoch
                            ? std::numeric_limits<int64_t>::max()
                            : since1970 + kFileTimeEpoch;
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

std::string FormatDateText(FileTime time) {
  using namespace std::chrono;
  // The viewers turn the text into a Windows file time: 1601 to the last minute of 9999.
  static constexpr FileTime kFirst{sys_days(year(1601) / January / 1)};
  static constexpr FileTime kLast{sys_days(year(9999) / December / 31) + hours(23) + minutes(59)};
  const FileTime t = std::clamp(time, kFirst, kLast);
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%2.2u/%2.2u/%4.4d %2.2d:%2.2d",
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()));
  return text;
}

std::optional<FileTime> ParseDateText(std::string_view text) {
  using namespace std::chrono;
  const int month = DateField(text, 0, 2);
  const int day = DateField(text, 3, 2);
  const int year = DateField(text, 6, 4);
  const int hour = DateField(text, 11, 2);
  const int minute = DateField(text, 14, 2);
  const year_month_day ymd{std::chrono::year(year),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // Windows file times start in 1601. Four digits of year always fit a FileTime.
  if (!ymd.ok() || year < 1601 || hour > 23 || minute > 59) return std::nullopt;
  return FileTime{sys_days(ymd) + hours(hour) + minutes(minute)};
}

std::vector<uint8_t> FindDataRecord(const platform::FolderEntry& entry) {
  std::vector<uint8_t> record(46 + entry.name.size(), 0);
  WriteLE32(&record[0], entry.attributes);
  WriteFileTime(&record[4], entry.creationTime);
  WriteFileTime(&record[12], entry.accessTime);
  WriteFileTime(&record[20], entry.writeTime);
  WriteLE32(&record[28], static_cast<uint32_t>(entry.size >> 32));
  WriteLE32(&record[32], static_cast<uint32_t>(entry.size));
  WriteLE32(&record[36], entry.reserved0);
  WriteLE32(&record[40], entry.reserved1);
  std::copy(entry.name.begin(), entry.name.end(), record.begin() + 44);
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

InflateResult DecompressBuffer(std::span<const uint8_t> data, size_t maxSize,
                               std::vector<uint8_t>& out) {
  out.clear();
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return InflateResult::invalid;
  // The output grows by the input size rounded up to 256 bytes each time it fills, and never
  // past one byte more than may come out: that byte tells a stream that inflates too far.
  const size_t step = std::max<size_t>(256, (data.size() + 255) / 256 * 256);
  const size_t ceiling = maxSize == SIZE_MAX ? maxSize : maxSize + 1;
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  int result = Z_OK;
  while (result == Z_OK && z.total_out < ceiling) {
    if (z.total_out == out.size()) out.resize(std::min(ceiling, out.size() + step));
    z.next_out = out.data() + z.total_out;
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    result = inflate(&z, Z_NO_FLUSH);
    if (result == Z_BUF_ERROR && z.avail_out > 0) break;  // the input ended inside the stream
    if (result == Z_BUF_ERROR) result = Z_OK;
  }
  const bool tooLarge = z.total_out > maxSize;
  const bool whole = result == Z_STREAM_END && z.avail_in == 0;
  out.resize(std::min<size_t>(z.total_out, maxSize));
  inflateEnd(&z);
  if (tooLarge) return InflateResult::tooLarge;
  return whole ? InflateResult::ok : InflateResult::invalid;
}

}  // namespace fernhold
