#pragma once
// Shared set-up of the inventory tests: running `tessary inventory` against
// loopback servers and comparing the written file with golden files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/testenv.h"

namespace tessary::testing {

inline bool Has(const std::string& s, const std::string& needle) { return s.find(needle) != std::string::npos; }

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline RunOptions Options(std::map<std::string, std::string> env, std::optional<std::string> cwd = std::nullopt) {
  RunOptions opts;
  opts.env = std::move(env);
  opts.cwd = std::move(cwd);
  return opts;
}

// Hidden files in `dir`: what a write staged beside its target and left behind.
inline std::vector<std::string> StagedFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name[0] == '.') names.push_back(name);
  }
  return names;
}

// The golden file `name`, with "@URL@" replaced by `url`.
inline std::string Golden(const std::string& name, const std::string& url) {
  std::string text = ReadFile(std::string(TESSARY_SOURCE_DIR) + "/test/inventory/golden/" + name);
  EXPECT_FALSE(text.empty()) << "missing golden file " << name;
  for (auto at = text.find("@URL@"); at != std::string::npos; at = text.find("@URL@", at + url.size()))
    text.replace(at, 5, url);
  return text;
}

// One AQL hit as the service writes it, with the members the generators ignore.
inline std::string AQLHit(const std::string& repo, const std::string& path, const std::string& name) {
  return R"({"repo":")" + repo + R"(","path":")" + path + R"(","name":")" + name +
         R"(","type":"file","size":1024,"created":"2024-01-01T00:00:00.000Z","modified":"2024-01-01T00:00:00.000Z",)"
         R"("actual_md5":"d41d8cd98f00b204e9800998ecf8427e","actual_sha1":"da39a3ee5e6b4b0d3255bfef95601890afd80709",)"
         R"("depth":4,"originalPath":""})";
}

// An AQL answer holding `hits`, with the "range" member.
inline std::string AQLAnswer(const std::vector<std::string>& hits) {
  std::string body = "{\n\"results\" : [ ";
  for (size_t i = 0; i < hits.size(); ++i) body += (i ? ",\n" : "") + hits[i];
  body += " ],\n\"range\" : {\"start_pos\" : 0, \"end_pos\" : " + std::to_string(hits.size()) +
          ", \"total\" : " + std::to_string(hits.size()) + "}\n}";
  return body;
}

}  // namespace tessary::testing
