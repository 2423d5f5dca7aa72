#include "platform/tempfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>
#include <random>

#include "platform/environment.h"
#include "platform/errno.h"
#include "platform/fd.h"

namespace fs = std::filesystem;

namespace tessary {
namespace {

std::string randomPart() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char digits[] = "0123456789";
  std::string s;
  uint64_t v = rng();
  for (int i = 0; i < 10; ++i) {
    s += digits[v % 10];
    v /= 10;
  }
  return s;
}

// Like Go's os.CreateTemp naming: prefix + random + suffix, split at the last '*'.
std::string candidateName(const std::string& dir, const std::string& pattern) {
  std::string prefix = pattern, suffix;
  if (auto star = pattern.rfind('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  return dir + "/" + prefix + randomPart() + suffix;
}

// Removes `path` and everything below it with at most three descriptors open
// at once, whatever the depth: a hostile archive can nest directories far
// deeper than the process may hold descriptors, and a walk that keeps one
// open per level (as std::filesystem::remove_all does) then gives up and
// leaves the tree behind. Each directory is read once, its files unlinked
// and its subdirectories' names kept; the walk then goes down into each
// (closing the parent first) and climbs back through "..".
class TreeRemover {
public:
  explicit TreeRemover(std::string root) : root_(std::move(root)) {}

  Error run() {
    if (::unlink(root_.c_str()) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR && errno != EPERM) return SystemError("unlinkat", root_, errno);
    UniqueFd fd(openDirectory(AT_FDCWD, root_));
    if (!fd) {
      if (errno == ENOENT) return {};
      return SystemError("open", root_, errno);
    }
    levels_.push_back({"", {}});
    scan(fd.get());
    while (true) {
      Level& top = levels_.back();
      if (!top.subdirs.empty()) {
        std::string name = std::move(top.subdirs.back());
        top.subdirs.pop_back();
        if (::unlinkat(fd.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
        int child = openDirectory(fd.get(), name);
        if (child < 0) {
          note("open", name, errno);
          continue;
        }
        fd.reset(child);
        levels_.push_back({std::move(name), {}});
        scan(fd.get());
        continue;
      }
      if (levels_.size() == 1) break;
      int parent = ::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int err = errno;
      fd.reset(parent);
      std::string name = std::move(levels_.back().name);
      levels_.pop_back();
      if (!fd) {
        note("open", "..", err);
        break;
      }
      if (::unlinkat(fd.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note("unlinkat", name, errno);
    }
    fd.reset();
    if (::rmdir(root_.c_str()) != 0 && errno != ENOENT && !first_) first_ = SystemError("unlinkat", root_, errno);
    return first_;
  }

private:
  struct Level {
    std::string name;                  // in the parent directory
    std::vector<std::string> subdirs;  // still to remove
  };

  // Opens a directory without following a link.
  static int openDirectory(int dirfd, const std::string& name) {
    return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }

  // Unlinks the files of the directory open on `fd` and lists its
  // subdirectories in the current level.
  void scan(int fd) {
    UniqueFd copy(::dup(fd));
    if (!copy) {
      note("dup", "", errno);
      return;
    }
    DIR* dir = ::fdopendir(copy.get());
    if (!dir) {
      note("opendir", "", errno);
      return;
    }
    copy.release();  // the directory stream owns it now
    while (true) {
      errno = 0;
      dirent* e = ::readdir(dir);
      if (!e) {
        if (errno != 0) note("readdir", "", errno);
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (::unlinkat(fd, e->d_name, 0) == 0 || errno == ENOENT) continue;
      if (errno == EISDIR || errno == EPERM) levels_.back().subdirs.emplace_back(name);
      else note("unlinkat", std::string(name), errno);
    }
    ::closedir(dir);
  }

  // Keeps the first failure, named by its path below the root.
  void note(const char* op, const std::string& name, int err) {
    if (first_) return;
    std::string path = root_;
    for (size_t i = 1; i < levels_.size(); ++i) path += "/" + levels_[i].name;
    if (!name.empty()) path += "/" + name;
    first_ = SystemError(op, path, err);
  }

  std::string root_;
  std::vector<Level> levels_;
  Error first_;
};

// The paths that are live right now. It lives as long as the process (never
// destroyed) because a thread may still consult it while the process exits.
// `creation` is held shared by every creator and exclusively to end creation.
struct LiveTemporaries {
  std::shared_mutex creation;
  bool ending = false;  // guarded by `creation`
  std::mutex mu;
  std::multiset<std::string> paths;
};

LiveTemporaries& live() {
  static auto* registry = new LiveTemporaries;
  return *registry;
}

// Called with a CreationPermit held, right after the path was made.
void track(const std::string& path) {
  auto& reg = live();
  std::lock_guard lock(reg.mu);
  reg.paths.insert(path);
}

void untrack(const std::string& path) {
  if (path.empty()) return;
  auto& reg = live();
  std::lock_guard lock(reg.mu);
  if (auto it = reg.paths.find(path); it != reg.paths.end()) reg.paths.erase(it);
}

Error endingError(const std::string& op, const std::string& path) { return SystemError(op, path, ECANCELED); }

}  // namespace

CreationPermit::CreationPermit() {
  auto& reg = live();
  reg.creation.lock_shared();
  granted_ = !reg.ending;
}

CreationPermit::~CreationPermit() { live().creation.unlock_shared(); }

void RemoveLiveTemporaries() {
  auto& reg = live();
  {
    std::unique_lock end(reg.creation);
    reg.ending = true;
  }
  std::vector<std::string> paths;
  {
    std::lock_guard lock(reg.mu);
    paths.assign(reg.paths.begin(), reg.paths.end());
  }
  // Threads still at work may be writing into these directories while they
  // go (a removal then finds one not empty): passes until one finds nothing.
  for (int pass = 0; pass < 50; ++pass) {
    bool found = false;
    for (const auto& p : paths) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(p, ec))) continue;
      found = true;
      (void)RemoveTree(p);
    }
    if (!found) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Status RemoveTree(const std::string& path) { return StatusOf(TreeRemover(path).run()); }

std::string TempDirRoot() {
  std::string t = environment::Get("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

Expected<TempDir> TempDir::Create(const std::string& pattern, const std::string& parent) {
  std::string dir = parent.empty() ? TempDirRoot() : parent;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string p = candidateName(dir, pattern);
    CreationPermit permit;
    if (!permit.granted()) return Fail(endingError("mkdir", p));
    if (::mkdir(p.c_str(), 0700) == 0) {
      track(p);
      TempDir d;
      d.path_ = p;
      return d;
    }
    if (errno != EEXIST) return Fail(SystemError("mkdir", p, errno));
  }
  return Fail(Error::New("mkdir " + dir + ": too many attempts"));
}

TempDir::TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)), warn_(std::move(o.warn_)) { o.path_.clear(); }
TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    warn_ = std::move(o.warn_);
    o.path_.clear();
  }
  return *this;
}
TempDir::~TempDir() { remove(); }

namespace {

// A tree that could not be removed for want of descriptors (the walk needs
// up to three) stays tracked and is removed when the process ends, once the
// run that ran out has failed and let its descriptors go.
bool deferredForDescriptors(const Error& e) {
  if (!DescriptorShortageIn(e)) return false;
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(RemoveLiveTemporaries); });
  return true;
}

}  // namespace

Status TempDir::remove() {
  if (path_.empty()) return {};
  Error e = TreeRemover(path_).run();
  if (e && deferredForDescriptors(e)) {
    path_.clear();
    return {};
  }
  untrack(path_);
  path_.clear();
  if (e && warn_) warn_(e);
  return StatusOf(e);
}

std::string TempDir::release() {
  untrack(path_);
  std::string p = std::move(path_);
  path_.clear();
  return p;
}

Expected<TempFile> TempFile::Create(const std::string& pattern, const std::string& parent) {
  std::string dir = parent.empty() ? TempDirRoot() : parent;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string p = candidateName(dir, pattern);
    CreationPermit permit;
    if (!permit.granted()) return Fail(endingError("open", p));
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      track(p);
      TempFile f;
      f.path_ = p;
      f.fd_.reset(fd);
      return f;
    }
    if (errno != EEXIST && errno != EINTR) return Fail(SystemError("open", p, errno));
  }
  return Fail(Error::New("open " + dir + ": too many attempts"));
}

TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::move(o.fd_)), warn_(std::move(o.warn_)) {
  o.path_.clear();
}
TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
    warn_ = std::move(o.warn_);
    o.path_.clear();
  }
  return *this;
}
TempFile::~TempFile() { remove(); }

Status TempFile::close() { return fd_.close(path_); }

Status TempFile::remove() {
  (void)close();
  if (path_.empty()) return {};
  Error e;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) e = SystemError("remove", path_, errno);
  untrack(path_);
  path_.clear();
  if (e && warn_) warn_(e);
  return StatusOf(e);
}

std::string TempFile::release() {
  close();
  untrack(path_);
  std::string p = std::move(path_);
  path_.clear();
  return p;
}

}  // namespace tessary
