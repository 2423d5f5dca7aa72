#include "support/python_env.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/context.h"
#include "platform/process.h"

namespace tessary::testing {
namespace {

// Writes a wheel as pip's own tools lay it out: the package, then
// <name>-<version>.dist-info with METADATA, WHEEL and a RECORD of hashes.
constexpr const char* kBuildWheel = R"PY(
import base64, hashlib, sys, zipfile
path, name, version, spdx, extra = sys.argv[1:6]
dist = name.replace("-", "_")
info = "%s-%s.dist-info" % (dist, version)
files = {
    "%s/__init__.py" % dist.lower(): "VERSION = %r\n" % version,
    info + "/METADATA": "Metadata-Version: 2.1\nName: %s\nVersion: %s\n%s\nA test package.\n" % (name, version, extra),
    info + "/WHEEL": "Wheel-Version: 1.0\nGenerator: tessary-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
if spdx:
    files[info + "/sboms/sbom.spdx.json"] = spdx
record = []
for n, data in files.items():
    digest = base64.urlsafe_b64encode(hashlib.sha256(data.encode()).digest()).rstrip(b"=").decode()
    record.append("%s,sha256=%s,%d" % (n, digest, len(data.encode())))
record.append(info + "/RECORD,,")
files[info + "/RECORD"] = "\n".join(record) + "\n"
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    for n, data in files.items():
        z.writestr(n, data)
)PY";

// Reports nothing itself, so callers decide whether a failure matters.
ProcessResult run(const std::vector<std::string>& argv) {
  return RunProcess(Ctx::Background().withTimeout(std::chrono::seconds(120)), argv, {});
}

std::string checked(const std::vector<std::string>& argv) {
  auto r = run(argv);
  if (!r.ok()) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    ADD_FAILURE() << line << ": " << r.error.message() << "\n" << r.output.out << r.output.err;
  }
  // Standard output comes first and standard error after it, not in the order they were written.
  return r.output.out + r.output.err;
}

}  // namespace

std::string RunPython(const std::string& script, const std::vector<std::string>& args) {
  // With -c, sys.argv[0] is "-c", so the script finds `args` from sys.argv[1] on.
  std::vector<std::string> argv{"python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv);
  if (!r.ok()) ADD_FAILURE() << "python3: " << r.error.message() << "\n" << r.output.err;
  // Standard error is left out so that callers can use the result as a value, as MakeVenv does
  // with a path.
  return r.output.out;
}

std::string BuildWheel(const std::string& dir, const WheelSpec& spec, const std::string& fileName) {
  std::string name = fileName;
  if (name.empty()) {
    // A wheel's file name uses '-' between its fields, so dashes in the name become underscores:
    // my-pkg 1.0 gives my_pkg-1.0-py3-none-any.whl. The script makes the same replacement for the
    // dist-info directory.
    std::string dist = spec.name;
    for (char& c : dist)
      if (c == '-') c = '_';
    name = dist + "-" + spec.version + "-py3-none-any.whl";
  }
  std::string path = dir + "/" + name;
  RunPython(kBuildWheel, {path, spec.name, spec.version, spec.spdx, spec.metadataExtra});
  return path;
}

std::string MakeVenv(const std::string& dir) {
  checked({"python3", "-m", "venv", "--without-pip", dir});
  // The glob finds the directory whatever the Python version in its name. end='' keeps a newline
  // out of the returned path. If nothing matches, the index raises, the test fails and the result
  // is empty.
  return RunPython("import sys, glob; print(glob.glob(sys.argv[1] + '/lib/python*/site-packages')[0], end='')", {dir});
}

// Uses run() rather than checked(), so a machine without pip gives false instead of a failed test.
bool PipAvailable() { return run({"python3", "-m", "pip", "--version"}).ok(); }

std::string PipInstallTarget(const std::vector<std::string>& wheels, const std::string& target) {
  std::vector<std::string> argv{"python3", "-m", "pip", "install", "--quiet", "--no-index", "--no-deps",
                                "--disable-pip-version-check", "--no-compile", "--target", target};
  // Wheels go last, since --target takes the argument right after it.
  argv.insert(argv.end(), wheels.begin(), wheels.end());
  return checked(argv);
}

std::string PipInstallIntoVenv(const std::string& venv, const std::vector<std::string>& wheels) {
  // The venv has no pip of its own (--without-pip): the machine's pip
  // installs into it through --prefix, as it would for the venv's python.
  std::vector<std::string> argv{"python3", "-m", "pip", "install", "--quiet", "--no-index", "--no-deps",
                                "--disable-pip-version-check", "--no-compile", "--prefix", venv};
  argv.insert(argv.end(), wheels.begin(), wheels.end());
  return checked(argv);
}

std::string SpdxJson(const std::vector<std::string>& creators, const std::string& packageName,
                     const std::string& supplier) {
  nlohmann::json pkg = {{"name", packageName}, {"SPDXID", "SPDXRef-Package"}, {"versionInfo", "1.0"}};
  // With no supplier the key is absent, not present with an empty string.
  if (!supplier.empty()) pkg["supplier"] = supplier;
  nlohmann::json doc = {{"spdxVersion", "SPDX-2.3"},
                        {"SPDXID", "SPDXRef-DOCUMENT"},
                        {"name", packageName},
                        {"creationInfo", {{"created", "2024-01-01T00:00:00Z"}, {"creators", creators}}},
                        {"packages", {pkg}}};
  // nlohmann::json sorts object keys and the creation time is fixed, so the same arguments give
  // the same text.
  return doc.dump(2);
}

}  // namespace tessary::testing
