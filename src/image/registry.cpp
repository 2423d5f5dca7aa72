/*
 * Pulls an image's description from a registry and hands out layers that fetch their bytes later.
 * OpenFromRegistry resolves the login, pings to settle scheme and challenge, then reads the
 * manifest, through an index if need be, and the configuration. The manifest, configuration and
 * blob requests run through one Session, which adds authorization, follows redirects and retries.
 * Each layer's source holds the Session by shared pointer, so the Session outlives the call, and
 * reading a layer opens a BlobStream on it. ping() has to succeed first, since url() and get()
 * build on the base address it sets.
 */
#include "image/registry.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <mutex>
#include <optional>

#include "image/digest.h"
#include "image/errors.h"
#include "image/registry_auth.h"
#include "image/transfer.h"
#include "platform/environment.h"
#include "platform/http.h"
#include "platform/strings.h"

namespace tessary::image {
namespace {

constexpr size_t kMaxManifest = 4u << 20;
constexpr size_t kMaxConfig = 8u << 20;
constexpr size_t kMaxErrorBody = 64u << 10;
constexpr int kMaxRedirects = 10;
constexpr auto kMaxBackoff = std::chrono::seconds(4);
constexpr auto kTlsProbeTimeout = std::chrono::seconds(10);

std::string statusLine(int status) {
  std::string reason = http::StatusText(status);
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

bool isTransientStatus(int status) { return status == 429 || status >= 500; }

bool isTransient(const Error& e) {
  const auto* t = e.find<http::TransportError>();
  return t && t->transient;
}

bool isLoopbackHost(std::string host) {
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.find(']') - 1);
  else host = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
  if (strings::ToLower(host) == "localhost") return true;
  unsigned char buf[16];
  // The address is in network order, so its first byte is the leading number and every IPv4
  // address that starts with 127 counts. The 16 byte buffer fits either family.
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(buf, one, 16) == 0;
  }
  return false;
}

// The registry's own words from an error body ({"errors":[{"code","message"}]}).
std::string registryWords(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "";
  auto errs = doc.find("errors");
  if (errs == doc.end() || !errs->is_array() || errs->empty() || !(*errs)[0].is_object()) return "";
  const auto& e = (*errs)[0];
  std::string code = e.value("code", ""), message = e.value("message", "");
  if (code.empty()) return message;
  return message.empty() ? code : code + ": " + message;
}

// Holds what the requests of one pull share: the login, the last challenge and the base address.
// mu_ covers challenge_ alone; base_ is written by ping() without it, so ping() must be over
// before other threads use the session.
class Session : public std::enable_shared_from_this<Session> {
public:
  Session(const Ctx& pullCtx, Reference ref, const RegistryOptions& opts, Credentials creds)
      : pullCtx_(pullCtx), ref_(std::move(ref)), opts_(opts), auth_(std::move(creds), pullCtx),
        scope_("repository:" + ref_.repository + ":pull") {}

  const Reference& ref() const { return ref_; }
  const RegistryOptions& options() const { return opts_; }
  std::string url(const std::string& path) const { return base_ + "/v2/" + ref_.repository + path; }

  // Finds the scheme and the registry's challenge with GET /v2/.
  Status ping(const Ctx& ctx) {
    const std::string host = ref_.apiHost();
    // Entries in insecureHosts are compared whole with the API host, so a port has to be part of
    // the entry. For other hosts the loop stops after https and a failure there is final.
    bool plainAllowed = isLoopbackHost(host) ||
                        std::find(opts_.insecureHosts.begin(), opts_.insecureHosts.end(), host) != opts_.insecureHosts.end();
    Error failure;  // the failure told when no scheme answers
    for (const char* scheme : {"https", "http"}) {
      if (std::string(scheme) == "http" && !plainAllowed) break;
      base_ = std::string(scheme) + "://" + host;
      // Where plain HTTP may follow, the TLS probe gets one short try: a
      // server that does not speak TLS may never answer the handshake.
      bool probe = plainAllowed && std::string(scheme) == "https";
      Ctx probeCtx = probe ? ctx.withTimeout(kTlsProbeTimeout) : ctx.withCancel();
      CancelGuard endProbe(probeCtx);
      auto resp = sendWithRetries(probeCtx, base_ + "/v2/", {}, probe ? 1 : opts_.maxAttempts);
      if (!resp) {
        // Where plain HTTP follows the probe, its failure is the one to
        // tell (such registries are reached over HTTP, not TLS); a time
        // limit or an interruption is told as what it is.
        failure = resp.error();
        // The probe's own 10 second limit ends probeCtx but not ctx or the pull, so it falls
        // through to plain HTTP. When ctx or the pull has ended, trying another scheme would be
        // pointless and the loop stops.
        Error ended = ctx.err() ? ctx.err() : pullCtx_.err();
        if (ended) {
          if (!failure.is(ended)) failure = Error::WithCause(ended.message(), ended);
          break;
        }
        continue;
      }
      // Any HTTP answer settles the scheme, an error status included; a 401 is the expected way to
      // learn the challenge. Later requests can then carry authorization from the start.
      if ((*resp)->status() == 401) setChallenge(ParseChallenges((*resp)->headers("WWW-Authenticate")));
      return {};
    }
    return Fail(MakeError(KindOf(failure), "pinging registry " + host + ": " + failure.message(), failure));
  }

  // GETs `url` with the registry's credentials, answering challenges,
  // following redirects (credentials only to the registry's own origin) and
  // retrying transient failures. Any final status is returned to the caller.
  Expected<std::unique_ptr<HttpResponse>> get(const Ctx& ctx, const std::string& start,
                                             std::vector<http::Header> headers) {
    bool answered = false;
    for (;;) {
      std::string target = start;
      std::unique_ptr<HttpResponse> resp;
      for (int hop = 0;; ++hop) {
        // Hop 0 is the first request, so hops 1 to 10 follow redirects and an eleventh redirect
        // fails. Query strings are left out of the texts, as redirect targets often carry
        // signatures there.
        if (hop > kMaxRedirects) return Fail(MakeError(ErrorKind::Other, "GET \"" + http::URLWithoutQuery(start) + "\": stopped after 10 redirects"));
        // A fresh copy for each hop keeps the Authorization of one hop from going along to the
        // next, which may be another host such as blob storage.
        auto hdrs = headers;
        if (http::SameOrigin(target, base_)) {
          TRY_ASSIGN(auto authorization, authorization(ctx));
          if (!authorization.empty()) hdrs.push_back({"Authorization", authorization});
        }
        TRY_ASSIGN(resp, sendWithRetries(ctx, target, hdrs));
        int status = resp->status();
        std::string location = resp->header("Location");
        if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) && !location.empty()) {
          auto next = http::ResolveReference(target, location);
          if (!next) return Fail(MakeError(ErrorKind::Other, "GET \"" + http::URLWithoutQuery(target) + "\": " + next.error().message()));
          target = *next;
          continue;
        }
        break;
      }
      // `answered` allows one more round per call, so a registry that refuses the new token too
      // cannot cause an endless loop; its 401 goes to the caller.
      if (resp->status() == 401 && http::SameOrigin(target, base_) && !answered) {
        // A first or changed challenge (a token for another scope, or one that expired).
        answered = true;
        // The token is dropped before the challenge is replaced, because forgetToken() looks it up
        // by the old challenge. If the answer has no bearer or basic challenge, the old one stays
        // and is tried again.
        forgetToken();
        setChallenge(ParseChallenges(resp->headers("WWW-Authenticate")));
        if (challenge()) continue;
      }
      return resp;
    }
  }

  // The failure a non-success answer means.
  Error statusError(HttpResponse& resp, const std::string& what) {
    int status = resp.status();
    auto body = resp.readAll(kMaxErrorBody);
    std::string words = body ? registryWords(*body) : "";
    std::string detail = statusLine(status) + (words.empty() ? "" : " (" + words + ")");
    if (status == 401 || status == 403)
      return MakeError(ErrorKind::Unauthorized, what + ": authentication required: " + detail);
    if (status == 404) return MakeError(ErrorKind::NotFound, what + ": not found: " + detail);
    return MakeError(ErrorKind::Other, what + ": " + detail);
  }

  // Sleeps before attempt `attempt` + 1; false when a context ended first.
  bool backoff(const Ctx& ctx, int attempt, const std::string& retryAfter = "") {
    // Doubles per attempt: an initial 250 ms gives 250, 500, 1000, 2000 and then 4000 ms, where
    // the cap holds. The exponent stops at 10 so that the shift stays in range. A positive
    // Retry-After in seconds replaces this, under the same cap; atoi gives 0 for an empty text or
    // a date.
    auto wait = opts_.initialBackoff * (1 << std::min(attempt, 10));
    if (int seconds = std::atoi(retryAfter.c_str()); seconds > 0) wait = std::chrono::seconds(std::min(seconds, 10));
    wait = std::min<std::chrono::milliseconds>(wait, kMaxBackoff);
    // Sleeps in slices of 50 ms, since sleepFor() is called on ctx alone and the pull's own
    // context is looked at between slices. Its end is thus noticed within about 50 ms.
    for (auto left = std::chrono::duration_cast<Clock::duration>(wait); left > Clock::duration::zero();
         left -= std::chrono::milliseconds(50)) {
      if (!ctx.sleepFor(std::min<Clock::duration>(left, std::chrono::milliseconds(50))) || pullCtx_.done()) return false;
    }
    return true;
  }

  const Ctx& pullCtx() const { return pullCtx_; }

private:
  Expected<std::unique_ptr<HttpResponse>> sendWithRetries(const Ctx& ctx, const std::string& target,
                                                         const std::vector<http::Header>& headers,
                                                         int maxAttempts = 0) {
    if (maxAttempts <= 0) maxAttempts = opts_.maxAttempts;
    for (int attempt = 1;; ++attempt) {
      HttpRequest req;
      req.url = target;
      req.headers = headers;
      req.boundTo = pullCtx_;
      auto resp = Send(ctx, req);
      bool last = attempt >= maxAttempts;
      if (!resp) {
        if (!isTransient(resp.error()) || last || !backoff(ctx, attempt - 1)) return Fail(resp.error());
        continue;
      }
      // On the last attempt a 429 or 5xx answer is returned as a response, not an error, so the
      // caller can still read the registry's words from it. The same happens when the wait is cut
      // short.
      if (isTransientStatus((*resp)->status()) && !last) {
        if (!backoff(ctx, attempt - 1, (*resp)->header("Retry-After"))) return resp;
        continue;
      }
      return resp;
    }
  }

  Expected<std::string> authorization(const Ctx& ctx) {
    auto c = challenge();
    if (!c) return std::string();
    auto value = auth_.authorize(ctx, *c, scope_);
    if (!value) return Fail(MakeError(KindOf(value.error()), ref_.str() + ": " + value.error().message(), value.error()));
    return *value;
  }

  std::optional<Challenge> challenge() {
    std::lock_guard<std::mutex> lock(mu_);
    return challenge_;
  }
  void setChallenge(const std::vector<Challenge>& all) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& c : all)
      if (c.scheme == "bearer" || c.scheme == "basic") {
        challenge_ = c;
        return;
      }
  }
  void forgetToken() {
    if (auto c = challenge()) auth_.forget(*c, scope_);
  }

  Ctx pullCtx_;
  Reference ref_;
  RegistryOptions opts_;
  Authenticator auth_;
  std::string scope_;
  std::string base_;
  std::mutex mu_;
  std::optional<Challenge> challenge_;
};

// A blob read as it arrives. A connection lost midway is picked up again
// with a Range request from the byte where it broke (a server that ignores
// the range is read from the start and the bytes already passed on skipped).
class BlobStream final : public Stream {
public:
  BlobStream(std::shared_ptr<Session> s, std::string digest, Ctx ctx)
      : s_(std::move(s)), digest_(std::move(digest)), ctx_(std::move(ctx)) {}

  Status connect() {
    std::vector<http::Header> headers;
    if (delivered_ > 0) headers.push_back({"Range", "bytes=" + std::to_string(delivered_) + "-"});
    TRY_ASSIGN(resp_, s_->get(ctx_, s_->url("/blobs/" + digest_), headers));
    int status = resp_->status();
    skip_ = 0;
    if (status == 206 && delivered_ > 0) {
      std::string range = resp_->header("Content-Range");
      // The dash in the compared text matters: with 1000 bytes passed on, "bytes 1000-" must not
      // match an answer that starts at 10000.
      if (!strings::HasPrefix(range, "bytes " + std::to_string(delivered_) + "-"))
        return Fail(MakeError(ErrorKind::Other, what() + ": the registry resumed at the wrong offset (" + range + ")"));
      return {};
    }
    if (status == 200) {
      skip_ = delivered_;
      return {};
    }
    Error err = s_->statusError(*resp_, what());
    resp_.reset();
    return Fail(err);
  }

  Expected<size_t> read(char* buf, size_t n) override {
    for (;;) {
      if (!resp_) TRY_STATUS(connect());
      auto got = resp_->read(buf, n);
      if (!got) {
        // retries_ is not reset when bytes arrive again, so the limit counts breaks over the whole
        // blob: with maxAttempts 3, two are mended and the third fails. Failures that are not
        // transient are told at once.
        if (isTransient(got.error()) && ++retries_ < s_->options().maxAttempts && s_->backoff(ctx_, retries_ - 1)) {
          resp_.reset();
          continue;
        }
        return Fail(MakeError(KindOf(got.error()), what() + ": " + got.error().message(), got.error()));
      }
      if (*got == 0) return 0;
      if (skip_ > 0) {
        // With 1000 bytes to skip and 1500 read, 1000 are dropped and the last 500 move to the
        // front. A read dropped whole goes round again, because returning 0 would mean the end.
        size_t drop = static_cast<size_t>(std::min<int64_t>(skip_, static_cast<int64_t>(*got)));
        skip_ -= static_cast<int64_t>(drop);
        if (drop == *got) continue;
        std::memmove(buf, buf + drop, *got - drop);
        *got -= drop;
      }
      // Counts only bytes given to the caller, which makes it the offset to resume from.
      delivered_ += static_cast<int64_t>(*got);
      return *got;
    }
  }

private:
  std::string what() const { return "reading blob " + digest_ + " of " + s_->ref().str(); }

  std::shared_ptr<Session> s_;
  std::string digest_;
  Ctx ctx_;
  std::unique_ptr<HttpResponse> resp_;
  int64_t delivered_ = 0;
  int64_t skip_ = 0;
  int retries_ = 0;
};

class RegistryBlob final : public BlobSource {
public:
  RegistryBlob(std::shared_ptr<Session> s, std::string digest) : s_(std::move(s)), digest_(std::move(digest)) {}
  Expected<std::unique_ptr<Stream>> open(const Ctx& ctx) const override {
    // Connecting here makes a missing blob or a refused login fail in open(), not at the first
    // read. Each call makes a stream with its own offset and retry count, while the session with
    // its login is shared.
    auto stream = std::make_unique<BlobStream>(s_, digest_, ctx);
    TRY_STATUS(stream->connect());
    return std::unique_ptr<Stream>(std::move(stream));
  }

private:
  std::shared_ptr<Session> s_;
  std::string digest_;
};

struct Fetched {
  std::string body;
  std::string contentType;
  std::string digest;
};

Expected<Fetched> fetchManifest(const Ctx& ctx, Session& s, const std::string& identifier) {
  std::string accept = std::string(kOCIManifest) + ", " + std::string(kOCIIndex) + ", " + std::string(kDockerManifest) +
                       ", " + std::string(kDockerManifestList);
  std::string what = "fetching manifest " + s.ref().registry + "/" + s.ref().repository +
                     (IsValidDigest(identifier) ? "@" : ":") + identifier;
  TRY_ASSIGN(auto resp, s.get(ctx, s.url("/manifests/" + identifier), {{"Accept", accept}}));
  if (resp->status() != 200) return Fail(s.statusError(*resp, what));
  auto body = resp->readAll(kMaxManifest);
  if (!body) return Fail(MakeError(ErrorKind::Other, what + ": " + body.error().message(), body.error()));
  Fetched f{*body, resp->header("Content-Type"), ""};
  // By digest, the digest is the proof; by tag, the registry's own claim is checked.
  std::string expected = IsValidDigest(identifier) ? identifier : resp->header("Docker-Content-Digest");
  if (IsValidDigest(expected)) {
    TRY_STATUS(CheckDigest(f.body, expected, what + ":"));
    f.digest = expected;
  } else {
    f.digest = DigestOf(f.body);
  }
  return f;
}

}  // namespace

std::vector<std::string> InsecureRegistriesFromEnvironment() {
  std::vector<std::string> out;
  if (std::string v = environment::Get(kInsecureRegistriesVariable); !v.empty())
    for (auto& h : strings::Split(v, ","))
      if (auto t = strings::TrimSpace(h); !t.empty()) out.push_back(t);
  return out;
}

Expected<Image> OpenFromRegistry(const Ctx& ctx, const Reference& ref, const RegistryOptions& options) {
  TRY_ASSIGN(auto creds, options.keychain.resolve(ctx, ref.credentialKey()));
  auto s = std::make_shared<Session>(ctx, ref, options, std::move(creds));
  TRY_STATUS(s->ping(ctx));

  TRY_ASSIGN(auto fetched, fetchManifest(ctx, *s, ref.identifier()));
  TRY_ASSIGN(auto doc, ParseDocument(fetched.body, fetched.contentType));
  if (doc.isIndex) {
    auto chosen = SelectPlatform(doc.index, options.platform);
    if (!chosen) return Fail(MakeError(KindOf(chosen.error()), ref.str() + ": " + chosen.error().message()));
    // `chosen` holds its own copy of the descriptor, so replacing doc below does not touch it.
    // Asking by digest makes fetchManifest() check the body against the index.
    TRY_ASSIGN(fetched, fetchManifest(ctx, *s, chosen->digest));
    TRY_ASSIGN(doc, ParseDocument(fetched.body, fetched.contentType));
    if (doc.isIndex) return Fail(MakeError(ErrorKind::Other, ref.str() + ": an index names another index for " + options.platform.str()));
  }

  // This refers into doc, so it may be taken only after the last assignment to doc.
  const Descriptor& cfg = doc.manifest.config;
  std::string what = "fetching image configuration " + cfg.digest + " of " + ref.str();
  TRY_ASSIGN(auto configStream, RegistryBlob(s, cfg.digest).open(ctx));
  auto checked = VerifyingStream(std::move(configStream), cfg.digest, cfg.size, "image configuration");
  std::string configText;
  TRY_STATUS(Drain(*checked, [&](const char* p, size_t n) -> Status {
    // The check comes before the append, so the text never grows past 8 MiB, whatever size the
    // descriptor states. Parsing waits until Drain() succeeds, when size and digest have been
    // checked too.
    if (configText.size() + n > kMaxConfig) return Fail(MakeError(ErrorKind::Other, what + ": larger than 8 MiB"));
    configText.append(p, n);
    return {};
  }));
  TRY_ASSIGN(auto config, ParseImageConfig(configText));

  Image img;
  img.manifestDigest = fetched.digest;
  img.configDigest = cfg.digest;
  // These come from the configuration, also for a reference that led straight to a manifest, where
  // SelectPlatform() is not run and options.platform plays no part.
  img.os = config.platform.os;
  img.architecture = config.platform.architecture;
  // Layers and diff IDs are paired by position; a layer beyond the end of the list gets "", the
  // mark for unknown. No layer is opened here.
  for (size_t i = 0; i < doc.manifest.layers.size(); ++i) {
    const Descriptor& l = doc.manifest.layers[i];
    img.layers.emplace_back(l.digest, i < config.diffIDs.size() ? config.diffIDs[i] : "", l.size, l.mediaType,
                            std::make_shared<RegistryBlob>(s, l.digest));
  }
  return img;
}

}  // namespace tessary::image
