// The seam between a bot's adapter and the WhatsApp multi-device client: addresses, the
// messages and events the client delivers, its QR items and send responses, the device store
// over the bot's SQLite file, and the process-wide announced protocol version.
//
// No multi-device client is linked into this build: the default factory fails. The version
// lookup reads WhatsApp's web-client page itself. Tests drive the adapter through a scripted
// client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

struct sqlite3;

namespace molvek::tools {
class SSRFSafeHTTPClient;
}  // namespace molvek::tools

namespace molvek::channels::whatsapp {

// Servers of WhatsApp addresses.
inline constexpr std::string_view kDefaultUserServer = "s.whatsapp.net";
inline constexpr std::string_view kHiddenUserServer = "lid";
inline constexpr std::string_view kGroupServer = "g.us";
inline constexpr std::string_view kBroadcastServer = "broadcast";
inline constexpr std::string_view kNewsletterServer = "newsletter";

// A WhatsApp address: user "." agent ":" device "@" server.
struct JID {
  std::string User;
  std::uint8_t RawAgent = 0;
  std::uint16_t Device = 0;
  std::string Server;

  bool IsEmpty() const { return Server.empty(); }
  // The address without its agent and device parts.
  JID ToNonAD() const { return JID{User, 0, 0, Server}; }
  std::string String() const;
};

// Parses "user@server", "user.agent:device@server" or a bare server name.
base::Result<JID> ParseJID(std::string_view text);

struct Message;

struct ContextInfo {
  std::vector<std::string> MentionedJIDs;
  std::string Participant;
  std::shared_ptr<const Message> QuotedMessage;
};

struct ExtendedTextMessage {
  std::string Text;
  std::optional<ContextInfo> Context;
};

// An image, video, document, audio or sticker message; what DownloadToFile takes.
struct MediaMessage {
  std::string Caption;
  std::string Mimetype;
  std::uint64_t FileLength = 0;
  std::string FileName;  // documents only
  std::string DirectPath;
  std::string MediaKey;
  std::optional<ContextInfo> Context;
};

struct Message {
  std::string Conversation;
  std::optional<ExtendedTextMessage> ExtendedText;
  std::optional<MediaMessage> Image;
  std::optional<MediaMessage> Video;
  std::optional<MediaMessage> Document;
  std::optional<MediaMessage> Audio;
  std::optional<MediaMessage> Sticker;
};

// One delivered message with its envelope.
struct MessageEvent {
  std::shared_ptr<const Message> Content;
  std::string ID;
  JID Chat;
  JID Sender;
  bool IsFromMe = false;
  std::string PushName;
  std::chrono::system_clock::time_point Timestamp{};
  JID RecipientAlt;
};

struct ConnectedEvent {};
struct TemporaryBanEvent {
  std::string Description;
};
struct ClientOutdatedEvent {};
struct LoggedOutEvent {
  bool OnConnect = false;
  int Reason = 0;
  std::string ReasonText;
};
struct StreamErrorEvent {
  std::string Code;
};
struct StreamReplacedEvent {};
struct DisconnectedEvent {};
struct ConnectFailureEvent {
  int Reason = 0;
  std::string ReasonText;
  std::string Message;
  std::string Description;
};
struct OtherEvent {
  std::string Kind;
};

using Event = std::variant<MessageEvent, ConnectedEvent, TemporaryBanEvent, ClientOutdatedEvent, LoggedOutEvent,
                           StreamErrorEvent, StreamReplacedEvent, DisconnectedEvent, ConnectFailureEvent, OtherEvent>;
using EventHandler = std::function<void(const Event&)>;

// A pairing item: "code" carries Code, "error" carries Error; "success" and "timeout" nothing.
struct QRItem {
  std::string Event;
  std::string Code;
  std::optional<base::Error> Error;
};
using QRChannel = base::Chan<QRItem>;

struct SendResponse {
  std::string ID;
  std::chrono::system_clock::time_point Timestamp{};
};

// The file operations a media download needs.
class MediaFile {
 public:
  virtual ~MediaFile() = default;
  virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual base::Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) = 0;
  // whence: SEEK_SET, SEEK_CUR or SEEK_END; the new position.
  virtual base::Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
  // The file's size.
  virtual base::Result<std::int64_t> Stat() = 0;
  virtual base::Status Truncate(std::int64_t size) = 0;
  virtual base::Result<std::size_t> Write(std::string_view data) = 0;
  virtual base::Result<std::size_t> WriteAt(std::string_view data, std::int64_t offset) = 0;
};

// The media download of the client, by itself.
class MediaDownloader {
 public:
  virtual ~MediaDownloader() = default;
  virtual base::Status DownloadToFile(const base::Context& ctx, const MediaMessage& message, MediaFile& file) = 0;
};

class waClient : public MediaDownloader {
 public:
  virtual std::uint32_t AddEventHandler(EventHandler handler) = 0;
  // Starts the connection on the client's own background context; results arrive as events.
  virtual base::Status Connect() = 0;
  virtual void Disconnect() = 0;
  // Asked before Connect on an unpaired device.
  virtual base::Result<std::shared_ptr<QRChannel>> GetQRChannel(const base::Context& ctx) = 0;
  virtual bool HasDeviceID() const = 0;
  virtual std::string LID() const = 0;
  virtual base::Status Logout(const base::Context& ctx) = 0;
  virtual std::vector<std::string> OwnJIDs() const = 0;
  virtual std::string PhoneJID() const = 0;
  virtual bool RemoveEventHandler(std::uint32_t id) = 0;
  virtual base::Status SendChatPresence(const base::Context& ctx, const JID& to, std::string_view presence,
                                        std::string_view media) = 0;
  virtual base::Result<SendResponse> SendMessage(const base::Context& ctx, const JID& to, const Message& message) = 0;
};

// A protocol version of the client; all zero is none.
struct VersionTriple {
  std::uint32_t Primary = 0;
  std::uint32_t Secondary = 0;
  std::uint32_t Tertiary = 0;

  bool IsZero() const { return Primary == 0 && Secondary == 0 && Tertiary == 0; }
  std::string String() const;
  bool operator==(const VersionTriple&) const = default;
};

// The version every client of the process announces.
VersionTriple AnnouncedVersion();
void SetAnnouncedVersion(VersionTriple v);
// The web client's service worker, which names the revision that the current web client runs.
inline constexpr std::string_view kWebClientVersionURL = "https://web.whatsapp.com/sw.js";
// Bigger pages are refused rather than read on.
inline constexpr std::size_t kWebClientPageMaxBytes = std::size_t{4} << 20;

// The current web-client version, read from the page at url over client (none: the process's
// guarded client); ctx bounds the call. A page without a revision, over the size bound or
// answered with a status outside 2xx is an error.
base::Result<VersionTriple> LookupLatestVersion(const base::Context& ctx, tools::SSRFSafeHTTPClient* client,
                                                std::string_view url = kWebClientVersionURL);
// The version a web-client page names: 2.3000 and its client revision.
std::optional<VersionTriple> parseWebClientVersion(std::string_view page);

// One SQLite connection with the pragmas of its URI applied; calls are serialised.
class SQLiteDB {
 public:
  // uri is a "file:" URI; each "_pragma=name(value)" parameter runs as "PRAGMA name=value".
  // With no_follow a database path holding a symbolic link is refused.
  static base::Result<std::shared_ptr<SQLiteDB>> Open(std::string_view uri, bool no_follow = false);
  ~SQLiteDB();
  SQLiteDB(const SQLiteDB&) = delete;
  SQLiteDB& operator=(const SQLiteDB&) = delete;

  base::Status Ping(const base::Context& ctx);
  base::Status Exec(std::string_view sql);
  base::Status Close();

  // Runs fn with the raw handle under the connection's lock; an error once closed.
  base::Status With(const std::function<base::Status(sqlite3*)>& fn);

 private:
  explicit SQLiteDB(sqlite3* db) : db_(db) {}
  std::mutex mu_;
  sqlite3* db_;
};

// The SQLite error text of the handle as an Error.
base::Error SQLiteError(sqlite3* db);

class DeviceStore;

// The bot's device: its identity and, once paired, its own addresses.
struct Device {
  std::string ID;  // the paired device address, empty while unpaired
  std::string LID;
  std::string PushName;
  std::uint32_t RegistrationID = 0;
  std::string IdentityKey;
  std::shared_ptr<DeviceStore> Container;

  bool Paired() const { return !ID.empty(); }
};

// The client's device store: an identity table and the end-to-end session table.
class DeviceStore : public std::enable_shared_from_this<DeviceStore> {
 public:
  static inline constexpr std::string_view kSessionTable = "wa_sessions";

  explicit DeviceStore(std::shared_ptr<SQLiteDB> db) : db_(std::move(db)) {}

  base::Status Upgrade(const base::Context& ctx);
  // The first stored device, or none.
  base::Result<std::optional<Device>> GetFirstDevice();
  // A fresh, unpaired device; nothing is written.
  Device NewDevice();
  base::Status PutDevice(const Device& device);
  base::Status PutSession(std::string_view their_id, std::string_view session);
  base::Result<std::int64_t> CountSessions();
  const std::shared_ptr<SQLiteDB>& DB() const { return db_; }
  base::Status Close();

 private:
  std::shared_ptr<SQLiteDB> db_;
};

// Builds the multi-device client over a device record.
using ClientFactory = std::function<base::Result<std::shared_ptr<waClient>>(const Device& device)>;
// The build's factory: there is no client to build.
base::Result<std::shared_ptr<waClient>> DefaultClientFactory(const Device& device);

}  // namespace molvek::channels::whatsapp
