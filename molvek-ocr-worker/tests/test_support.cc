#include "test_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace molvek_ocr::testing {

namespace {

// The high-water mark of the process's resident memory since it started its program; 0 when it
// cannot be read.
std::uint64_t PeakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace

ProcessResult RunProcess(const std::string& exe, const std::vector<std::string>& args, const std::string& input,
                         bool close_stdout, std::size_t peak_after_lines) {
  ProcessResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
    posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed: " << rc;
    return result;
  }
  if (close_stdout) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  // The test process must survive writing to a child that already exited.
  std::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0 || in_fd >= 0) {
    std::vector<pollfd> fds;
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    if (out_pipe[0] >= 0) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_pipe[0] >= 0) fds.push_back({err_pipe[0], POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in_fd) {
        ssize_t n = write(in_fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 || (written == input.size() && peak_after_lines == 0)) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        close(p.fd);
        (p.fd == out_pipe[0] ? out_pipe[0] : err_pipe[0]) = -1;
      } else {
        (p.fd == out_pipe[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
        // The answers are in and the child waits for more input: its peak so far is read, then
        // its input ends.
        if (peak_after_lines > 0 && written == input.size() && in_fd >= 0 &&
            static_cast<std::size_t>(std::count(result.out.begin(), result.out.end(), '\n')) >= peak_after_lines) {
          result.peak_resident_bytes = PeakResident(pid);
          close(in_fd);
          in_fd = -1;
        }
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ocr-worker-test-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& bytes) const {
  std::ofstream(File(name), std::ios::binary) << bytes;
}

void Convert(const std::vector<std::string>& args) {
  std::string exe = OCR_CONVERT;
  ASSERT_FALSE(exe.empty() || exe.find("NOTFOUND") != std::string::npos)
      << "ImageMagick's convert is missing: run scripts/setup";
  ProcessResult r = RunProcess(exe, args, "");
  ASSERT_EQ(r.exit_status, 0) << "convert failed: " << r.err;
}

namespace {
std::u32string Scalars(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}
}  // namespace

double CharacterErrorRate(const std::string& want_text, const std::string& got_text) {
  std::u32string a = Scalars(want_text), b = Scalars(got_text);
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return a.empty() ? (b.empty() ? 0.0 : 1.0) : static_cast<double>(prev[b.size()]) / static_cast<double>(a.size());
}

std::string RequestLine(unsigned long long id, const std::string& action, const std::string& path_json,
                        bool include_boxes, unsigned long long max_chars, bool table) {
  return "{\"id\":" + std::to_string(id) + ",\"action\":\"" + action + "\",\"path\":" + path_json +
         ",\"includeBoxes\":" + (include_boxes ? "true" : "false") + ",\"maxTextChars\":" + std::to_string(max_chars) +
         ",\"table\":" + (table ? "true" : "false") + "}";
}

}  // namespace molvek_ocr::testing
