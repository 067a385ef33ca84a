// The process logger: one JSON object per line, to standard error and a rotating file, with
// secrets redacted on the way out.
//
//   auto logger = Init({.Level = "info", .File = "/data/logs/molvek.log"});   // start-up
//   auto log = Default().With("component", "http");
//   log.Info("http.request", "method", "GET", "status", 200);
//   // {"time":"2026-01-02T11:04:05.123456789+08:00","level":"INFO","msg":"http.request",
//   //  "component":"http","method":"GET","status":200}
//   Close();                                                                  // shutdown
//
// Until Init the default logger discards every record. Logging reports no errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/logging/attr.h"
#include "internal/logging/rotating_file.h"
#include "internal/logging/writer.h"

namespace molvek::logging {

// Trimmed and lower-cased: "" or "info", "debug", "warn" or "warning", "error". Anything
// else fails with "invalid log level %q: expected debug, info, warn, or error" (the input
// as given).
base::Result<Level> ParseLevel(std::string_view text);

struct Record {
  base::SysTime Time;
  logging::Level Level = logging::Level::kInfo;
  std::string_view Message;
  std::span<Attr> Attrs;  // the handler may move from them
};

// Formats and writes records (Go's slog.Handler).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  // Writes the record; failures stay inside (logging reports no errors).
  virtual void Handle(const Record& record) const = 0;
  // A handler whose records carry these attributes after the built-in ones.
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler whose later attributes nest in a group of this name ("" changes nothing).
  virtual std::shared_ptr<const Handler> WithGroup(std::string_view name) const = 0;
};

using ReplaceAttrFunc = std::function<Attr(std::span<const std::string> groups, Attr attr)>;

struct HandlerOptions {
  Level MinLevel = Level::kInfo;
  // Rewrites each attribute (the built-in time, level and msg too, with no groups) before
  // it is written; groups are not passed, their members are.
  ReplaceAttrFunc ReplaceAttr;
};

// The JSON-lines handler: keys "time", "level", "msg", then the handler's and the record's
// attributes in order; each record is one line and one Write of out, under a lock shared by
// the handlers derived from this one.
std::shared_ptr<const Handler> NewJSONHandler(std::shared_ptr<Writer> out, HandlerOptions options);

// The structured logger that callers log through; cheap to copy. Without a handler it
// discards everything.
class StructuredLogger {
 public:
  StructuredLogger() = default;
  explicit StructuredLogger(std::shared_ptr<const Handler> handler, const base::Clock* clock = nullptr)
      : handler_(std::move(handler)), clock_(clock) {}

  // args: attributes and key-value pairs, mixed (see attr.h).
  template <class... Args>
  void Debug(std::string_view msg, Args&&... args) const {
    Log(Level::kDebug, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Info(std::string_view msg, Args&&... args) const {
    Log(Level::kInfo, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warn(std::string_view msg, Args&&... args) const {
    Log(Level::kWarn, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Error(std::string_view msg, Args&&... args) const {
    Log(Level::kError, msg, std::forward<Args>(args)...);
  }
  // Records below the handler's level are dropped before anything is formatted.
  template <class... Args>
  void Log(Level level, std::string_view msg, Args&&... args) const {
    if (!Enabled(level)) return;
    std::vector<Attr> attrs = ArgsToAttrs(std::forward<Args>(args)...);
    Emit(level, msg, attrs);
  }
  void LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) const;

  template <class... Args>
  StructuredLogger With(Args&&... args) const {
    return WithAttrs(ArgsToAttrs(std::forward<Args>(args)...));
  }
  StructuredLogger WithAttrs(std::vector<Attr> attrs) const;
  StructuredLogger WithGroup(std::string_view name) const;

  bool Enabled(Level level) const { return handler_ != nullptr && handler_->Enabled(level); }
  const std::shared_ptr<const Handler>& handler() const { return handler_; }

 private:
  void Emit(Level level, std::string_view msg, std::span<Attr> attrs) const;

  std::shared_ptr<const Handler> handler_;
  const base::Clock* clock_ = nullptr;  // record times; the system clock when null
};

// Drops every record.
StructuredLogger DiscardLogger();

struct Options {
  std::string Level;               // minimum level (ParseLevel); empty means info
  std::string File;                // log file; trimmed; "", "off" or "none" (any case): no file
  int MaxSizeMB = 0;               // per file, when MaxSizeBytes is not positive
  std::int64_t MaxSizeBytes = 0;   // per file; wins when positive
  int MaxBackups = 0;              // 0 means 5 unless SetMaxBackupsZero
  bool SetMaxBackupsZero = false;  // MaxBackups 0 keeps no rotated file
  std::shared_ptr<Writer> Stderr;  // the standard-error copy; absent: the process's
  bool DisableStderr = false;      // no standard-error copy
  const base::Clock* Clock = nullptr;  // record times; the system clock when null
};

// A logger built from Options: the structured logger plus its level and file.
class Logger : public StructuredLogger {
 public:
  const StructuredLogger& Structured() const { return *this; }
  logging::Level level() const { return level_; }
  // The trimmed log file path; empty when there is no file.
  const std::string& FilePath() const { return file_path_; }
  // Closes the rotating file when there is one.
  base::Status Close();

 private:
  friend base::Result<std::shared_ptr<Logger>> New(const Options& options);
  Logger(StructuredLogger structured, logging::Level level, std::string file_path,
         std::shared_ptr<RotatingFileWriter> rotator)
      : StructuredLogger(std::move(structured)),
        level_(level),
        file_path_(std::move(file_path)),
        rotator_(std::move(rotator)) {}

  logging::Level level_;
  std::string file_path_;
  std::shared_ptr<RotatingFileWriter> rotator_;
};

// Builds a logger and installs nothing. Standard error and the file are separate sinks:
// either failing leaves the other written. Fails only on an invalid level.
base::Result<std::shared_ptr<Logger>> New(const Options& options);
// New, then installs it as the managed logger and the default; the previous managed logger's
// file is closed.
base::Result<std::shared_ptr<Logger>> Init(const Options& options);
// The default logger; the discard logger until one is set.
StructuredLogger Default();
// Replaces the default (a logger without a handler discards).
void SetDefault(StructuredLogger logger);
// Closes the managed logger, returns the process to the discard logger and reports the
// error of closing its file.
base::Status Close();

}  // namespace molvek::logging
