#pragma once
// Real Python fixtures made at test time with the machine's python3: wheels
// built with zipfile (METADATA, WHEEL, RECORD), virtual environments made by
// `python3 -m venv --without-pip`, offline pip installs, and SPDX documents.

#include <string>
#include <vector>

namespace tessary::testing {

struct WheelSpec {
  std::string name;     // distribution name as written in METADATA
  std::string version;
  std::string spdx;     // when set: .dist-info/sboms/sbom.spdx.json (PEP 770)
  std::string metadataExtra;  // lines added after the Name/Version headers
};

// Builds <dir>/<file name> (the PEP 427 name unless `fileName` is given) and
// returns its path.
std::string BuildWheel(const std::string& dir, const WheelSpec& spec, const std::string& fileName = "");

// python3 -m venv --without-pip <dir>; returns its site-packages directory.
std::string MakeVenv(const std::string& dir);

// Installs wheels offline with pip (--no-index --no-deps), into `target` with
// --target, or into the venv whose python is `python`. Returns pip's output;
// fails the test when pip does.
std::string PipInstallTarget(const std::vector<std::string>& wheels, const std::string& target);
std::string PipInstallIntoVenv(const std::string& venv, const std::vector<std::string>& wheels);

// Whether `python3 -m pip` works on this machine.
bool PipAvailable();

// A small SPDX 2.3 document: creators, and one package whose supplier (when
// not empty) is written as given.
std::string SpdxJson(const std::vector<std::string>& creators, const std::string& packageName,
                     const std::string& supplier = "");

// Runs a python3 script with arguments; returns standard output, fails the
// test on a non-zero exit.
std::string RunPython(const std::string& script, const std::vector<std::string>& args = {});

}  // namespace tessary::testing
