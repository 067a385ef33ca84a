// What the places of the user's home folder are to the tools that read files and to the command
// sandbox, from one declared table. Beneath the home folder every hidden entry (and so every
// entry of ~/.config and ~/.local/share) and every browser profile is private unless a row of
// the table names it ordinary; the credential stores are private even inside the run's folders.
// The Linux sandbox shows of the home only the ordinary rows (SandboxHomeView) and the run's
// own folders; a link to a private place or a store is judged as that place wherever it leads.
//
//   HomePlaceOf(".bash_history")          // kPrivate
//   HomePlaceOf(".cargo/registry/src/x")  // kOrdinary
//   HomePlaceOf("notes/todo.txt")         // kUnlisted
//   HomePlaceOf(".ssh/id_rsa")            // kCredentialStore
//   SandboxHomeView("/home/me")           // what the sandbox shows of the home, as it is now
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molvek::tools {

enum class homePlace {
  kOrdinary,         // a row known safe: read unasked, shown in the sandbox
  kUnlisted,         // no row, not hidden: judged by name and shape, absent in the sandbox
  kPrivate,          // asked for outside the run's folders, hidden in the sandbox
  kCredentialStore,  // asked for wherever the run works, hidden in the sandbox
};

// rel: a path beneath the home folder, relative to it ("" or "." is the home folder itself).
homePlace HomePlaceOf(std::string_view rel);
// Whether rel is the very place of an ordinary row, not a place below one: a settings file of
// the table (".gitconfig", ".bashrc"), which the sandbox shows only while it holds nothing of a
// credential's shape.
bool IsHomeRowPlace(std::string_view rel);

// The private places beneath home that exist now, each named as high up as holds no ordinary
// place below it (absolute paths): what the sandbox hides. An ordinary file of the table inside a
// private folder whose text has a credential's shape is among them.
std::vector<std::string> PrivateHomeEntries(const std::string& home);

// The places the table names private or credential stores, relative to the home folder: hidden by
// the sandbox even before they exist.
std::vector<std::string_view> PrivateHomeRows();

// A link on the way to a place of the table, or an entry of the home that is a link: what lies
// below its target is judged as the place the link stands for (~/.kube -> ~/dotfiles/kube makes
// ~/dotfiles/kube/config the store's file).
struct homePlaceAlias {
  std::string target;  // the link's real target
  std::string rel;     // the link's place, relative to the home folder
};
// The links of the home as they exist now, the deepest target first.
std::vector<homePlaceAlias> HomePlaceAliases(const std::string& home);
// What the sandbox hides where the home's links lead: the target of a link standing for a private
// place or a store, but for a private folder holding ordinary rows linked elsewhere by a link the
// model could not have made (~/.cargo, ~/.rustup on another disk), whose rows are shown through
// it: of that one the private places inside it, at the target.
std::vector<std::string> HiddenAliasTargets(const std::string& home);
// The place real (a path with its links resolved) stands for through one of the links; nullopt
// when it lies below none of them. target, when given, gets the link's target.
std::optional<homePlace> HomePlaceThroughAlias(const std::vector<homePlaceAlias>& aliases, std::string_view real,
                                               std::string* target = nullptr);

// The user's toolchains kept in the home that the user's own PATH (this program's environment,
// never a command's) names: each PATH folder below the home, and the toolchain's own root that
// holds it when it is a programs folder (bin, shims, condabin, tools), relative to the home.
// Never the home itself, a credential store or a private row of the table, nor a folder that
// holds one, nor a root that holds other projects (a repository in one of its folders).
std::vector<std::string> PathToolchainRows(const std::string& home);
// The folders of the user's PATH (this program's environment, never a command's) that lie below
// home, cleaned, in PATH's order: each as PATH names it and relative to home.
struct homePathFolder {
  std::string dir;
  std::string rel;
};
std::vector<homePathFolder> HomePathFolders(const std::string& home);
// Whether rel (below the home) lies in one of them.
bool OnPathToolchain(const std::string& home, std::string_view rel);

// What the command sandbox shows of a home folder: the ordinary rows that exist (a file only
// while it holds nothing of a credential's shape; a row that leads to a private place or a store
// not at all), each bound read-only at its place from its real path, and what the table makes
// private inside them (npm's global settings of a node version), hidden again.
struct homeBind {
  std::string source;  // the real path
  std::string path;    // where it is shown, beneath the home
};
struct homeView {
  std::vector<homeBind> shown;
  std::vector<std::string> hidden;
};
homeView SandboxHomeView(const std::string& home);

// Whether the text has a credential's shape: a secret of the one table (base::HoldsSecret: the
// providers' tokens, a URL's password, a secret-named literal in the common grammars ...), one of
// the shapes of a declared table, each proved by the real program that writes it (a private key
// block, a URL with a secret in its user part, git's extraHeader, smtpPass, imap.pass,
// github.token, a kubeconfig's key or token, an AWS key), or a shell's assignment of a variable
// named for a secret wherever it stands on its line.
bool HasCredentialShape(std::string_view text);

// Whether a variable's name is a secret's: a word of it (split at "_") is TOKEN, SECRET, PASSWORD,
// PASS, PAT, KEY, APIKEY, CREDENTIALS, PASSPHRASE, or ends in one of five letters or more
// (GITHUB_TOKEN, OPENAI_KEY, GH_PAT, DB_PASS, NPMTOKEN).
bool SecretVariableName(std::string_view name);

// Whether the text holds what is a credential wherever it lies, the run's own folders included:
// a private key block, a kubeconfig's embedded client key or token, a key written in another
// form (a JWK, base64 of a key or of an archive holding one: HoldsEncodedKey).
bool HoldsCredential(std::string_view text);
// Whether the text holds a private key itself, as the command sandbox hides one: of
// HoldsCredential's keys those whose body stands there (a key's frame line alone, as a program's
// source holds it, is not one), in UTF-8 or UTF-16, and a key written in another form. A file's
// scan also opens the containers its first bytes say it is (FileKeyInContainer: DER, PKCS#12,
// gzip, bzip2, xz, tar, zip).
bool HoldsPrivateKey(std::string_view text);
// Whether the open regular file of status st holds one (HoldsPrivateKey): only a file that
// FileHoldsCredential finds holding a credential is read again for it.
bool FileHoldsPrivateKey(int fd, const struct stat& st);
// Whether the open regular file holds one (HoldsCredential), read from its start without moving
// its offset, through to its end; a file too large to read through (past a GiB: model weights, a
// database, a log) is judged by its first bytes.
// Remembered by the file's identity and change time, so a walk of the run's folders reads a file
// again only once it changed.
bool FileHoldsCredential(int fd);
// Shown a file's bytes, all of them, and the status of the descriptor they were read from.
using WholeFileSeen = std::function<void(const struct stat& st, std::string_view bytes)>;
// The same, given the descriptor's status the caller already read; seen, when given, is shown
// the bytes as below.
bool FileHoldsCredential(int fd, const struct stat& known, const WholeFileSeen* seen = nullptr);
// FileHoldsCredential of a file it opened itself, with seen shown the bytes when it reads the
// file whole in one piece (not when its verdict was remembered, or it holds a credential).
bool FileHoldsCredential(int fd, const WholeFileSeen& seen);
// What FileHoldsCredential answered for the file whose status is st, when it read that file as
// it is now; none when it did not, and nothing is read.
std::optional<bool> RememberedCredential(const struct stat& st);
// Starts bringing into the cache what RememberedCredential will look up for the file of that
// device and inode: a walk names it (its listing gives the inode) before it reads its status.
void PrefetchRememberedCredential(dev_t dev, ino_t ino);

// Keeps the verdicts of FileHoldsCredential across processes in the file at path (one of the
// data folder): what it holds is read now, once per path, and what is found from now on is
// written there by SaveCredentialVerdicts.
void KeepCredentialVerdictsIn(const std::string& path);
// The file KeepCredentialVerdictsIn was given; empty before.
std::string KeptCredentialVerdictsPath();
// Writes the verdicts found since the last save to that file: appended durably, or, once the file
// holds past its bound, replacing it atomically by every verdict held. Nothing without a file.
void SaveCredentialVerdicts();

// Whether a file's status, read after start_ns (the wall clock's nanoseconds), tells every later
// change of its bytes: a write sets the change time from the kernel's coarse clock (of step
// coarse_step_ns), so one within a step of the change before it may leave the times as they
// were. A change time of whole milliseconds is taken for one of a file system that keeps
// coarser times (seconds, or FAT's hundredths), whose step may be two seconds.
bool TimesSettled(const struct stat& st, std::int64_t start_ns, std::int64_t coarse_step_ns);
// The wall clock now, and the step of the coarse clock file times are set from, in nanoseconds.
std::int64_t WallClockNs();
std::int64_t CoarseClockStepNs();

// Whether the open regular file's bytes have a credential's shape, read from its start without
// moving its offset. A file past the scan's bound is judged by its first bytes; one that cannot
// be read counts as having one: nothing vouches for it.
bool FileHasCredentialShape(int fd);

// Whether an open regular file with more than one name is a file of a pnpm package store linked
// into a project: rel (below the run's folder root) lies in a virtual store
// (node_modules/.pnpm/<package>/node_modules/...) and the file is also named in the store that
// node_modules/.modules.yaml names, at the path pnpm derives from the SHA-512 of its content. Only
// whoever read the content can have given it that name, so no second name of a credential made
// without reading it passes; a file too large to hash does not pass either.
// Also a file of a project's node_modules/<package>/ that bun linked from its install cache
// (~/.bun/install/cache/<package>@<version>.../, or where BUN_INSTALL_CACHE_DIR names).
bool PackageStoreLink(std::string_view root, std::string_view rel, int fd);

}  // namespace molvek::tools
