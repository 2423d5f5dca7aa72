/*
 * Turns Docker's login file into a Keychain and finds the credentials for one registry key.
 * Loading copies out the stored entries and the helper names but runs no helper; resolve() starts
 * a helper process when one applies and keeps nothing of its answer. Keys stay as written in the
 * file and are reduced to their host at lookup. An empty Credentials is a successful answer
 * meaning no login, while a broken file or a failing helper is an error.
 */
#include "image/docker_config.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include "image/errors.h"
#include "platform/base64.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace tessary::image {
namespace {

using json = nlohmann::json;

constexpr size_t kMaxConfigBytes = 4u << 20;
// What helpers print when they hold nothing for a server.
constexpr std::string_view kHelperNotFound = "credentials not found";

// "https://host/v1/", "http://host", "host/path" all name "host".
std::string hostOf(std::string key) {
  for (const char* scheme : {"https://", "http://"})
    if (strings::HasPrefix(key, scheme)) key = key.substr(std::string_view(scheme).size());
  return key.substr(0, key.find('/'));
}

std::string text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

Expected<Credentials> askHelper(const Ctx& ctx, const std::string& helper, const std::string& key) {
  std::string program = "docker-credential-" + helper;
  ProcessOptions opts;
  opts.stdinText = key;
  auto r = RunProcess(ctx, {program, "get"}, opts);
  if (!r.ok()) {
    // Both streams are searched for the phrase. The empty answer is a success, which lets
    // resolve() go on from the store to the file.
    if (strings::Contains(r.output.out, kHelperNotFound) || strings::Contains(r.output.err, kHelperNotFound))
      return Credentials{};
    // Only the helper's error stream is quoted: its standard output may hold a secret.
    std::string why = strings::TrimSpace(r.output.err);
    return Fail(MakeError(ErrorKind::Other, "credential helper " + program + " failed for " + key + ": " +
                                                r.error.message() + (why.empty() ? "" : " (" + why.substr(0, 200) + ")")));
  }
  auto doc = json::parse(r.output.out, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Fail(MakeError(ErrorKind::Other, "credential helper " + program + " gave an answer that is not JSON"));
  Credentials c;
  std::string user = text(doc, "Username"), secret = text(doc, "Secret");
  // Docker's convention: the user "<token>" marks an identity token.
  if (user == "<token>") c.identityToken = secret;
  else c.username = user, c.password = secret;
  return c;
}

}  // namespace

Expected<Keychain> Keychain::Load() {
  std::string dir;
  if (std::string d = environment::Get("DOCKER_CONFIG"); !d.empty()) {
    dir = d;
  } else if (std::string home = environment::Get("HOME"); !home.empty()) {
    dir = home + "/.docker";
  } else {
    return Keychain{};
  }
  return LoadFile(dir + "/config.json");
}

Expected<Keychain> Keychain::LoadFile(const std::string& path) {
  Keychain k;
  k.path_ = path;
  struct stat st {};
  // Only a file that does not exist means no logins; another stat failure, such as a directory
  // that may not be searched, is left for the read below to report.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return k;
  auto data = ReadFileLimited(path, kMaxConfigBytes);
  if (!data) return Fail(MakeError(ErrorKind::Other, "reading Docker configuration: " + data.error().message()));
  auto doc = json::parse(*data, nullptr, false);
  auto corrupt = [&](const std::string& why) {
    return Fail(MakeError(ErrorKind::Other, "invalid Docker configuration " + path + ": " + why));
  };
  if (doc.is_discarded() || !doc.is_object()) return corrupt("not a JSON object");
  if (auto auths = doc.find("auths"); auths != doc.end() && auths->is_object()) {
    for (const auto& [key, entry] : auths->items()) {
      if (!entry.is_object()) continue;
      Credentials c;
      c.username = text(entry, "username");
      c.password = text(entry, "password");
      if (std::string auth = text(entry, "auth"); !auth.empty()) {
        auto decoded = DecodeBase64(auth);
        auto colon = decoded ? decoded->find(':') : std::string::npos;
        // Base64 that does not decode was given npos above, so one test covers it and a text
        // without a colon. The message names the key but not the value, which may hold a password.
        if (colon == std::string::npos) return corrupt("the \"auth\" entry for " + key + " is not base64 of user:password");
        // The first colon splits, so "user:pa:ss" gives the password "pa:ss". These values replace
        // the plain username and password read above.
        c.username = decoded->substr(0, colon);
        c.password = decoded->substr(colon + 1);
      }
      c.identityToken = text(entry, "identitytoken");
      c.registryToken = text(entry, "registrytoken");
      k.auths_[key] = c;
    }
  }
  k.credsStore_ = text(doc, "credsStore");
  if (auto helpers = doc.find("credHelpers"); helpers != doc.end() && helpers->is_object())
    for (const auto& [host, name] : helpers->items())
      if (name.is_string()) k.credHelpers_[host] = name.get<std::string>();
  return k;
}

Expected<Credentials> Keychain::resolve(const Ctx& ctx, const std::string& key) const {
  // Docker's order: a helper for this registry, then the store for all,
  // then the file (where Docker would stop at the store, an entry in the
  // file is still better than pulling anonymously).
  std::string host = hostOf(key);
  // The first matching helper's answer is final, even an empty one: neither the store nor the file
  // is asked after it.
  for (const auto& [h, helper] : credHelpers_)
    if (h == key || hostOf(h) == host) return askHelper(ctx, helper, key);
  if (!credsStore_.empty()) {
    TRY_ASSIGN(auto c, askHelper(ctx, credsStore_, key));
    if (!c.empty()) return c;
  }
  // The exact key goes first because several entries may share a host; the loop after it takes the
  // first of them in key order.
  if (auto it = auths_.find(key); it != auths_.end()) return it->second;
  for (const auto& [k, c] : auths_)
    if (hostOf(k) == host) return c;
  return Credentials{};
}

}  // namespace tessary::image
