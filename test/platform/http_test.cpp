#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http.h"
#include "platform/http_stream.h"
#include "support/connect_proxy.h"
#include "platform/process.h"
#include "support/http_server.h"
#include "support/testenv.h"

using namespace std::chrono_literals;
using namespace tessary;
using namespace tessary::testing;

namespace {

http::Request get(const std::string& url) {
  auto r = http::NewRequest("GET", url);
  EXPECT_TRUE(r) << url;
  return *r;
}

http::TransportError::Kind kindOf(const Error& e) {
  auto* t = e.find<http::TransportError>();
  return t ? t->kind : http::TransportError::Kind::Other;
}

// Environment variables the client reads, cleared so the machine's own
// settings cannot change what a test sees.
void clearNetworkEnv(ScopedEnv& env) {
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                        "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"})
    env.unset(n);
}

}  // namespace

TEST(HttpClient, SendsHeadersAndBasicAuthAndReadsTheAnswer) {
  ScopedEnv env;
  clearNetworkEnv(env);
  LoopbackServer server([](const RecordedRequest&) {
    Reply r = Reply::Status(418, "short and stout");
    r.headers.push_back({"x-custom", "one"});
    return r;
  });
  auto req = get(server.url() + "/tea?cups=2");
  req.setHeader("X-Trace", "abc");
  req.setBasicAuth("token-user", "s3cret");

  auto resp = http::Client(5s).DoReadAll(Ctx::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->statusCode, 418);
  EXPECT_EQ(resp->status, "418 I'm a teapot");
  EXPECT_EQ(resp->header("X-CUSTOM"), "one");
  EXPECT_EQ(resp->body, "short and stout");
  EXPECT_FALSE(resp->bodyError);

  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.target, "/tea?cups=2");
  EXPECT_EQ(seen.header("X-Trace"), "abc");
  EXPECT_EQ(seen.basicAuth(), std::make_pair(std::string("token-user"), std::string("s3cret")));
  EXPECT_FALSE(seen.header("Accept")) << "no Accept unless the caller asks for one";
  EXPECT_TRUE(seen.header("User-Agent"));
}

TEST(HttpClient, BodyGoesToTheChosenWriterOnlyAndWriterErrorsStopTheTransfer) {
  ScopedEnv env;
  clearNetworkEnv(env);
  std::string big(3 << 20, 'x');
  LoopbackServer server([&](const RecordedRequest& r) {
    if (r.path == "/missing") return Reply::Status(404, "not here");
    return Reply::Ok(big);
  });
  http::Client client(10s);

  std::string received;
  int chooserCalls = 0;
  auto chooser = [&](const http::Response& r) -> http::BodyWriter {
    ++chooserCalls;
    if (r.statusCode != 200) return {};
    return [&](std::string_view chunk) {
      received.append(chunk);
      return Status{};
    };
  };
  auto ok = client.Do(Ctx::Background(), get(server.url() + "/big"), chooser);
  ASSERT_TRUE(ok);
  EXPECT_EQ(received.size(), big.size());

  received.clear();
  auto missing = client.Do(Ctx::Background(), get(server.url() + "/missing"), chooser);
  ASSERT_TRUE(missing) << "an unread body is not a failure";
  EXPECT_EQ(missing->statusCode, 404);
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(chooserCalls, 2);

  auto failing = client.Do(Ctx::Background(), get(server.url() + "/big"), [](const http::Response&) -> http::BodyWriter {
    return [](std::string_view) -> Status { return Fail("disk full"); };
  });
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->bodyError.message(), "disk full");
}

// The requests of one thread share a connection, also after an answer whose
// small body nobody wanted (the repository's 404s); an unwanted large body is
// not waited for, so its connection is dropped.
TEST(HttpClient, OneThreadsRequestsReuseItsConnection) {
  ScopedEnv env;
  clearNetworkEnv(env);
  LoopbackServer server([](const RecordedRequest& r) {
    if (r.path == "/missing") return Reply::Status(404, "not here");
    if (r.path == "/huge-error") return Reply::Status(500, std::string(1 << 20, 'e'));
    return Reply::Ok("content");
  });
  http::Client client(10s);
  auto onlyOk = [](const http::Response& r) -> http::BodyWriter {
    if (r.statusCode != 200) return {};
    return [](std::string_view) { return Status{}; };
  };
  std::thread([&] {
    for (const char* path : {"/missing", "/a", "/missing", "/b", "/huge-error", "/c"}) {
      auto resp = client.Do(Ctx::Background(), get(server.url() + path), onlyOk);
      ASSERT_TRUE(resp) << path;
      EXPECT_FALSE(resp->bodyError) << path;
    }
  }).join();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(requests[i].remotePort, requests[0].remotePort) << requests[i].path;
  EXPECT_NE(requests[5].remotePort, requests[0].remotePort) << "the connection of the unread large body was kept";
}

TEST(HttpClient, CredentialsStayWithTheirOrigin) {
  ScopedEnv env;
  clearNetworkEnv(env);
  // One server under two names: 127.0.0.1 and localhost are different origins.
  std::unique_ptr<LoopbackServer> server;
  server = std::make_unique<LoopbackServer>([&](const RecordedRequest& r) {
    if (r.path == "/same") return Reply::Redirect(302, "/final");
    if (r.path == "/other") return Reply::Redirect(307, server->url("localhost") + "/final");
    if (r.path == "/back") return Reply::Redirect(302, server->url("localhost") + "/hop");
    if (r.path == "/hop") return Reply::Redirect(302, server->url() + "/final");
    return Reply::Ok("done");
  });
  auto withCredentials = [&](const std::string& path) {
    auto req = get(server->url() + path);
    req.setHeader("Authorization", "Bearer tok-123");
    req.setHeader("X-Api-Key", "key-456");
    req.setHeader("X-Trace", "kept");
    return req;
  };
  http::Client client(10s);

  for (std::string path : {"/same", "/other", "/back"}) {
    SCOPED_TRACE(path);
    auto before = server->requests().size();
    auto resp = client.DoReadAll(Ctx::Background(), withCredentials(path));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "done");
    auto seen = server->requests();
    for (size_t i = before; i < seen.size(); ++i) {
      const auto& r = seen[i];
      bool origin = r.host == "127.0.0.1:" + std::to_string(server->port());
      SCOPED_TRACE(r.host + r.target);
      EXPECT_EQ(r.header("X-Trace"), "kept");
      EXPECT_EQ(r.header("Authorization").has_value(), origin);
      EXPECT_EQ(r.header("X-Api-Key").has_value(), origin);
    }
  }

  // Basic authentication follows the same rule.
  auto req = get(server->url() + "/other");
  req.setBasicAuth("u", "p");
  ASSERT_TRUE(client.Do(Ctx::Background(), req));
  auto seen = server->requests();
  EXPECT_TRUE(seen[seen.size() - 2].basicAuth());
  EXPECT_FALSE(seen.back().header("Authorization"));
}

TEST(HttpClient, FollowsAtMostTenRedirects) {
  ScopedEnv env;
  clearNetworkEnv(env);
  LoopbackServer server([](const RecordedRequest& r) {
    int n = std::stoi(r.path.substr(1));
    return Reply::Redirect(302, "/" + std::to_string(n + 1));
  });
  auto resp = http::Client(10s).Do(Ctx::Background(), get(server.url() + "/0"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"" + server.url() + "/10\": stopped after 10 redirects");
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(HttpClient, TimeLimitsCoverHeadersAndBodyAndTheContext) {
  ScopedEnv env;
  clearNetworkEnv(env);
  LoopbackServer server([](const RecordedRequest& r) {
    Reply reply = Reply::Ok(std::string(1000, 'b'));
    if (r.path == "/slow-headers") reply.delaySeconds = 20;
    if (r.path == "/slow-body") reply.stallSeconds = 20;
    return reply;
  });

  struct Case {
    const char* name;
    Duration clientLimit;
    Duration ctxLimit;
    const char* path;
    bool inBody;
  };
  for (const auto& c : {Case{"client limit", 300ms, 0s, "/slow-headers", false},
                        Case{"context deadline", 0s, 300ms, "/slow-headers", false},
                        Case{"stalled body", 2s, 0s, "/slow-body", true}}) {
    SCOPED_TRACE(c.name);
    Ctx ctx = c.ctxLimit > 0s ? Ctx::Background().withTimeout(c.ctxLimit) : Ctx::Background();
    auto start = Clock::now();
    auto resp = http::Client(c.clientLimit).DoReadAll(ctx, get(server.url() + c.path));
    EXPECT_LT(Clock::now() - start, 10s);
    Error err = resp ? resp->bodyError : resp.error();
    ASSERT_TRUE(err);
    EXPECT_EQ(static_cast<bool>(resp), c.inBody);
    EXPECT_EQ(kindOf(err), http::TransportError::Kind::Timeout);
    EXPECT_TRUE(err.is(DeadlineExceeded()));
    EXPECT_TRUE(err.contains("context deadline exceeded")) << err.message();
    EXPECT_TRUE(err.contains("timeout")) << err.message();
  }
}

TEST(HttpClient, CancellingTheContextStopsARequest) {
  ScopedEnv env;
  clearNetworkEnv(env);
  LoopbackServer server([](const RecordedRequest&) {
    Reply r = Reply::Ok("late");
    r.delaySeconds = 20;
    return r;
  });
  Ctx ctx = Ctx::Background().withCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  auto resp = http::Client().Do(ctx, get(server.url() + "/"));
  canceller.join();
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"" + server.url() + "/\": context canceled");
  EXPECT_EQ(kindOf(resp.error()), http::TransportError::Kind::Canceled);
}

TEST(HttpClient, TransportFailuresReadLikeTheUsualStacks) {
  ScopedEnv env;
  clearNetworkEnv(env);
  http::Client client(10s);
  std::string refusedURL = "http://127.0.0.1:" + std::to_string(RefusingPort()) + "/x";
  auto refused = client.Do(Ctx::Background(), get(refusedURL));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Get \"" + refusedURL + "\": dial tcp 127.0.0.1:" +
                                           std::to_string(RefusingPort()) + ": connect: connection refused");
  EXPECT_EQ(kindOf(refused.error()), http::TransportError::Kind::Refused);

  auto dns = client.Do(Ctx::Background(), get("http://no-such-host.invalid/x"));
  ASSERT_FALSE(dns);
  EXPECT_EQ(dns.error().message(), "Get \"http://no-such-host.invalid/x\": dial tcp: lookup no-such-host.invalid: no such host");
  EXPECT_EQ(kindOf(dns.error()), http::TransportError::Kind::DNS);

  auto scheme = client.Do(Ctx::Background(), get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");

  // Header values cannot smuggle extra lines into the request.
  auto req = get(refusedURL);
  req.setHeader("Authorization", "Bearer abc\r\nX-Evil: 1");
  auto injected = client.Do(Ctx::Background(), req);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message(), "Get \"" + refusedURL + "\": invalid header field value for \"Authorization\"");

  // A password in the URL never appears in an error.
  std::string withPassword = "http://user:hunter2@127.0.0.1:" + std::to_string(RefusingPort()) + "/x";
  auto masked = client.Do(Ctx::Background(), get(withPassword));
  ASSERT_FALSE(masked);
  EXPECT_FALSE(masked.error().contains("hunter2")) << masked.error().message();
  EXPECT_TRUE(masked.error().contains("user:xxxxx@")) << masked.error().message();
}

TEST(HttpClient, TlsIsVerifiedAgainstTheConfiguredAuthorities) {
  ScopedEnv env;
  clearNetworkEnv(env);
  TestDir dir;
  auto cert = MakeSelfSignedCertificate(dir.path());
  LoopbackServer server([](const RecordedRequest&) { return Reply::Ok("secure"); }, &cert);
  http::Client client(10s);

  auto untrusted = client.Do(Ctx::Background(), get(server.url() + "/"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(kindOf(untrusted.error()), http::TransportError::Kind::TLS) << untrusted.error().message();
  EXPECT_TRUE(untrusted.error().contains("tls: ")) << untrusted.error().message();

  env.set("SSL_CERT_FILE", cert.certPath);
  auto trusted = client.DoReadAll(Ctx::Background(), get(server.url() + "/"));
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->body, "secure");

  // The certificate names 127.0.0.1 and localhost only.
  auto wrongName = client.Do(Ctx::Background(), get("https://127.0.0.2:" + std::to_string(server.port()) + "/"));
  EXPECT_FALSE(wrongName);

  env.unset("SSL_CERT_FILE");
  std::string certDir = dir.path() + "/certs";
  auto rehash = RunProcess(Ctx::Background(), {"sh", "-c", "mkdir -p '" + certDir + "' && cp '" + cert.certPath + "' '" +
                                                               certDir + "/' && openssl rehash '" + certDir + "'"});
  ASSERT_TRUE(rehash.ok()) << rehash.error.message() << rehash.output.err;
  env.set("SSL_CERT_DIR", certDir);
  EXPECT_TRUE(client.Do(Ctx::Background(), get(server.url() + "/")));
}

// Behind an HTTPS proxy the answers are the server's, never the proxy's
// "200 Connection established", for both drivers; one tunnel serves a
// thread's requests to one server.
TEST(HttpClient, ThroughAnHttpsProxyEveryAnswerIsTheServers) {
  ScopedEnv env;
  clearNetworkEnv(env);
  TestDir dir;
  auto cert = MakeSelfSignedCertificate(dir.path(), {"vendor.test"});
  LoopbackServer server(
      [](const RecordedRequest& r) {
        if (r.path == "/missing") return Reply::Status(404, "no such file");
        if (r.path == "/private") return Reply{401, "login first", {{"WWW-Authenticate", "Basic realm=\"repo\""}}, 0, 0};
        if (r.path == "/moved") return Reply::Redirect(302, "/file");
        return Reply::Ok("the file");
      },
      &cert);
  ConnectProxy proxy;
  env.set("HTTPS_PROXY", proxy.url()).set("SSL_CERT_FILE", cert.certPath);
  const std::string base = "https://vendor.test:" + std::to_string(server.port());

  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {{"/missing", 404, "no such file"}, {"/private", 401, "login first"}, {"/moved", 200, "the file"},
               {"/file", 200, "the file"}};
  http::Client client(10s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = client.DoReadAll(Ctx::Background(), get(base + c.path));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->statusCode, c.status);
    EXPECT_EQ(resp->body, c.body);
    if (c.status == 401) {
      EXPECT_EQ(resp->header("WWW-Authenticate"), "Basic realm=\"repo\"");
    }
  }
  EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{"vendor.test:" + std::to_string(server.port())});

  // The pull driver follows no redirect: the 302 is its answer.
  for (const auto& c : std::vector<Case>{{"/missing", 404, "no such file"}, {"/private", 401, "login first"},
                                         {"/moved", 302, ""}, {"/file", 200, "the file"}}) {
    SCOPED_TRACE("stream " + c.path);
    http::StreamRequest req;
    req.url = base + c.path;
    auto resp = http::OpenStream(Ctx::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status(), c.status);
    auto body = (*resp)->readAll(1 << 20);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, c.body);
    if (c.status == 302) {
      EXPECT_EQ((*resp)->header("location"), "/file");
    }
  }
  // The test server answers at most five requests on one connection.
  EXPECT_EQ(proxy.tunnels().size(), 2u) << "the streams shared one tunnel";
}

// Requests sent together are in flight at once and answered in their order.
TEST(HttpClient, DoAllSendsTheRequestsTogether) {
  ScopedEnv env;
  clearNetworkEnv(env);
  InFlightGauge gauge;
  LoopbackServer server([&](const RecordedRequest& r) {
    gauge.hold(0.3);
    return r.path == "/missing" ? Reply::Status(404) : Reply::Ok("body of " + r.path);
  });
  std::vector<http::Request> reqs;
  for (const char* p : {"/a", "/missing", "/b", "/c"}) reqs.push_back(get(server.url() + p));
  reqs.push_back(get("ftp://example.test/x"));
  std::vector<std::string> bodies(reqs.size());
  std::vector<http::BodyChooser> choosers;
  for (size_t i = 0; i < reqs.size(); ++i)
    choosers.push_back([&bodies, i](const http::Response&) -> http::BodyWriter {
      return [&bodies, i](std::string_view chunk) -> Status {
        bodies[i].append(chunk);
        return {};
      };
    });

  auto answers = http::Client(10s).DoAll(Ctx::Background(), reqs, choosers);
  ASSERT_EQ(answers.size(), 5u);
  for (size_t i : {0u, 2u, 3u}) {
    ASSERT_TRUE(answers[i]) << answers[i].error().message();
    EXPECT_EQ(answers[i]->statusCode, 200);
  }
  EXPECT_EQ(bodies[0], "body of /a");
  EXPECT_EQ(bodies[3], "body of /c");
  ASSERT_TRUE(answers[1]);
  EXPECT_EQ(answers[1]->statusCode, 404);
  ASSERT_FALSE(answers[4]);
  EXPECT_TRUE(answers[4].error().contains("unsupported protocol scheme")) << answers[4].error().message();
  EXPECT_EQ(gauge.most(), 4) << "the server saw the four requests at once";
}

// Requests of an asynchronous client are answered on its own thread, at most
// its limit at once; the rest wait their turn, and ending the client ends
// what it still holds.
TEST(HttpAsyncClient, KeepsItsLimitInFlightAndEndsWhatItHolds) {
  ScopedEnv env;
  clearNetworkEnv(env);
  InFlightGauge gauge;
  LoopbackServer server([&](const RecordedRequest& r) {
    gauge.hold(r.path == "/slow" ? 3 : 1.5);
    return Reply::Ok(r.path);
  });

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> bodies;
  int answered = 0;
  {
    http::AsyncClient client(10s, 32);
    for (int i = 0; i < 40; ++i) {
      std::string path = "/" + std::to_string(i);
      auto body = std::make_shared<std::string>();
      client.Submit(
          Ctx::Background(), get(server.url() + path),
          [body](const http::Response&) -> http::BodyWriter {
            return [body](std::string_view chunk) -> Status {
              body->append(chunk);
              return {};
            };
          },
          [&, body](Expected<http::Response> resp) {
            std::lock_guard lock(mu);
            ++answered;
            if (resp && resp->statusCode == 200) bodies.push_back(*body);
            cv.notify_all();
          });
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return answered == 40; }));
  }
  EXPECT_EQ(bodies.size(), 40u);
  EXPECT_EQ(gauge.most(), 32);

  std::vector<Error> ended;
  {
    http::AsyncClient client(10s, 2);
    for (int i = 0; i < 4; ++i)
      client.Submit(Ctx::Background(), get(server.url() + "/slow"), {}, [&](Expected<http::Response> resp) {
        std::lock_guard lock(mu);
        ended.push_back(resp ? Error{} : resp.error());
      });
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(ended.size(), 4u);
  for (const auto& e : ended) {
    ASSERT_TRUE(e);
    EXPECT_EQ(kindOf(e), http::TransportError::Kind::Canceled) << e.message();
  }
}

TEST(HttpClient, ProxySelectionFollowsTheEnvironment) {
  struct Case {
    const char* url;
    std::map<std::string, std::string> env;
    const char* proxy;
  };
  const std::vector<Case> cases = {
      {"https://repo.example.com/a", {{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128"},
      {"https://repo.example.com/a", {{"https_proxy", "p:3128"}}, "http://p:3128"},
      {"http://repo.example.com/a", {{"HTTP_PROXY", "http://p:80"}}, "http://p:80"},
      {"http://repo.example.com/a", {{"http_proxy", "http://q:80"}}, "http://q:80"},
      {"http://repo.example.com/a", {{"HTTPS_PROXY", "http://p:3128"}}, ""},
      {"http://localhost:8080/a", {{"HTTP_PROXY", "http://p:80"}}, ""},
      {"http://127.0.0.5/a", {{"HTTP_PROXY", "http://p:80"}}, ""},
      {"https://repo.example.com/a", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "example.com"}}, ""},
      {"https://example.com/a", {{"HTTPS_PROXY", "http://p"}, {"no_proxy", "other.org, example.com"}}, ""},
      {"https://example.com/a", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", ".example.com"}}, "http://p"},
      {"https://a.example.com/a", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "*.example.com"}}, ""},
      {"https://notexample.com/a", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "example.com"}}, "http://p"},
      {"https://example.com:8443/a", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "example.com:443"}}, "http://p"},
      {"https://example.com/a", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "example.com:443"}}, ""},
      {"https://10.1.2.3/a", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "10.0.0.0/8"}}, ""},
      {"https://11.1.2.3/a", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://p"},
      {"https://anything.org/a", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "*"}}, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    clearNetworkEnv(env);
    std::string trace = c.url;
    for (const auto& [k, v] : c.env) {
      env.set(k, v);
      trace += " " + k + "=" + v;
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(http::ProxyFromEnvironment(c.url), c.proxy);
  }
}

TEST(HttpClient, RequestsGoThroughTheEnvironmentsProxy) {
  ScopedEnv env;
  clearNetworkEnv(env);
  LoopbackServer proxy([](const RecordedRequest&) { return Reply::Ok("via proxy"); });
  env.set("HTTP_PROXY", proxy.url());
  auto resp = http::Client(10s).DoReadAll(Ctx::Background(), get("http://artifacts.example.test/lib/app.jar"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://artifacts.example.test/lib/app.jar");
}

TEST(Url, ParsesLikeTheUsualParsers) {
  auto u = http::ParseURL("HTTPS://user:pa%40ss@Repo.Example.com:8443/a%20b/c%2Fd?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->password, "pa@ss");
  EXPECT_EQ(u->host, "Repo.Example.com:8443");
  EXPECT_EQ(u->hostname, "Repo.Example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a b/c/d");
  EXPECT_EQ(u->rawQuery, "q=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->origin(), "https://Repo.Example.com:8443");

  auto v6 = http::ParseURL("http://[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->hostname, "::1");
  EXPECT_EQ(v6->path, "");

  struct Bad {
    const char* text;
    const char* error;
  };
  for (const auto& b : {Bad{"https://a b/x", "parse \"https://a b/x\": invalid character \" \" in host name"},
                        Bad{"https://host:port/x", "parse \"https://host:port/x\": invalid port \":port\" after host"},
                        Bad{"https://h/%zz", "parse \"https://h/%zz\": invalid URL escape \"%zz\""},
                        Bad{"https://h/a\nb", "parse \"https://h/a\nb\": invalid control character in URL"},
                        Bad{"https://u:secret@h:x/", "parse \"https://u:xxxxx@h:x/\": invalid port \":x\" after host"}}) {
    auto r = http::ParseURL(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.error);
  }
}

// What error texts and verbose lines show of a URL: no password, no signature.
TEST(Url, RedactedURLsShowNoSecrets) {
  EXPECT_EQ(http::RedactURL("https://user:pw@h/a.jar"), "https://user:xxxxx@h/a.jar");
  EXPECT_EQ(http::RedactURL("https://h/a.jar?X-Amz-Signature=ab12&v=1"), "https://h/a.jar?X-Amz-Signature=xxxxx&v=1");
  EXPECT_EQ(http::RedactURL("https://u:p@h/a?token=t"), "https://u:xxxxx@h/a?token=xxxxx");
  EXPECT_EQ(http::RedactURL("https://h/plain?v=1"), "https://h/plain?v=1");
}

TEST(Url, PathEscapeKeepsOneSegment) {
  EXPECT_EQ(http::PathEscape("org/apache/commons"), "org%2Fapache%2Fcommons");
  EXPECT_EQ(http::PathEscape("a-b_c.d~e$f&g+h:i=j@k"), "a-b_c.d~e$f&g+h:i=j@k");
  EXPECT_EQ(http::PathEscape("a b;c,d?e#f%g"), "a%20b%3Bc%2Cd%3Fe%23f%25g");
  EXPECT_EQ(http::PathEscape("\xc3\xa9"), "%C3%A9");
}
