/*
 * Turns log calls into single JSON lines and manages the process-wide logger. A StructuredLogger
 * stamps the time and passes a record to its handler, which formats the whole line in memory,
 * running each non-group attribute through the ReplaceAttr hook, and then writes it under a mutex
 * shared with derived handlers. New wires level, standard error, rotating file and redaction into
 * one Logger. Init and Close swap the managed Logger under a lock, while the default logger sits
 * in a separate atomic slot that is read without that lock.
 */
#include "internal/logging/logger.h"

#include <atomic>
#include <charconv>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/logging/redact.h"

namespace molvek::logging {
namespace {

void AppendInt(std::string& out, std::int64_t v) {
  // The longest 64-bit value, signed or unsigned, takes 20 characters, so 24 bytes always suffice
  // and the error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The record's time in the local zone. The zone's offset is looked up once per second of
// record time (and again when TZ changes), which keeps the zone database off the path of
// busy loggers.
void AppendLocalTime(std::string& out, base::SysTime t) {
  struct Cache {
    std::int64_t second = INT64_MIN;
    std::string tz;
    bool tz_set = false;
    std::chrono::seconds offset{0};
  };
  // One cache per thread, so no lock is needed. The INT64_MIN start forces a lookup on first use
  // for any ordinary time.
  thread_local Cache cache;
  const std::int64_t sec = base::UnixSeconds(t);
  const char* tz = std::getenv("TZ");
  // An unset TZ and an empty one are different settings, hence the separate tz_set flag beside the
  // text.
  if (sec != cache.second || (tz != nullptr) != cache.tz_set || (tz != nullptr && cache.tz != tz)) {
    cache.offset = base::LocalOffset(t);
    cache.second = sec;
    cache.tz_set = tz != nullptr;
    cache.tz = tz != nullptr ? tz : "";
  }
  out += '"';
  out += base::FormatRFC3339Nano(t, cache.offset);
  out += '"';
}

// The text after the last member written, with the separator a next member needs.
void AppendSep(std::string& out) {
  // Looking at the last byte is enough: a string value ending in a brace still ends in its closing
  // quote, so a trailing '{' means an object was just opened.
  if (!out.empty() && out.back() != '{') out += ',';
}

void AppendKey(std::string& out, std::string_view key) {
  AppendSep(out);
  base::AppendJSONString(out, key);
  out += ':';
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      base::AppendJSONString(out, v.str());
      return;
    case Value::Kind::kInt64:
    // Durations are written as a plain integer count of nanoseconds: 1.5 ms becomes 1500000.
    case Value::Kind::kDuration:
      AppendInt(out, v.int64());
      return;
    case Value::Kind::kUint64:
      AppendUint(out, v.uint64());
      return;
    case Value::Kind::kFloat64: {
      // The number is built apart from the line, so a value that cannot be written as a JSON
      // number leaves no partial text and is replaced by an error string.
      std::string num;
      if (auto st = base::AppendJSONFloat(num, v.float64()); !st) {
        base::AppendJSONString(out, "!ERROR:" + st.error().Message());
      } else {
        out += num;
      }
      return;
    }
    case Value::Kind::kBool:
      out += v.boolean() ? "true" : "false";
      return;
    case Value::Kind::kTime:
      AppendLocalTime(out, v.time());
      return;
    case Value::Kind::kAny: {
      const AnyValue* any = v.any();
      if (any == nullptr) {
        out += "null";
        return;
      }
      // Errors are caught before WriteJSON so that they always come out as the string of their
      // message.
      if (const base::Error* err = any->AsError()) {
        base::AppendJSONString(out, err->Message());
        return;
      }
      // A separate buffer keeps the line well formed: if WriteJSON fails halfway, its partial
      // output is dropped and an "!ERROR:" string takes its place.
      std::string json;
      base::JsonWriter w(json);
      if (auto st = any->WriteJSON(w); !st) {
        base::AppendJSONString(out, "!ERROR:" + st.error().Message());
      } else {
        out += json;
      }
      return;
    }
    case Value::Kind::kGroup:
    case Value::Kind::kLogValuer:
      // Groups are written by AppendAttr and valuers are resolved before they get here.
      out += "null";
      return;
  }
}

// Formats records as JSON lines. WithAttrs and WithGroup leave this handler unchanged and return a
// modified copy; the copy shares out_ and mu_, so lines from the whole family do not interleave.
// Attributes added early are formatted once into pre_, which may end inside open_groups_ unclosed
// objects that Handle closes.
class JSONHandler final : public Handler {
 public:
  JSONHandler(std::shared_ptr<Writer> out, HandlerOptions options)
      : out_(std::move(out)), opts_(std::move(options)), mu_(std::make_shared<std::mutex>()) {}

  bool Enabled(Level level) const override { return static_cast<int>(level) >= static_cast<int>(opts_.MinLevel); }

  void Handle(const Record& r) const override {
    std::string buf;
    buf.reserve(256 + pre_.size());
    buf += '{';
    std::vector<std::string> groups;
    // The built-in members go through AppendAttr with an empty group path, so the hook sees them
    // too, as top-level attributes.
    AppendAttr(buf, groups, Attr{"time", Value::Time(r.Time)});
    AppendAttr(buf, groups, Attr{"level", Value::String(LevelString(r.Level))});
    AppendAttr(buf, groups, Attr{"msg", Value::String(std::string(r.Message))});
    buf += pre_;
    std::size_t open = open_groups_;
    if (!r.Attrs.empty()) {
      const std::size_t pos = buf.size();
      groups.assign(groups_.begin(), groups_.end());
      // Only groups that pre_ has not opened yet are opened here. With groups g and h and
      // open_groups_ at 1, this adds just "h":{ and the line later ends in two group braces plus
      // the record's own.
      for (std::size_t i = open_groups_; i < groups_.size(); ++i) {
        AppendKey(buf, groups_[i]);
        buf += '{';
      }
      bool any = false;
      // AppendAttr must stay on the left of ||, otherwise the attributes after the first one
      // written would be skipped.
      for (Attr& a : r.Attrs) any = AppendAttr(buf, groups, std::move(a)) || any;
      if (any) {
        open = groups_.size();
      } else {
        // Nothing was written, so the group openings are cut off again and open still counts only
        // those in pre_.
        buf.resize(pos);
      }
    }
    buf.append(open, '}');
    buf += "}\n";
    // The lock is taken after formatting, so slow values do not hold up other loggers, and the
    // line goes out in a single Write. The result is dropped, as Handle has no way to report it.
    std::lock_guard lock(*mu_);
    (void)out_->Write(buf);
  }

  // Attributes are formatted now, so valuers are resolved and the hook runs once here and not per
  // record. The groups opened for them stay open in pre_, to be closed by Handle.
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override {
    auto h = std::make_shared<JSONHandler>(*this);
    if (attrs.empty()) return h;
    // The members are kept as text; "{" stands in for the record's opening so that the
    // first one gets its separator.
    std::string text = "{";
    text += pre_;
    const std::size_t pos = text.size();
    for (std::size_t i = open_groups_; i < groups_.size(); ++i) {
      AppendKey(text, groups_[i]);
      text += '{';
    }
    std::vector<std::string> groups(groups_.begin(), groups_.end());
    bool any = false;
    for (Attr& a : attrs) any = AppendAttr(text, groups, std::move(a)) || any;
    if (!any) {
      text.resize(pos);
    } else {
      h->open_groups_ = groups_.size();
    }
    // A first member after the built-ins always needs its separator.
    std::string_view members = std::string_view(text).substr(1);
    h->pre_.clear();
    // Example: with empty pre_ and group g, adding a=1 makes text {"g":{"a":1 and pre_ becomes
    // ,"g":{"a":1 with open_groups_ at 1. When pre_ already had members, the comma is there and is
    // not doubled.
    if (!members.empty() && members.front() != ',') h->pre_ += ',';
    h->pre_ += members;
    return h;
  }

  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override {
    auto h = std::make_shared<JSONHandler>(*this);
    // The name is only recorded; its key and brace are written once an attribute needs them, so a
    // group without attributes leaves no trace.
    if (!name.empty()) h->groups_.emplace_back(name);
    return h;
  }

 private:
  // Writes one attribute; false when it came out as nothing.
  bool AppendAttr(std::string& buf, std::vector<std::string>& groups, Attr&& in) const {
    Attr a = std::move(in);
    // Resolving first lets the hook judge the final value instead of a placeholder. The hook may
    // itself return a valuer, so its result is resolved again below.
    if (a.Value.kind() == Value::Kind::kLogValuer) a.Value = a.Value.Resolve();
    // Groups bypass the hook as a whole; their members reach it one by one through the recursion,
    // with the group path in groups.
    if (opts_.ReplaceAttr && a.Value.kind() != Value::Kind::kGroup) {
      a = opts_.ReplaceAttr(groups, std::move(a));
      if (a.Value.kind() == Value::Kind::kLogValuer) a.Value = a.Value.Resolve();
    }
    // An empty key with the empty value means "drop this attribute", which is how the hook can
    // remove one.
    if (a.Key.empty() && a.Value.IsEmptyAny()) return false;
    if (a.Value.kind() != Value::Kind::kGroup) {
      AppendKey(buf, a.Key);
      AppendValue(buf, a.Value);
      return true;
    }
    // Members are shared with other copies of the value: they are copied, not moved.
    const std::vector<Attr>& members = a.Value.group();
    if (members.empty()) return true;
    const std::size_t pos = buf.size();
    // A group with an empty key gets no object of its own: its members are written straight into
    // the enclosing one, and the path is not extended.
    if (!a.Key.empty()) {
      AppendKey(buf, a.Key);
      buf += '{';
      groups.push_back(a.Key);
    }
    bool any = false;
    for (const Attr& m : members) any = AppendAttr(buf, groups, Attr(m)) || any;
    if (!a.Key.empty()) groups.pop_back();
    if (!any) {
      // Every member was dropped, so the key, brace and separator written since pos are removed as
      // well.
      buf.resize(pos);
      return false;
    }
    if (!a.Key.empty()) buf += '}';
    return true;
  }

  std::shared_ptr<Writer> out_;
  HandlerOptions opts_;
  std::shared_ptr<std::mutex> mu_;  // shared with derived handlers: one line at a time
  std::string pre_;                 // members from WithAttrs, each with its separator
  std::vector<std::string> groups_;  // from WithGroup
  std::size_t open_groups_ = 0;      // of groups_, those already opened in pre_
};

// Standard error and the file each get every record: a failing standard error must not
// silence the file, which is where the records are looked for later.
class TeeWriter final : public Writer {
 public:
  TeeWriter(std::shared_ptr<Writer> first, std::shared_ptr<Writer> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  base::Result<std::size_t> Write(std::string_view data) override {
    auto a = first_->Write(data);
    auto b = second_->Write(data);
    // Both writes have been made by now. The first writer's error takes precedence; otherwise the
    // second's result is returned.
    if (!a) return a;
    return b;
  }

 private:
  std::shared_ptr<Writer> first_;
  std::shared_ptr<Writer> second_;
};

// The Logger installed by Init, guarded by mu. It is kept so that a later Init or Close can close
// its file.
struct PackageState {
  std::mutex mu;
  std::shared_ptr<Logger> managed;
};

PackageState& State() {
  static PackageState* s = new PackageState();  // never destroyed: loggers may log during exit
  return *s;
}

// Holds an immutable logger that is replaced whole, so Default can read it while SetDefault runs.
// It is never destroyed either, and starts with a default-constructed logger.
std::atomic<std::shared_ptr<const StructuredLogger>>& DefaultSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<const StructuredLogger>>(
      std::make_shared<const StructuredLogger>());
  return *slot;
}

}  // namespace

base::Result<Level> ParseLevel(std::string_view text) {
  // Case and surrounding space are ignored, so " Warning " gives kWarn, and blank text means info.
  // The error quotes the text as it was passed in.
  const std::string v = base::ToLower(base::TrimSpace(text));
  if (v.empty() || v == "info") return Level::kInfo;
  if (v == "debug") return Level::kDebug;
  if (v == "warn" || v == "warning") return Level::kWarn;
  if (v == "error") return Level::kError;
  return base::Unexpected(base::Errorf("invalid log level %q: expected debug, info, warn, or error", text));
}

std::shared_ptr<const Handler> NewJSONHandler(std::shared_ptr<Writer> out, HandlerOptions options) {
  if (!out) out = DiscardWriter();
  return std::make_shared<JSONHandler>(std::move(out), std::move(options));
}

void StructuredLogger::LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  if (!Enabled(level)) return;
  // Handling a record moves its attributes out, so the caller's const ones are copied first. The
  // level check comes before that to spare disabled calls the copy.
  std::vector<Attr> copy(attrs.begin(), attrs.end());
  Emit(level, msg, copy);
}

// Does no level check and uses handler_ directly, so the caller must have checked Enabled first.
// The attributes in the span are left moved-from.
void StructuredLogger::Emit(Level level, std::string_view msg, std::span<Attr> attrs) const {
  Record r;
  r.Time = (clock_ != nullptr ? *clock_ : base::SystemClock()).Now();
  r.Level = level;
  r.Message = msg;
  r.Attrs = attrs;
  handler_->Handle(r);
}

StructuredLogger StructuredLogger::WithAttrs(std::vector<Attr> attrs) const {
  if (!handler_ || attrs.empty()) return *this;
  return StructuredLogger(handler_->WithAttrs(std::move(attrs)), clock_);
}

StructuredLogger StructuredLogger::WithGroup(std::string_view name) const {
  if (!handler_ || name.empty()) return *this;
  return StructuredLogger(handler_->WithGroup(name), clock_);
}

StructuredLogger DiscardLogger() { return StructuredLogger(); }

base::Status Logger::Close() {
  if (!rotator_) return base::OkStatus();
  return rotator_->Close();
}

base::Result<std::shared_ptr<Logger>> New(const Options& options) {
  // The level is parsed before anything is opened, so a bad one fails without touching the log
  // file.
  MOLVEK_ASSIGN_OR_RETURN(const Level level, ParseLevel(options.Level));
  std::shared_ptr<Writer> err_out;
  if (!options.DisableStderr) err_out = options.Stderr ? options.Stderr : ProcessStderr();
  std::string file(base::TrimSpace(options.File));
  if (const std::string lower = base::ToLower(file); lower == "off" || lower == "none") file.clear();
  std::shared_ptr<RotatingFileWriter> rotator;
  if (!file.empty()) {
    int backups = options.MaxBackups;
    // Zero backups reads as "not set" and takes the default; a caller who really wants none must
    // also set SetMaxBackupsZero.
    if (backups == 0 && !options.SetMaxBackupsZero) backups = kDefaultMaxBackups;
    RotatingFileOptions ro;
    ro.Path = file;
    ro.MaxSizeMB = options.MaxSizeMB;
    ro.MaxBytes = options.MaxSizeBytes;
    ro.MaxBackups = backups;
    // The log is the process's own: its folder and file are the owner's alone.
    ro.DirPerm = 0700;
    ro.FilePerm = 0600;
    // The file writer may fall back to standard error only when records are not already going
    // there.
    ro.FallbackStderr = err_out == nullptr;
    ro.NoticeWriter = err_out;
    MOLVEK_ASSIGN_OR_RETURN(rotator, NewRotatingFileWriter(std::move(ro)));
  }
  std::shared_ptr<Writer> out;
  if (err_out && rotator) {
    out = std::make_shared<TeeWriter>(err_out, rotator);
  } else if (err_out) {
    out = err_out;
  } else if (rotator) {
    out = rotator;
  } else {
    out = DiscardWriter();
  }
  HandlerOptions ho;
  ho.MinLevel = level;
  ho.ReplaceAttr = RedactAttr;
  StructuredLogger structured(NewJSONHandler(std::move(out), std::move(ho)), options.Clock);
  return std::shared_ptr<Logger>(new Logger(std::move(structured), level, std::move(file), std::move(rotator)));
}

base::Result<std::shared_ptr<Logger>> Init(const Options& options) {
  // A failure returns here, before any shared state changes, so the previous logger stays
  // installed and open.
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<Logger> logger, New(options));
  std::shared_ptr<Logger> previous;
  {
    std::lock_guard lock(State().mu);
    previous = std::exchange(State().managed, logger);
  }
  // The default is switched before the previous logger is closed, so new callers of Default do not
  // pick up one whose file is closing. Closing also happens outside the lock.
  SetDefault(logger->Structured());
  if (previous && previous != logger) (void)previous->Close();
  return logger;
}

StructuredLogger Default() { return *DefaultSlot().load(std::memory_order_acquire); }

void SetDefault(StructuredLogger logger) {
  DefaultSlot().store(std::make_shared<const StructuredLogger>(std::move(logger)), std::memory_order_release);
}

base::Status Close() {
  std::shared_ptr<Logger> taken;
  {
    std::lock_guard lock(State().mu);
    // Taking the Logger out under the lock means just one caller closes it; a repeated Close finds
    // nothing and returns OK.
    taken = std::exchange(State().managed, nullptr);
  }
  SetDefault(DiscardLogger());
  if (!taken) return base::OkStatus();
  return taken->Close();
}

}  // namespace molvek::logging
