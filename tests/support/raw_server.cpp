/*
 * Serves raw TCP connections on the loopback address from one thread, without parsing more of a
 * request than the end of its head. The constructor opens the listener and starts serve(), which
 * polls the listener and the open connections in turn and passes readable ones to readFrom(). That
 * records the bytes under mutex_, wakes waitForRequest() and sends the fixed reply, if there is
 * one.
 */
#include "raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace quorlane::testing_support {

using namespace std::chrono_literals;

RawServer::RawServer(std::optional<std::string> reply, After after)
    : reply_(std::move(reply)), after_(after) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener_, 16);
  // The port was left at zero, so the system picked a free one; it is read back here.
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because the thread uses listener_ as soon as it runs.
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  // The poll in serve() times out after 20 ms, so the flag is noticed without traffic; the
  // listener is closed only after the thread has stopped using it.
  stopping_ = true;
  thread_.join();
  close(listener_);
}

std::string RawServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string RawServer::httpsUrl(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string RawServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool RawServer::waitForRequest() const {
  std::unique_lock lock(mutex_);
  // Bytes that arrived before the call count too, as received_ is never emptied.
  return arrived_.wait_for(lock, 5s, [this] { return !received_.empty(); });
}

void RawServer::serve() {
  std::vector<Connection> open;
  while (!stopping_) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (const auto& connection : open) {
      fds.push_back({connection.fd, POLLIN, 0});
    }
    poll(fds.data(), fds.size(), 20);
    if ((fds[0].revents & POLLIN) != 0) {
      open.push_back({accept(listener_, nullptr, nullptr), {}});
      ++connections_;
    }
    // Slot i belongs to open[i - 1], slot 0 being the listener. A connection accepted just above
    // has no slot yet and waits for the next round.
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents != 0 && !readFrom(open[i - 1])) {
        close(open[i - 1].fd);
        // Only marked here, since erasing inside the loop would shift the pairing.
        open[i - 1].fd = -1;
      }
    }
    std::erase_if(open, [](const Connection& c) { return c.fd < 0; });
  }
  for (const auto& connection : open) {
    close(connection.fd);
  }
}

bool RawServer::readFrom(Connection& connection) {
  char buffer[4096];
  const ssize_t got = recv(connection.fd, buffer, sizeof buffer, 0);
  if (got <= 0) {
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    received_.append(buffer, static_cast<std::size_t>(got));
  }
  arrived_.notify_all();
  connection.head.append(buffer, static_cast<std::size_t>(got));
  // The head is gathered across reads, as its closing blank line may arrive in pieces. Each
  // connection gets one reply at most.
  if (reply_ && !connection.replied && connection.head.find("\r\n\r\n") != std::string::npos) {
    connection.replied = true;
    send(connection.fd, reply_->data(), reply_->size(), MSG_NOSIGNAL);
    if (after_ == After::close) {
      // Only the sending side ends: the client sees the reply finish, while its further bytes are
      // still read.
      shutdown(connection.fd, SHUT_WR);
    }
  }
  return true;
}

}  // namespace quorlane::testing_support
