#include "base/log.hpp"
#include "main/options.hpp"
#include "main/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

// The one place that ends the process: every step below returns its failure here.
int main(int argc, char** argv) {
  using namespace quorlane;
  const std::string program = argc > 0 ? argv[0] : "quorlane";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const cli::ParseOutcome outcome = cli::parseCommandLine(args);
  if (!outcome.options) {
    printOut(outcome.standardOutput);
    printErr(outcome.message);
    if (outcome.showUsage) {
      printErr(cli::usageText(program));
    }
    return outcome.exitStatus;
  }
  // A reader that goes away (`| head`) must not end the run: writes to it fail instead.
  ::signal(SIGPIPE, SIG_IGN);
  // Nor may a file-size limit (`ulimit -f`): a write beyond it fails with EFBIG instead, and
  // takes the path of a full disk.
  ::signal(SIGXFSZ, SIG_IGN);
  if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) {
    // Keep descriptor 1 from being handed to the first file the run opens.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0 && null != STDOUT_FILENO) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
    markStandardOutputClosed();
  }
  const Status ran = cli::run(*outcome.options);
  if (ran.ok()) {
    return 0;
  }
  const cli::Ending ending = cli::endingFor(ran.error());
  if (ending.fatalLine) {
    consoleLog().print(*ending.fatalLine);
  }
  return ending.exitStatus;
}
