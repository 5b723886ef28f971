/*
 * Tests HttpUtil against real sockets on the loopback interface. Most tests start a LoopbackServer
 * with a canned raw answer, point a request at its url() and check the response and, where it
 * matters, the raw request the server recorded. The server runs on its own thread and shares the
 * recorded request under a mutex and a stop flag as an atomic. The failure cases use a port
 * without a listener, a body over the limit and a server that stays silent.
 */
#include "vr/pelton/editor/util/http_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A one-thread HTTP server on 127.0.0.1 that answers every connection with
// the same raw bytes (or, with `hang`, never answers) and keeps the last raw
// request it read.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string answer, bool hang = false)
      : answer_(std::move(answer)), hang_(hang) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide;
    // getsockname below reads back which one it was.
    addr.sin_port = 0;
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(listen_fd_, 8), 0);
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and the members are all set up. A client may
    // connect as soon as the constructor returns: its connection waits in the backlog until the
    // thread accepts it.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the flag ends the waits of the thread, the join makes sure it no longer
  // uses the socket, and only then is the descriptor closed.
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }

  std::string url(const std::string& path = "/latest_version.json") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string last_request() {
    absl::MutexLock lock(&mu_);
    return last_request_;
  }

 private:
  // Waits in slices of 20 ms so that a set stop_ is noticed soon, even if nothing ever arrives.
  // Returns false only for a stop; true may also mean that the peer hung up, which the following
  // recv reports as 0 or an error.
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void Serve() {
    while (WaitReadable(listen_fd_)) {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string request = ReadRequest(fd);
      {
        // Recorded before the answer is sent, so a client that has its response is sure to find
        // its own request in last_request().
        absl::MutexLock lock(&mu_);
        last_request_ = request;
      }
      if (hang_) {
        // Hold the connection open without a byte until the client gives up.
        char c;
        // Ends when the client closes its side (recv gives 0) or the server is being destroyed.
        while (WaitReadable(fd) && recv(fd, &c, 1, 0) > 0) {
        }
      } else {
        size_t sent = 0;
        // One send may take only part of a large answer, hence the loop. MSG_NOSIGNAL turns a
        // client that hung up early, as in the oversized body test, into an error return; a
        // SIGPIPE would end the test process.
        while (sent < answer_.size()) {
          const ssize_t n = send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += n;
        }
      }
      close(fd);
    }
  }

  // Reads until the head and the announced body are there, or until the peer closes or the server
  // stops, in which case it returns what it has. `want` stays npos while the end of the head has
  // not been seen.
  std::string ReadRequest(int fd) {
    std::string data;
    char buffer[4096];
    size_t want = std::string::npos;
    while (want == std::string::npos || data.size() < want) {
      if (!WaitReadable(fd)) break;
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      data.append(buffer, n);
      const size_t end = data.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t length = 0;
        const std::string head = absl::AsciiStrToLower(data.substr(0, end));
        // "content-length:" has 15 characters, hence the offset. If it is the last header, no CRLF
        // follows within `head`; find then gives npos and substr simply runs to the end.
        const size_t at = head.find("content-length:");
        if (at != std::string::npos) {
          absl::SimpleAtoi(absl::StripAsciiWhitespace(
                               head.substr(at + 15, head.find("\r\n", at) - at - 15)),
                           &length);
        }
        // The head, its 4 end bytes and the body: with the blank line found at 100 and a length of
        // 8, reading goes on up to 112 bytes. Without the header, as in a GET, the length stays 0.
        want = end + 4 + length;
      }
    }
    return data;
  }

  const std::string answer_;
  const bool hang_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the server thread polls it without the mutex.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  absl::Mutex mu_;
  std::string last_request_ ABSL_GUARDED_BY(mu_);
};

// `headers` is pasted in as it is, so each line in it must bring its own CRLF. The length is
// computed from the body, which lets libcurl tell a complete body from a cut one.
std::string Answer(const std::string& status_line, const std::string& headers,
                   const std::string& body) {
  return status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A port on 127.0.0.1 that nobody listens on.
int RefusingPort() {
  // Binding to port 0 reserves a port number, but listen is never called and the socket is closed
  // again, so a connection to it is refused at once rather than timing out.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpUtilTest, AnyHttpStatusIsAnAnswerAndRedirectsAreNotFollowed) {
  struct Case {
    const char* name;
    std::string answer;
    int64_t code;
    std::string body;
  };
  // The redirect points to port 1, not to this server: following it would not produce the 301 and
  // the body expected here.
  const std::vector<Case> cases = {
      {"ok", Answer("HTTP/1.1 200 OK", "", "{\"a\":1}"), 200, "{\"a\":1}"},
      {"not found", Answer("HTTP/1.1 404 Not Found", "", "no such file"), 404, "no such file"},
      {"server error", Answer("HTTP/1.1 503 Busy", "", "later"), 503, "later"},
      {"moved", Answer("HTTP/1.1 301 Moved Permanently", "Location: http://127.0.0.1:1/elsewhere\r\n",
                       "see elsewhere"),
       301, "see elsewhere"},
      {"empty body", Answer("HTTP/1.1 204 No Content", "", ""), 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the request checked below can only be this case's.
    LoopbackServer server(c.answer);
    HttpUtil::Request request;
    request.url = server.url();
    util::StatusOr<HttpUtil::Response> response = HttpUtil::Get(request);
    ASSERT_TRUE(response.ok()) << response.status().ToString();
    EXPECT_EQ(response->response_code, c.code);
    EXPECT_EQ(response->body, c.body);
    EXPECT_THAT(server.last_request(), StartsWith("GET /latest_version.json HTTP/1.1\r\n"));
  }
}

TEST(HttpUtilTest, RedirectKeepsItsOwnHeaders) {
  LoopbackServer server(
      Answer("HTTP/1.1 302 Found", "Location: http://127.0.0.1:1/next\r\n", "moved"));
  HttpUtil::Request request;
  request.url = server.url();
  util::StatusOr<HttpUtil::Response> response = HttpUtil::Get(request);
  ASSERT_TRUE(response.ok());
  // Sent as "Location" and looked up in lower case, so this also relies on HeaderNameLess.
  EXPECT_EQ(response->headers.at("location"), "http://127.0.0.1:1/next");
}

TEST(HttpUtilTest, HeaderLinesAreTrimmedAndTheLastOfANameWins) {
  LoopbackServer server(Answer("HTTP/1.1 200 OK",
                               "Set-Cookie:  NID=abc; Path=/ \r\n"
                               "X-Twice: first\r\n"
                               "x-twice: second\r\n"
                               "X-Empty:\r\n"
                               "x-lower: kept\r\n",
                               "ok"));
  HttpUtil::Request request;
  request.url = server.url("/log");
  util::StatusOr<HttpUtil::Response> response = HttpUtil::Post(request);
  ASSERT_TRUE(response.ok());
  const HttpUtil::HeaderMap& headers = response->headers;
  EXPECT_EQ(headers.at("Set-Cookie"), "NID=abc; Path=/");
  EXPECT_EQ(headers.at("X-Twice"), "second");
  // Checks that a header without a value is stored as an empty string and not dropped.
  EXPECT_EQ(headers.count("X-Empty"), 1u);
  EXPECT_EQ(headers.at("X-Empty"), "");
  EXPECT_EQ(headers.at("X-Lower"), "kept") << "names compare without regard to case";
  EXPECT_EQ(headers.at("content-length"), "2");
}

TEST(HttpUtilTest, ParseHeaderLineSkipsLinesWithoutColon) {
  struct Case {
    std::string line;
    std::string name;
    std::string value;
  };
  // An empty `name` marks a line that must add nothing to the map. The "Server" case shows that
  // the first colon alone separates name and value.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n", "", ""},
      {"\r\n", "", ""},
      {"Set-Cookie:  NID=x \r\n", "Set-Cookie", "NID=x"},
      {" \tServer\t: a: b\r\n", "Server", "a: b"},
      {"Empty:", "Empty", ""},
      {"Vt:\v\fv\v\f\r\n", "Vt", "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    HttpUtil::HeaderMap headers;
    HttpUtil::ParseHeaderLine(c.line, &headers);
    if (c.name.empty()) {
      EXPECT_TRUE(headers.empty());
    } else {
      ASSERT_EQ(headers.size(), 1u);
      EXPECT_EQ(headers.begin()->first, c.name);
      EXPECT_EQ(headers.begin()->second, c.value);
    }
  }
}

TEST(HttpUtilTest, PostSendsTheBodyUnchangedWithTheRequestHeaders) {
  struct Case {
    const char* name;
    std::string body;
  };
  // The explicit length of 8 is needed because the literal holds a zero byte, at which the string
  // would otherwise end after one character.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"binary", std::string("\x0a\x00\x01=&+ \xff", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(Answer("HTTP/1.1 200 OK", "", ""));
    HttpUtil::Request request;
    request.url = server.url("/log");
    request.headers["Cookie"] = "NID=abc";
    request.headers["Accept"] = "*/*";
    request.body = c.body;
    util::StatusOr<HttpUtil::Response> response = HttpUtil::Post(request);
    ASSERT_TRUE(response.ok()) << response.status().ToString();
    const std::string seen = server.last_request();
    EXPECT_THAT(seen, StartsWith("POST /log HTTP/1.1\r\n"));
    EXPECT_THAT(seen, HasSubstr("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"));
    EXPECT_THAT(seen, HasSubstr("\r\nCookie: NID=abc\r\n"));
    EXPECT_THAT(seen, HasSubstr("\r\nAccept: */*\r\n"));
    ASSERT_GE(seen.size(), c.body.size());
    EXPECT_EQ(seen.substr(seen.size() - c.body.size()), c.body);
    // Nothing may stand between or after head and body. For the empty body this is the check that
    // counts, as the comparison above then holds for whatever was sent.
    EXPECT_EQ(seen.find("\r\n\r\n") + 4 + c.body.size(), seen.size());
  }
}

TEST(HttpUtilTest, RefusedConnectionIsANetworkError) {
  HttpUtil::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(RefusingPort()) + "/latest_version.json";
  util::StatusOr<HttpUtil::Response> get = HttpUtil::Get(request);
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.status().error_space(), PeltonErrorSpace::Get());
  EXPECT_EQ(get.status().code(), PeltonError::NETWORK_ERROR);
  // Only Get puts the file name in front of the reason; the Post below must fail with the same
  // code but without it.
  EXPECT_THAT(get.status().message(), StartsWith("Failed to fetch latest_version.json: "));
  util::StatusOr<HttpUtil::Response> post = HttpUtil::Post(request);
  ASSERT_FALSE(post.ok());
  EXPECT_EQ(post.status().code(), PeltonError::NETWORK_ERROR);
  EXPECT_THAT(post.status().message(), ::testing::Not(HasSubstr("latest_version.json")));
}

// Tests both sides of the limit: 4194305 bytes fail and 4194304 arrive whole. "exceeds" comes from
// DoRequest's own text, so it proves that the size check stopped the transfer and not some other
// network error.
TEST(HttpUtilTest, OversizedBodyFailsInsteadOfFillingMemory) {
  LoopbackServer server(
      Answer("HTTP/1.1 200 OK", "", std::string(HttpUtil::kMaxBodyBytes + 1, 'x')));
  HttpUtil::Request request;
  request.url = server.url();
  util::StatusOr<HttpUtil::Response> response = HttpUtil::Get(request);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.status().code(), PeltonError::NETWORK_ERROR);
  EXPECT_THAT(response.status().message(), HasSubstr("exceeds"));

  LoopbackServer fits(Answer("HTTP/1.1 200 OK", "", std::string(HttpUtil::kMaxBodyBytes, 'y')));
  request.url = fits.url();
  response = HttpUtil::Get(request);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->body.size(), HttpUtil::kMaxBodyBytes);
}

TEST(HttpUtilTest, SilentServerTimesOutAfterTenSeconds) {
  LoopbackServer server("", /*hang=*/true);
  HttpUtil::Request request;
  request.url = server.url();
  const absl::Time start = absl::Now();
  util::StatusOr<HttpUtil::Response> response = HttpUtil::Get(request);
  const absl::Duration took = absl::Now() - start;
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.status().code(), PeltonError::NETWORK_ERROR);
  // The bounds are loose on purpose around the 10 second timeout: a little early for clock
  // differences, much later for a busy machine. This test really takes that long to run.
  EXPECT_GE(took, absl::Seconds(9));
  EXPECT_LT(took, absl::Seconds(20));
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
