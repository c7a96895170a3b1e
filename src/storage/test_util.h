// Helpers shared by the storage tests: a temporary folder and whole-file byte access.
#pragma once

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace zuruver::storage::testing {

// Resident KiB of this process's mappings of `path` (/proc/self/smaps).
inline std::uint64_t resident_kib_of(const std::string& path) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool in_file = false;
  std::uint64_t kib = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto colon = line.find(':');
    const bool field = colon != std::string::npos && colon < line.find(' ');
    if (!field) {
      in_file = line.size() >= path.size() &&
                line.compare(line.size() - path.size(), path.size(), path) == 0;
    } else if (in_file && line.rfind("Rss:", 0) == 0) {
      kib += std::stoull(line.substr(4));
    }
  }
  return kib;
}

// A folder in memory (/dev/shm) when there is one, else under the temp folder. The storage
// tests sync often but only simulate their crashes, so the disk's sync speed need not set their
// pace.
inline std::filesystem::path memory_temp_base() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  return std::filesystem::temp_directory_path();
}

// A fresh folder (in memory when possible), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() : TempDir(memory_temp_base()) {}
  // A folder under `base`.
  explicit TempDir(const std::filesystem::path& base) {
    std::string tmpl = (base / "zr_storage_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Lowers the file-size limit of this process (writes beyond it fail with EFBIG) for the life
// of the object; SIGXFSZ is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &old_sig_);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    sigaction(SIGXFSZ, &old_sig_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  struct sigaction old_sig_ {};
};

// Rounds of a crash test: ZURUVER_CRASH_ROUNDS when set (at least 1), else `fallback`.
inline int crash_rounds(int fallback) {
  const char* env = ::getenv("ZURUVER_CRASH_ROUNDS");
  if (env == nullptr) return fallback;
  const int rounds = ::atoi(env);
  return rounds < 1 ? 1 : rounds;
}

// Exit status of a child that could not set up its small filesystem.
inline constexpr int kNoSmallFs = 77;

// Runs `body` in a forked child inside a private mount namespace, on a fresh tmpfs of `bytes`
// bytes (so writes fail with a real ENOSPC). Returns the child's exit status: body's result,
// kNoSmallFs when mounting is not allowed here, or 128 + signal when it died of a signal.
inline int run_on_small_fs(std::uint64_t bytes,
                           const std::function<int(const std::string&)>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string dir = (std::filesystem::temp_directory_path() / "zr_smallfs_XXXXXX").string();
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mkdtemp(dir.data()) == nullptr) {
      ::_exit(kNoSmallFs);
    }
    const std::string opts = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      ::rmdir(dir.c_str());
      ::_exit(kNoSmallFs);
    }
    const int rc = body(dir);
    ::umount2(dir.c_str(), MNT_DETACH);
    ::rmdir(dir.c_str());
    ::_exit(rc);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace zuruver::storage::testing
