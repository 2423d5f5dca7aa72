/*
 * Builds the image fixtures on first use and reads files and layers whole for the tests.
 * Fixtures() keeps the directory for the life of the process, while a lock file and a stamp beside
 * and inside it coordinate separate processes. FactsOf() reads each layer through
 * ReadUncompressed(), so its tar digest comes from the content itself.
 */
#include "fixtures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "image/digest.h"
#include "platform/context.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace tessary::image::testing {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string& Fixtures() {
  static const std::string dir = [] {
    std::string script = std::string(TESSARY_SOURCE_DIR) + "/test/image/make-images";
    std::string root = fs::read_symlink("/proc/self/exe").parent_path().string() + "/image-fixtures";
    fs::create_directories(root);
    // Test processes run in parallel: one builds, the others wait on the lock.
    int lock = ::open((root + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ::flock(lock, LOCK_EX);
    std::string stamp = DigestOf(Slurp(script));
    // A missing stamp reads as "", which differs from the digest, so a first run builds just as a
    // changed script does.
    if (Slurp(root + "/.stamp") != stamp) {
      auto r = RunProcess(Ctx::Background(), {script, root});
      if (!r.ok()) {
        ADD_FAILURE() << "make-images failed: " << r.error.message() << "\n" << r.output.err;
      } else {
        // Written only after success, so the next process tries a failed build again.
        std::ofstream(root + "/.stamp") << stamp;
      }
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return root;
  }();
  return dir;
}

std::string Fixture(const std::string& name) { return Fixtures() + "/" + name; }

std::string ReadUncompressed(const Layer& layer) {
  auto s = layer.uncompressed(Ctx::Background());
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return "";
  }
  std::string out;
  auto st = Drain(**s, [&](const char* p, size_t n) {
    out.append(p, n);
    return Status();
  });
  // What was read before the error is still returned; the test is already marked as failed.
  if (!st) ADD_FAILURE() << st.error().message();
  return out;
}

std::vector<LayerFacts> FactsOf(const Image& image) {
  std::vector<LayerFacts> out;
  for (const auto& l : image.layers) out.push_back({l.digest(), l.diffID(), DigestOf(ReadUncompressed(l)), l.size()});
  return out;
}

void CopyFile(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace tessary::image::testing
