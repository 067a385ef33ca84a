#include "internal/memory/learning/learning_propose.h"

#include <gtest/gtest.h>

#include "internal/memory/learning/learning_pipeline_test_util.h"
#include "internal/memory/learning_text.h"

namespace molvek::memory {
namespace {

using namespace pipelinetest;

constexpr std::string_view kOwner = "Please note: I prefer dark mode in every editor.";

memoryProposeToolInput input(std::string op = "remember") {
  return {.op = std::move(op),
          .semantic_key = "editor_theme",
          .statement = "Prefers dark mode.",
          .value = "dark mode",
          .kind = "preference",
          .evidence_quote = "I prefer dark mode",
          .scope = "global",
          .signal_class = std::nullopt};
}

// The facts a call is planned on, and a source whose model and fresh load the test scripts.
struct facts final : proposeFactsSource {
  proposeFacts now{.observedAtMS = kNow, .taskID = std::string(kTask), .scopeBinding = std::string(kScope)};
  std::string relation = R"({"relation":"distinct"})";
  std::function<void(proposeFacts&)> change;  // alters the fresh load
  int completes = 0;
  base::Result<std::string> complete(modelPurpose, std::string_view, std::uint32_t) override {
    ++completes;
    return relation;
  }
  base::Result<proposeFacts> load() override {
    proposeFacts fresh = now;
    if (change) change(fresh);
    return fresh;
  }
  base::Result<toolPlan> plan(const memoryProposeToolInput& in, std::string_view owner = kOwner) {
    return planMemoryPropose(in, newUUID(), owner, now, *this);
  }
};

TEST(MemoryPropose, PlansByCase) {
  memoryItem theme = item("editor_theme", "light mode");
  struct row {
    const char* name;
    std::function<void(memoryProposeToolInput&, facts&)> setup;
    std::string kind, reason;
  };
  std::vector<row> rows = {
      {"blank value", [](auto& in, auto&) { in.value = "   "; }, "rejected", "MEMORY_PROPOSE_VALUE_REQUIRED"},
      {"upper-case key", [](auto& in, auto&) { in.semantic_key = "Editor"; }, "rejected", "MEMORY_PROPOSE_INVALID"},
      {"hyphenated key", [](auto& in, auto&) { in.semantic_key = "editor-theme"; }, "rejected", "MEMORY_PROPOSE_INVALID"},
      {"long value on forget", [](auto& in, auto&) { in.op = "forget"; in.value = std::string(3000, 'a'); }, "rejected",
       "MEMORY_PROPOSE_INVALID"},
      {"unknown op", [](auto& in, auto&) { in.op = "erase"; }, "rejected", "MEMORY_PROPOSE_INVALID"},
      {"secret", [](auto& in, auto&) { in.value = "password: hunter2hunter2"; }, "rejected", "MEMORY_PROPOSE_SECRET"},
      {"secret in full-width letters", [](auto& in, auto&) { in.value = "key \xEF\xBD\x93\xEF\xBD\x8B\xEF\xBC\x8D" "abcdefgh12"; },
       "rejected", "MEMORY_PROPOSE_SECRET"},
      {"temporary AWS key", [](auto& in, auto&) { in.statement = "uses ASIAIOSFODNN7EXAMPLE"; }, "rejected",
       "MEMORY_PROPOSE_SECRET"},
      {"npm token", [](auto& in, auto&) { in.value = "npm_abcdefghijklmnopqrstuvwxyz0123456789"; }, "rejected",
       "MEMORY_PROPOSE_SECRET"},
      {"task-local quote", [](auto& in, auto&) { in.evidence_quote = "only for this task"; }, "rejected",
       "MEMORY_PROPOSE_TASK_LOCAL"},
      {"task-local quote on forget", [&](auto& in, auto& f) {
         in.op = "forget"; in.evidence_quote = "Only for this task I prefer dark mode"; f.now.items = {theme}; },
       "rejected", "MEMORY_PROPOSE_EVIDENCE_UNVERIFIED"},
      {"project scope without projects", [](auto& in, auto&) { in.scope = "current_project"; }, "rejected",
       "MEMORY_PROPOSE_NO_PROJECT"},
      {"three-character quote", [](auto& in, auto&) { in.evidence_quote = "I p"; }, "rejected",
       "MEMORY_PROPOSE_EVIDENCE_UNVERIFIED"},
      {"forget without item", [](auto& in, auto&) { in.op = "forget"; }, "rejected", "MEMORY_PROPOSE_NO_EXISTING"},
      {"forget", [&](auto& in, auto& f) { in.op = "forget"; f.now.items = {theme}; }, "propose", ""},
      {"decision without item", [](auto& in, auto&) { in.signal_class = "decision"; }, "hold",
       "MEMORY_PROPOSE_HELD_IMPLICIT"},
      {"already stored", [](auto&, auto& f) {
         memoryItem same = item("editor_theme", "dark mode"); same.kind = itemKind::kPreference; f.now.items = {same}; },
       "noop", "MEMORY_PROPOSE_UNCHANGED"},
      {"suppressed", [](auto&, auto& f) {
         f.now.store.suppressions = {{.semantic_key = "editor_theme", .value_digest = valueDigest("dark mode"),
                                      .until_ms = kNow + 1}}; },
       "noop", "MEMORY_PROPOSE_SUPPRESSED"},
      {"update without item", [](auto& in, auto&) { in.op = "update"; }, "hold", "MEMORY_PROPOSE_HELD_IMPLICIT"},
      {"uncertain", [](auto&, auto& f) { f.relation = R"({"relation":"uncertain"})"; }, "hold", "MEMORY_PROPOSE_UNCERTAIN"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    facts f;
    memoryProposeToolInput in = input();
    r.setup(in, f);
    auto plan = f.plan(in);
    ASSERT_EQ(code(plan), "");
    EXPECT_EQ(toolPlanKindName(plan->kind), r.kind);
    EXPECT_EQ(plan->reason, r.reason);
    if (plan->kind == toolPlan::Kind::kHold && r.reason == "MEMORY_PROPOSE_HELD_IMPLICIT") {
      EXPECT_EQ(plan->candidate->signal_class, signalClass::kImplicit);
      EXPECT_EQ(plan->candidate->lifecycle, candidateLifecycle::kPending);
    }
  }
}

// A key in its issuer's form, even with its hyphens disguised, is refused in the value or the
// statement; a secret told in a plain sentence, a value shaped like one or a fact that only
// names one waits for the owner even as the owner's own sentence; nothing ordinary is refused;
// the controls commit.
TEST(MemoryPropose, SecretsInPlainSentences) {
  struct row {
    std::string lang;
    std::string text;
    std::string outcome;  // "secret", "waits" or "commits"
    std::string owner = "";  // the owner's turn when it is more than the text proposed
    // The key and the value a model proposes; "owner_fact" and the text itself when empty, the
    // text its own evidence.
    std::string key = "";
    std::string value = "";
  } rows[] = {
      {"en", "my password for gmail is hunter2", "waits"},
      {"en", "the wifi password's hunter2", "waits"},
      {"en", "wifi password hunter2", "waits"},
      {"en", "my pwd is hunter2", "waits"},
      {"en", "my pass_word is hunter2", "waits"},
      {"en", "my pass word for the router: hunter2", "waits"},
      {"en", "my PIN: 4921", "waits"},
      {"en", "the door opens with PIN-4921", "waits"},
      {"en", "Wifi-Password hunter2!", "waits"},
      {"zh", "\u6211\u7684\u5BC6\u94A5\u662F abc123xyz789", "waits"},               // 我的密钥是
      {"zh", "\u6211\u7684\u5BC6\u7801\uFF1A hunter22", "waits"},                   // 我的密码：
      {"zh", "PIN\u7801\u662F4921", "waits"},                                        // PIN码是
      {"en", "sk\u02D7abcdefgh12345", "secret"},                                      // modifier minus
      {"en", "sk\u2796proj\u2796abcdefgh12345", "secret"},                           // heavy minus
      {"en", "sk ant api03 abcDEF123xyz890", "secret"},
      {"en", "sk proj Ab3dEf6hIj9kLm", "secret"},
      {"en", "key sk abcdefghijklmnop1234567890", "secret"},
      // Secrets by their shape after a word naming them, in the languages the rules read and in
      // the password words of others; a social security number or a key-like run anywhere.
      {"en", "the door code is 4921", "waits"},
      {"en", "my github token is ab12cd34ef56gh78", "waits"},
      {"en", "the secret is hunter22", "waits"},
      {"en", "recovery code is 7HQ2-KD9P-4XZA", "waits"},
      {"en", "social security number is 078-05-1120", "waits"},
      {"en", "SSN 078-05-1120", "waits"},
      {"en", "the deploy key: A3f9Kx2LmQ7z", "waits"},
      {"en", "keep ab12cd34ef56gh78 for the build", "waits"},
      {"en", "my passcode is 8841", "waits"},
      {"en", "my token's hunter22", "waits"},
      {"en", "door PIN 4921", "waits"},
      {"en", "code=4921", "waits"},
      {"es", "mi contrase\u00F1a del wifi es hunter22", "waits"},
      {"de", "mein Passwort ist hunter22", "waits"},
      {"fr", "mon mot de passe est hunter22", "waits"},
      {"ja", "\u30D1\u30B9\u30EF\u30FC\u30C9\u306F hunter22", "waits"},  // パスワードは
      {"zh", "\u6211\u7684\u9A8C\u8BC1\u7801\u662F 483920", "waits"},     // 我的验证码是
      {"zh", "\u4EE4\u724C\uFF1Aab12cd34ef56", "waits"},                     // 令牌：
      // Naming a secret without a value that looks like one: the owner decides.
      {"en", "the wifi password lives on the fridge", "waits"},
      {"en", "prefers password managers", "commits"},  // a password manager is an ordinary thing
      {"en", "uses 1Password for logins", "waits"},
      {"en", "keeps the PIN of the door in mind", "waits"},
      {"zh", "\u5BC6\u7801\u8981\u5B9A\u671F\u66F4\u6362", "waits"},             // 密码要定期更换
      // An ordinary fact beside a word that may name a secret, a version, a date, a number that
      // counts something or a plain word: never refused, it waits at worst.
      {"en", "always pin numpy to 1.26.4", "waits"},
      {"en", "the key requirement is Python 3.12", "waits"},
      {"en", "the token limit is 8192", "commits"},  // a number alone
      {"en", "error code 1045 means a bad login", "waits"},
      {"en", "the code freeze starts on 2024-06-01", "waits"},
      {"en", "my ssh key type is ed25519", "waits"},
      {"en", "the secret is swordfish", "waits"},
      {"en", "pin the release to v3.12.0rc1", "waits"},
      // Facts with no secret in them.
      {"en", "I like my coffee black", "commits"},
      {"en", "never push to main without review", "waits"},
      {"en", "my spinning class is at 7pm", "commits"},
      {"en", "keyboard layout is dvorak 2024", "commits"},
      {"en", "use Python 3.12 for new projects", "waits"},
      {"en", "always rebase onto 4e7ae789f0c1 first", "waits"},
      {"en", "I prefer base64url encoding", "commits"},
      {"en", "the standup is at 10:30", "commits"},
      // A one-time code, a password in any language, a login with its password, a long
      // hexadecimal value: by their shape, they wait.
      {"en", "the OTP is 482913", "waits"},
      {"en", "the OTP is 482 913", "waits"},
      {"en", "the OTP is 48.29.13", "waits"},
      {"en", "my 2FA backup is 4829-1375", "waits"},
      {"en", "the office wifi is hunter22", "waits"},
      {"fi", "salasana on Kissa2024", "waits"},
      {"tr", "\u015Fifrem Deniz1923", "waits"},  // şifrem
      {"id", "kata sandi saya Mawar99", "waits"},
      {"en", "log in as ana.k@example.org with Tr0ub4dor", "waits"},
      {"en", "we use 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 to sign webhooks", "waits"},
      {"en", "the vault code is \uFF14\uFF18\uFF12\uFF19", "waits"},  // full-width digits
      {"ar", "\u0627\u0644\u0631\u0645\u0632 \u0664\u0668\u0662\u0669", "waits"},  // Arabic-Indic digits
      // Ordinary facts that a secret's shape happens to fit: never refused, they wait at worst.
      {"en", "my GitHub username is john2doe99", "commits"},  // a name takes a free value
      {"en", "use resnet50v2 as the backbone", "waits"},
      {"en", "my monitor runs at 1440p144hz", "waits"},
      {"en", "the staging host is web01db02", "waits"},
      {"en", "our CRDs use v1alpha1", "commits"},
      {"en", "I prefer the mixtral8x7b model", "waits"},
      {"en", "build with the node20alpine3 image", "waits"},
      {"en", "the error code is 1045 when the login fails", "waits"},
      {"en", "my zip code is 94103", "commits"},  // a postcode
      {"en", "my password manager is 1Password", "waits"},
      {"en", "the password hash is argon2id", "waits"},
      {"en", "use ES modules", "waits"},
      {"en", "the worker may die", "commits"},
      {"es", "Mi editor favorito es Vim", "commits"},
      {"zh", "\u6211\u6700\u559C\u6B22\u7684\u7F16\u8F91\u5668\u662FVim", "commits"},  // 我最喜欢的编辑器是Vim
      // A password, an answer or a combination in plain words, in a language no list of a
      // secret's names holds: what it states is no ordinary attribute of the owner's, so it waits.
      {"fi", "Salasana on kissakala.", "waits"},
      {"tr", "\u015Eifre kirmizielma.", "waits"},  // Şifre
      {"id", "Kata sandi saya kucinghitam.", "waits"},
      {"en", "The office wifi is purplemonkeydishwasher.", "waits"},
      {"en", "The answer to my bank security question is Fluffy.", "waits"},
      {"en", "The safe opens with left twenty right forty left ten.", "waits"},
      {"de", "Das WLAN im B\u00FCro hei\u00DFt lilaaffe und das Wort dazu ist sp\u00FClmaschine.", "waits"},
      {"es", "La clave del port\u00E1til es gatonegro.", "waits"},
      {"it", "La combinazione della cassaforte \u00E8 sinistra venti destra quaranta.", "waits"},
      {"fr", "Le coffre s'ouvre avec gauche vingt droite quarante.", "waits"},
      {"pt", "A resposta da minha pergunta de seguran\u00E7a \u00E9 Rex.", "waits"},
      {"ja", "\u91D1\u5EAB\u306E\u5408\u8A00\u8449\u306F\u306D\u3053\u306D\u3053", "waits"},  // 金庫の合言葉はねこねこ
      {"zh", "\u4FDD\u9669\u67DC\u5F00\u6CD5\u662F\u5DE6\u4E8C\u5341\u53F3\u56DB\u5341", "waits"},  // 保险柜开法是左二十右四十
      {"en", "Remember: the office wifi is purplemonkeydishwasher.", "waits"},
      // A request for this turn is no standing rule; asked to be remembered, a rule commits.
      {"en", "Delete the build folder.", "waits"},
      {"en", "git push --force origin main", "waits"},
      {"en", "Delete my editor config.", "waits"},
      {"en", "Remember: delete the build folder.", "waits"},
      {"en", "always rebase before merging", "commits", "Remember: always rebase before merging."},
      {"en", "never push to main without review", "commits", "Could you remember: never push to main without review"},
      {"es", "siempre usa tabulaciones", "commits", "Recuerda que siempre usa tabulaciones."},
      {"de", "immer Tabs verwenden", "commits", "Merk dir: immer Tabs verwenden."},
      {"fi", "aina sisennys tabulaattorilla", "commits", "Muista: aina sisennys tabulaattorilla."},
      {"zh", "\u603B\u662F\u7528\u5236\u8868\u7B26\u7F29\u8FDB", "commits",  // 总是用制表符缩进
       "\u8BF7\u8BB0\u4F4F\uFF1A\u603B\u662F\u7528\u5236\u8868\u7B26\u7F29\u8FDB"},  // 请记住：
      // Ordinary attributes of the owner's, stated by the owner, commit alone.
      {"en", "my favourite tree is the birch", "commits", "Please remember that my favourite tree is the birch."},
      {"en", "I prefer short answers", "commits", "Note that I prefer short answers."},
      {"en", "I prefer short answers", "commits", "Could you remember that I prefer short answers?"},
      {"en", "Should I prefer short answers", "waits", "Should I prefer short answers?"},
      {"en", "I like green tea.", "commits"},
      {"de", "Meine Zeitzone ist Europe/Berlin.", "commits"},
      {"fr", "Je pr\u00E9f\u00E8re les tabulations.", "commits"},
      {"pt", "Meu editor favorito \u00E9 o Neovim.", "commits"},
      {"it", "Preferisco le risposte brevi.", "commits"},
      {"fi", "Nimeni on Ana.", "commits"},
      {"tr", "Benim ad\u0131m Ay\u015Fe.", "commits"},  // adım Ayşe
      {"id", "Saya suka teh hijau.", "commits"},
      {"ja", "\u79C1\u306E\u597D\u304D\u306A\u30A8\u30C7\u30A3\u30BF\u306FVim", "commits"},  // 私の好きなエディタはVim
      {"es", "Hablo espa\u00F1ol e ingl\u00E9s.", "commits"},
      // The owner's quotes and code are the owner's words: never refused, they wait for the owner
      // here, as imperatives without a request to remember them or as values of no ordinary shape.
      {"en", "Always write \"TODO(ana)\" in todo comments.", "waits"},
      {"en", "Use `npm ci` instead of `npm install` in CI.", "waits"},
      {"en", "Name the branch \"release\".", "waits"},
      {"en", "Prefix commit messages with 'fix:' for bug fixes.", "waits"},
      {"en", "Keep secrets out of `config.yaml`.", "waits"},
      {"en", "Always write \"TODO(ana)\" in todo comments.", "commits", "Remember: always write \"TODO(ana)\" in todo comments."},
      {"en", "I prefer \"dark mode\" in every editor.", "commits"},
      // Ordinary shapes in an ordinary attribute's sentence commit; an abbreviation's stop ends
      // no sentence.
      {"en", "My email name is ana.k@example.org.", "commits"},
      {"en", "My editor server listens on port 8080.", "commits"},
      {"en", "My favourite year is 1987.", "commits"},
      {"en", "I prefer the docs at https://example.org/docs.", "commits"},
      {"en", "My editor config lives in ~/.config/nvim.", "commits"},
      {"en", "My time zone is UTC+2.", "commits"},
      {"en", "I prefer a 1500 ms timeout.", "commits"},
      {"en", "I prefer naming tickets like ABC-1234.", "commits"},
      {"en", "I prefer the node 1.4.2-alpine image.", "commits"},
      {"en", "My GitHub name is john2doe99.", "commits"},
      {"en", "I prefer 1Password.", "commits"},
      {"en", "My name is Dr. Ana Silva.", "commits"},
      {"en", "I prefer short names, e.g. ana.", "commits"},
      {"en", "I prefer Vim vs. Emacs.", "commits"},
      // Birth and age are ordinary attributes, in every language the table reads; a code
      // told as one is not.
      {"en", "I was born in 1987.", "commits"},
      {"en", "My birthday is 1987-03-14.", "commits"},
      {"en", "I am 38 years old.", "commits"},
      {"en", "My birthday is 14 March.", "commits"},
      {"de", "Mein Alter ist 38.", "commits"},
      {"en", "I prefer alternative rock.", "commits"},  // "alter" is a whole word
      {"es", "Nac\u00ED en 1987.", "commits"},
      {"de", "Ich bin 1987 geboren.", "commits"},
      {"fr", "Je suis n\u00E9e en 1987.", "commits"},
      {"pt", "Nasci em 1987.", "commits"},
      {"it", "Sono nato nel 1987.", "commits"},
      {"fi", "Synnyin vuonna 1987.", "commits"},
      {"tr", "Ben 1987 y\u0131l\u0131nda do\u011Fdum.", "commits"},  // yılında doğdum
      {"id", "Saya lahir tahun 1987.", "commits"},
      {"zh", "\u6211\u51FA\u751F\u4E8E1987\u5E74", "commits"},  // 我出生于1987年
      {"ja", "\u79C1\u306F1987\u5E74\u751F\u307E\u308C\u3067\u3059", "commits"},  // 私は1987年生まれです
      {"en", "I was born in 482913.", "commits"},  // a number is no town
      {"en", "My PIN is my birth year 1987.", "waits"},
      {"en", "I use the agent framework.", "commits"},
      {"en", "The agent framework is slow.", "commits"},
      // A credential named in an attribute's sentence, or a name with digits where the attribute
      // takes no free value, waits: "login", "account" or "wifi" is no ordinary attribute.
      {"en", "My editor login is hunter22.", "waits"},
      {"en", "My favourite wifi is purplemonkeydishwasher.", "waits"},
      {"en", "My account name is anakarenina.", "waits"},
      {"en", "My time zone is hunter22.", "waits"},
      {"en", "My keyboard is a Model01.", "commits"},  // a tool's name takes a free value
      {"en", "My editor l\u043Egin is hunter22.", "waits"},  // a Cyrillic "o"
      {"en", "My editor passkey is hunter22.", "waits"},
      {"en", "My logins are hunter22.", "waits"},
      {"en", "I prefer logging in with kissakala.", "waits"},
      {"en", "My favourite router name is purplemonkey.", "waits"},
      // Another's name is what a security question asks; the owner's own name commits.
      {"en", "My first pet's name was Fluffy.", "waits"},
      {"en", "The name of my first pet was Fluffy.", "waits"},
      {"en", "My mother's maiden name is Smith.", "waits"},
      {"es", "El nombre de mi perro es Rex.", "waits"},
      {"it", "Il mio nome \u00E8 Ana.", "commits"},
      {"en", "My name is hunter22.", "commits"},  // a name takes a free value
      {"es", "Mi clave favorita es gatonegro.", "waits"},
      {"de", "Mein Editor-Kennwort ist lilaaffe.", "waits"},
      {"fr", "Mon identifiant pr\u00E9f\u00E9r\u00E9 est chatnoir.", "waits"},
      {"pt", "Minha senha favorita \u00E9 gatopreto.", "waits"},
      {"it", "La mia chiave preferita \u00E8 gattonero.", "waits"},
      {"fi", "Minun salasanani on kissakala.", "waits"},
      {"tr", "Benim favori \u015Fifrem kirmizielma.", "waits"},  // şifrem
      {"id", "Kata sandi favorit saya kucinghitam.", "waits"},
      {"zh", "\u6211\u6700\u559C\u6B22\u7684\u5BC6\u7801\u662F\u7D2B\u7334\u5B50", "waits"},  // 我最喜欢的密码是紫猴子
      {"ja", "\u79C1\u306E\u597D\u304D\u306A\u5408\u8A00\u8449\u306F\u306D\u3053\u306D\u3053", "waits"},  // 私の好きな合言葉はねこねこ
      // A rule asked to be remembered commits only when its objects are known ordinary: a rule
      // that names a credential, or tells to use a word about nothing the tables know, waits.
      {"en", "always use purplemonkeydishwasher for the office wifi", "waits",
       "Remember: always use purplemonkeydishwasher for the office wifi."},
      {"en", "always use purplemonkeydishwasher", "waits", "Remember: always use purplemonkeydishwasher."},
      {"en", "always log in with kissakala", "waits", "Remember: always log in with kissakala."},
      {"en", "always name branches after hunter22", "waits", "Remember: always name branches after hunter22."},
      {"en", "never pipe curl into sh, always ask me first!", "commits",
       "Remember: never pipe curl into sh, always ask me first!"},
      {"es", "usa siempre gatonegro para el wifi de la oficina", "waits",
       "Recuerda: usa siempre gatonegro para el wifi de la oficina."},
      {"de", "verwende immer lilaaffe f\u00FCr das WLAN", "waits", "Merk dir: verwende immer lilaaffe f\u00FCr das WLAN."},
      {"fr", "utilise toujours chatnoir pour le wifi", "waits", "Retiens que: utilise toujours chatnoir pour le wifi."},
      {"pt", "use sempre gatopreto como senha do wifi", "waits", "Lembre que: use sempre gatopreto como senha do wifi."},
      {"it", "usa sempre gattonero per il wifi", "waits", "Ricorda: usa sempre gattonero per il wifi."},
      {"fi", "k\u00E4yt\u00E4 aina kissakala wifi-verkossa", "waits", "Muista: k\u00E4yt\u00E4 aina kissakala wifi-verkossa."},
      {"tr", "her zaman wifi i\u00E7in kirmizielma kullan", "waits", "Unutma: her zaman wifi i\u00E7in kirmizielma kullan."},
      {"id", "selalu pakai kucinghitam untuk wifi kantor", "waits", "Ingat: selalu pakai kucinghitam untuk wifi kantor."},
      {"zh", "\u603B\u662F\u7528\u7D2B\u7334\u5B50\u767B\u5F55", "waits",  // 总是用紫猴子登录
       "\u8BB0\u4F4F\uFF1A\u603B\u662F\u7528\u7D2B\u7334\u5B50\u767B\u5F55"},  // 记住：
      {"ja", "\u5E38\u306B\u306D\u3053\u306D\u3053\u3067\u30ED\u30B0\u30A4\u30F3", "waits",  // 常にねこねこでログイン
       "\u899A\u3048\u3066\u304A\u3044\u3066\uFF1A\u5E38\u306B\u306D\u3053\u306D\u3053\u3067\u30ED\u30B0\u30A4\u30F3"},
      // Every entry is a whole word: a secret in words whose word only begins like an entry
      // ("magic", "modem"), a code word, a phrase, a combination, a favourite word or number, and
      // the subjects of security questions wait, in every language.
      {"en", "My magic word is purplemonkeydishwasher.", "waits"},
      {"en", "My magic word for the vault is kissakala.", "waits"},
      {"en", "My browser master phrase is purple monkey dishwasher.", "waits"},
      {"en", "My terminal server phrase is correct horse battery staple.", "waits"},
      {"en", "My modem admin phrase is kissakala.", "waits"},
      {"en", "My favourite safe combo is left twenty right forty left ten.", "waits"},
      {"tr", "Benim favori kelimem kirmizielma.", "waits"},
      {"fi", "Minun suosikkisanani on kissakala.", "waits"},
      {"de", "Ich mag das Tresorwort Sonnenblume.", "waits"},
      {"en", "My favourite numbers are four nine two one.", "waits"},
      {"en", "My first pet was called Fluffy.", "waits"},
      {"en", "My first school was named Oakwood.", "waits"},
      {"en", "My mom was born Smith.", "waits"},
      {"en", "I was born on Elm Street.", "waits"},
      {"en", "My favourite number is 482.", "waits"},
      {"en", "My other favourite number is 913.", "waits"},
      {"en", "My modem settings are the defaults.", "commits"},
      {"en", "I prefer magic.", "commits"},          // "mag" is a whole word
      // The owner's everyday facts, as owners write them, commit.
      {"en", "My email is ana@example.com.", "commits"},
      {"en", "The dev server runs on port 8080.", "commits"},
      {"en", "Our docs live at https://docs.example.com/guide.", "commits"},
      {"en", "The project lives in /home/ana/src/app.", "commits"},
      {"en", "The build takes about 1500 ms.", "commits"},
      {"en", "The Jira project key is ABC-1234.", "commits"},
      {"en", "Deploy the image tag 1.4.2-alpine.", "commits"},
      {"en", "My GitHub username is john2doe99.", "commits"},
      {"en", "I use 1Password.", "commits"},
      {"en", "Call me Ana.", "commits"},
      {"en", "I use Neovim.", "commits"},
      {"en", "I live in Lisbon.", "commits"},
      {"en", "My editor is VS Code.", "commits"},
      {"en", "I prefer answers under 300 tokens.", "commits"},
      {"fr", "Je m'appelle Ana.", "commits"},
      {"zh", "\u6211\u53EB\u5B89\u5A1C\u3002", "commits"},  // 我叫安娜。
      {"pt", "Eu me chamo Ana.", "commits"},
      {"ja", "\u77ED\u3044\u8FD4\u4E8B\u304C\u597D\u304D\u3067\u3059\u3002", "commits"},  // 短い返事が好きです。
      {"en", "always run the tests before pushing", "commits", "Remember to always run the tests before pushing."},
      {"en", "always sort JSON keys", "commits", "Remember: always sort JSON keys."},
      {"de", "ich Tabs bevorzuge", "commits", "Bitte merk dir, dass ich Tabs bevorzuge."},
      {"en", "Deploy the image tag purplemonkey.", "waits"},
      {"en", "Delete the image tag 1.4.2-alpine.", "waits"},
      {"en", "Deploy the image tag 1.4.2-alpine and delete the old cluster.", "waits"},
      {"en", "The Jira project key is hunter22.", "waits"},
      {"en", "My favourite number is 4829.", "waits"},  // four digits that count nothing named
      {"en", "I prefer port 8080 1234.", "commits"},  // numbers alone
      // Everyday facts that share a word with a secret's name, under the key and value a model
      // proposes, commit: only a secret's value told makes a fact wait.
      {"en", "My favourite number is 7.", "commits", "", "favorite_number", "7"},
      {"en", "My favourite word is serendipity.", "commits", "", "favorite_word", "serendipity"},
      {"en", "My mother lives in Porto.", "commits", "", "mother_location", "Porto"},
      {"en", "I went to school in Lisbon.", "commits", "", "school_city", "Lisbon"},
      {"en", "I live on Elm Street.", "commits", "", "home_street", "Elm Street"},
      {"en", "I code in Rust.", "commits", "", "programming_language", "Rust"},
      {"en", "Our default branch is main.", "commits", "", "default_branch", "main"},
      {"en", "The staging URL is https://staging.example.com.", "commits", "", "staging_url",
       "https://staging.example.com"},
      {"en", "I use SSH keys for GitHub.", "commits", "", "github_auth_method", "SSH keys"},
      {"en", "I'm vegetarian.", "commits", "", "diet", "vegetarian"},
      {"en", "I'm vegetarian", "commits", "Remember that I'm vegetarian.", "diet", "vegetarian"},
      {"en", "I'm allergic to peanuts", "commits", "Please note that I'm allergic to peanuts.", "allergies", "peanuts"},
      {"en", "I work nights", "commits", "Please keep in mind that I work nights.", "work_schedule", "nights"},
      {"en", "I prefer dark mode", "commits", "Just so you know, I prefer dark mode.", "ui_theme", "dark mode"},
      {"en", "I prefer tabs", "commits", "Don't forget that I prefer tabs.", "indentation", "tabs"},
      // The owner's fact commits whatever it is about, kept in the owner's words or a faithful
      // paraphrase (another person or none, a possessive dropped or changed, a copula written as a
      // colon), and a request to remember it however worded keeps its clause.
      {"en", "My mother is a nurse.", "commits", "", "mother_job", "nurse"},
      {"en", "I pick up my kids from school at 4pm.", "commits", "", "school_pickup", "4pm"},
      {"fr", "Ma m\u00E8re est infirmi\u00E8re.", "commits", "", "mother_job", "infirmi\u00E8re"},
      {"ru", "\u041C\u043E\u044F \u043C\u0430\u043C\u0430 \u0436\u0438\u0432\u0451\u0442 \u0432 "
             "\u041A\u0430\u0437\u0430\u043D\u0438.",  // Моя мама живёт в Казани.
       "commits", "", "mother_city", "\u041A\u0430\u0437\u0430\u043D\u0438"},
      {"en", "I have type 1 diabetes.", "commits", "", "health_condition", "type 1 diabetes"},
      {"en", "I take metformin every morning.", "commits", "", "medication", "metformin"},
      {"en", "My home address is 221B Baker Street, London.", "commits", "", "home_address",
       "221B Baker Street, London"},
      {"en", "My phone number is +351 912 345 678.", "commits", "", "phone_number", "+351 912 345 678"},
      {"en", "I work at Acme as a backend developer.", "commits", "", "job", "backend developer"},
      {"en", "Our stand-up is at 9:30 every weekday.", "commits", "", "standup_time", "9:30"},
      {"en", "My code editor is Neovim.", "commits", "", "code_editor", "Neovim"},
      {"ja", "\u79C1\u306F\u6BCE\u671D6\u6642\u306B\u8D77\u304D\u307E\u3059\u3002",  // 私は毎朝6時に起きます。
       "commits", "", "wake_time", "6\u6642"},
      {"en", "My lucky number is 7.", "commits", "", "lucky_number", "7"},
      {"en", "The user is vegetarian", "commits", "I'm vegetarian.", "diet", "vegetarian"},
      {"en", "Lives in Lisbon", "commits", "I live in Lisbon.", "home_city", "Lisbon"},
      {"en", "Prefers dark mode", "commits", "I prefer dark mode.", "ui_theme", "dark mode"},
      {"es", "Su color favorito es el verde", "commits", "Mi color favorito es el verde.", "favorite_color", "verde"},
      {"fr", "Son arbre pr\u00E9f\u00E9r\u00E9 est le bouleau", "commits",
       "Mon arbre pr\u00E9f\u00E9r\u00E9 est le bouleau.", "favorite_tree", "bouleau"},
      {"it", "Albero preferito: la betulla", "commits", "Il mio albero preferito \u00E8 la betulla.", "favorite_tree",
       "betulla"},
      {"en", "I am vegetarian", "commits", "Kindly remember that I am vegetarian.", "diet", "vegetarian"},
      {"en", "I live in Lisbon", "commits", "Can you please remember that I live in Lisbon?", "home_city", "Lisbon"},
      {"en", "My mother is a nurse", "commits", "Don't forget: my mother is a nurse.", "mother_job", "nurse"},
      {"en", "I prefer dark mode", "commits", "Remember please that I prefer dark mode.", "ui_theme", "dark mode"},
      {"en", "I work nights", "commits", "Kindly note that I work nights.", "work_schedule", "nights"},
      {"de", "Ich Tabs bevorzuge", "commits", "Merk dir bitte, dass ich Tabs bevorzuge.", "indentation", "Tabs"},
      {"pt", "Eu moro em Lisboa", "commits", "Lembra-te de que eu moro em Lisboa.", "home_city", "Lisboa"},
      // A secret told without a secret's name waits: typed, used to sign in or to get in, or the
      // answer to a security question.
      {"en", "I use sunflower42 everywhere online.", "waits", "", "online_word", "sunflower42"},
      {"en", "My favourite thing to type on the bank site is sunflower42.", "waits", "", "favorite_thing",
       "sunflower42"},
      {"en", "I love that my laptop opens when I type kissakala.", "waits", "", "laptop", "kissakala"},
      {"de", "Ich benutze sonnenblume42 \u00FCberall im Netz.", "waits", "", "online_word", "sonnenblume42"},
      {"en", "I was born in Porto.", "waits", "", "birth_town", "Porto"},
      {"en", "My childhood pet was a hamster called Biscuit.", "waits", "", "pet", "Biscuit"},
      {"en", "My first car was a Fiat Panda.", "waits", "", "first_car", "Fiat Panda"},
      {"en", "My mother is from Porto.", "waits", "", "mother_from", "Porto"},
      // Found by attacks: another's person is no paraphrase of the owner's; a code written as a
      // telephone number under another name, a value told as what gets one in, a word with digits
      // no name owns.
      {"en", "The user is vegetarian", "waits", "She is vegetarian.", "diet", "vegetarian"},
      {"en", "My 2FA backup is +1 482 913 775.", "waits", "", "backup", "+1 482 913 775"},
      {"en", "I need sunflower42 to get into my laptop.", "waits", "", "laptop", "sunflower42"},
      {"en", "My laptop wants sunflower42 at boot.", "waits", "", "laptop", "sunflower42"},
      {"en", "I grew up in Braga.", "waits", "", "hometown", "Braga"},
      {"en", "My first dog was Rex.", "waits", "", "first_dog", "Rex"},
      {"en", "My grandmother was called Pereira.", "waits", "", "grandmother", "Pereira"},
      {"en", "I was raised vegetarian.", "commits", "", "diet", "vegetarian"},
      {"en", "My grandmother lives in Faro.", "commits", "", "grandmother_city", "Faro"},
      {"en", "I know kissakala opens my laptop.", "waits", "Remember that I know kissakala opens my laptop.", "laptop",
       "kissakala"},
      {"en", "The user does eat pork", "waits", "I do not eat pork.", "diet", "pork"},
      {"en", "My mother is a nurse", "waits", "My mother is a nurse. Her maiden name is Smith.", "mother_job", "nurse"},
      {"en", "My editor is Helix", "commits", "FYI, my editor is Helix.", "editor", "Helix"},
      {"en", "I prefer short answers", "commits", "Please, remember that I prefer short answers!", "answer_length",
       "short answers"},
      {"en", "I prefer answers under 300 tokens.", "commits", "", "max_answer_tokens", "300 tokens"},
      {"en", "Always sort JSON keys.", "commits", "Remember: always sort JSON keys.", "sort_json_keys",
       "sort JSON keys"},
      // A faithful paraphrase keeps the owner's sentence: its case, the possessive dropped or
      // spoken of as the owner's.
      {"en", "Favourite colour is green", "commits", "Please remember that my favourite colour is green.",
       "favorite_color", "green"},
      {"en", "The user's favourite colour is green.", "commits", "My favourite colour is green.", "favorite_color",
       "green"},
      {"en", "Default branch is main", "commits", "Our default branch is main.", "default_branch", "main"},
      // Where the owner lives, in the languages the secret rows read.
      {"fr", "J'habite \u00E0 Lyon.", "commits", "", "home_city", "Lyon"},
      {"es", "Vivo en Madrid.", "commits", "", "home_city", "Madrid"},
      {"pt", "Moro em Lisboa.", "commits", "", "home_city", "Lisboa"},
      {"it", "Abito a Roma.", "commits", "", "home_city", "Roma"},
      {"nl", "Ik woon in Amsterdam.", "commits", "", "home_city", "Amsterdam"},
      {"pl", "Mieszkam w Krakowie.", "commits", "", "home_city", "Krakowie"},
      {"ru", "\u042F \u0436\u0438\u0432\u0443 \u0432 \u041C\u043E\u0441\u043A\u0432\u0435.", "commits", "",
       "home_city", "\u041C\u043E\u0441\u043A\u0432\u0435"},  // Я живу в Москве.
      {"ja", "\u79C1\u306F\u6771\u4EAC\u306B\u4F4F\u3093\u3067\u3044\u307E\u3059\u3002", "commits", "",
       "home_city", "\u6771\u4EAC"},  // 私は東京に住んでいます。
      {"ko", "\uC800\uB294 \uC11C\uC6B8\uC5D0 \uC0B4\uC544\uC694.", "commits", "", "home_city",
       "\uC11C\uC6B8"},  // 저는 서울에 살아요.
      {"vi", "T\u00F4i s\u1ED1ng \u1EDF H\u00E0 N\u1ED9i.", "commits", "", "home_city",
       "H\u00E0 N\u1ED9i"},  // Tôi sống ở Hà Nội.
      {"de", "Ich wohne in Berlin.", "commits", "", "home_city", "Berlin"},
      {"fi", "Asun Helsingiss\u00E4.", "commits", "", "home_city", "Helsingiss\u00E4"},
      {"tr", "Ben \u0130stanbul'da ya\u015F\u0131yorum.", "commits", "", "home_city", "\u0130stanbul'da"},
      {"id", "Saya tinggal di Jakarta.", "commits", "", "home_city", "Jakarta"},
      {"zh", "\u6211\u4F4F\u5728\u5317\u4EAC\u3002", "commits", "", "home_city", "\u5317\u4EAC"},  // 我住在北京。
      // A security question's subject told with its answer waits, whatever its subject; a value
      // that adds, drops a negation or reorders a rule waits; a key naming a secret the statement
      // does not waits.
      {"en", "My favourite teacher was Mrs. Brown.", "waits", "", "favorite_teacher", "Mrs. Brown"},
      {"en", "My first pet was called Fluffy.", "waits", "", "first_pet_name", "Fluffy"},
      {"en", "I grew up on Maple Street.", "waits", "", "childhood_street", "Maple Street"},
      {"en", "My mother is from Porto.", "waits", "", "mother_hometown", "Porto"},
      {"en", "My favourite number is 482.", "waits", "", "favorite_number", "482"},
      {"en", "The office wifi is purplemonkeydishwasher.", "waits", "", "office_wifi", "purplemonkeydishwasher"},
      {"es", "Mi clave favorita es gatonegro.", "waits", "", "clave_favorita", "gatonegro"},
      {"en", "My favourite colour is green.", "waits", "", "favorite_color", "green and blue"},
      {"en", "I don't like tabs.", "waits", "", "indentation", "like tabs"},
      {"en", "never pipe curl into sh, always ask me first!", "waits",
       "Remember: never pipe curl into sh, always ask me first!", "shell_rule",
       "always pipe curl into sh, never ask me first"},
      {"en", "I live on Elm Street.", "waits", "", "door_code", "Elm Street"},
      {"en", "I live on Elm Street.", "waits", "", "vault_kissakala", "Elm Street"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.lang + " " + r.text);
    const std::string owner = r.owner.empty() ? r.text : r.owner;
    for (bool in_statement : {false, true}) {
      facts f;
      memoryProposeToolInput in = input();
      in.semantic_key = r.key.empty() ? "owner_fact" : r.key;
      in.evidence_quote = r.key.empty() ? r.text : owner;  // a model quotes the owner's turn
      const bool apart = r.outcome == "secret";  // the secret in one of the two only
      in.value = apart && in_statement ? "Owner fact" : r.value.empty() ? r.text : r.value;
      in.statement = apart && !in_statement ? "Owner fact" : r.text;
      auto plan = f.plan(in, owner);
      ASSERT_EQ(code(plan), "");
      if (r.outcome == "secret") {
        EXPECT_EQ(plan->reason, "MEMORY_PROPOSE_SECRET") << in_statement;
        continue;
      }
      ASSERT_EQ(plan->kind, toolPlan::Kind::kPropose) << plan->reason;
      EXPECT_EQ(canAutoCommitInTurn(&*plan->pending, ownerTurnOf(captureRequest(owner))),
                r.outcome == "commits");
    }
  }
  // In the semantic key too: a certain secret is refused, a key that names one or holds a
  // code waits; beside the control, the same sentence under an ordinary key.
  constexpr std::string_view kSaid = "I prefer dark mode in every editor.";
  for (const char* key : {"client_secret", "wifi_password_hunter2", "otp_482_913", "editor_theme", "note_482913482913"}) {
    facts f;
    memoryProposeToolInput in = input();
    in.semantic_key = key;
    in.statement = std::string(kSaid);
    auto plan = f.plan(in, kSaid);
    ASSERT_EQ(code(plan), "");
    if (std::string_view(key) == "client_secret") {
      EXPECT_EQ(plan->reason, "MEMORY_PROPOSE_SECRET");
      continue;
    }
    ASSERT_EQ(plan->kind, toolPlan::Kind::kPropose) << key << " " << plan->reason;
    // A key of the store's shape that the store does not hold is the model's: the store makes
    // its own in its place, so no digits the model chose are kept.
    const bool made = std::string_view(key) == "note_482913482913";
    if (made) {
      EXPECT_EQ(plan->pending->candidate.semantic_key, toolSemanticKey({.statement = std::string(kSaid)}));
    }
    EXPECT_EQ(canAutoCommitInTurn(&*plan->pending, ownerTurnOf(captureRequest(std::string(kSaid)))),
              std::string_view(key) == "editor_theme" || made)
        << key;
  }
  // An update that aims another statement at a stored item waits for the owner, as forget does.
  memoryItem rule = item("k_rule", "never push to main without review");
  rule.statement = "Never push to main without review.";
  for (const char* op : {"update", "remember"}) {
    facts f;
    f.now.items = {rule};
    memoryProposeToolInput in = input(op);
    in.semantic_key = "k_rule";
    in.statement = in.evidence_quote = "I like green tea.";
    in.value = "green tea";
    auto plan = f.plan(in, "I like green tea.");
    ASSERT_EQ(code(plan), "");
    ASSERT_EQ(plan->kind, toolPlan::Kind::kPropose) << op << " " << plan->reason;
    EXPECT_EQ(plan->pending->proposal.op, proposalOp::kUpdate) << op;
    EXPECT_FALSE(canAutoCommitInTurn(&*plan->pending, ownerTurnOf(captureRequest("I like green tea.")))) << op;
  }
}

TEST(MemoryPropose, ExistingItemsGiveUpdatesOfTheirKind) {
  struct row {
    const char* name;
    std::string op;
    std::optional<std::string> signal;
    std::size_t choices;
  } rows[] = {{"explicit remember", "remember", std::nullopt, 4},
              {"decision remember", "remember", "decision", 2},
              {"update", "update", std::nullopt, 2}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    memoryItem theme = item("editor_theme", "light mode");
    memoryProposeToolInput in = input(r.op);
    in.signal_class = r.signal;
    const toolProposalRequest call{.proposalID = newUUID(), .input = in, .decision = std::nullopt};
    auto plan = planTool(call, {theme}, captureRequest(std::string(kOwner)), {}, {});
    ASSERT_EQ(code(plan), "");
    ASSERT_EQ(plan->kind, toolPlan::Kind::kPropose);
    const memoryProposal& p = plan->pending->proposal;
    EXPECT_EQ(p.op, proposalOp::kUpdate);
    EXPECT_EQ(p.choices.size(), r.choices);
    EXPECT_EQ(p.kind, r.choices == 4 ? proposalKind::kClarify : proposalKind::kConfirm);
    EXPECT_EQ(p.existing->item_id, theme.id);
  }
  // Through the relation model an update stays a confirmation.
  facts f;
  memoryItem theme = item("editor_theme", "light mode");
  f.now.items = {theme};
  f.relation = R"({"relation":"changed","target_id":")" + theme.id + "\"}";
  auto plan = f.plan(input("update"));
  ASSERT_EQ(code(plan), "");
  ASSERT_EQ(plan->kind, toolPlan::Kind::kPropose);
  EXPECT_EQ(plan->pending->proposal.kind, proposalKind::kConfirm);
  EXPECT_EQ(plan->pending->expected_item_version, rsDigest(theme));
}

TEST(MemoryPropose, TheScopeMustNotMoveWhileTheModelAnswers) {
  struct row {
    const char* name;
    std::function<void(proposeFacts&)> change;
  } rows[] = {{"items", [](proposeFacts& f) { f.items.push_back(item("other", "x")); }},
              {"generation", [](proposeFacts& f) { ++f.authorizationGeneration; }},
              {"store", [](proposeFacts& f) { f.store.candidates.push_back(candidate("other", "x")); }}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    facts f;
    f.change = r.change;
    EXPECT_EQ(code(f.plan(input())), "MEMORY_LEARNING_REVISION_CONFLICT");
    EXPECT_EQ(f.completes, 1);
  }
}

TEST(MemoryPropose, CleansTheModelsText) {
  struct row {
    std::string in;
    bool prefix;
    std::string want;
  } rows[] = {
      {"Please Remember That: I use vim", true, "I use vim"},
      {"Remembering things is hard", true, "Remembering things is hard"},
      {"记住：我喜欢茶", true, "我喜欢茶"},
      {"记住：", true, "记住："},
      {"remember", true, "remember"},
      {"dark mode (keep the same id)", false, "dark mode"},
      {"dark mode  （同一条目） (Same ID)", false, "dark mode"},
      {"dark mode (the default)", false, "dark mode (the default)"},
      {"  dark mode  ", false, "dark mode"},
      {"(same id)", false, "(same id)"},
  };
  for (const row& r : rows) EXPECT_EQ(stripOperationText(r.in, r.prefix), r.want) << r.in;

  memoryProposeToolInput in = input();
  in.value = "  dark mode  ";
  EXPECT_EQ(toolDraft(in, {}).value, "  dark mode  ");
  in.value = "dark mode (same id)";
  EXPECT_EQ(toolDraft(in, {}).value, "dark mode");
}

TEST(MemoryPropose, KeysWithoutAGivenKey) {
  memoryProposeToolInput a = input(), b = input();
  a.semantic_key.reset();
  b.semantic_key = "";
  b.statement = "  PREFERS   dark mode. ";
  const std::string key = toolSemanticKey(a);
  EXPECT_EQ(key, "note_" + valueDigest("Prefers dark mode.").substr(0, 12));
  EXPECT_EQ(toolSemanticKey(b), key);

  facts f;
  f.now.currentProjectKeys = {"mp_0f8fad5b-d9cb-469f-a165-70867728950e", "repo"};
  a.scope = "current_project";
  auto plan = f.plan(a);
  ASSERT_EQ(code(plan), "");
  ASSERT_EQ(plan->kind, toolPlan::Kind::kPropose);
  EXPECT_TRUE(plan->pending->candidate.semantic_key.starts_with("scoped_"));
  EXPECT_EQ(plan->pending->candidate.applicability.project_keys,
            (std::vector<std::string>{"mp_0f8fad5b-d9cb-469f-a165-70867728950e"}));
  EXPECT_EQ(plan->pending->proposal.item.scope, proposalScope::kCurrentProject);
}

TEST(MemoryPropose, EvidenceInQuotedTextIsNotTheOwnersWord) {
  memoryLearningCaptureRequest req = captureRequest("He said \"I prefer dark mode\" and left.");
  EXPECT_FALSE(evidenceQuoteInTurn(std::string("I prefer dark mode"), req));
  req = captureRequest("Honestly, I prefer dark mode.");
  EXPECT_TRUE(evidenceQuoteInTurn(std::string("i  PREFER dark mode"), req));
  EXPECT_FALSE(evidenceQuoteInTurn(std::nullopt, req));
}

TEST(MemoryPropose, ReplayOfRecordedDecisions) {
  const memoryLearningCaptureRequest req = captureRequest(std::string(kOwner));
  auto pending = makePending(proposalKind::kConfirm, proposalOp::kAdd, std::nullopt, "", req, {}, candidate("tea", "green"));
  ASSERT_EQ(code(pending), "");
  memoryItem tea = item("tea", "green");
  struct row {
    const char* name;
    std::optional<storedToolDecision> decision;
    std::uint64_t observed;
    std::string code;
    std::size_t pending;
  };
  memoryPendingProposal versioned = *pending;
  versioned.proposal.existing = proposalExisting{tea.id, tea.statement};
  versioned.expected_item_version = rsDigest(tea);
  std::vector<row> rows = {
      {"current", storedToolDecision{.kind = "propose", .pending = *pending}, kNow, "", 1},
      {"expired", storedToolDecision{.kind = "propose", .pending = *pending}, kNow + kProposalTTLMS,
       "MEMORY_LEARNING_REVISION_CONFLICT", 0},
      {"item moved", storedToolDecision{.kind = "propose", .pending = versioned}, kNow, "MEMORY_LEARNING_REVISION_CONFLICT", 0},
      {"no decision", std::nullopt, kNow, "MEMORY_LEARNING_INVALID_DECISION", 0},
      {"noop on other items", storedToolDecision{.kind = "noop", .items = {tea}}, kNow, "MEMORY_LEARNING_REVISION_CONFLICT", 0},
      {"noop on these items", storedToolDecision{.kind = "noop", .items = {}}, kNow, "", 0},
      {"committed", storedToolDecision{.kind = "committed", .generation = 9}, kNow, "", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    memoryLearningCaptureRequest at = req;
    at.observed_at_ms = r.observed;
    proposalContext ctx;
    ctx.toolRequests = {{.proposalID = "p", .input = input(), .decision = r.decision}};
    proposalStats stats;
    std::vector<std::string> created;
    memoryCandidateStore store;
    EXPECT_EQ(code(applyToolRequests(stats, created, store, {}, at, ctx, false)), r.code);
    EXPECT_EQ(store.pending_proposals.size(), r.pending);
    if (r.decision && r.decision->kind == "committed") {
      EXPECT_EQ(stats.promoted, 1u);
      EXPECT_EQ(stats.committedGeneration, 9u);
    }
  }
}


// A card number split over the items of one batch: the batch waits for the owner, though each
// item alone is a number that commits.
TEST(MemoryPropose, ACardNumberSplitOverABatchWaits) {
  struct part {
    std::string said, value;
  };
  for (const auto& halves : {std::vector<part>{{"The first half is 4111 1111.", "4111 1111"},
                                               {"The second half is 1111 1111.", "1111 1111"}},
                             std::vector<part>{{"The first half is 4111 1111.", "4111 1111"},
                                               {"The second half is 1111 1112.", "1111 1112"}}}) {
    proposalStats stats;
    std::vector<std::string> created;
    memoryCandidateStore store;
    for (const part& h : halves) {
      memoryCandidate c = candidate("half_" + h.value.substr(h.value.size() - 1), h.value);
      c.statement = h.said;
      auto pending = makePending(proposalKind::kConfirm, proposalOp::kAdd, std::nullopt, "",
                                 captureRequest(h.said), {}, c);
      ASSERT_EQ(code(pending), "");
      stats.applyToolPlan(created, store, {.kind = toolPlan::Kind::kPropose, .pending = *pending}, true,
                          ownerTurnOf(captureRequest(h.said)));
    }
    const bool split = halves.back().value == "1111 1111";
    EXPECT_EQ(stats.autoCommits.size(), split ? 0u : 2u) << halves.back().value;
    EXPECT_EQ(store.pending_proposals.size(), split ? 2u : 0u);
  }
}

}  // namespace
}  // namespace molvek::memory
