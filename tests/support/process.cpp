/*
 * Helpers for running a program to its end and for reading, writing and finding files, with
 * fixtures looked up under QUORLANE_FIXTURES.
 */
#include "process.hpp"

#include "child_process.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorlane::testing_support {

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  // The temporary lives until wait() has returned, so its destructor finds the child reaped and
  // kills nothing.
  return ChildProcess(program, args, options).wait();
}

std::string readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string fixturePath(const std::string& relative) {
  return std::string(QUORLANE_FIXTURES) + "/" + relative;
}

std::string readFixture(const std::string& relative) {
  const std::string path = fixturePath(relative);
  // Checked first because readTextFile gives an empty string for a file it cannot open.
  if (!fileExists(path)) {
    throw std::runtime_error("missing fixture: " + path);
  }
  return readTextFile(path);
}

void writeTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool fileExists(const std::string& path) {
  return std::filesystem::exists(path);
}

}  // namespace quorlane::testing_support
