#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace quorlane::testing_support {

// An HTTP server on 127.0.0.1 and a free port, serving from its own thread while the owner
// lives, with one handler per scenario. Starting waits until the server accepts connections, so
// stopping can never race ahead of it.
class TestServer {
 public:
  TestServer() = default;
  // Registers the handlers and starts at once.
  explicit TestServer(const std::function<void(httplib::Server&)>& handlers) {
    handlers(server_);
    start();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() { stop(); }

  httplib::Server& routes() { return server_; }

  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace quorlane::testing_support
