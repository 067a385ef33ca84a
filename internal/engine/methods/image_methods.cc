// The images. family (local mode): saves and removals run on tasks of their own so that a
// cancel answers at once; resolve-ref answers on the caller's task.
#include "internal/engine/engine.h"

namespace molvek::engine {

void Engine::RegisterImageMethods() {
  std::weak_ptr<session::Manager> weak_mgr = session_mgr_;
  // The known folders are fetched through a callback instead of being copied, so a later call sees
  // the session manager's list as it then is. The weak pointer keeps this object from holding the
  // manager alive; once the manager has gone the list is empty.
  image_methods_ = std::make_shared<session::ImageMethods>(data_dir_, [weak_mgr] {
    auto mgr = weak_mgr.lock();
    return mgr ? mgr->KnownImagesDirs() : std::vector<std::string>{};
  });
  // Handlers lock the object per call, and m holds it until the call returns. A failed lock is
  // answered with an internal error under the request's own id.
  std::weak_ptr<session::ImageMethods> weak = image_methods_;
  auto unavailable = [](const protocol::Request& req) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "image store unavailable");
  };
  Register({.Name = "images.save",
            .Cancellable = true,
            .Handler = [weak, unavailable](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
              auto m = weak.lock();
              return m ? m->HandleSave(ctx, req) : unavailable(req);
            }});
  // The context is dropped because HandleResolveRef takes only the request, so there is nothing to
  // cancel.
  Register({.Name = "images.resolve-ref",
            .Handler = [weak, unavailable](const base::Context&, const protocol::Request& req, StreamSink&) {
              auto m = weak.lock();
              return m ? m->HandleResolveRef(req) : unavailable(req);
            }});
  Register({.Name = "images.delete-conversation",
            .Cancellable = true,
            .Handler = [weak, unavailable](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
              auto m = weak.lock();
              return m ? m->HandleDeleteConversation(ctx, req) : unavailable(req);
            }});
}

}  // namespace molvek::engine
