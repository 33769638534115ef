/*
 * Runs a program to its end and collects its two output streams separately. The other runners
 * build an argument list and go through runProcess, which has no time limit of its own; runGuarded
 * gets one from the timeout program. A program that cannot be started shows up as status 127, not
 * as an exception.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace ferrowain::testing {

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe's own descriptors out of the new program; the copies dup2 makes
  // on 1 and 2 do not inherit the flag and stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path.
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent held a write end, read would never report the end of output and the loop
  // below would not finish.
  close(outPipe[1]);
  close(errPipe[1]);
  ProcessResult r;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    // Both pipes are watched together: reading one to its end first could leave the child blocked
    // on the other, full one.
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the finished stream drops out.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

ProcessResult runFerrowain(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{FERROWAIN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, cwd);
}

ProcessResult runGuarded(const std::vector<std::string>& args, const std::string& cwd, bool asNobody) {
  // After 120 s the program gets SIGTERM, and SIGKILL 10 s later if it is still there.
  std::vector<std::string> argv{"/usr/bin/timeout", "-k", "10", "120"};
  if (asNobody) argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  argv.push_back(FERROWAIN_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, cwd);
}

bool canRunAsNobody() {
  if (::geteuid() != 0) return false;
  // Tried for real as that user, since a closed parent directory also makes the binary
  // unreachable.
  auto r = runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/test",
                       "-x", FERROWAIN_BIN});
  return r.status == 0;
}

}  // namespace ferrowain::testing
