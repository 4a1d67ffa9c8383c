#pragma once
// A TCP forwarder on 127.0.0.1 in front of a server's Unix socket, which a
// test can tell to drop the link: it then stops moving bytes and leaves new
// connections unanswered, yet keeps every socket open, which is what a
// network that went dead looks like to a client (no reset, no end of file;
// the kernel still takes what the client sends). Restored, it forwards
// again; a connection whose client went away meanwhile is then closed on
// the server's side too, as the server would see once the link is back.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ptest {

class PgProxy {
 public:
  // `socketPath`: the server's socket file (".../.s.PGSQL.5432").
  explicit PgProxy(std::string socketPath) : FSocketPath(std::move(socketPath)) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 16) != 0 ||
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Loop(); });
  }
  ~PgProxy() {
    FStop = true;
    FThread.join();
    for (const Link& l : FLinks) {
      ::close(l.client);
      ::close(l.server);
    }
    ::close(FListen);
  }
  PgProxy(const PgProxy&) = delete;
  PgProxy& operator=(const PgProxy&) = delete;

  int Port() const { return FPort; }
  void Drop() { FDropped = true; }
  void Restore() { FDropped = false; }

 private:
  struct Link {
    int client, server;
  };

  void Loop() {
    while (!FStop) {
      if (FDropped) {
        ::poll(nullptr, 0, 20);
        continue;
      }
      std::vector<pollfd> fds{{FListen, POLLIN, 0}};
      for (const Link& l : FLinks) {
        fds.push_back({l.client, POLLIN, 0});
        fds.push_back({l.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0 || FDropped) continue;
      std::vector<Link> kept;
      for (size_t i = 0; i < FLinks.size(); ++i) {
        const Link l = FLinks[i];
        const bool ok =
            Move(fds[1 + 2 * i].revents, l.client, l.server) && Move(fds[2 + 2 * i].revents, l.server, l.client);
        if (ok) {
          kept.push_back(l);
        } else {
          ::close(l.client);
          ::close(l.server);
        }
      }
      FLinks = std::move(kept);
      // After the links the poll covered, since it adds one.
      if (fds[0].revents & POLLIN) Accept();
    }
  }

  void Accept() {
    const int client = ::accept(FListen, nullptr, nullptr);
    if (client < 0) return;
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, FSocketPath.c_str(), sizeof a.sun_path - 1);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    FLinks.push_back({client, server});
  }

  // Forwards what `from` has; false once either side is closed.
  static bool Move(short revents, int from, int to) {
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return true;
    char buf[16384];
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }

  std::string FSocketPath;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FDropped{false};
  std::atomic<bool> FStop{false};
  std::vector<Link> FLinks;  // only the forwarding thread touches these
  std::thread FThread;
};

}  // namespace ptest
