#include "support.h"

#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/environment.h"

namespace tessary::fuzz {
namespace {

namespace fs = std::filesystem;

// The sandbox is made once per process, with TMPDIR pointing into it so that
// every temporary the code under test makes is visible to the checks; it is
// removed when the process ends normally (a crash leaves it for inspection).
struct Sandbox {
  std::string root, tmp, work;

  Sandbox() {
    // In memory where there is a tmpfs: every input creates and removes files,
    // and on a busy disk that, not the parsers, would set the pace.
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                    : fs::temp_directory_path();
    std::string pattern = (base / "tessary-fuzz-XXXXXX").string();
    Check(::mkdtemp(pattern.data()) != nullptr, "cannot create the sandbox directory");
    root = pattern;
    tmp = root + "/tmp";
    work = root + "/work";
    fs::create_directory(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // No user configuration or local Maven repository reaches the parsers.
    ::setenv("HOME", root.c_str(), 1);
    environment::TakeSnapshot();
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Sandbox& TheSandbox() {
  static Sandbox sandbox;
  return sandbox;
}

std::string Listing(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out += "  " + it->path().string() + "\n";
  }
  return out;
}

}  // namespace

void Check(bool condition, std::string_view what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

Scratch::Scratch() {
  const Sandbox& sandbox = TheSandbox();
  path_ = sandbox.work;
  std::error_code ec;
  fs::remove_all(path_, ec);
  Check(fs::create_directory(path_, ec), "cannot create the scratch directory");
}

Scratch::~Scratch() {
  const Sandbox& sandbox = TheSandbox();
  std::error_code ec;
  bool tmpEmpty = fs::is_empty(sandbox.tmp, ec);
  if (!tmpEmpty) std::fprintf(stderr, "left in the temporary directory:\n%s", Listing(sandbox.tmp).c_str());
  Check(tmpEmpty, "a temporary file or directory was left behind");
  for (const auto& entry : fs::directory_iterator(sandbox.root, ec)) {
    std::string name = entry.path().filename().string();
    if (name != "tmp" && name != "work") std::fprintf(stderr, "written outside: %s\n", entry.path().c_str());
    Check(name == "tmp" || name == "work", "something was written outside the scratch directory");
  }
  fs::remove_all(path_, ec);
}

std::string Scratch::write(const std::string& name, std::string_view data) const {
  std::string p = path_ + "/" + name;
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  Check(static_cast<bool>(out), "cannot write the input file");
  return p;
}

void WriteStoredZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  Check(za != nullptr, "zip_open");
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    Check(src != nullptr, "zip_source_buffer");
    zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_RAW);
    if (index < 0) {
      zip_source_free(src);
      continue;  // a name libzip itself refuses: leave the entry out
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  Check(zip_close(za) == 0, "zip_close");
}

std::pair<std::string_view, std::string_view> SplitOnce(std::string_view data, std::string_view separator) {
  size_t at = data.find(separator);
  if (at == std::string_view::npos) return {data, {}};
  return {data.substr(0, at), data.substr(at + separator.size())};
}

}  // namespace tessary::fuzz
