// The in-process mutexes of a sessions folder's side files: one per folder text and sanitised
// session id, made on first use and kept for the owner's life. Two texts naming one folder
// give two mutexes.
//
//   std::lock_guard lock(locks_.For(folder, session_id));
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace molvek::session {

class SessionFileLocks {
 public:
  // The mutex of the folder (exactly as given) and the session; the map's own lock is held
  // only while it is looked up.
  std::mutex& For(std::string_view folder, std::string_view session_id);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks_;
};

}  // namespace molvek::session
