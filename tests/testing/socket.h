// A bare TCP connection for tests that must control the bytes on the wire
// and their timing: a request body sent in pieces, a client that stops
// sending halfway, an answer read until the server closes, a client that
// drops the connection in the middle of an answer.
#ifndef CORVELLE_TESTS_TESTING_SOCKET_H_
#define CORVELLE_TESTS_TESTING_SOCKET_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvelle::testing {

// Not safe for concurrent use.
class RawConnection {
 public:
  RawConnection() = default;
  ~RawConnection() { Close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Connects to 127.0.0.1:port.
  bool Connect(std::uint16_t port) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  // Sends all bytes; false when the peer is gone.
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Tells the peer that nothing more will be sent.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads what one receive gives (at most max bytes); empty when the peer
  // has closed or the connection failed.
  std::string ReadSome(std::size_t max = 4096) {
    std::string out(max, '\0');
    ssize_t n;
    do {
      n = ::recv(fd_, out.data(), out.size(), 0);
    } while (n < 0 && errno == EINTR);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

  // Drops the connection with a reset, the way a client that gives up in the
  // middle of an answer leaves: unread bytes are discarded.
  void Abort() {
    if (fd_ < 0) return;
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }

  // Reads until the peer closes (or the connection fails).
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace corvelle::testing

#endif  // CORVELLE_TESTS_TESTING_SOCKET_H_
