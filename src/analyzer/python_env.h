#pragma once
// Recognisers for installed Python environments.

#include <string>

namespace tessary::analyzer {

// A virtual environment: pyvenv.cfg, lib/python*/site-packages, Lib/site-packages,
// bin/activate or Scripts/activate.bat exists.
bool IsPythonVirtualEnv(const std::string& dir);

// A site-packages directory: its name says so, or it holds at least two
// .dist-info/.egg-info directories, or one beside a packaging tool's directory.
bool IsPythonSitePackagesDir(const std::string& dir);

}  // namespace tessary::analyzer
