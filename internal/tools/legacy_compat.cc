/*
 * Turns JSON values, number texts, errno values and paths into fixed legacy text forms, and reads
 * raw JSON back. DecodeJSONValue runs ReadValue, checks that the input is used up, then lets
 * NormalizeLegacyNumbers rewrite the number texts through LegacyNumberLiteral. On the way out
 * ValueWriter feeds a JsonWriter, and legacy_detail::Finish adjusts the finished text or turns a
 * failure into an empty one. Reading, rewriting and writing keep explicit stacks, so deep nesting
 * costs heap and not call stack. LegacyIOError has LegacyErrnoNumber translate a number before
 * LegacyErrnoDescription looks it up. The JsonCodec members at the end connect JSONValue to the
 * base encoder and decoder.
 */
#include "internal/tools/legacy_compat.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strconv.h"
#include "internal/base/strings.h"

namespace molvek::tools {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }


// Writes a generic value without recursion, so that any depth the reader accepts is written.
class ValueWriter {
 public:
  explicit ValueWriter(base::JsonWriter& w) : w_(w) {}

  // Emit writes a scalar at once but only opens a container; the loop then feeds or closes the
  // innermost open one. For [1,[2]] it opens the outer list, writes 1, opens the inner list,
  // writes 2, then closes both. A failed writer ends the loop early, with frames still stacked.
  void Run(const JSONValue& root) {
    Emit(root);
    while (!stack_.empty() && w_.ok()) {
      Frame& f = stack_.back();
      if (f.list != nullptr) {
        // The end is tested before an element is taken, so an empty list is closed on its first
        // pass.
        if (f.index == f.list->size()) {
          w_.EndArray();
          stack_.pop_back();
          continue;
        }
        // The index moves on before Emit runs, because Emit may grow stack_ and leave f dangling.
        // Do not touch f after this call.
        Emit((*f.list)[f.index++]);
      } else {
        if (f.it == f.map->end()) {
          w_.EndObject();
          stack_.pop_back();
          continue;
        }
        // The iterator is advanced first, for the same reason as the list index. key and value
        // refer to the map's node, not to the frame, so they stay valid when Emit pushes.
        const auto& [key, value] = *f.it++;
        w_.Key(key);
        Emit(value);
      }
    }
  }

 private:
  // One open container: either list with index or map with it is in use, and Run tells them apart
  // by list being null. The pointers borrow from the value being written, which must not change
  // until Run returns.
  struct Frame {
    const JSONList* list = nullptr;
    std::size_t index = 0;
    const JSONMap* map = nullptr;
    JSONMap::const_iterator it{};
  };

  // Writes a scalar, or opens a container and stacks it (invalidates references to frames).
  void Emit(const JSONValue& v) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            w_.Null();
          } else if constexpr (std::is_same_v<T, bool>) {
            w_.Bool(x);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            w_.Int(x);
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            w_.Uint(x);
          } else if constexpr (std::is_same_v<T, double>) {
            w_.Double(x);
          } else if constexpr (std::is_same_v<T, JSONNumber>) {
            w_.Number(x.text.empty() ? std::string_view("0") : std::string_view(x.text));
          } else if constexpr (std::is_same_v<T, std::string>) {
            w_.String(x);
          } else if constexpr (std::is_same_v<T, JSONList>) {
            w_.BeginArray();
            stack_.push_back(Frame{.list = &x});
          } else {
            // JSONMap is the one alternative left here. A new type added to Storage without its
            // own branch fails to compile at the Frame below, as its address does not convert to a
            // JSONMap pointer.
            w_.BeginObject();
            stack_.push_back(Frame{.map = &x, .it = x.begin()});
          }
        },
        v.storage());
  }

  base::JsonWriter& w_;
  std::vector<Frame> stack_;
};

// Reads the reader's next value into slot without recursion: numbers as their literal texts,
// the last of repeated keys kept.
base::Status ReadValue(base::JsonReader& r, JSONValue& slot) {
  // Containers still being filled, outermost first. The pointers stay valid because a list grows
  // only while it is the innermost open container, so nothing in this stack points into its
  // elements, and map nodes do not move.
  std::vector<JSONValue*> open;
  JSONValue* target = &slot;
  for (;;) {
    MOLVEK_ASSIGN_OR_RETURN(base::JsonType t, r.Peek());
    switch (t) {
      case base::JsonType::kNull:
        MOLVEK_RETURN_IF_ERROR(r.ReadNull());
        *target = nullptr;
        break;
      case base::JsonType::kBool: {
        MOLVEK_ASSIGN_OR_RETURN(bool b, r.ReadBool());
        *target = b;
        break;
      }
      case base::JsonType::kNumber: {
        // The literal is kept as text, so 1.50 is stored with its trailing zero and a long integer
        // loses no digits.
        MOLVEK_ASSIGN_OR_RETURN(std::string_view lit, r.ReadNumber());
        *target = JSONNumber{std::string(lit)};
        break;
      }
      case base::JsonType::kString: {
        MOLVEK_ASSIGN_OR_RETURN(std::string_view s, r.ReadString());
        *target = std::string(s);
        break;
      }
      case base::JsonType::kObject:
        MOLVEK_RETURN_IF_ERROR(r.BeginObject());
        *target = JSONMap{};
        open.push_back(target);
        break;
      case base::JsonType::kArray:
        MOLVEK_RETURN_IF_ERROR(r.BeginArray());
        *target = JSONList{};
        open.push_back(target);
        break;
    }
    // Finds the slot for the next value. Finished containers are popped until one has another
    // member; after the 2 in [[1,2]] both lists are popped and target stays null. A container that
    // was just opened is on top, so its first member is asked for here too.
    target = nullptr;
    while (!open.empty() && target == nullptr) {
      JSONValue* top = open.back();
      if (JSONMap* m = top->AsMap()) {
        std::string_view key;
        MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key));
        if (more) {
          auto [it, inserted] = m->try_emplace(std::string(key));
          // try_emplace leaves an existing member alone, so the value of a repeated key is dropped
          // here and the slot filled again. The old value was complete, hence no pointer in open
          // leads into it.
          if (!inserted) it->second = nullptr;
          target = &it->second;
        } else {
          open.pop_back();
        }
      } else {
        MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextElement());
        if (more) {
          // Growing the list may move its earlier elements, which is harmless because they are
          // complete. target is taken fresh from the new last element.
          target = &top->AsList()->emplace_back();
        } else {
          open.pop_back();
        }
      }
    }
    // No container is open, so the root value is complete. Input after it is left unread, which
    // lets a codec read a value in the middle of a larger text.
    if (target == nullptr) return base::OkStatus();
  }
}

// Descriptions of the legacy errno numbers 1 to 105, first letters lowered as Go stores them.
constexpr std::string_view kLegacyErrnoText[] = {
    "",
    "operation not permitted",
    "no such file or directory",
    "no such process",
    "interrupted system call",
    "input/output error",
    "device not configured",
    "argument list too long",
    "exec format error",
    "bad file descriptor",
    "no child processes",
    "resource deadlock avoided",
    "cannot allocate memory",
    "permission denied",
    "bad address",
    "block device required",
    "resource busy",
    "file exists",
    "cross-device link",
    "operation not supported by device",
    "not a directory",
    "is a directory",
    "invalid argument",
    "too many open files in system",
    "too many open files",
    "inappropriate ioctl for device",
    "text file busy",
    "file too large",
    "no space left on device",
    "illegal seek",
    "read-only file system",
    "too many links",
    "broken pipe",
    "numerical argument out of domain",
    "result too large",
    "resource temporarily unavailable",
    "operation now in progress",
    "operation already in progress",
    "socket operation on non-socket",
    "destination address required",
    "message too long",
    "protocol wrong type for socket",
    "protocol not available",
    "protocol not supported",
    "socket type not supported",
    "operation not supported",
    "protocol family not supported",
    "address family not supported by protocol family",
    "address already in use",
    "can't assign requested address",
    "network is down",
    "network is unreachable",
    "network dropped connection on reset",
    "software caused connection abort",
    "connection reset by peer",
    "no buffer space available",
    "socket is already connected",
    "socket is not connected",
    "can't send after socket shutdown",
    "too many references: can't splice",
    "operation timed out",
    "connection refused",
    "too many levels of symbolic links",
    "file name too long",
    "host is down",
    "no route to host",
    "directory not empty",
    "too many processes",
    "too many users",
    "disc quota exceeded",
    "stale NFS file handle",
    "too many levels of remote in path",
    "RPC struct is bad",
    "RPC version wrong",
    "RPC prog. not avail",
    "program version wrong",
    "bad procedure for program",
    "no locks available",
    "function not implemented",
    "inappropriate file type or format",
    "authentication error",
    "need authenticator",
    "device power is off",
    "device error",
    "value too large to be stored in data type",
    "bad executable (or shared library)",
    "bad CPU type in executable",
    "shared library version mismatch",
    "malformed Mach-o file",
    "operation canceled",
    "identifier removed",
    "no message of desired type",
    "illegal byte sequence",
    "attribute not found",
    "bad message",
    "EMULTIHOP (Reserved)",
    "no message available on STREAM",
    "ENOLINK (Reserved)",
    "no STREAM resources",
    "not a STREAM",
    "protocol error",
    "STREAM ioctl timeout",
    "operation not supported on socket",
    "policy not found",
    "state not recoverable",
    "previous owner died",
};
constexpr int kLegacyErrnoMax = 105;
// The number is the index, with an empty entry filling place 0. The check catches a missing or
// extra line but not two swapped ones, so keep the order when editing.
static_assert(std::size(kLegacyErrnoText) == kLegacyErrnoMax + 1);

}  // namespace

std::string UnescapeLineSeparators(std::string text) {
  if (text.find("\\u202") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // A backslash at the very end has no partner and is copied alone; the pair step below would
    // otherwise add the string's terminating NUL.
    if (text[i] != '\\' || i + 1 == n) {
      out.push_back(text[i++]);
      continue;
    }
    // substr cuts off at the end of the text, so a short tail simply compares unequal.
    const std::string_view six = std::string_view(text).substr(i, 6);
    if (six == "\\u2028" || six == "\\u2029") {
      // The six characters become the three UTF-8 bytes of U+2028 or U+2029, so the output never
      // outgrows the reserved size.
      out.append(six.back() == '8' ? "\xE2\x80\xA8" : "\xE2\x80\xA9");
      i += 6;
      continue;
    }
    out.push_back(text[i]);
    out.push_back(text[i + 1]);
    i += 2;
  }
  return out;
}

namespace legacy_detail {
// Drops the error and its reason. Valid JSON text is never empty, so callers can take an empty
// result as failure.
std::string Finish(base::Result<std::string> text) {
  if (!text) return {};
  return UnescapeLineSeparators(std::move(*text));
}
}  // namespace legacy_detail

base::Result<JSONValue> DecodeJSONValue(std::string_view bytes) {
  base::JsonReader r(bytes);
  JSONValue v;
  MOLVEK_RETURN_IF_ERROR(ReadValue(r, v));
  // A rest after the first value is rejected before the numbers are rewritten. For 12x the reader
  // takes 12, and the x makes Finish fail.
  if (!r.Finish()) return base::Unexpected("trailing data");
  NormalizeLegacyNumbers(v);
  return v;
}

// Works through a list of pending values, last added first; the order does not matter as each text
// is rewritten on its own. No container changes size, so the stored pointers stay valid. Native
// integers and doubles are left as they are.
void NormalizeLegacyNumbers(JSONValue& root) {
  std::vector<JSONValue*> todo{&root};
  while (!todo.empty()) {
    JSONValue* v = todo.back();
    todo.pop_back();
    auto& s = v->storage();
    if (auto* n = std::get_if<JSONNumber>(&s)) {
      n->text = LegacyNumberLiteral(n->text);
    } else if (auto* l = std::get_if<JSONList>(&s)) {
      for (auto& e : *l) todo.push_back(&e);
    } else if (auto* m = std::get_if<JSONMap>(&s)) {
      for (auto& [k, e] : *m) todo.push_back(&e);
    }
  }
}

std::optional<double> ParseNumberText(std::string_view s) { return base::ParseJSONFloat64(s); }

// Tries signed, then unsigned 64-bit integers, then double. The unsigned pass admits
// 18446744073709551615, while 18446744073709551616 fits neither and comes out as
// 1.8446744073709552e19. As an integer -0 stays -0, whereas -0.0 takes the double path.
std::string LegacyNumberLiteral(std::string_view s) {
  if (s.find_first_of(".eE") == std::string_view::npos && !s.empty()) {
    const char* end = s.data() + s.size();
    std::int64_t i = 0;
    auto r = std::from_chars(s.data(), end, i);
    // from_chars stops at the first character it cannot use, so the end pointer must be checked
    // too; otherwise 12abc would pass as an integer.
    if (r.ec == std::errc() && r.ptr == end) return std::string(s);
    std::uint64_t u = 0;
    r = std::from_chars(s.data(), end, u);
    if (r.ec == std::errc() && r.ptr == end) return std::string(s);
  }
  const std::optional<double> d = ParseNumberText(s);
  if (!d) return std::string(s);
  const double m = std::fabs(*d);
  // Zero is kept out of the exponent form, so 0e10 gives 0.0. The lower limit itself is
  // positional: 0.00001 stays, 0.000001 becomes 1e-6.
  if (m != 0 && (m < 1e-5 || m >= 1e16)) {
    // FormatFloat gives "1.5e-07" or "1e+16"; the legacy form drops the plus and the zeros.
    const std::string e = base::FormatFloat(*d, 'e', -1);
    // For 1.5e-07, at is 3 and out starts as 1.5e; the minus is added, the sign and the 0 are
    // skipped, and 7 is appended. The skipping loop stops before the last digit, so the exponent
    // cannot end up empty.
    const std::size_t at = e.find('e');
    std::string out = e.substr(0, at + 1);
    std::size_t i = at + 1;
    if (e[i] == '-') out.push_back('-');
    if (e[i] == '-' || e[i] == '+') ++i;
    while (i + 1 < e.size() && e[i] == '0') ++i;
    out.append(e, i, std::string::npos);
    return out;
  }
  std::string out = base::FormatFloat(*d, 'f', -1);
  // A whole number has no point in the f format: 1E5 arrives as 100000 and leaves as 100000.0.
  // That keeps it distinct from the integer text 100000.
  if (out.find('.') == std::string::npos) out.append(".0");
  return out;
}

// The case labels take their values from the platform the code is built on; the results are fixed
// legacy numbers. The two overlap: on Linux EAGAIN is 11 and becomes 35, while EDEADLK is 35 and
// becomes 11. Translate a number once only, since a second pass would give a different error.
std::optional<int> LegacyErrnoNumber(int e) {
  switch (e) {
    // Zero counts as having a counterpart, so LegacyIOError describes it as Errno 0 through the
    // description function.
    case 0: return 0;
    case EPERM: return 1;
    case ENOENT: return 2;
    case ESRCH: return 3;
    case EINTR: return 4;
    case EIO: return 5;
    case ENXIO: return 6;
    case E2BIG: return 7;
    case ENOEXEC: return 8;
    case EBADF: return 9;
    case ECHILD: return 10;
    case EDEADLK: return 11;
    case ENOMEM: return 12;
    case EACCES: return 13;
    case EFAULT: return 14;
    case ENOTBLK: return 15;
    case EBUSY: return 16;
    case EEXIST: return 17;
    case EXDEV: return 18;
    case ENODEV: return 19;
    case ENOTDIR: return 20;
    case EISDIR: return 21;
    case EINVAL: return 22;
    case ENFILE: return 23;
    case EMFILE: return 24;
    case ENOTTY: return 25;
    case ETXTBSY: return 26;
    case EFBIG: return 27;
    case ENOSPC: return 28;
    case ESPIPE: return 29;
    case EROFS: return 30;
    case EMLINK: return 31;
    case EPIPE: return 32;
    case EDOM: return 33;
    case ERANGE: return 34;
    case EAGAIN: return 35;
    case EINPROGRESS: return 36;
    case EALREADY: return 37;
    case ENOTSOCK: return 38;
    case EDESTADDRREQ: return 39;
    case EMSGSIZE: return 40;
    case EPROTOTYPE: return 41;
    case ENOPROTOOPT: return 42;
    case EPROTONOSUPPORT: return 43;
    case ESOCKTNOSUPPORT: return 44;
    case EOPNOTSUPP: return 45;  // also ENOTSUP here; the legacy system tells the two apart
    case EPFNOSUPPORT: return 46;
    case EAFNOSUPPORT: return 47;
    case EADDRINUSE: return 48;
    case EADDRNOTAVAIL: return 49;
    case ENETDOWN: return 50;
    case ENETUNREACH: return 51;
    case ENETRESET: return 52;
    case ECONNABORTED: return 53;
    case ECONNRESET: return 54;
    case ENOBUFS: return 55;
    case EISCONN: return 56;
    case ENOTCONN: return 57;
    case ESHUTDOWN: return 58;
    case ETOOMANYREFS: return 59;
    case ETIMEDOUT: return 60;
    case ECONNREFUSED: return 61;
    case ELOOP: return 62;
    case ENAMETOOLONG: return 63;
    case EHOSTDOWN: return 64;
    case EHOSTUNREACH: return 65;
    case ENOTEMPTY: return 66;
    case EUSERS: return 68;
    case EDQUOT: return 69;
    case ESTALE: return 70;
    case EREMOTE: return 71;
    case ENOLCK: return 77;
    case ENOSYS: return 78;
    case EOVERFLOW: return 84;
    case ECANCELED: return 89;
    case EIDRM: return 90;
    case ENOMSG: return 91;
    case EILSEQ: return 92;
    case EBADMSG: return 94;
    case EMULTIHOP: return 95;
    case ENODATA: return 96;
    case ENOLINK: return 97;
    case ENOSR: return 98;
    case ENOSTR: return 99;
    case EPROTO: return 100;
    case ETIME: return 101;
    case ENOTRECOVERABLE: return 104;
    case EOWNERDEAD: return 105;
    default: return std::nullopt;
  }
}

// Expects a number that is already in the legacy numbering. Zero, negative numbers and those above
// 105 take the errno form, so the empty table entry 0 is not read.
std::string LegacyErrnoDescription(int n) {
  std::string text;
  if (n >= 1 && n <= kLegacyErrnoMax) {
    text = kLegacyErrnoText[n];
  } else {
    text = "errno " + std::to_string(n);
  }
  // Changes ASCII lower-case letters alone, so entries such as RPC struct is bad keep their
  // capitals.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

std::string LegacyIOError(const base::Error& err) {
  if (const auto* d = base::As<base::ErrnoDetail>(err)) {
    // A number without a legacy counterpart is shown as it is, with no description.
    const std::optional<int> legacy = LegacyErrnoNumber(d->Errno());
    const int n = legacy.value_or(d->Errno());
    // An untranslated number must not reach the table. Linux errno 44 has no counterpart here, and
    // looking it up would describe it as an unsupported socket type.
    const std::string text = legacy ? LegacyErrnoDescription(n) : "Errno " + std::to_string(n);
    return text + " (os error " + std::to_string(n) + ")";
  }
  // Removes one layer of wrapping and shows the whole message of what lies below, including any
  // wrapping inside that.
  if (const base::Error* cause = err.Cause()) return cause->Message();
  return err.Message();
}

// Shortens the view from the right until a usable component is last. For a/b/./. it cuts to a/b/.,
// then to a/b, and returns b.
std::optional<std::string> LegacyFileName(std::string_view path) {
  auto trim_slashes = [](std::string_view& p) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  };
  // Without trailing slashes, the text after the last slash cannot be empty. A path made of
  // slashes alone becomes empty and has no name.
  trim_slashes(path);
  if (path.empty()) return std::nullopt;
  for (;;) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == ".") {
      path.remove_suffix(1);
      trim_slashes(path);
      if (path.empty()) return std::nullopt;
      continue;
    }
    // The path is not resolved: a/.. gives no name instead of looking at a. A name of three dots
    // is an ordinary one.
    if (name == "..") return std::nullopt;
    return std::string(name);
  }
}

std::string LegacyExtension(std::string_view path) {
  const std::optional<std::string> name = LegacyFileName(path);
  if (!name) return {};
  const std::size_t dot = name->rfind('.');
  // A dot in first place marks a hidden file, not an extension. For a name ending in a dot, such
  // as file., substr starts at the end and gives an empty text.
  if (dot == std::string::npos || dot == 0) return {};
  return name->substr(dot + 1);
}

std::string NewUUIDv4() { return base::NewUUIDv4(); }

// Splits an object into its members without decoding the values; SkipValue hands back the text it
// passed over. Any syntax error or anything after the closing brace discards the members already
// collected.
std::optional<std::map<std::string, std::string, std::less<>>> JSONObject(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  if (t.empty() || t[0] != '{') return std::nullopt;
  base::JsonReader r(t);
  if (!r.BeginObject()) return std::nullopt;
  std::map<std::string, std::string, std::less<>> out;
  std::string_view key;
  for (;;) {
    auto more = r.NextKey(key);
    if (!more) return std::nullopt;
    if (!*more) break;
    // The key is copied before SkipValue moves the reader on, so it does not depend on how long
    // the view stays valid.
    std::string k(key);
    auto value = r.SkipValue();
    if (!value) return std::nullopt;
    // The last of repeated keys wins, as in ReadValue.
    out.insert_or_assign(std::move(k), std::string(*value));
  }
  if (!r.Finish()) return std::nullopt;
  return out;
}

std::optional<std::string> RawString(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  if (t.empty() || t[0] != '"') return std::nullopt;
  base::JsonReader r(t);
  std::string out;
  if (!r.ReadString(out) || !r.Finish()) return std::nullopt;
  return out;
}

// Takes plain digits with no sign, fraction or exponent. Leading zeros are accepted, so 007 gives
// 7, although JSON does not allow them. Text such as 4 2 stops from_chars early and is refused, as
// is a number beyond 64 bits.
std::optional<std::uint64_t> RawU64(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  if (t.empty() || t.find_first_of(".eE-") != std::string_view::npos || !IsDigit(t[0])) return std::nullopt;
  std::uint64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> RawI64(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  if (t.empty() || t.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  // from_chars does not accept a plus sign, so it is removed here. The flag is remembered to keep
  // +-7 from being read as -7.
  const bool plus = t[0] == '+';
  if (plus) t.remove_prefix(1);
  // A minus needs a digit after it, and a lone plus leaves an empty text; both are refused.
  if (t.empty() || !(IsDigit(t[0]) || (!plus && t[0] == '-' && t.size() > 1 && IsDigit(t[1])))) return std::nullopt;
  std::int64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace molvek::tools

namespace molvek::base {

void JsonCodec<tools::JSONValue>::Write(JsonWriter& w, const tools::JSONValue& v) { tools::ValueWriter(w).Run(v); }

// Reads one value and does not normalize it: a record field holding 1.50 keeps that text, whereas
// DecodeJSONValue turns it into 1.5.
Status JsonCodec<tools::JSONValue>::Read(JsonDecoder& d, tools::JSONValue& v) { return tools::ReadValue(d.reader(), v); }

// Null alone counts as empty; false, 0, an empty string and an empty list or map do not.
bool JsonCodec<tools::JSONValue>::IsEmpty(const tools::JSONValue& v) { return v.IsNull(); }

}  // namespace molvek::base
