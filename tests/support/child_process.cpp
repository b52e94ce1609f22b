/*
 * Forks and executes a program, then gathers what it prints while the test goes on. The
 * constructor builds the environment and arguments, forks, and starts a thread that polls both
 * output descriptors and appends to result_ under mutex_, where errSoFar() can look at any moment.
 * wait() reaps the child first and joins that thread second, so it returns only when both streams
 * are finished. The destructor kills a child that was not waited for and then goes through wait()
 * as well.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <stdexcept>
#include <string_view>

namespace quorlane::testing_support {
namespace {

// This process's environment with the options' changes, as NAME=VALUE entries.
std::vector<std::string> childEnvironment(const ProcessOptions& options) {
  // Keyed by name, so a changed variable replaces the inherited one instead of appearing twice.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // Only the first equals sign splits: "A=b=c" is the variable A with the value "b=c".
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos) {
      variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  // Removal comes before setting, so a name given in both options ends up set.
  for (const auto& name : options.unset) {
    variables.erase(name);
  }
  for (const auto& [name, value] : options.environment) {
    variables[name] = value;
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) {
    entries.push_back(name + "=" + value);
  }
  return entries;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& options) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (options.terminalColumns) {
    // The terminal's far end stands in for the write end of the output pipe.
    winsize size{};
    size.ws_row = 50;
    size.ws_col = static_cast<unsigned short>(*options.terminalColumns);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    if (::openpty(&outPipe[0], &outPipe[1], nullptr, nullptr, &size) != 0) {
      throw std::runtime_error("openpty failed");
    }
  }
  // Everything that allocates happens before the fork: a child of a process with threads may
  // find the allocator's lock held by a thread that does not exist in it.
  std::vector<std::string> environment = childEnvironment(options);
  // These pointers reach into the strings of `environment`, which must stay alive and unchanged
  // until execve; both arrays end in a null pointer because execve finds their length that way.
  std::vector<char*> envp;
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    const int nullFd = ::open("/dev/null", O_RDONLY);
    ::dup2(nullFd, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(options.errorsToOutput || options.terminalColumns ? outPipe[1] : errPipe[1], 2);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
      ::_exit(127);
    }
    // Runs after the streams and the directory are in place, so limits set here do not hinder that
    // setup.
    if (options.inChild) {
      options.inChild();
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's write ends are closed by now; kept open, they would stop the reads below from
  // ever seeing the end of the output.
  drain_ = std::thread([this, out = outPipe[0], err = errPipe[0],
                        closeAfter = options.closeOutputAfterLines] {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* sinks[2] = {&result_.out, &result_.err};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        // A hang-up is handled like data: bytes still buffered are read first, and the end shows
        // in the read itself.
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
        // An error ends the stream just as zero does, since on Linux reading a pseudo-terminal
        // whose far end is closed fails with EIO.
        if (count <= 0) {
          ::close(fds[i].fd);
          // poll skips negative descriptors, so the slot can stay in the array.
          fds[i].fd = -1;
          --open;
          continue;
        }
        const std::lock_guard lock(mutex_);
        sinks[i]->append(buffer, static_cast<std::size_t>(count));
        // Lines are counted over all output so far, after the append: with a limit of 2, a read of
        // "a\nb\nc" is kept whole and then closes the stream.
        if (i == 0 && closeAfter &&
            static_cast<std::size_t>(std::count(result_.out.begin(), result_.out.end(), '\n')) >=
                *closeAfter) {
          ::close(fds[0].fd);  // as `head` does once it has its lines
          fds[0].fd = -1;
          --open;
        }
      }
    }
  });
}

ChildProcess::~ChildProcess() {
  // A reaped pid may already belong to another process, so only an unreaped child is killed.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

void ChildProcess::signal(int signal) const {
  ::kill(pid_, signal);
}

std::string ChildProcess::errSoFar() const {
  const std::lock_guard lock(mutex_);
  return result_.err;
}

ProcessResult ChildProcess::wait() {
  // Later calls skip the reaping and return the stored result again.
  if (!reaped_) {
    int status = 0;
    rusage usage{};
    ::wait4(pid_, &status, 0, &usage);
    result_.peakKilobytes = usage.ru_maxrss;
    reaped_ = true;
    drain_.join();
    // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
    result_.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::lock_guard lock(mutex_);
  return result_;
}

}  // namespace quorlane::testing_support
