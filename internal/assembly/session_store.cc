#include "internal/assembly/session_store.h"

#include "internal/assembly/assemble_compaction.h"

namespace molvek::assembly {
namespace {

class managerStore final : public SessionStore, public compactionSessionStore {
 public:
  explicit managerStore(std::shared_ptr<session::Manager> mgr) : mgr_(std::move(mgr)) {}
  protocol::Response HandleAppendAll(const base::Context& ctx, const protocol::Request& req) override {
    return session::ToResponse(req.ID, mgr_->HandleAppendAll(ctx, req.Params));
  }
  protocol::Response HandleAppendAllTaking(const base::Context& ctx, protocol::Request req) override {
    return session::ToResponse(req.ID, mgr_->HandleAppendAllTaking(ctx, std::move(req.Params)));
  }
  protocol::Response HandleLoad(const base::Context& ctx, const protocol::Request& req) override {
    return session::ToResponse(req.ID, mgr_->HandleLoad(ctx, req.Params));
  }
  protocol::Response HandleLoadCompaction(const base::Context& ctx, const protocol::Request& req) override {
    return session::ToResponse(req.ID, mgr_->HandleLoadCompaction(ctx, req.Params));
  }

 private:
  std::shared_ptr<session::Manager> mgr_;
};

}  // namespace

std::shared_ptr<SessionStore> NewManagerSessionStore(std::shared_ptr<session::Manager> manager) {
  return std::make_shared<managerStore>(std::move(manager));
}

}  // namespace molvek::assembly
