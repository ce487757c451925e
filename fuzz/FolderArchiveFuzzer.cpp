// Unpacking a folder archive a viewer uploaded: the input is the zip file's bytes.
//
// Checked besides the sanitizers: nothing is written outside the target folder, the archive
// itself stays as it was, no link appears in what was unpacked, what was unpacked stays within
// the size limit (a small one here, so that bombs meet it at once), and what was unpacked, packed
// again by the server and unpacked once more, is the same tree (for trees of plain names, where
// nothing can be lost to name conversions or refused as a drive letter).
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "vncserver/platform/posix/PosixFileSystem.h"
#include "vncserver/server/FolderArchive.h"

namespace fernhold::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path kScratch = "/tmp/fernhold-fuzz-archive";
constexpr uint64_t kLimit = 1 << 20;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Relative name -> file content, or "/" for a folder. Fails the run on a link or a special
// file: unpacking makes neither.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status own = it->symlink_status(ec);
    const std::string name = it->path().lexically_relative(root).generic_string();
    if (fs::is_directory(own))
      tree[name] = "/";
    else if (fs::is_regular_file(own))
      tree[name] = ReadAll(it->path());
    else
      Violated("unpacking left a link or a special file");
  }
  return tree;
}

bool PlainNames(const std::map<std::string, std::string>& tree) {
  return std::all_of(tree.begin(), tree.end(), [](const auto& entry) {
    return std::all_of(entry.first.begin(), entry.first.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '.' || c == '_' || c == '-' || c == '/';
    });
  });
}

// The names directly in folder.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

platform::PosixFileSystem files;

}  // namespace
}  // namespace fernhold::fuzz

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fernhold::fuzz::RequireSandbox("fuzz_folder_archive");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold::fuzz;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  EmptyFolder(kScratch);
  const fs::path archive = kScratch / "upload.zip";
  WriteFile(archive, bytes);
  // The target sits two levels down, so that a name climbing out of it has somewhere to land.
  const fs::path target = kScratch / "into" / "folder";
  fernhold::ExtractFolderArchive(archive, target, files, kLimit);

  // An archive that cannot be opened leaves nothing, not even the target.
  const auto top = Names(kScratch);
  const bool opened = top == std::vector<std::string>{"into", "upload.zip"};
  if ((!opened && top != std::vector<std::string>{"upload.zip"}) ||
      (opened && Names(kScratch / "into") != std::vector<std::string>{"folder"})) {
    Violated("unpacking wrote outside the target folder");
  }
  if (ReadAll(archive) != bytes) Violated("unpacking changed the archive");
  if (!opened) return 0;
  const auto unpacked = Tree(target);
  uint64_t unpackedBytes = 0;
  for (const auto& [name, content] : unpacked)
    if (content != "/") unpackedBytes += content.size();
  if (unpackedBytes > kLimit) Violated("unpacking went past the size limit");
  if (!PlainNames(unpacked)) return 0;

  const fs::path again = kScratch / "again.zip";
  if (!fernhold::CreateFolderArchive(target, again, files)) Violated("repacking failed");
  const fs::path second = kScratch / "second";
  if (!fernhold::ExtractFolderArchive(again, second, files))
    Violated("the server's own archive did not unpack");
  if (Tree(second) != unpacked) Violated("a tree packed and unpacked again came out different");
  return 0;
}
