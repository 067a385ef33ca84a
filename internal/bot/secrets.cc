// Channel secrets of a local store: the Slack tokens in `slack-secrets.vault`, the Feishu app
// secret and the WeCom secret in `channel-secrets.vault`, both in the state directory and
// keyed by bot id. Bot files never hold them.
#include <boost/json.hpp>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/bot/bindings.h"
#include "internal/bot/store.h"
#include "internal/vault/vault.h"

namespace molvek::bot {
namespace {

// Save, delete and hydrate have to open a vault with the same file and purpose, or they would not
// reach each other's records. Keep each pair together.
constexpr std::string_view kSlackVaultFile = "slack-secrets.vault";
constexpr std::string_view kSlackVaultPurpose = "bot-slack";
constexpr std::string_view kChannelVaultFile = "channel-secrets.vault";
constexpr std::string_view kChannelVaultPurpose = "bot-channel";

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// {"app_token":..,"bot_token":..} or {"feishu_app_secret":..,"wecom_secret":..}, blanks left out.
std::string SecretRecord(std::string_view k1, std::string_view v1, std::string_view k2, std::string_view v2) {
  boost::json::object o;
  if (!Trim(v1).empty()) o[k1] = Trim(v1);
  if (!Trim(v2).empty()) o[k2] = Trim(v2);
  // An empty string, not "{}", when both values are blank: the save step takes it as the order to
  // delete the record.
  return o.empty() ? "" : boost::json::serialize(o);
}

// Gives no value alike for a missing vault, a failed read, an id without a record, broken JSON and
// JSON that is no object.
std::optional<boost::json::object> ReadRecord(vault::Store& store, std::string_view id) {
  if (!store.Exists()) return std::nullopt;
  auto got = store.Get(base::Background(), id);
  if (!got || !*got) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(**got, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// Leaves `target` untouched when the key is missing, not a string or blank. Hydrating therefore
// never replaces a value with an empty one, and PutPaired can read absent keys as empty strings.
void Fill(const boost::json::object& o, std::string_view key, std::string& target) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return;
  std::string v = Trim(it->value().get_string());
  if (!v.empty()) target = v;
}

// A binding's secret in the shared record with the app id it belongs to, and the pair it
// replaced. The vault is written before the bot file, so a process that dies in between
// leaves a file with the previous app id: that id still finds its own secret, and no app id
// is ever given a secret that is not its own.
struct pairedSecret {
  // These are the names of the keys in the record, not the values, so the same two functions serve
  // both bindings.
  std::string_view secret, id, prev_secret, prev_id;
};
constexpr pairedSecret kFeishuSecret{"feishu_app_secret", "feishu_app_id", "feishu_prev_app_secret",
                                     "feishu_prev_app_id"};
constexpr pairedSecret kWeComSecret{"wecom_secret", "wecom_bot_id", "wecom_prev_secret", "wecom_prev_bot_id"};

void PutPaired(boost::json::object& record, const pairedSecret& k, std::string_view id, std::string_view secret) {
  std::string old_secret, old_id;
  Fill(record, k.secret, old_secret);
  Fill(record, k.id, old_id);
  const std::string new_secret = Trim(secret), new_id = Trim(id);
  // Saving the same pair twice must change nothing. Going on would move the current pair into the
  // previous slot and lose the one kept there.
  if (old_secret == new_secret && old_id == new_id) return;
  // All four keys go first, because the ids below are written only when known. A leftover previous
  // id would otherwise be matched with a secret it never had.
  for (std::string_view key : {k.secret, k.id, k.prev_secret, k.prev_id}) record.erase(key);
  // A cleared binding keeps no previous secret.
  if (new_secret.empty()) return;
  record[k.secret] = new_secret;
  if (!new_id.empty()) record[k.id] = new_id;
  // One step back is kept. With a1/s1 stored, saving a2/s2 leaves s2 current and s1 previous;
  // saving a3/s3 then makes s2 the previous one and s1 is gone.
  if (!old_secret.empty()) {
    record[k.prev_secret] = old_secret;
    if (!old_id.empty()) record[k.prev_id] = old_id;
  }
}

// The secret of the file's app id; a record written before secrets were paired has no id.
void FillPaired(const boost::json::object& record, const pairedSecret& k, std::string_view id, std::string& target) {
  std::string secret, secret_id, prev, prev_id;
  Fill(record, k.secret, secret);
  Fill(record, k.id, secret_id);
  Fill(record, k.prev_secret, prev);
  Fill(record, k.prev_id, prev_id);
  const std::string want = Trim(id);
  // With a2/s2 current and a1/s1 previous, a file that says a2 gets s2, one that says a1 gets s1,
  // and one that says a3 gets nothing, so `target` stays as it was. A missing id is accepted only
  // for the current secret, not for the previous one.
  if (!secret.empty() && (secret_id.empty() || secret_id == want)) {
    target = secret;
  } else if (!prev.empty() && prev_id == want) {
    target = prev;
  }
}

}  // namespace

// A configured directory wins. Otherwise the state lies beside the agents folder: /d/agents gives
// /d/bot-state.
std::string LocalDirStore::stateDirLocked() const {
  if (!stateDir_.empty()) return stateDir_;
  return base::Dir(base::Clean(agentsDir_)) + "/bot-state";
}

// Takes the name of the folder above "bots": /d/u7/bots/state gives "u7". With another parent, or
// with "bots" directly under the root as in /bots/state, there is no such name and the scope is
// "global".
std::string LocalDirStore::vaultScopeLocked() const {
  std::string s = base::Clean(stateDirLocked());
  std::string parent = base::Dir(s);
  if (base::Base(parent) != "bots") return "global";
  std::string scope = Trim(base::Base(base::Dir(parent)));
  if (scope.empty() || scope == "." || scope == "/") return "global";
  return scope;
}

std::shared_ptr<vault::Store> LocalDirStore::vaultLocked(std::string_view file, std::string_view purpose) {
  std::string key_dir = vaultKeyDir_.empty() ? base::Dir(base::Clean(agentsDir_)) : vaultKeyDir_;
  // Created on first use and then shared by both vaults, so the key directory of the first call
  // stays in force. This writes a member, which is why the caller has to hold the lock.
  if (!vaultKP_) vaultKP_ = vault::NewDefaultKeyProvider({.KeyDir = key_dir, .Channel = "stable"});
  return vault::NewStore(stateDirLocked() + "/" + std::string(file), purpose, vaultScopeLocked(), vaultKP_);
}

// A flag selects a channel for saving; without it the stored secret is left alone. A flag set for
// a binding that the bot no longer has removes its secret.
base::Status LocalDirStore::saveChannelSecretsLocked(const Bot& b, bool slack, bool feishu, bool wecom) {
  auto put = [&](std::string_view file, std::string_view purpose, const std::string& record) -> base::Status {
    auto store = vaultLocked(file, purpose);
    if (!record.empty()) return store->Set(base::Background(), b.ID, record);
    // Nothing to delete when there is no vault yet, and that is success.
    if (!store->Exists()) return base::OkStatus();
    auto removed = store->Delete(base::Background(), b.ID);
    if (!removed) return base::Unexpected(removed.error());
    return base::OkStatus();
  };
  if (slack) {
    std::string record = b.Slack ? SecretRecord("app_token", b.Slack->AppToken, "bot_token", b.Slack->BotToken) : "";
    MOLVEK_RETURN_IF_ERROR(put(kSlackVaultFile, kSlackVaultPurpose, record));
  }
  if (feishu || wecom) {
    // One record holds both secrets: keep the one of the binding not being saved.
    auto store = vaultLocked(kChannelVaultFile, kChannelVaultPurpose);
    boost::json::object record = ReadRecord(*store, b.ID).value_or(boost::json::object{});
    if (feishu) PutPaired(record, kFeishuSecret, b.Feishu ? b.Feishu->AppID : "", b.Feishu ? b.Feishu->AppSecret : "");
    if (wecom) PutPaired(record, kWeComSecret, b.WeCom ? b.WeCom->BotID : "", b.WeCom ? b.WeCom->Secret : "");
    // When both bindings are cleared the object is empty. It is passed on as "" so that the entry
    // is deleted, not stored as "{}".
    MOLVEK_RETURN_IF_ERROR(put(kChannelVaultFile, kChannelVaultPurpose,
                               record.empty() ? "" : boost::json::serialize(record)));
  }
  return base::OkStatus();
}

// Best effort: the result of a delete is dropped, so trouble with one vault does not keep the
// other from being handled.
void LocalDirStore::deleteChannelSecretsLocked(std::string_view id) {
  for (auto [file, purpose] : {std::pair{kSlackVaultFile, kSlackVaultPurpose},
                               std::pair{kChannelVaultFile, kChannelVaultPurpose}}) {
    auto store = vaultLocked(file, purpose);
    if (store->Exists()) (void)store->Delete(base::Background(), id);
  }
}

// Fills in bindings the bot already has and never adds one. The Slack tokens are stored without an
// id to match, so they are taken as found, while the other two go through the pairing check.
void LocalDirStore::hydrateChannelSecretsLocked(Bot& b) {
  if (b.Slack) {
    if (auto rec = ReadRecord(*vaultLocked(kSlackVaultFile, kSlackVaultPurpose), b.ID)) {
      Fill(*rec, "app_token", b.Slack->AppToken);
      Fill(*rec, "bot_token", b.Slack->BotToken);
    }
  }
  if (b.Feishu || b.WeCom) {
    if (auto rec = ReadRecord(*vaultLocked(kChannelVaultFile, kChannelVaultPurpose), b.ID)) {
      if (b.Feishu) FillPaired(*rec, kFeishuSecret, b.Feishu->AppID, b.Feishu->AppSecret);
      if (b.WeCom) FillPaired(*rec, kWeComSecret, b.WeCom->BotID, b.WeCom->Secret);
    }
  }
}

base::Status LocalDirStore::SaveChannelSecrets(const Bot& b, bool slack, bool feishu, bool wecom) {
  std::lock_guard l(mu_);
  return saveChannelSecretsLocked(b, slack, feishu, wecom);
}

void LocalDirStore::DeleteChannelSecrets(std::string_view id) {
  std::lock_guard l(mu_);
  deleteChannelSecretsLocked(id);
}

void LocalDirStore::HydrateChannelSecrets(Bot& b) {
  // Without one of these three there is no secret to fetch, so neither the lock nor a vault is
  // touched. WhatsApp has no record in either vault.
  if (!b.Slack && !b.Feishu && !b.WeCom) return;
  std::lock_guard l(mu_);
  hydrateChannelSecretsLocked(b);
}

// The first error ends the work, with the bindings handled before it already replaced in `b`.
base::Status LocalDirStore::normalizeBindings(Bot& b) {
  if (b.Feishu) {
    MOLVEK_ASSIGN_OR_RETURN(b.Feishu, NormalizeFeishuConfig(*b.Feishu));
  }
  if (b.WeCom) {
    MOLVEK_ASSIGN_OR_RETURN(b.WeCom, NormalizeWeComConfig(*b.WeCom));
  }
  if (b.WhatsApp) b.WhatsApp = NormalizeWhatsAppConfig(*b.WhatsApp);
  if (b.Slack) {
    MOLVEK_ASSIGN_OR_RETURN(b.Slack, NormalizeSlackConfig(*b.Slack));
  }
  return base::OkStatus();
}

// A clear flag wins over a new value in the same patch. The three output flags are only ever set
// to true, so the caller has to start them at false. WhatsApp needs none, having no secret to
// save.
base::Status LocalDirStore::applyBindingPatch(Bot& b, const Bot& stored, const UpdateInput& p, bool& feishu_changed,
                                              bool& wecom_changed, bool& slack_changed) {
  if (p.ClearFeishu.value_or(false)) {
    b.Feishu.reset();
    feishu_changed = true;
  } else if (p.Feishu) {
    MOLVEK_ASSIGN_OR_RETURN(b.Feishu, NormalizeFeishuConfig(*p.Feishu));
    feishu_changed = true;
  }
  if (p.ClearWeCom.value_or(false)) {
    b.WeCom.reset();
    wecom_changed = true;
  } else if (p.WeCom) {
    MOLVEK_ASSIGN_OR_RETURN(b.WeCom, NormalizeWeComConfig(*p.WeCom));
    wecom_changed = true;
  }
  if (p.ClearWhatsApp.value_or(false)) {
    b.WhatsApp.reset();
  } else if (p.WhatsApp) {
    b.WhatsApp = NormalizeWhatsAppConfig(*p.WhatsApp);
  }
  if (p.ClearSlack.value_or(false)) {
    b.Slack.reset();
    slack_changed = true;
  } else if (p.Slack) {
    SlackConfig next = *p.Slack;
    if (stored.Slack) {
      // A blank token means "keep the old one": a patch with just a new bot token takes the app
      // token from `stored`, which must therefore carry its tokens. This comes before normalising,
      // so that the complete pair is checked.
      if (base::TrimSpace(next.AppToken).empty()) next.AppToken = stored.Slack->AppToken;
      if (base::TrimSpace(next.BotToken).empty()) next.BotToken = stored.Slack->BotToken;
    }
    MOLVEK_ASSIGN_OR_RETURN(b.Slack, NormalizeSlackConfig(next));
    slack_changed = true;
  }
  return base::OkStatus();
}

}  // namespace molvek::bot
