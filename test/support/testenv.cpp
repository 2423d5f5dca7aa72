/*
 * Builds the private directory tree of a test, computes the environment of the tessary binary,
 * runs it and turns the result into output and an exit code. RunTessary takes its environment from
 * TessaryEnvironment, which points TMPDIR, HOME, the cache and the front of PATH into the TestDir;
 * the TestDir must therefore outlive the run. What the run leaves in tmp() can then be read with
 * leftovers(). The remaining functions prepare text for comparisons.
 */
#include <regex>
#include "support/testenv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/context.h"
#include "platform/process.h"
#include "platform/tempfs.h"

extern char** environ;
namespace fs = std::filesystem;

namespace tessary::testing {

TestDir::TestDir() {
  std::string root = fs::temp_directory_path().string();
  std::string pattern = root + "/tessary-test-XXXXXX";
  // mkdtemp overwrites the six X in place, so it needs a writable buffer ending in a NUL, which
  // the string's iterators do not supply.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) std::abort();
  path_ = buf.data();
  fs::create_directories(tmp());
  fs::create_directories(bin());
  fs::create_directories(path_ + "/home");
}

TestDir::~TestDir() {
  std::error_code ec;
  // Undo permission changes tests may have made so everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // An entry is visited before the iterator descends into it, so adding owner rights here lets
    // the next increment open a directory a test had locked. is_directory follows links: without
    // the symlink check, the rights of a directory outside the tree could change.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TestDir::write(const std::string& relative, const std::string& content, int mode) const {
  std::string p = path_ + "/" + relative;
  fs::create_directories(fs::path(p).parent_path());
  // The unnamed stream is closed at the end of this statement, so the content is on file before
  // the mode is set and before a caller executes a script written here.
  std::ofstream(p, std::ios::binary) << content;
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

std::string TestDir::writeProgram(const std::string& name, const std::string& script) const {
  return write("bin/" + name, script, 0755);
}

std::vector<std::string> TestDir::leftovers() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(tmp(), ec)) names.push_back(e.path().filename().string());
  return names;
}

std::vector<std::string> TessaryEnvironment(const TestDir& dir, const RunOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=', since values may hold more of them: "A=b=c" gives A the value
    // "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env.erase("NO_COLOR");
  // Settings of the calling shell would otherwise change what the binary does and make results
  // depend on the machine.
  for (const auto& k : {"TESSARY_REMOTE_TIMEOUT", "TESSARY_ANALYSIS_TIMEOUT", "TESSARY_IMAGE_PULL_TIMEOUT",
                        "TESSARY_PARENT", "TESSARY_OUTPUT", "TESSARY_VERBOSE", "TESSARY_DETAILED", "TESSARY_TIMEOUT",
                        "ORVCLI_AUTH_TOKEN", "JFROG_API_KEY", "CLOUDSMITH_API_KEY", "ARTIFACT_API_KEY",
                        "TESSARY_ECOSYSTEMS_URL", "TESSARY_CLOUDSMITH_API_URL", "TESSARY_CLOUDSMITH_DOWNLOAD_URL",
                        "TESSARY_JAVA_CERT_IDENTITY", "TESSARY_PYTHON_CERT_IDENTITY", "TESSARY_OIDC_ISSUER",
                        "TESSARY_REGISTRY_HOST", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                        "no_proxy", "ALL_PROXY", "all_proxy", "TESSARY_CACHE_DIR", "TESSARY_CACHE_URL",
                        "TESSARY_CACHE_KEY", "TESSARY_CACHE_KEY_FILE", "TESSARY_CACHE_PASSWORD",
                        "TESSARY_CACHE_MAX_SIZE", "TESSARY_CACHE_NOT_PUBLISHED_TTL", "TESSARY_CACHE_VERIFIED_TTL"})
    env.erase(k);
  // Each run asks the vendor as a cold run does, unless a test of the cache
  // unsets this; the cache it would use stays inside the test's directory.
  env["TESSARY_NO_CACHE"] = "true";
  env["XDG_CACHE_HOME"] = dir.path() + "/cache";
  // The right side is evaluated before env["PATH"] on the left creates an entry, so count() still
  // tells whether a PATH was inherited.
  env["PATH"] = dir.bin() + ":" + (env.count("PATH") ? env["PATH"] : std::string("/usr/bin:/bin"));
  env["TMPDIR"] = dir.tmp();
  env["HOME"] = dir.path() + "/home";
  // Applied after the defaults, so a test can drop or replace those too; a name in both unset and
  // env ends up set.
  for (const auto& k : opts.unset) env.erase(k);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

RunOutput RunTessary(const TestDir& dir, const std::vector<std::string>& args, const RunOptions& opts) {
  ProcessOptions po;
  po.environment = TessaryEnvironment(dir, opts);
  po.workingDir = opts.cwd;

  std::vector<std::string> argv{TESSARY_BINARY};
  // The shell takes the binary's path as $0 and the arguments appended below as $@. exec replaces
  // the shell, so the exit status is the binary's own.
  if (opts.closeStdout) argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", TESSARY_BINARY};
  if (opts.killAfterSeconds > 0) argv = {"timeout", "-s", "KILL", std::to_string(opts.killAfterSeconds), TESSARY_BINARY};
  // The launcher goes in front of whatever was chosen above, and the arguments go last, so they
  // reach the binary in all forms.
  argv.insert(argv.begin(), opts.launcher.begin(), opts.launcher.end());
  argv.insert(argv.end(), args.begin(), args.end());
  Ctx ctx = Ctx::Background().withTimeout(std::chrono::seconds(opts.timeoutSeconds));
  auto res = RunProcess(ctx, argv, po);
  RunOutput out;
  out.out = res.output.out;
  out.err = res.output.err;
  // A failure that is no ExitError, such as one without an exit status, leaves exitCode at -1 and
  // adds its message to err.
  if (!res.error) out.exitCode = 0;
  else if (auto* exit = res.error.find<ExitError>()) out.exitCode = exit->exitCode;
  else out.err += "\n[test harness] " + res.error.message();
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string WithStableTemporaryNames(const std::string& report) {
  // The group keeps the lower-case words, and the run of six or more letters or digits after them
  // becomes X: "tessary-image-aB3dE9" turns into "tessary-image-X".
  static const std::regex temporary(R"((tessary-(?:[a-z]+-)*)[0-9A-Za-z]{6,})");
  return std::regex_replace(report, temporary, "$1X");
}

size_t CountOccurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Matches do not overlap: "aa" occurs once in "aaa". The needle must not be empty, because the
  // search advances by its length.
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

}  // namespace tessary::testing
