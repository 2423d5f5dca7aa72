/*
 * Answers requests from a table of replies keyed by request target, after checking the
 * credentials. Tests fill the table through serve() and answer(), while the server calls handle()
 * for what arrives; mu_ guards the table, the delay and the count of refused requests between the
 * two.
 */
#include "support/vendor_repository.h"

#include <algorithm>

namespace tessary::testing {

VendorRepository::VendorRepository(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)),
      server_([this](const RecordedRequest& r) { return handle(r); }) {}

std::string VendorRepository::MavenPath(const std::string& group, const std::string& artifact,
                                        const std::string& version, const std::string& file) {
  std::string g = group;
  // Ends because the inserted text holds no dot: "com.example" becomes "com%2Fexample".
  for (size_t at; (at = g.find('.')) != std::string::npos;) g.replace(at, 1, "%2F");
  return "/java-all/" + g + "/" + artifact + "/" + version + "/" + file;
}

void VendorRepository::serve(const std::string& target, std::string body) {
  std::lock_guard lock(mu_);
  // A later serve() or answer() for the same target replaces the earlier reply.
  replies_[target] = Reply::Ok(std::move(body));
}

void VendorRepository::answer(const std::string& target, int status) {
  std::lock_guard lock(mu_);
  replies_[target] = Reply::Status(status);
}

void VendorRepository::delayAnswers(double seconds) {
  std::lock_guard lock(mu_);
  delaySeconds_ = seconds;
}

Reply VendorRepository::handle(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  auto auth = req.basicAuth();
  Reply reply = Reply::Status(401, "unauthorized");
  // Credentials come first, so an unknown target asked for with wrong ones gives 401, not 404.
  if (!auth || auth->first != user_ || auth->second != password_) {
    ++unauthorized_;
  } else {
    auto it = replies_.find(req.target);
    reply = it == replies_.end() ? Reply::Status(404, "not found") : it->second;
  }
  // The wait is only recorded in the reply, not spent here under the lock; 401 and 404 answers get
  // it too.
  reply.delaySeconds = std::max(reply.delaySeconds, delaySeconds_);
  return reply;
}

std::vector<std::string> VendorRepository::targets() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) out.push_back(r.target);
  return out;
}

int VendorRepository::unauthorized() const {
  std::lock_guard lock(mu_);
  return unauthorized_;
}

}  // namespace tessary::testing
