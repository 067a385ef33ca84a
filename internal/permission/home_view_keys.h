// The files of the home view's folders (its package caches, virtual environments and the
// toolchains of the user's PATH) that hold a private key or have a credential's name, found off
// the commands' road: those folders often hold some hundred thousand files and gigabytes, which a
// command's start cannot read. A command asks for a pass and takes what the last finished one
// found; the verdicts of each file read are kept in the data folder's home-view-verdicts, so only
// what changed is read again, by this process or the next.
//
//   std::vector<std::string> hidden = HomeViewKeys().Found(folders);  // where the view shows them
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/tools/files/verdict_index.h"

namespace molvek::permission {

// A folder of the home view: where the sandbox shows it, and its real path.
struct shownFolder {
  std::string shown;
  std::string real;
  friend bool operator==(const shownFolder&, const shownFolder&) = default;
};

class homeViewKeys {
 public:
  homeViewKeys() = default;
  homeViewKeys(const homeViewKeys&) = delete;
  homeViewKeys& operator=(const homeViewKeys&) = delete;
  ~homeViewKeys();

  // The files of folders the last finished pass found (named where the view shows them), sorted;
  // a pass over folders is asked for when none is under way and either the folders differ from
  // the last pass's or that pass began a pass's interval ago. private_places: real paths of
  // folders the sandbox hides whole, which the pass does not enter.
  std::vector<std::string> Found(const std::vector<shownFolder>& folders, const std::vector<std::string>& private_places);
  // Waits until no pass is under way or asked for.
  void WaitIdle();
  // Stops a pass under way and waits for its thread to end: what owns the commands (the engine)
  // calls it as it closes, before the process's own objects go. A later Found starts anew.
  void Stop();

 private:
  void Loop(std::stop_token stop);
  std::vector<std::string> Pass(const std::vector<shownFolder>& folders, const std::vector<std::string>& private_places,
                                const std::stop_token& stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool asked_ = false;
  bool running_ = false;
  std::vector<shownFolder> next_;       // the folders of the pass asked for
  std::vector<std::string> next_private_;
  std::vector<shownFolder> judged_;     // those of the pass under way or last finished
  std::vector<std::string> found_;
  std::int64_t began_ns_ = 0;
  // The verdicts of the last pass, when no data folder keeps them (the pass's own).
  std::vector<tools::verdictRecord> unkept_;
  std::jthread worker_;  // last: stopped and joined before the rest goes
};

// The one judge of the process.
homeViewKeys& HomeViewKeys();

}  // namespace molvek::permission
