/*
 * Runs a real proxy program as a child process and reports it ready once its loopback port takes a
 * connection. Start picks the port, builds the argument list (for the HTTP kind also a temporary
 * folder with a config file), forks, and then polls accepts() until it connects, the child exits
 * or the tries run out. The folder and the process id are stored in the object as soon as they
 * exist, so a failed return from Start cleans up through the same destructor that ends a good run.
 */
#include "testing/peer/local_proxy.h"

#include "testing/free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace meridian::testing::peer {

namespace {

using parlo::util::Error;

// One connect that is closed at once, so the proxy sees a client that sends nothing.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool good = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return good;
}

}  // namespace

parlo::util::Result<std::unique_ptr<LocalProxy>> LocalProxy::Start(Kind kind, const std::string& user,
                                                                   const std::string& password) {
  std::unique_ptr<LocalProxy> p(new LocalProxy());
  p->kind_ = kind;
  p->port_ = unusedLoopbackPort();
  if (p->port_ <= 0) return parlo::util::fail(Error("no free port for the proxy"));
  std::vector<std::string> args;
  if (kind == Kind::Socks5) {
    args = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p->port_)};
    if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
  } else {
    char tmpl[] = "/tmp/meridian-proxy-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return parlo::util::fail(Error("failed to make a proxy folder"));
    // Stored before anything else can fail, so that the destructor removes the folder.
    p->dir_ = tmpl;
    const std::string conf = p->dir_ + "/tinyproxy.conf";
    std::ofstream out(conf);
    out << "Port " << p->port_ << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 16\n"
        << "LogLevel Critical\nLogFile \"" << p->dir_ << "/tinyproxy.log\"\n";
    if (::geteuid() == 0) out << "User nobody\nGroup nogroup\n";
    if (!user.empty()) out << "BasicAuth " << user << " " << password << "\n";
    // Closed before the fork so the whole config is on disk when the proxy reads it. mkdtemp makes
    // the folder with mode 0700, and a proxy that changes to the user nobody could not enter it
    // without the wider mode.
    out.close();
    ::chmod(p->dir_.c_str(), 0755);
    args = {"tinyproxy", "-d", "-c", conf};
  }
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until execvp. Building
  // the array before the fork leaves the child with plain system calls.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return parlo::util::fail(Error("failed to start the proxy"));
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  p->pid_ = pid;
  // Ready once it accepts connections; a proxy that exits (not installed, bad set-up) fails.
  for (int i = 0; i < 1000; ++i) {
    if (accepts(p->port_)) return p;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the child; -1 keeps the destructor from signalling a number the
      // system may have given to another process.
      p->pid_ = -1;
      return parlo::util::fail(Error("proxy " + args[0] + " exited before accepting connections"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Reached after 1000 tries with 20 ms between them, so about 20 seconds.
  return parlo::util::fail(Error("proxy " + args[0] + " did not start listening"));
}

LocalProxy::~LocalProxy() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Done after the wait above, when the proxy can no longer write its log there.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string LocalProxy::URL() const {
  return std::string(kind_ == Kind::Socks5 ? "socks5" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string LocalProxy::URLWithCredentials(const std::string& user, const std::string& password) const {
  return std::string(kind_ == Kind::Socks5 ? "socks5" : "http") + "://" + user + ":" + password +
         "@127.0.0.1:" + std::to_string(port_);
}

}  // namespace meridian::testing::peer
