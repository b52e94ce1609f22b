#include "base/log.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace quorlane {
namespace {

std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

LineLogger::LineLogger(LogHeader header, std::string prefix, std::vector<int> fds, Clock& clock)
    : header_(header), prefix_(std::move(prefix)), fds_(std::move(fds)), clock_(clock) {}

std::string LineLogger::format_line(std::string_view message, std::source_location where) const {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(clock_.wall_now());
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string line;
  if (header_ == LogHeader::date_time_location) {
    line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: ", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       base_name(where.file_name()), where.line());
  } else {
    line = fmt::format("{:02}:{:02}:{:02} ", local.tm_hour, local.tm_min, local.tm_sec);
  }
  line += prefix_;
  line += message;
  if (message.empty() || message.back() != '\n') {
    line += '\n';
  }
  return line;
}

void LineLogger::print(std::string_view message, std::source_location where) const {
  const std::string line = format_line(message, where);
  for (int fd : fds_) {
    write_all(fd, line);
  }
}

void LineLogger::fatal(std::string_view message, std::source_location where) const {
  print(message, where);
  std::exit(1);
}

const LineLogger& console_log() {
  static const LineLogger log(LogHeader::time_only, "[quorlane] ", {STDERR_FILENO});
  return log;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void print_out(std::string_view text) {
  write_all(STDOUT_FILENO, text);
}
void print_err(std::string_view text) {
  write_all(STDERR_FILENO, text);
}

}  // namespace quorlane
