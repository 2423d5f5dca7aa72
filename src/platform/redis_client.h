#pragma once
// A small client of the Redis protocol (RESP) for a store of a few keys:
// GET, SET with an expiry, AUTH and SELECT, over TCP or TLS, every step
// bounded by one time limit so that a store that is down or slow costs a
// run a short time once. Debian 12's hiredis (0.14) has no TLS, and these
// four commands are a few dozen lines of the protocol.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tessary {

struct RedisEndpoint {
  bool tls = false;
  std::string host;
  std::string port = "6379";
  int database = 0;
  std::string user;      // "" for the default user
  std::string password;  // "" for none
  // The URL with its password masked, for messages.
  std::string shown;
};

// "redis://[[user]:password@]host[:port][/db]" or "rediss://..." (TLS).
// Percent escapes in user and password are decoded. The error text never
// holds the password.
Expected<RedisEndpoint> ParseRedisURL(const std::string& url);

class RedisClient {
public:
  // Connects, starts TLS (the server's certificate checked against the
  // system's trusted roots, SSL_CERT_FILE honoured, and its name against the
  // host), authenticates and selects the database; `timeout` bounds the
  // connection and later each command.
  static Expected<std::unique_ptr<RedisClient>> Connect(const RedisEndpoint& endpoint,
                                                        std::chrono::milliseconds timeout);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // The value under `key`, nothing when there is none.
  Expected<std::optional<std::string>> get(const std::string& key);
  // Stores `value` under `key` for `lifetime` (at least one millisecond).
  Status set(const std::string& key, const std::string& value, std::chrono::milliseconds lifetime);

private:
  struct Connection;
  explicit RedisClient(std::unique_ptr<Connection> c);
  struct Reply {
    char type = 0;  // '+', '-', ':', '$' (nil: isNil)
    std::string text;
    bool isNil = false;
  };
  Expected<Reply> command(const std::vector<std::string>& args);

  std::unique_ptr<Connection> c_;
};

}  // namespace tessary
