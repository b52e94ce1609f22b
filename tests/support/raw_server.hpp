#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quorlane::testing_support {

// A TCP server on 127.0.0.1 driven by hand, for the faults of the transport: it answers each
// request head with fixed bytes, or, given no reply, accepts and never says anything (a TLS
// handshake that never ends, a reply that never comes).
class RawServer {
 public:
  enum class After { close, hold };  // what a connection does once the reply is written

  explicit RawServer(std::optional<std::string> reply = std::nullopt, After after = After::close);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  std::string httpsUrl(std::string_view path = "/") const;

  // Every byte received so far, over all connections.
  std::string received() const;
  int connections() const { return connections_; }

  // Blocks until some request bytes have arrived; false if none came within a few seconds.
  bool waitForRequest() const;

 private:
  struct Connection {
    int fd;
    std::string head;
    bool replied = false;
  };

  void serve();
  bool readFrom(Connection& connection);

  std::optional<std::string> reply_;
  After after_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::string received_;
};

}  // namespace quorlane::testing_support
