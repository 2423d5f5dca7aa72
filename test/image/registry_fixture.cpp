/*
 * Brings up a real docker-registry process for a test, with a token issuer beside it when asked,
 * and uploads image layouts from disk to it over HTTP. The Registry constructor turns its config
 * into a YAML file, launches the program and polls until it answers, so push can follow as soon as
 * construction returns. With token auth the TokenServer has to exist first and outlive the pushes,
 * because the config holds just a pointer to it and push asks it for a token. The registry
 * verifies those tokens with the certificate the TokenServer wrote to disk, so issuer and registry
 * have to agree on that file and on the service and issuer names.
 */
#include "registry_fixture.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures.h"
#include "platform/context.h"
#include "platform/process.h"
#include "support/ca.h"
#include "platform/gcc_string_warnings.h"

namespace fs = std::filesystem;

namespace tessary::image::testing {
namespace {

// JWT parts use the URL alphabet without padding. The bytes fb ff are "+/8=" in standard Base64
// and come out here as "-_8".
std::string base64url(const std::string& bytes) {
  std::string b = tessary::testing::Base64(bytes);
  for (auto& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// A failing program is recorded as a test failure but does not stop the caller, which goes on with
// whatever output was captured.
std::string run(const std::vector<std::string>& argv, const std::string& input = "") {
  ProcessOptions opts;
  opts.stdinText = input;
  auto r = RunProcess(Ctx::Background(), argv, opts);
  EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.error.message() << "\n" << r.output.err;
  return r.output.out;
}

// Parses what follows the first '?', so a form body needs a '?' put in front of it. A missing
// query, a missing name and an empty value all give "".
std::string queryParam(const std::string& target, const std::string& name) {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  httplib::Params params;
  // The parser also percent-decodes, so a scope sent as repository%3Aa%3Apull gets its colons back
  // before issue() looks for them.
  httplib::detail::parse_query_text(target.substr(q + 1), params);
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

}  // namespace

bool HaveRegistry() { return !LookPath("docker-registry").empty(); }

// Key and certificate are made before the server starts, since its handler signs with them. The
// handler captures this, so the object must stay where it was constructed and not be moved.
TokenServer::TokenServer(const std::string& dir, std::string user, std::string password)
    : dir_(dir), user_(std::move(user)), password_(std::move(password)) {
  key_ = dir_ + "/token-key.pem";
  cert_ = dir_ + "/token-cert.pem";
  // -nodes leaves the key unencrypted, so signing in issue() needs no passphrase.
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_, "-out", cert_, "-days", "2", "-subj",
       "/CN=tessary-token-issuer"});
  // The x5c header carries DER, not PEM, so this form is kept in memory for every token.
  certDer_ = run({"openssl", "x509", "-in", cert_, "-outform", "DER"});
  server_ = std::make_unique<tessary::testing::LoopbackServer>([this](const tessary::testing::RecordedRequest& r) {
    if (r.method == "POST") {
      // An identity token: the OAuth refresh-token grant.
      std::string form = "?" + r.body;
      if (queryParam(form, "grant_type") != "refresh_token" || queryParam(form, "refresh_token") != kRefreshToken)
        return tessary::testing::Reply::Status(401, R"({"details":"invalid refresh token"})");
      // The OAuth reply names the field access_token, while the GET reply below names it token,
      // which is the one push() reads.
      nlohmann::json body = {{"access_token", issue(queryParam(form, "scope"))}, {"expires_in", 300}};
      return tessary::testing::Reply::Ok(body.dump());
    }
    auto creds = r.basicAuth();
    if (!creds || creds->first != user_ || creds->second != password_)
      return tessary::testing::Reply::Status(401, R"({"details":"incorrect username or password"})");
    nlohmann::json body = {{"token", issue(queryParam(r.target, "scope"))}, {"expires_in", 300}};
    return tessary::testing::Reply::Ok(body.dump());
  });
}

// Grants whatever the scope asks for. A scope with fewer than two colons leaves the access list
// empty, so the token is validly signed but allows nothing.
std::string TokenServer::issue(const std::string& scope) const {
  // scope: "repository:<name>:<actions>"
  nlohmann::json access = nlohmann::json::array();
  // Cutting at the outer colons lets the name hold colons itself. For
  // "repository:tessary/test:pull,push" first is 10 and last is 23, giving the name "tessary/test"
  // and the actions "pull" and "push".
  auto first = scope.find(':'), last = scope.rfind(':');
  if (first != std::string::npos && last > first) {
    nlohmann::json actions = nlohmann::json::array();
    std::string list = scope.substr(last + 1);
    // p may equal list.size(), so an empty list or a trailing comma adds an empty action; the
    // break ends the loop after the last item.
    for (size_t p = 0; p <= list.size();) {
      auto comma = list.find(',', p);
      actions.push_back(list.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
      if (comma == std::string::npos) break;
      p = comma + 1;
    }
    access.push_back({{"type", scope.substr(0, first)}, {"name", scope.substr(first + 1, last - first - 1)}, {"actions", actions}});
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json header = {{"typ", "JWT"}, {"alg", "RS256"}, {"x5c", {tessary::testing::Base64(certDer_)}}};
  // exp matches the expires_in of 300 in the replies, and nbf lies 10 seconds back so that a token
  // is valid at once. Two tokens for one scope issued within the same second share their jti.
  nlohmann::json claims = {{"iss", kIssuer}, {"sub", user_}, {"aud", kService}, {"exp", now + 300}, {"nbf", now - 10},
                           {"iat", now}, {"jti", std::to_string(now) + scope}, {"access", access}};
  // The signature covers this exact text, so header and claims must be sent as encoded here and
  // not serialised a second time.
  std::string input = base64url(header.dump()) + "." + base64url(claims.dump());
  std::string signature = run({"openssl", "dgst", "-sha256", "-sign", key_}, input);
  return input + "." + base64url(signature);
}

Registry::Registry(const tessary::testing::TestDir& dir, const RegistryConfig& config) : config_(config) {
  // This port number is just a suffix that tells registry directories apart; the port listened on
  // is picked separately below.
  std::string root = dir.path() + "/registry-" + std::to_string(FreePort());
  storage_ = root + "/storage";
  fs::create_directories(storage_);
  int port = FreePort();
  host_ = "127.0.0.1:" + std::to_string(port);
  std::ofstream yml(root + "/config.yml");
  yml << "version: 0.1\nlog:\n  level: warn\n  accesslog:\n    disabled: true\n"
      << "storage:\n  filesystem:\n    rootdirectory: " << storage_ << "\n  maintenance:\n    uploadpurging:\n      enabled: false\n"
      << "http:\n  addr: " << host_ << "\n  secret: tessary-test-secret\n";
  // These lines are indented as children of http, so they must come right after that section,
  // before another top-level key is written.
  if (config.tls)
    yml << "  tls:\n    certificate: " << config.tls->certPath << "\n    key: " << config.tls->keyPath << "\n";
  if (config.auth == RegistryConfig::Auth::Htpasswd) {
    // The registry accepts bcrypt entries only, hence METHOD_BLOWFISH. rounds=16 means a cost of
    // 4, the lowest bcrypt allows, which keeps each login check quick.
    std::string hash = run({"python3", "-W", "ignore", "-c",
                            "import crypt,sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)))",
                            config.password});
    std::ofstream(root + "/htpasswd") << config.user << ":" << hash;
    yml << "auth:\n  htpasswd:\n    realm: tessary-test\n    path: " << root << "/htpasswd\n";
  } else if (config.auth == RegistryConfig::Auth::Token) {
    // config.tokens must point to a live TokenServer here. Service and issuer have to equal the
    // aud and iss claims that issue() writes, or the registry refuses the tokens.
    yml << "auth:\n  token:\n    realm: " << config.tokens->realm() << "\n    service: " << TokenServer::kService
        << "\n    issuer: " << TokenServer::kIssuer << "\n    rootcertbundle: " << config.tokens->certPath() << "\n";
  }
  if (!config.redirectBaseURL.empty())
    yml << "middleware:\n  storage:\n    - name: redirect\n      options:\n        baseurl: " << config.redirectBaseURL << "\n";
  // Flushes the file before the process starts and reads it.
  yml.close();
  process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{"docker-registry", "serve", root + "/config.yml"},
                                                 root + "/registry.log");
  httplib::Client client((config.tls ? "https://" : "http://") + host_);
  client.enable_server_certificate_verification(false);
  client.set_connection_timeout(1);
  // Any HTTP answer counts as ready, including the 401 of a registry that wants a login. The
  // sleeps add up to 15 seconds at most, and a process that has exited ends the wait early.
  for (int i = 0; i < 150; ++i) {
    if (auto res = client.Get("/v2/")) return;
    if (!process_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "docker-registry did not start:\n" << Slurp(root + "/registry.log");
}

// Drops the seven characters of "sha256:" and follows the registry's storage layout, which groups
// blobs by their first two hex digits: sha256:ab12... lies in ab/ab12.../data.
std::string Registry::blobFile(const std::string& digest) const {
  std::string hex = digest.substr(7);
  return storage_ + "/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
}

// A failed ASSERT inside one of the lambdas leaves that lambda alone, so later uploads are still
// tried and may report failures of their own.
void Registry::push(const std::string& layoutDir, const std::string& repository, const std::string& tag) const {
  httplib::Client client((config_.tls ? "https://" : "http://") + host_);
  client.enable_server_certificate_verification(false);
  httplib::Headers auth;
  if (config_.auth == RegistryConfig::Auth::Htpasswd) {
    auth = {httplib::make_basic_authentication_header(config_.user, config_.password)};
  } else if (config_.auth == RegistryConfig::Auth::Token) {
    auto realm = config_.tokens->realm();
    httplib::Client tokens(realm.substr(0, realm.find('/', 8)));
    tokens.set_basic_auth(config_.user, config_.password);
    auto res = tokens.Get("/token?service=" + std::string(TokenServer::kService) + "&scope=repository:" + repository + ":pull,push");
    ASSERT_TRUE(res && res->status == 200) << "no push token";
    auth = {{"Authorization", "Bearer " + nlohmann::json::parse(res->body)["token"].get<std::string>()}};
  }
  // Uploads in two steps: the POST opens a session and names its Location, then one PUT sends the
  // whole content there with the digest that the registry checks it against.
  auto blob = [&](const std::string& digest) {
    std::string data = Slurp(layoutDir + "/blobs/sha256/" + digest.substr(7));
    auto start = client.Post("/v2/" + repository + "/blobs/uploads/", auth, "", "application/octet-stream");
    ASSERT_TRUE(start && start->status == 202) << (start ? start->body : "no answer");
    std::string location = start->get_header_value("Location");
    // The client is already bound to the host, so an absolute Location is reduced to its path and
    // query. That query may hold upload state, in which case the digest is appended with '&'
    // instead of '?'.
    if (location.rfind("http", 0) == 0) location = location.substr(location.find('/', 8));
    TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
    location += (location.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + digest;
    TESSARY_GCC12_STRING_FALSE_POSITIVE_END
    auto put = client.Put(location, auth, data, "application/octet-stream");
    ASSERT_TRUE(put && put->status == 201) << (put ? put->body : "no answer");
  };
  // Uploads depth first, because the registry refuses a manifest whose blobs or child manifests it
  // does not hold yet. Children go up under their digests and the outermost one under the tag. It
  // is a std::function so that it can call itself.
  std::function<void(const nlohmann::json&, const std::string&)> manifest = [&](const nlohmann::json& desc,
                                                                                const std::string& as) {
    std::string digest = desc["digest"], type = desc["mediaType"];
    std::string data = Slurp(layoutDir + "/blobs/sha256/" + digest.substr(7));
    auto doc = nlohmann::json::parse(data);
    if (doc.contains("manifests")) {
      for (const auto& m : doc["manifests"]) manifest(m, m["digest"]);
    } else {
      blob(doc["config"]["digest"]);
      for (const auto& l : doc["layers"]) blob(l["digest"]);
    }
    // Sends the bytes as read and not a new dump of doc, whose different formatting would change
    // the digest.
    auto put = client.Put("/v2/" + repository + "/manifests/" + as, auth, data, type);
    ASSERT_TRUE(put && put->status == 201) << (put ? put->body : "no answer");
  };
  auto index = nlohmann::json::parse(Slurp(layoutDir + "/index.json"));
  manifest(index["manifests"][0], tag);
}

// The path is returned even when tar fails; run() has then recorded the failure.
std::string Unpack(const tessary::testing::TestDir& dir, const std::string& tarball, const std::string& name) {
  std::string out = dir.path() + "/" + name;
  fs::create_directories(out);
  run({"tar", "-xf", tarball, "-C", out});
  return out;
}

}  // namespace tessary::image::testing
