/*
 * Builds the Seatbelt profile of a macOS command and the sandbox-exec arguments that go with it.
 * macosSeatbeltPolicy starts from a fixed text that denies by default and appends read, write and
 * network rules by mode and roots. Those rules name the roots as parameters such as WRITE_ROOT_0,
 * and seatbeltArgs gives each parameter its path, so both must be called with the same roots and
 * mode. Protected metadata and excluded paths are the exception: they go into the profile itself,
 * as escaped regexes.
 */
#include "internal/tools/sandbox/seatbelt.h"

#include "internal/base/format.h"
#include "internal/base/utf8.h"

namespace molvek::tools::sandbox {
namespace {

// With "deny default" first, whatever no later rule allows stays shut. The file rules here reach
// only /dev/null and terminals; reading or writing anything else waits for the rules
// macosSeatbeltPolicy appends.
constexpr std::string_view kBaseProfile = R"((version 1)
(deny default)
(allow process-exec)
(allow process-fork)
(allow signal (target same-sandbox))
(allow process-info* (target same-sandbox))
(allow mach-host*)
(allow file-read* file-write* (literal "/dev/null"))
(allow sysctl-read
  (sysctl-name "hw.activecpu")
  (sysctl-name "hw.busfrequency_compat")
  (sysctl-name "hw.byteorder")
  (sysctl-name "hw.cacheconfig")
  (sysctl-name "hw.cachelinesize_compat")
  (sysctl-name "hw.cpufamily")
  (sysctl-name "hw.cpufrequency_compat")
  (sysctl-name "hw.cputype")
  (sysctl-name "hw.l1dcachesize_compat")
  (sysctl-name "hw.l1icachesize_compat")
  (sysctl-name "hw.l2cachesize_compat")
  (sysctl-name "hw.l3cachesize_compat")
  (sysctl-name "hw.logicalcpu_max")
  (sysctl-name "hw.machine")
  (sysctl-name "hw.model")
  (sysctl-name "hw.memsize")
  (sysctl-name "hw.ncpu")
  (sysctl-name "hw.nperflevels")
  (sysctl-name-prefix "hw.optional.arm.")
  (sysctl-name-prefix "hw.optional.armv8_")
  (sysctl-name "hw.packages")
  (sysctl-name "hw.pagesize_compat")
  (sysctl-name "hw.pagesize")
  (sysctl-name "hw.physicalcpu")
  (sysctl-name "hw.physicalcpu_max")
  (sysctl-name "hw.logicalcpu")
  (sysctl-name "hw.cpufrequency")
  (sysctl-name "hw.tbfrequency_compat")
  (sysctl-name "hw.vectorunit")
  (sysctl-name "machdep.cpu.brand_string")
  (sysctl-name-prefix "machdep.cpu.")
  (sysctl-name "kern.argmax")
  (sysctl-name "kern.hostname")
  (sysctl-name "kern.maxfilesperproc")
  (sysctl-name "kern.maxproc")
  (sysctl-name "kern.osproductversion")
  (sysctl-name "kern.osrelease")
  (sysctl-name "kern.ostype")
  (sysctl-name "kern.osvariant_status")
  (sysctl-name "kern.osversion")
  (sysctl-name "kern.secure_kernel")
  (sysctl-name "kern.usrstack64")
  (sysctl-name "kern.version")
  (sysctl-name "sysctl.proc_cputype")
  (sysctl-name "vm.loadavg")
  (sysctl-name-prefix "hw.perflevel")
  (sysctl-name-prefix "kern.proc.pgrp.")
  (sysctl-name-prefix "kern.proc.pid.")
  (sysctl-name-prefix "net.routetable."))
(allow sysctl-write (sysctl-name "kern.grade_cputype"))
(allow iokit-open (iokit-registry-entry-class "RootDomainUserClient"))
(allow mach-lookup
  (global-name "com.apple.system.opendirectoryd.libinfo")
  (global-name "com.apple.PowerManagement.control")
  (global-name "com.apple.cfprefsd.daemon")
  (global-name "com.apple.cfprefsd.agent")
  (local-name "com.apple.cfprefsd.agent"))
(allow user-preference-read)
(allow ipc-posix-sem)
(allow ipc-posix-shm-read-data ipc-posix-shm-write-create ipc-posix-shm-write-unlink
  (ipc-posix-name-regex #"^/__KMP_REGISTERED_LIB_[0-9]+$"))
(allow pseudo-tty)
(allow file-read* file-write* file-ioctl (literal "/dev/ptmx"))
(allow file-read* file-write*
  (require-all
    (regex #"^/dev/ttys[0-9]+")
    (extension "com.apple.sandbox.pty")))
(allow file-ioctl (regex #"^/dev/ttys[0-9]+"))
(allow ipc-posix-shm-read* (ipc-posix-name-prefix "apple.cfprefs."))
)";

// Holds no network-outbound rule, so alone it opens no connection; macosSeatbeltPolicy appends it
// right after the rule that admits the proxy's port.
constexpr std::string_view kNetworkBlock = R"(; when network access is enabled, these policies are added after the base policy
(allow system-socket
  (require-all
    (socket-domain AF_SYSTEM)
    (socket-protocol 2)))
(allow mach-lookup
  (global-name "com.apple.bsd.dirhelper")
  (global-name "com.apple.system.opendirectoryd.membership")
  (global-name "com.apple.SecurityServer")
  (global-name "com.apple.networkd")
  (global-name "com.apple.ocspd")
  (global-name "com.apple.trustd.agent")
  (global-name "com.apple.SystemConfiguration.DNSConfiguration")
  (global-name "com.apple.SystemConfiguration.configd"))
(allow sysctl-read (sysctl-name-regex #"^net.routetable"))
)";

// The backslash is in the set too: left bare, one in a path would turn the character after it into
// an escape.
constexpr std::string_view kRegexMeta = "\\.+*?()|[]{}^$#&-~";

// Escapes only the double quote, which would otherwise close the #"..." literal RequireNot builds.
// Backslashes pass unchanged, as they are already the regex's own escapes.
std::string QuoteInProfile(std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string RequireNot(std::string_view pattern) {
  return "(require-not (regex #\"" + QuoteInProfile(pattern) + "\"))";
}

}  // namespace

std::string_view seatbeltBaseProfile() { return kBaseProfile; }
std::string_view seatbeltNetworkBlock() { return kNetworkBlock; }

// Escapes by whole characters rather than bytes, so multi-byte UTF-8 text passes through intact.
std::string legacyRegexEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const base::DecodedRune r = base::DecodeRune(text);
    // The range check comes before the cast: U+012E cut to a char would be 0x2E, a dot, and would
    // get a backslash it must not have.
    if (r.rune < 0x80 && kRegexMeta.find(static_cast<char>(r.rune)) != std::string_view::npos) out += '\\';
    // Written from the decoded character, not copied: a byte that is not UTF-8, such as 0xFF,
    // comes out as U+FFFD.
    base::AppendRune(out, r.rune);
    text.remove_prefix(r.width);
  }
  return out;
}

// Matches the path and what lies below it, but no sibling that shares its beginning: "/a/b.c//"
// gives "^/a/b\.c(/.*)?$", which takes /a/b.c and /a/b.c/x and leaves /a/b.cd.
std::string pathSubtreeRegex(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return "^" + legacyRegexEscape(path) + "(/.*)?$";
}

std::string protectedMetadataRegex(std::string_view root, std::string_view name) {
  while (root.size() >= 2 && root.ends_with('/')) root.remove_suffix(1);
  const std::string escaped = legacyRegexEscape(root);
  // At any depth: a repository nested in the workspace runs its hooks as the root's does.
  if (escaped == "/") return "^/(.*/)?" + legacyRegexEscape(name) + "(/.*)?$";
  return "^" + escaped + "/(.*/)?" + legacyRegexEscape(name) + "(/.*)?$";
}

// Seatbelt lets the last matching rule decide, so the order of the appended rules is part of their
// meaning: moving an allow below a deny can undo the deny.
std::string macosSeatbeltPolicy(const seatbeltRoots& roots, std::string_view mode, std::string_view network,
                                int proxyPort) {
  std::string out(kBaseProfile);
  if (mode == kSandboxWorkspaceContained) {
    // A literal covers the folder "/" itself and nothing in it. Below, a recursive root adds its
    // subpath, while one that is not recursive, such as a parent folder on the way to a root,
    // stays a literal.
    out += "(allow file-read* (literal \"/\"))\n";
    for (std::size_t i = 0; i < roots.read.size(); ++i) {
      out += roots.read[i].recursive
                 ? base::Sprintf("(allow file-read* (require-any (literal (param \"READ_ROOT_%d\")) (subpath (param "
                                 "\"READ_ROOT_%d\"))))\n",
                                 i, i)
                 : base::Sprintf("(allow file-read* (literal (param \"READ_ROOT_%d\")))\n", i);
    }
  } else {
    out += "(allow file-read*)\n";
  }
  if (mode == kSandboxWorkspaceWrite) {
    // Three layers over the general read rule: the application's folder is shut, single entries in
    // it are opened again, and the denyRead folders are shut last, so they win even over an
    // appReads entry inside them.
    out += "(deny file-read* (subpath (param \"APP_SUPPORT\")))\n";
    for (std::size_t i = 0; i < roots.appReads.size(); ++i) {
      out += base::Sprintf("(allow file-read* (%s (param \"APP_READ_%d\")))\n",
                           roots.appReads[i].recursive ? "subpath" : "literal", i);
    }
    for (std::size_t i = 0; i < roots.denyRead.size(); ++i) {
      out += base::Sprintf("(deny file-read* (subpath (param \"DENY_READ_%d\")))\n", i);
    }
  }
  // Without roots the rule must be left out altogether: an allow of file-write* with no filter
  // would admit writes everywhere.
  if (!roots.write.empty()) {
    out += "(allow file-write*\n";
    for (std::size_t i = 0; i < roots.write.size(); ++i) {
      const seatbeltWriteRoot& w = roots.write[i];
      std::string terms = base::Sprintf("(subpath (param \"WRITE_ROOT_%d\"))", i);
      // All terms of the require-all must hold, so a write has to lie below the root and match
      // none of the patterns. Each protected name is paired with each metadata root: two roots and
      // three names give six terms. The excluded paths count only when protectMetadata is set.
      if (w.protectMetadata) {
        for (std::string_view name : macosProtectedMetadataNames) {
          for (const std::string& m : w.metadataRoots) terms += " " + RequireNot(protectedMetadataRegex(m, name));
        }
        for (const std::string& p : w.excluded) terms += " " + RequireNot(pathSubtreeRegex(p));
      }
      out += "  (require-all " + terms + ")\n";
    }
    out += ")\n";
  }
  // In any other case no network rule is written and the default denial stands. Port 18080 admits
  // outbound traffic to "localhost:18080" alone.
  if (network == kNetworkProxy && proxyPort > 0) {
    out += base::Sprintf("(allow network-outbound (remote ip \"localhost:%d\"))\n", proxyPort);
    out += kNetworkBlock;
  }
  return out;
}

// Paths travel as -D values and not as profile text, so a quote or parenthesis in one cannot
// change a rule. Each NAME=path pair is one element, which keeps a path with blanks whole.
std::vector<std::string> seatbeltArgs(const seatbeltRoots& roots, std::string_view mode, std::string_view profile,
                                      std::string_view program, const std::vector<std::string>& args) {
  std::vector<std::string> out{"-p", std::string(profile)};
  // These conditions and indexes mirror macosSeatbeltPolicy's: a parameter the profile names must
  // be defined here under the same number.
  if (mode == kSandboxWorkspaceWrite) {
    out.push_back("-DAPP_SUPPORT=" + roots.appSupport);
    for (std::size_t i = 0; i < roots.appReads.size(); ++i) {
      out.push_back(base::Sprintf("-DAPP_READ_%d=%s", i, roots.appReads[i].path));
    }
    for (std::size_t i = 0; i < roots.denyRead.size(); ++i) {
      out.push_back(base::Sprintf("-DDENY_READ_%d=%s", i, roots.denyRead[i]));
    }
  }
  if (mode == kSandboxWorkspaceContained) {
    for (std::size_t i = 0; i < roots.read.size(); ++i) {
      out.push_back(base::Sprintf("-DREAD_ROOT_%d=%s", i, roots.read[i].path));
    }
  }
  // Outside the mode checks, as the write rules are: a read-only command may have write roots too.
  for (std::size_t i = 0; i < roots.write.size(); ++i) {
    out.push_back(base::Sprintf("-DWRITE_ROOT_%d=%s", i, roots.write[i].path));
  }
  // Ends sandbox-exec's own options, so a program or argument that begins with a dash is not taken
  // for one.
  out.push_back("--");
  out.emplace_back(program);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace molvek::tools::sandbox
