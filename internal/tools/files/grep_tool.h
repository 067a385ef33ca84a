// The grep tool: runs ripgrep and returns one bounded page of matching lines grouped by file,
// with a cursor for the next page.
//
//   ToolPtr grep = NewGrepTool(env.CWD);
//   grep->Execute(ctx, {.Input = RawJSON(R"({"pattern":"TODO","include":"*.cc"})")});
//   // ... [more matches available; repeat the same search with cursor="grep_c1_..."]
//
// Each call starts one ripgrep process with a 30-second limit and kills it as soon as the page
// is full; paging re-runs the search and skips what earlier pages showed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/process.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

struct GrepInput {
  std::string Pattern;
  std::optional<std::string> Path;
  std::optional<std::string> Include;
  bool IgnoreCase = false;
  std::int64_t Limit = 20;
  std::int64_t Offset = 0;
};

class GrepTool : public Tool {
 public:
  // bin_dir: where a bundled rg is looked for first; empty to use PATH alone.
  GrepTool(std::string cwd, std::string bin_dir) : cwd_(std::move(cwd)), bin_dir_(std::move(bin_dir)) {}
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  ToolSpec Spec() const override;

 private:
  std::string cwd_;
  std::string bin_dir_;
};

// The folder of this program's executable; empty when it cannot be read.
const std::string& ExecutableDir();
// The regular file `name` in bin_dir, else the program found on PATH.
std::optional<std::string> FindBesideOrOnPath(const std::string& bin_dir, std::string_view name);

// A GrepTool whose bundled rg is looked for beside the program's executable.
ToolPtr NewGrepTool(const std::string& cwd);

// The folder of the running program's executable, where bundled programs are looked for; empty
// when it cannot be read.
const std::string& ExecutableDir();

// The request, or the failure text ("limit must be an integer", "cursor is invalid or
// expired", "Missing required parameter: pattern", "pattern must be a string").
std::expected<GrepInput, std::string> ParseGrepInput(std::string_view raw);
std::optional<GrepInput> ParseGrepCursor(std::string_view cursor);
// The cursor of the page that starts at next_offset; none past offset 1000 or 1024 characters.
std::optional<std::string> MakeGrepCursor(const GrepInput& in, std::int64_t next_offset);
// The arguments with which a search lists the files below a folder it will read (ignore files,
// hidden names, its own globs and the include glob as rg applies them): the one list that both
// the search and a check of what it would read go by.
std::vector<std::string> GrepListArgs(const std::optional<std::string>& include);
// Lists, with rg at `rg` started in the folder dir, the files a search of it would read, each
// name ("./a/b.txt") handed to on_name while it lists (a false stops it), in no set order (its
// threads walk side by side; SortGrepListing orders them). The failure text
// when rg could not be started or did not finish within the search's time.
std::optional<std::string> ListGrepFiles(const base::Context& ctx, const std::string& rg, const std::string& dir,
                                         const std::optional<std::string>& include,
                                         const std::function<bool(std::string_view)>& on_name);
// The files a search of one folder reads, as its search program listed them (each name ending
// in a NUL), with the folder (device and inode) and the include they were listed for: made once,
// by the check of a call, and handed to its search, which lists again only when it holds another
// folder.
// A file's identity, size and the times the kernel sets on every change of it (ctime cannot be
// set by a program): the same status, the same bytes.
struct GrepFileStatus {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  static GrepFileStatus Of(const struct stat& st);
  friend auto operator<=>(const GrepFileStatus&, const GrepFileStatus&) = default;
};
// A file the check read whole and found unable to hold the pattern: its place among the names
// (0 for the first; as listed in the check's own notes, as sorted in a listing's) and its status then.
struct GrepUnmatched {
  std::uint32_t at = 0;
  GrepFileStatus status;
  friend auto operator<=>(const GrepUnmatched&, const GrepUnmatched&) = default;
};
// plain and fold: the pattern as GrepPlainPattern gave it, for which the check that read files
// whole noted those whose bytes cannot hold a match: such a file, as long as its status is the
// same, is one the search need not open.
struct GrepListing {
  dev_t dev = 0;
  ino_t ino = 0;
  std::optional<std::string> include;
  std::string names;
  std::optional<std::string> plain;
  bool fold = false;
  // Ordered by place: the search walks the names in order, and reads its notes as it goes, where
  // a table looked up by name missed the cache at each file.
  std::vector<GrepUnmatched> unmatched;
  // Listed files too large to judge for a credential (clean names, in listing order): left out
  // of names, and named in the search's answer.
  std::vector<std::string> too_large;
};
// The sorted listing's notes: notes (placed as the names were listed, before SortGrepListing
// gave sorted_at) put at their sorted places, with the clean names too_large taken out of
// listing.names and kept, ordered, in listing.too_large.
void PlaceGrepNotes(GrepListing& listing, const std::vector<std::uint32_t>& sorted_at, std::vector<GrepUnmatched> notes,
                    std::vector<std::string> too_large);
// The note of the name at place at, looked for from *cursor on, which it moves up to at: a walk
// of the names in order reads the notes once. nullptr for a name without one.
const GrepUnmatched* GrepNoteAt(const GrepListing& listing, std::uint32_t at, std::size_t* cursor);
// The pattern when every match of it holds it byte for byte (nothing in it but characters that
// stand for themselves), lower case when case is ignored (then ASCII only); none for any other.
std::optional<std::string> GrepPlainPattern(const GrepInput& in);
// Whether ripgrep could find plain (lower case when fold) in a file that is all of bytes: false
// only when it holds no match. A file that starts with a UTF-16 byte order mark is one ripgrep
// transcodes before it searches, and with case ignored a byte outside ASCII may fold to one of
// plain's letters (the Kelvin sign to k): such files could hold one whatever they hold.
bool GrepBytesMayHold(std::string_view bytes, std::string_view plain, bool fold);
// Whether name a comes before name b in a listing: path by path, as ripgrep sorts a walk.
bool GrepListedBefore(std::string_view a, std::string_view b);
// names (each ending in a NUL, as ListGrepFiles hands them over) put in that order; for each
// name, in the order listed, its place in the sorted names.
std::vector<std::uint32_t> SortGrepListing(std::string& names);
// The most of names a listing keeps.
inline constexpr std::size_t kGrepListingMax = 128 << 20;
base::Context WithGrepListing(const base::Context& ctx, std::shared_ptr<const GrepListing> listing);
std::shared_ptr<const GrepListing> GrepListingFrom(const base::Context& ctx);
std::vector<std::string> BuildRgArgs(const GrepInput& in, std::string_view target, std::int64_t max_count);
// The file path ripgrep printed before "<line>:", if the line has one.
std::optional<std::string_view> GrepMatchLinePath(std::string_view line);

// Bytes to text, one U+FFFD for each maximal ill-formed subpart.
std::string LossyUTF8(std::string_view bytes);
std::size_t InvalidUTF8Subpart(std::string_view bytes);
// "signal: 11 (SIGSEGV)", "exit status: 2".
std::string LegacyExitStatus(const base::ExitStatus& status);
// "512B", "16KB", "1.5MB".
std::string LegacyFormatSize(std::uint64_t bytes);

// Keeps the first max bytes written to it; safe across threads.
class CappedBuffer {
 public:
  explicit CappedBuffer(std::size_t max) : max_(max) {}
  // Always takes all of data (what does not fit is dropped).
  std::size_t Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  std::size_t max_;
};

}  // namespace molvek::tools
