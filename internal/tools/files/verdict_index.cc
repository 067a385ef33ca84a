#include "internal/tools/files/verdict_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "internal/base/file.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"

namespace molvek::tools {
namespace {

// The file's first record-sized block: its format. A second one met inside (two processes that
// made the file at once) fails the check of a record and is passed over.
constexpr std::string_view kHeader = "molvek file verdicts 1\n";
// Records read at once.
constexpr std::size_t kReadRecords = 4096;

std::uint32_t CheckOf(const unsigned char* bytes, std::size_t n) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 16777619u;
  return h;
}

using recordBytes = std::array<unsigned char, kVerdictRecordBytes>;

recordBytes Encode(const verdictRecord& r) {
  recordBytes b{};
  std::memcpy(b.data(), &r.dev, 8);
  std::memcpy(b.data() + 8, &r.ino, 8);
  std::memcpy(b.data() + 16, &r.size, 8);
  std::memcpy(b.data() + 24, &r.mtime_ns, 8);
  std::memcpy(b.data() + 32, &r.ctime_ns, 8);
  b[40] = r.held ? 1 : 0;
  const std::uint32_t check = CheckOf(b.data(), 44);
  std::memcpy(b.data() + 44, &check, 4);
  return b;
}

bool Decode(const unsigned char* b, verdictRecord& r) {
  std::uint32_t check = 0;
  std::memcpy(&check, b + 44, 4);
  if (check != CheckOf(b, 44) || b[40] > 1 || b[41] != 0 || b[42] != 0 || b[43] != 0) return false;
  std::memcpy(&r.dev, b, 8);
  std::memcpy(&r.ino, b + 8, 8);
  std::memcpy(&r.size, b + 16, 8);
  std::memcpy(&r.mtime_ns, b + 24, 8);
  std::memcpy(&r.ctime_ns, b + 32, 8);
  r.held = b[40] == 1;
  return true;
}

std::string Encoded(std::span<const verdictRecord> records, bool header) {
  std::string out;
  out.reserve((records.size() + 1) * kVerdictRecordBytes);
  if (header) {
    out.append(kHeader);
    out.resize(kVerdictRecordBytes, '\0');
  }
  for (const verdictRecord& r : records) {
    const recordBytes b = Encode(r);
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return out;
}

}  // namespace

std::vector<verdictRecord> ReadVerdictIndex(const std::string& path, std::size_t max, std::size_t* records_in_file) {
  std::vector<verdictRecord> out;
  if (records_in_file != nullptr) *records_in_file = 0;
  // Only a file of this user's, in a folder of this user's, is believed.
  if (!base::OpenOwnDir(base::Dir(path))) return out;
  base::Result<base::File> file = base::OpenOwnFile(path, O_RDONLY | O_NONBLOCK);
  if (!file) return out;
  const int fd = file->Fd();
  struct stat st {};
  std::vector<unsigned char> buf(kReadRecords * kVerdictRecordBytes);
  std::size_t have = 0;  // bytes of buf filled
  bool first = true;
  std::size_t count = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    for (;;) {
      const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      std::size_t at = 0;
      for (; at + kVerdictRecordBytes <= have; at += kVerdictRecordBytes) {
        if (first) {
          first = false;
          if (std::memcmp(buf.data(), kHeader.data(), kHeader.size()) != 0) return out;
          continue;
        }
        ++count;
        verdictRecord r;
        if (out.size() < max && Decode(buf.data() + at, r)) out.push_back(r);
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
  }
  if (records_in_file != nullptr) *records_in_file = count;
  return out;
}

base::Status AppendVerdictIndex(const std::string& path, std::span<const verdictRecord> records) {
  if (records.empty()) return base::OkStatus();
  // Written only into a folder of this user's, through the data folder held open: a folder
  // swapped in since under the same name, another user's, is never written.
  MOLVEK_ASSIGN_OR_RETURN(const base::ConfinedDir folder, base::OpenOwnDir(base::Dir(path)));
  MOLVEK_ASSIGN_OR_RETURN(base::File f, base::OpenOwnFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600));
  MOLVEK_ASSIGN_OR_RETURN(base::FileInfo info, f.Stat());
  // A torn record left at the end by a process that stopped mid-write is left whole as padding,
  // so the records after it stay aligned.
  const std::int64_t torn = info.size % static_cast<std::int64_t>(kVerdictRecordBytes);
  std::string data = torn == 0 ? std::string() : std::string(kVerdictRecordBytes - static_cast<std::size_t>(torn), '\0');
  data += Encoded(records, info.size == 0);
  MOLVEK_RETURN_IF_ERROR(f.WriteAll(data));
  MOLVEK_RETURN_IF_ERROR(f.Sync());
  return f.Close();
}

base::Status ReplaceVerdictIndex(const std::string& path, std::span<const verdictRecord> records) {
  return base::WriteOwnFileAtomic(path, Encoded(records, true), {.mode = 0600});
}

}  // namespace molvek::tools
