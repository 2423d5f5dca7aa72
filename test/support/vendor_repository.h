#pragma once
// A stand-in of the vendor's package repository on 127.0.0.1. It serves
// files and statuses by exact request target (as sent, escapes included),
// answers 404 for anything else, and 401 to a request whose basic
// credentials are not the ones it was given, so tests prove both the paths
// and the credentials tessary sends.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace tessary::testing {

class VendorRepository {
public:
  VendorRepository(std::string user, std::string password);

  // "/java-all/<group with %2F>/<artifact>/<version>/<file>".
  static std::string MavenPath(const std::string& group, const std::string& artifact, const std::string& version,
                               const std::string& file);

  void serve(const std::string& target, std::string body);
  void answer(const std::string& target, int status);
  // Every answer from now on waits this long first, as a repository across
  // a network does (the server answers many requests at once meanwhile).
  void delayAnswers(double seconds);

  std::string url() const { return server_.url(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The request targets received, in order.
  std::vector<std::string> targets() const;
  // Requests whose credentials were wrong or missing.
  int unauthorized() const;

private:
  Reply handle(const RecordedRequest& req);

  std::string user_, password_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  int unauthorized_ = 0;
  double delaySeconds_ = 0;
  LoopbackServer server_;  // last: it calls handle() as soon as it runs
};

}  // namespace tessary::testing
