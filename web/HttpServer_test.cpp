/*
 * Runs real listeners on loopback ports and checks both sides of each exchange: the bytes a client
 * gets and the request the page callback saw. TTestServer copies a request into a TSeen before it
 * calls the test's handler, so once an answer has arrived its record can be read with Seen().
 * TRawClient sends handwritten bytes, which allows malformed, partial and slow requests, and keeps
 * surplus input for the next read. The curl tests repeat the main paths with an independent
 * client. Handlers run on worker threads, so whatever they share with a test needs a lock.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "testkit/net/TestCerts.h"
#include "base/Crypto.h"
#include "base/RequestCancel.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"
#include "web/HttpServer.h"

using namespace vexo;
using namespace vexo::testkit;

namespace {

// What the test handler saw of one request.
struct TSeen {
  std::string method, uri, path, body;
  // Parameters are kept as "name=value" text in the order of the request, the query before the
  // form; an upload appears here by its bare name.
  std::vector<std::string> params, cookies;
  struct TUpload {
    std::string name, fileName, contentType, sha256;
    int64_t size = 0;
    // True when the upload was held in a file stream and not in memory.
    bool inFile = false;
  };
  std::vector<TUpload> uploads;
};

// A server whose callback records each request and lets the test shape the answer.
class TTestServer : public THttpServer {
 public:
  using THandler = std::function<THttpStatus(THttpThrd&)>;

  explicit TTestServer(THandler handler = nullptr, int timeoutMs = 10000, THttpLimits limits = {})
      : handler_(std::move(handler)) {
    SetBind("127.0.0.1");
    // Port 0 gives each server its own free port, which Start() returns.
    SetPort("0");
    SetThreadTimeout(timeoutMs);
    SetLimits(limits);
  }
  // Stops the workers while the handler, the lock and the records still exist; the base destructor
  // would run after these members are gone.
  ~TTestServer() override { StopServer(); }

  int Start() {
    if (!StartServer()) throw std::runtime_error("server did not start: " + LastError());
    return BoundPort();
  }

  // Records first and answers afterwards, so a request leaves its record even when the handler
  // throws or blocks.
  THttpStatus ProcessResquest(THttpThrd& t, const std::string& method, const std::string& uri) override {
    TSeen s;
    s.method = method;
    s.uri = uri;
    s.path = t.Path;
    for (size_t i = 0; i < t.Params.Count(); ++i) {
      s.params.push_back(t.Params[i]);
      // Null for a parameter that carries no file: the multipart test sees five parameters but
      // only three uploads.
      if (TDataFormParamItem* item = t.Params.Item(i)) {
        std::string data(static_cast<size_t>(item->Data.GetSize()), '\0');
        // Rewinds first, because the read starts at the stream's current position.
        item->Data.SetPosition(0);
        if (!data.empty()) item->Data.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
        s.uploads.push_back({item->Name, item->FileName, item->ContentType, SHA256Hex(data),
                             item->Data.GetSize(), item->Data.StreamType() == stFile});
      }
    }
    s.cookies = t.RequestHeader.Cookies;
    s.body.resize(static_cast<size_t>(t.RequestBody->GetSize()));
    if (!s.body.empty()) t.RequestBody->ReadBuffer(s.body.data(), static_cast<int64_t>(s.body.size()));
    {
      // The lock covers only the append. The handler runs outside it, so a page that waits doesn't
      // block Seen() or the other workers.
      std::lock_guard<std::mutex> g(lock_);
      seen_.push_back(std::move(s));
    }
    if (handler_) return handler_(t);
    return THttpServer::ProcessResquest(t, method, uri);
  }

  // Returns a copy, so a test can walk through it while workers go on adding records.
  std::vector<TSeen> Seen() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }

 private:
  THandler handler_;
  std::mutex lock_;
  std::vector<TSeen> seen_;
};

void Write(THttpThrd& t, const std::string& text) {
  t.ResponseBody->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

struct TResponse {
  std::string statusLine;
  std::vector<std::string> headers;  // "Name: value" as sent
  std::string body;
  // The first header of that name wins. A missing header and an empty one both give "", so Has()
  // is the way to tell them apart.
  std::string Header(const std::string& name) const {
    for (const auto& h : headers)
      if (SameText(h.substr(0, h.find(':')), name)) return Trim(h.substr(h.find(':') + 1));
    return "";
  }
  bool Has(const std::string& name) const {
    for (const auto& h : headers)
      if (SameText(h.substr(0, h.find(':')), name)) return true;
    return false;
  }
};

// A plain TCP client that speaks raw bytes.
class TRawClient {
 public:
  explicit TRawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    // Without Nagle's delay small writes go out at once, which matters to the test that sends a
    // request byte by byte.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TRawClient() { ::close(fd_); }

  // Repeats until everything is written, as send may take only part of the data. False means that
  // the connection failed on the way.
  bool Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error result; SIGPIPE would
      // otherwise end the whole test program.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads the next response; for a HEAD request the body is not expected.
  TResponse ReadResponse(bool head = false) {
    TResponse r;
    std::string line;
    if (!ReadLine(line)) throw std::runtime_error("no response");
    r.statusLine = line;
    while (ReadLine(line) && !line.empty()) r.headers.push_back(line);
    if (!head) {
      // A missing length counts as 0, so the body is then empty. Take removes exactly the
      // announced bytes, and the start of a following answer stays in buf_.
      size_t n = std::stoul(r.Header("Content-length").empty() ? "0" : r.Header("Content-length"));
      r.body = Take(n);
    }
    return r;
  }

  // True when the server closed the connection (all pending bytes read) within ms.
  bool ClosedWithin(int ms) {
    // One fixed end time covers the whole loop, so a server that keeps sending bytes can't extend
    // the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      // An orderly close gives 0 and a reset gives a negative result; both count as closed.
      if (n <= 0) return true;
      // These bytes are kept apart from buf_, so a later ReadResponse doesn't see them.
      extra_.append(b, static_cast<size_t>(n));
    }
  }
  // Bytes received by ClosedWithin before the close.
  const std::string& Extra() const { return extra_; }

 private:
  // Adds what the socket has to offer to buf_. False stands for five seconds of silence, a close
  // or an error alike, so a reader never hangs for good.
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }
  // Cuts one line off buf_ and drops its two line end characters. If the input ends first it
  // returns false and the unfinished part stays in buf_.
  bool ReadLine(std::string& line) {
    size_t p;
    while ((p = buf_.find("\r\n")) == std::string::npos)
      if (!Fill()) return false;
    line = buf_.substr(0, p);
    buf_.erase(0, p + 2);
    return true;
  }
  // Gives back fewer than n bytes when the connection ends early, so a short body shows up as a
  // failed comparison in the test.
  std::string Take(size_t n) {
    while (buf_.size() < n)
      if (!Fill()) break;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, std::min(n, buf_.size()));
    return out;
  }

  int fd_;
  std::string buf_, extra_;
};

// The extra text consists of complete header lines, each with its own line end, because the empty
// line that ends the head follows directly.
std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so the checksum in
  // the trailer is verified too.
  inflateInit2(&zs, 16 + MAX_WBITS);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the room left over: with 60000 of 65536 bytes still free, 5536 bytes were
    // produced.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  // Cut or damaged data ends the loop with another code than Z_STREAM_END, so partial output is
  // never returned as a page.
  if (rc != Z_STREAM_END) throw std::runtime_error("not a complete gzip member");
  return out;
}

// The fixed seed gives the same bytes in every run. They cover all byte values, line ends and
// zeros included.
std::string RandomData(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string CurlOutput(const std::string& args) {
  // Error output is merged in because curl writes its -v trace there, which some tests search. -sS
  // hides the progress meter but keeps error messages.
  auto r = RunCommand("curl -sS --max-time 20 " + args + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return r.output;
}

}  // namespace

TEST(HttpServer, UntouchedAnswerAndBaseCallback) {
  // A worker without an overriding callback: the base page with 200.
  TTestServer server;
  TRawClient c(server.Start());
  c.Send(Get("/"));
  TResponse r = c.ReadResponse();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "<html><body>Override the funtion ProcessResquest to process http requests</body></html>");
  // The header block keeps its fixed order.
  ASSERT_GE(r.headers.size(), 5u);
  // Compared by position and not by name, so a header inserted between these five fails the test.
  EXPECT_EQ(r.headers[0], "Server: Synapse HTTP server");
  EXPECT_EQ(r.headers[1], "Content-type: text/html; charset=utf-8");
  EXPECT_EQ(r.headers[2], "Content-length: " + std::to_string(r.body.size()));
  EXPECT_TRUE(StartsWith(r.headers[3], "Date: "));
  EXPECT_EQ(r.headers[4], "Connection: Keep-Alive");

  // A handler that sets no status answers 501 with the error page.
  TTestServer silent([](THttpThrd& t) { return t.ResponseHeader.Status; });
  TRawClient s(silent.Start());
  s.Send(Get("/nothing"));
  r = s.ReadResponse();
  // The handler only hands back the status it found, so 501 is what the worker starts out with.
  EXPECT_EQ(r.statusLine, "HTTP/1.1 501 Not Implemented");
  EXPECT_NE(r.body.find("<title>501 Not Implemented</title>"), std::string::npos);
}

TEST(HttpServer, KeepAliveAndClosingRules) {
  TTestServer server([](THttpThrd& t) {
    Write(t, "ok");
    return htOK;
  });
  int port = server.Start();
  // The closing rows differ in their reason. An HTTP/1.0 request without keep-alive and a POST
  // close even when well formed. With "3x" as length or an unsupported coding the end of the body
  // is unknown, so the GET /b behind it may be body data and must not be answered. The row without
  // a version is complete after a single line.
  struct {
    const char* name;
    std::string request;
    const char* connection;
    bool stays;
  } cases[] = {
      {"1.1 GET", Get("/a"), "Keep-Alive", true},
      {"1.1 GET close", Get("/a", "Connection: close\r\n"), "close", false},
      {"1.0 GET", "GET /a HTTP/1.0\r\n\r\n", "close", false},
      {"1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "Keep-Alive", true},
      {"no version", "GET /a\r\n", "Keep-Alive", true},
      {"POST", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "close", false},
      {"bad length", "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3x\r\n\r\nGET /b HTTP/1.1\r\n\r\n", "close", false},
      {"other coding", "PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /b HTTP/1.1\r\n\r\n", "close",
       false},
  };
  for (auto& c : cases) {
    TRawClient client(port);
    client.Send(c.request);
    TResponse r = client.ReadResponse();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << c.name;
    EXPECT_EQ(r.Header("Connection"), c.connection) << c.name;
    if (c.stays) {
      // A second request is served on the same connection.
      client.Send(c.request);
      // Sending the same request again shows that the first one was consumed completely, with no
      // bytes left to spoil the second.
      EXPECT_EQ(client.ReadResponse().body, "ok") << c.name;
    } else {
      // Nothing more is answered: a body left on the connection is never read as a request.
      EXPECT_TRUE(client.ClosedWithin(3000)) << c.name;
      // An answer to the GET /b that follows the unreadable bodies would show up here.
      EXPECT_EQ(client.Extra(), "") << c.name;
    }
  }
}

TEST(HttpServer, RejectedRequestsSkipTheCallback) {
  TTestServer server([](THttpThrd& t) {
    Write(t, "called");
    return htOK;
  });
  int port = server.Start();
  {
    TRawClient c(port);
    // HTTP/1.1 demands a Host header, so this head is complete but refused.
    c.Send("GET / HTTP/1.1\r\n\r\n");
    TResponse r = c.ReadResponse();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(r.Header("Content-type"), "text/html");
    EXPECT_EQ(r.body,
              "<html><body><h2>No Host: header received</h2>HTTP 1.1 requests must include the Host: header."
              "</body></html>");
  }
  {
    TRawClient c(port);
    c.Send("PATCH /x HTTP/1.1\r\nHost: x\r\n\r\n");
    TResponse r = c.ReadResponse();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 501 Not Implemented");
    // Unlike the 501 of a handler that sets no status, an unsupported method gets no error page.
    EXPECT_EQ(r.body, "");
  }
  {
    // HTTP/1.0 needs no Host.
    TRawClient c(port);
    c.Send("GET /ten HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().body, "called");
  }
  // Three requests were answered and one was recorded, which proves that the 400 and the 501 came
  // from the worker itself.
  ASSERT_EQ(server.Seen().size(), 1u);
  EXPECT_EQ(server.Seen()[0].path, "/ten");
}

// The stop of the server (CancelAllRequests, then RefuseNewRequests until the
// listeners ended) as a client sees it. A request the cancel cut before it wrote
// answers 503 with Retry-After, whatever its page made of the cut; a request that had
// begun to write is not cancelled and answers what it did; a request the cancel could
// not reach keeps its answer; a request that comes while the server refuses answers
// 503 without its page being called.
TEST(HttpServer, RequestsOfAStoppingServer) {
  // Guards entered, go and answers, and pairs with the condition variable. The handlers, the
  // cancel hook and the client threads all use it.
  std::mutex m;
  std::condition_variable changed;
  int entered = 0;
  bool go = false;
  TTestServer server([&](THttpThrd& t) -> THttpStatus {
    if (t.Path == "/cut") {
      // A page that waits in the database: the cancel's hook ends the wait.
      TCancelHook wake([&] {
        // The hook takes the lock before it notifies. Otherwise the wake-up could fall between the
        // page's test of RequestCancelled() and its going to sleep, and the page would wait
        // forever.
        std::lock_guard<std::mutex> lock(m);
        changed.notify_all();
      });
      {
        std::unique_lock<std::mutex> lock(m);
        ++entered;
        changed.notify_all();
        // The condition is tested again after each wake-up, because the other pages notify the
        // same variable when they arrive.
        changed.wait(lock, [] { return RequestCancelled(); });
      }
      try {
        CheckRequestCancelled();
      } catch (const ERequestCancelled& e) {
        // The page turns the cancel into an ordinary 500 with its own text. The test later checks
        // that the client gets neither of them.
        Write(t, std::string("failed: ") + e.what());
        return htInternalServerError;
      }
      return htOK;
    }
    // Has to come before the page reports itself as entered: the cancel follows once all three
    // have, and it must already find this request writing.
    if (t.Path == "/write") BeginRequestWrite();
    std::unique_lock<std::mutex> lock(m);
    ++entered;
    changed.notify_all();
    // This wait looks only at go. The untouched page is cancelled too but never asks, so it
    // finishes as usual.
    changed.wait(lock, [&] { return go; });
    Write(t, t.Path == "/write" ? "written" : "done");
    return t.Path == "/write" ? htCreated : htOK;
  });
  const int port = server.Start();
  std::map<std::string, TResponse> answers;
  std::vector<std::thread> clients;
  for (const std::string path : {"/cut", "/write", "/untouched"}) {
    // The path is captured by value, since the loop variable ends with each pass while the thread
    // still runs.
    clients.emplace_back([&, path] {
      TRawClient c(port);
      c.Send(Get(path));
      TResponse r = c.ReadResponse();
      std::lock_guard<std::mutex> lock(m);
      answers[path] = r;
    });
  }
  {
    std::unique_lock<std::mutex> lock(m);
    // The cancel may start only when all three requests are inside their pages; an earlier one
    // would find fewer and change the count below.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered == 3; }));
  }
  // Called without holding m, because the hook of the waiting page takes that lock.
  EXPECT_EQ(CancelAllRequests(), 2);  // not the one that writes
  {
    std::lock_guard<std::mutex> lock(m);
    go = true;
    changed.notify_all();
  }
  // After the joins no thread touches answers any more, so it is read without the lock.
  for (auto& c : clients) c.join();
  EXPECT_EQ(answers["/cut"].statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(answers["/cut"].Header("Retry-After"), "5");
  EXPECT_EQ(answers["/cut"].body.find("failed"), std::string::npos) << answers["/cut"].body;
  EXPECT_EQ(answers["/write"].statusLine, "HTTP/1.1 201 Created");
  EXPECT_EQ(answers["/write"].body, "written");
  EXPECT_FALSE(answers["/write"].Has("Retry-After"));
  EXPECT_EQ(answers["/untouched"].statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answers["/untouched"].body, "done");

  // This switch is a free function and not a member of the server, so it is turned off again
  // before the last request.
  RefuseNewRequests(true);
  {
    TRawClient c(port);
    c.Send(Get("/refused"));
    TResponse r = c.ReadResponse();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(r.Header("Retry-After"), "5");
    EXPECT_EQ(r.Header("Connection"), "close");
  }
  RefuseNewRequests(false);
  // The record is made at the start of the callback, so a missing record means that the page was
  // never entered.
  for (const TSeen& seen : server.Seen()) EXPECT_NE(seen.path, "/refused");
  TRawClient c(port);
  c.Send(Get("/again"));
  EXPECT_EQ(c.ReadResponse().statusLine, "HTTP/1.1 200 OK");
}

TEST(HttpServer, ACallbackThatThrowsEndsOnlyItsConnection) {
  TTestServer server([](THttpThrd& t) -> THttpStatus {
    if (t.Path == "/throw") throw std::runtime_error("broken page");
    Write(t, "fine");
    return htOK;
  });
  int port = server.Start();
  {
    TRawClient c(port);
    c.Send(Get("/throw"));
    // The client gets a bare close: no status line and no error page reaches it.
    EXPECT_TRUE(c.ClosedWithin(3000));
    EXPECT_EQ(c.Extra(), "");
  }
  // A fresh connection is served normally, so the exception stayed within the worker that met it.
  TRawClient c(port);
  c.Send(Get("/ok"));
  EXPECT_EQ(c.ReadResponse().body, "fine");
}

TEST(HttpServer, ErrorPageIsBuiltAndEscaped) {
  TTestServer server([](THttpThrd& t) -> THttpStatus {
    if (t.Path == "/msg") t.SetErrorMessage("<b>Custom</b> text");
    if (t.Path == "/body") Write(t, "own body");
    if (t.Path == "/go") {
      // The target carries a line break followed by a header of its own, to show that a redirect
      // can't add headers to the answer.
      t.Redirect("/target\r\nSet-Cookie: injected=1");
      return htSeeOther;
    }
    return htNotFound;
  });
  int port = server.Start();
  TRawClient c(port);
  c.Send(Get("/x"));
  TResponse r = c.ReadResponse();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found");
  // The page is made up of the path, the reason phrase and the host name from the request's Host
  // header.
  EXPECT_EQ(r.body,
            "  <html><head>\r\n<title>404 Not Found</title>\r\n</head><body>\r\n<h1>404 Not Found</h1>\r\n"
            "<p>For the requested URL /x an error occured. Message: Not Found.</p>\r\n"
            "<hr />\r\n<address>Synapse HTTP server at 127.0.0.1</address>\r\n</body></html>\r\n");

  c.Send("GET /<script>alert(1)</script>?q=1 HTTP/1.1\r\nHost: <img src=x onerror=y>\r\n\r\n");
  r = c.ReadResponse();
  // The path is escaped and the query is left out: ?q=1 does not appear in the text.
  EXPECT_NE(r.body.find("For the requested URL /&lt;script&gt;alert(1)&lt;/script&gt; an error"), std::string::npos);
  EXPECT_NE(r.body.find("at &lt;img src=x onerror=y&gt;</address>"), std::string::npos);
  EXPECT_EQ(r.body.find("<script>"), std::string::npos);

  c.Send(Get("/msg"));
  r = c.ReadResponse();
  // The message goes into the page as markup, unlike the path and the host above. A page that puts
  // request text into it has to escape that text first.
  EXPECT_NE(r.body.find("<p><b>Custom</b> text</p>\r\n"), std::string::npos);
  // The message belongs to its request only.
  c.Send(Get("/again"));
  r = c.ReadResponse();
  EXPECT_NE(r.body.find("For the requested URL /again"), std::string::npos);

  c.Send(Get("/body"));
  r = c.ReadResponse();
  // A body written by the page replaces the error page, even with status 404.
  EXPECT_EQ(r.body, "own body");

  c.Send(Get("/go"));
  r = c.ReadResponse();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 303 See Other");
  // Only the line break is removed, so the rest remains as harmless text within the one Location
  // line.
  EXPECT_EQ(r.Header("Location"), "/targetSet-Cookie: injected=1");
  EXPECT_FALSE(r.Has("Set-Cookie"));
  // The redirect closes the connection while the 404 answers before it kept it open, which is why
  // it comes last on this client.
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_NE(r.body.find("<title>303 See Other</title>"), std::string::npos);
}

TEST(HttpServer, CookiesTravelBothWays) {
  TTestServer server([](THttpThrd& t) {
    TCookie c;
    c.Name = "vexoserverid";
    // The space is here to be encoded: it can't stand in a cookie value as it is and arrives as
    // %20.
    c.Value = "0123456789abcdef x";
    c.Path = "/";
    t.ResponseHeader.AddCookie(c);
    Write(t, "ok");
    return htOK;
  });
  TRawClient c(server.Start());
  c.Send(Get("/", "Cookie: a=1; $Path=/; b=%41\r\n"));
  TResponse r = c.ReadResponse();
  EXPECT_EQ(r.Header("Set-Cookie"), "vexoserverid=0123456789abcdef%20x; Path=/; HttpOnly; SameSite=Strict; Version=1;");
  ASSERT_EQ(server.Seen().size(), 1u);
  // $Path describes the cookie before it and is no cookie itself, so it is dropped; %41 is decoded
  // to A.
  EXPECT_EQ(server.Seen()[0].cookies, (std::vector<std::string>{"a=1", "b=A"}));
}

TEST(HttpServer, CookiesAreSecureOnTls) {
  VEXO_REQUIRE_TOOL("curl");
  const auto& certs = vexo::testing::TestCerts();
  TTestServer server([](THttpThrd& t) {
    TCookie c;
    c.Name = "vexoserverid";
    c.Value = "abc";
    c.Path = "/";
    t.ResponseHeader.AddCookie(c);
    Write(t, "tls");
    return htOK;
  });
  server.SetCertificateFile(certs.serverCert);
  server.SetPrivateKeyFile(certs.serverKey);
  int port = server.Start();
  // "-D -" writes the headers to standard output ahead of the body, so one string shows both.
  std::string out = CurlOutput("-D - --cacert " + ShellQuote(certs.caCert) + " https://127.0.0.1:" + std::to_string(port) + "/");
  // The expected line differs from the one without TLS only by Secure, which the worker adds on
  // its own: the handler sets nothing for it.
  EXPECT_NE(out.find("Set-Cookie: vexoserverid=abc; Path=/; HttpOnly; SameSite=Strict; Secure; Version=1;\r\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(EndsWith(out, "\r\n\r\ntls")) << out;
}

TEST(HttpServer, GzipHeadAndQueryParameters) {
  const std::string page = "<html>" + std::string(5000, 'x') + "</html>";
  TTestServer server([&](THttpThrd& t) {
    if (t.Path == "/png") t.ResponseHeader.SetContentType("image/png");
    Write(t, page);
    return htOK;
  });
  int port = server.Start();
  TRawClient c(port);
  c.Send(Get("/page?a=1&b=x+y%21&&flag", "Accept-Encoding: gzip, deflate\r\n"));
  TResponse r = c.ReadResponse();
  EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
  EXPECT_LT(r.body.size(), page.size());
  EXPECT_EQ(Gunzip(r.body), page);
  ASSERT_EQ(server.Seen().size(), 1u);
  EXPECT_EQ(server.Seen()[0].path, "/page");
  // Plus and %21 are decoded, the empty part between the two ampersands stays as an empty entry,
  // and flag keeps its form without an equals sign.
  EXPECT_EQ(server.Seen()[0].params, (std::vector<std::string>{"a=1", "b=x y!", "", "flag"}));

  struct {
    const char* path;
    const char* accept;
    bool gzip;
  } cases[] = {{"/png", "gzip", false}, {"/page", "gzip;q=0, deflate", false}, {"/page", "", false},
               {"/page", "deflate, gzip;q=0.5", true}};
  // gzip is used only when the client accepts it and the content type suits it: q=0 is a refusal,
  // q=0.5 is enough even behind deflate, and a PNG is sent as it is.
  for (auto& k : cases) {
    c.Send(Get(k.path, std::string("Accept-Encoding: ") + k.accept + "\r\n"));
    r = c.ReadResponse();
    EXPECT_EQ(r.Has("Content-Encoding"), k.gzip) << k.path << " " << k.accept;
    EXPECT_EQ(k.gzip ? Gunzip(r.body) : r.body, page) << k.path << " " << k.accept;
  }

  // HEAD carries the length a GET would have and no body: the next answer follows at once.
  c.Send("HEAD /page HTTP/1.1\r\nHost: x\r\n\r\n" + Get("/page"));
  // The flag is needed because Content-length announces bytes that don't follow; without it the
  // reader would take the GET answer behind it for the body.
  r = c.ReadResponse(true);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.Header("Content-length"), std::to_string(page.size()));
  r = c.ReadResponse();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, page);
}

TEST(HttpServer, BodiesByLengthChunkedAndForms) {
  TTestServer server([](THttpThrd& t) {
    Write(t, "ok");
    return htOK;
  });
  int port = server.Start();
  // Each request gets a connection of its own, as the server closes after a POST.
  auto exchange = [&](const std::string& request) {
    TRawClient c(port);
    c.Send(request);
    return c.ReadResponse();
  };
  EXPECT_EQ(exchange("PUT /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello").statusLine, "HTTP/1.1 200 OK");
  // Besides the two chunks of 5 and 6 bytes this holds a chunk extension, an empty line between
  // the chunks and a trailer, none of which may end up in the body.
  EXPECT_EQ(exchange("PUT /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5;ext=1\r\nhello\r\n\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n")
                .statusLine,
            "HTTP/1.1 200 OK");
  EXPECT_EQ(exchange("POST /f?a=1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: 21\r\n\r\na=2&b=x+y%21&flag&c=3")
                .statusLine,
            "HTTP/1.1 200 OK");
  EXPECT_EQ(exchange("POST /j HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n"
                     "{\"a\":1}")
                .statusLine,
            "HTTP/1.1 200 OK");
  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, "hello");
  EXPECT_EQ(seen[1].body, "hello world");
  // The query comes first, and its a=1 is kept beside the a=2 of the form. A form field without a
  // value becomes "flag=", while the same text in a query stays "flag".
  EXPECT_EQ(seen[2].params, (std::vector<std::string>{"a=1", "a=2", "b=x y!", "flag=", "c=3"}));
  EXPECT_EQ(seen[3].body, "{\"a\":1}");  // other types stay undecoded
  EXPECT_TRUE(seen[3].params.empty());
}

TEST(HttpServer, OversizedAndMalformedRequests) {
  THttpLimits limits;
  // Small limits let short requests cross them: a length of 1001 is one byte over.
  limits.MaxBodySize = 1000;
  limits.MaxLineLength = 512;
  limits.MaxHeaderLines = 20;
  TTestServer server(
      [](THttpThrd& t) {
        Write(t, "called");
        return htOK;
      },
      10000, limits);
  int port = server.Start();
  std::string many;
  // Together with the Host line this makes 22 header lines against the 20 allowed.
  for (int i = 0; i < 21; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  // The first three rows aren't recognisable as HTTP and get no answer. Chunk sizes are
  // hexadecimal: 200 is 512 bytes, so the first chunk fits and the second brings the total to
  // 1024, over the limit of 1000. Eighteen F digits don't fit into 64 bits and count as too large,
  // not as malformed. In the last row the size is 2, so the c stands where the line end is due.
  struct {
    const char* name;
    std::string request;
    const char* status;  // "" = closed without an answer
  } cases[] = {
      {"empty line", "\r\n", ""},
      {"no target", "GET\r\n\r\n", ""},
      {"not HTTP", "GET / FOO/1.0\r\nHost: x\r\n\r\n", ""},
      {"long request line", "GET /" + std::string(600, 'a') + " HTTP/1.1\r\n", "414 Request-URI Too Long"},
      {"long header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(600, 'b') + "\r\n\r\n", "400 Bad Request"},
      {"many headers", "GET / HTTP/1.1\r\nHost: x\r\n" + many + "\r\n", "400 Bad Request"},
      {"body too large", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'z'),
       "413 Request Entity Too Large"},
      {"too large, expecting 100",
       "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n",
       "413 Request Entity Too Large"},
      {"chunked too large",
       "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + std::string(512, 'c') +
           "\r\n200\r\n" + std::string(512, 'c') + "\r\n0\r\n\r\n",
       "413 Request Entity Too Large"},
      {"chunk size overflow", "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\n",
       "413 Request Entity Too Large"},
      {"chunk size not hex", "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nGET / HTTP/1.1\r\n",
       "400 Bad Request"},
      {"chunk without line end", "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "400 Bad Request"},
  };
  for (auto& c : cases) {
    TRawClient client(port);
    client.Send(c.request);
    if (*c.status) {
      TResponse r = client.ReadResponse();
      // This is the first status line on the connection, so the row that expects 100 is refused
      // without being invited to send its body first.
      EXPECT_EQ(r.statusLine, std::string("HTTP/1.1 ") + c.status) << c.name;
      EXPECT_EQ(r.Header("Connection"), "close") << c.name;
      EXPECT_NE(r.body.find(std::string("<h1>") + c.status + "</h1>"), std::string::npos) << c.name;
    }
    // The connection closes after each of these, because the position of a next request can no
    // longer be trusted.
    EXPECT_TRUE(client.ClosedWithin(5000)) << c.name;
    EXPECT_EQ(client.Extra(), "") << c.name;
  }
  // None of the rows may reach the page, not even those whose head was valid and only the body was
  // too large.
  EXPECT_TRUE(server.Seen().empty());
}

TEST(HttpServer, ExpectContinueIsAnswered) {
  TTestServer server([](THttpThrd& t) {
    Write(t, "ok");
    return htOK;
  });
  TRawClient c(server.Start());
  c.Send("PUT /u HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // Nothing of the body has been sent yet, so the interim answer can only be the reaction to the
  // head. It has no body, hence the flag.
  TResponse interim = c.ReadResponse(true);
  EXPECT_EQ(interim.statusLine, "HTTP/1.1 100 Continue");
  EXPECT_TRUE(interim.headers.empty());
  c.Send("data");
  // The final answer follows on the same connection once the four announced bytes are there.
  TResponse r = c.ReadResponse();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  ASSERT_EQ(server.Seen().size(), 1u);
  EXPECT_EQ(server.Seen()[0].body, "data");
}

TEST(HttpServer, SlowAndSilentClientsTimeOut) {
  TTestServer server(
      [](THttpThrd& t) {
        Write(t, "ok");
        return htOK;
      },
      400);
  int port = server.Start();
  {
    // A connection that sends nothing is closed after one time-out.
    TRawClient c(port);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.ClosedWithin(3000));
    // The server waits 400 ms; the lower bound leaves 50 ms for timer differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
  }
  {
    // A head that trickles in, one byte at a time within every time-out, is cut off
    // once the whole head has taken one time-out.
    TRawClient c(port);
    // The padding brings the head to 252 bytes. At up to 50 ms a byte it would take over 12
    // seconds, so a close within the 3 seconds checked below can only come from the limit on the
    // whole head.
    std::string head = Get("/slow", "X-Padding: " + std::string(200, 'p') + "\r\n");
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (size_t i = 0; i < head.size() && !closed; ++i) {
      if (!c.Send(head.substr(i, 1))) break;
      // Serves as the pause between two bytes and as the check for the close at once.
      closed = c.ClosedWithin(50);
    }
    // A failed send leaves the loop before the close was read, so it is looked for once more.
    EXPECT_TRUE(closed || c.ClosedWithin(2000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    EXPECT_EQ(c.Extra(), "");
  }
  {
    // A body that stops arriving ends the connection without calling the handler.
    TRawClient c(port);
    // 100 bytes are announced and 11 are sent, so the worker is left waiting for the rest.
    c.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly a part");
    EXPECT_TRUE(c.ClosedWithin(3000));
    EXPECT_EQ(c.Extra(), "");
  }
  EXPECT_TRUE(server.Seen().empty());
}

TEST(HttpServer, CurlReusesTheConnectionAndAcceptsGzip) {
  VEXO_REQUIRE_TOOL("curl", "gzip");
  const std::string page = "<html><body>" + std::string(20000, 'v') + "</body></html>";
  TTestServer server([&](THttpThrd& t) {
    Write(t, page);
    t.ResponseHeader.SetContentType("text/html");
    return htOK;
  });
  std::string url = "http://127.0.0.1:" + std::to_string(server.Start());

  // Both addresses go to one curl process, since only then can it use its connection again. Each
  // needs an -o of its own.
  std::string out = CurlOutput("-v -o /dev/null -o /dev/null " + url + "/one " + url + "/two");
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  EXPECT_EQ(server.Seen().size(), 2u);

  // -d turns both transfers into a POST, so the server closes after the first and curl has to
  // connect again.
  out = CurlOutput("-v -o /dev/null -d a=1 " + url + "/post " + url + "/after");
  EXPECT_NE(out.find("< Connection: close"), std::string::npos) << out;
  EXPECT_EQ(out.find("Re-using existing connection"), std::string::npos) << out;

  TTempDir dir;
  // --compressed makes curl ask for gzip and unpack the answer. The empty output means that it had
  // no error to report.
  EXPECT_EQ(CurlOutput("--compressed -o " + ShellQuote(dir / "page.html") + " " + url + "/page"), "");
  EXPECT_EQ(ReadFile(dir / "page.html"), page);
  // Here the header is set by hand, so curl stores the compressed bytes as they came and gzip can
  // check them on its own.
  EXPECT_EQ(CurlOutput("-H 'Accept-Encoding: gzip' -o " + ShellQuote(dir / "page.gz") + " " + url + "/page"), "");
  auto t = RunCommand("gzip -t " + ShellQuote(dir / "page.gz") + " && gzip -dc " + ShellQuote(dir / "page.gz"));
  EXPECT_EQ(t.exitCode, 0) << t.output;
  EXPECT_EQ(t.output, page);

  // HEAD through curl: the length of the GET, no body.
  out = CurlOutput("-sS -I " + url + "/page");
  // curl -I sends no Accept-Encoding, so the length is that of the uncompressed page.
  EXPECT_NE(out.find("Content-length: " + std::to_string(page.size())), std::string::npos) << out;
}

TEST(HttpServer, CurlUploadsArriveIntact) {
  VEXO_REQUIRE_TOOL("curl");
  TTestServer server([](THttpThrd& t) {
    Write(t, "stored");
    return htOK;
  });
  std::string url = "http://127.0.0.1:" + std::to_string(server.Start());
  TTempDir dir;
  // Contains line breaks, which also separate the parts of a multipart body, to show that those of
  // the content survive.
  const std::string small = "small file\r\nwith lines\r\n";
  const std::string big = RandomData(1536 * 1024, 11);                   // over 1 MiB: curl expects 100-continue
  const std::string huge = RandomData(kHttpBodyMemoryLimit + 4096, 12);  // spills to a file
  WriteFile(dir / "small.txt", small);
  WriteFile(dir / "big.bin", big);
  WriteFile(dir / "huge.dcm", huge);

  // Shared by the first two uploads, which must look the same to a page however the body was
  // framed.
  auto check = [&](const TSeen& s, const char* how) {
    EXPECT_EQ(s.method, "POST") << how;
    // The order is that of the form, behind the query. The line break within the comment field
    // arrives unchanged.
    EXPECT_EQ(s.params, (std::vector<std::string>{"q=1", "comment=first line\nsecond line", "small", "big", "huge"}))
        << how;
    ASSERT_EQ(s.uploads.size(), 3u) << how;
    EXPECT_EQ(s.uploads[0].fileName, "small.txt") << how;
    EXPECT_EQ(s.uploads[0].contentType, "text/plain") << how;
    EXPECT_EQ(s.uploads[0].sha256, SHA256Hex(small)) << how;
    EXPECT_EQ(s.uploads[1].size, static_cast<int64_t>(big.size())) << how;
    EXPECT_EQ(s.uploads[1].sha256, SHA256Hex(big)) << how;
    EXPECT_EQ(s.uploads[2].contentType, "application/dicom") << how;
    EXPECT_EQ(s.uploads[2].sha256, SHA256Hex(huge)) << how;
    EXPECT_TRUE(s.uploads[2].inFile) << how;
    EXPECT_TRUE(s.body.empty()) << how;  // the raw multipart body is gone after decoding
  };
  // The same form is sent twice, once with a length and once in chunks. Only the first and the
  // third file name their type, and only for these it is checked.
  const std::string form = "-F " + ShellQuote("comment=first line\nsecond line") + " -F " +
                           ShellQuote("small=@" + (dir / "small.txt") + ";type=text/plain") + " -F " +
                           ShellQuote("big=@" + (dir / "big.bin")) + " -F " +
                           ShellQuote("huge=@" + (dir / "huge.dcm") + ";type=application/dicom");
  EXPECT_EQ(CurlOutput(form + " " + url + "/upload?q=1"), "stored");
  // Setting this header makes curl send the body in chunks, without a Content-Length.
  EXPECT_EQ(CurlOutput("-H 'Transfer-Encoding: chunked' " + form + " " + url + "/upload?q=1"), "stored");
  EXPECT_EQ(CurlOutput("--data-urlencode " + ShellQuote("name=A & B = C") + " --data-urlencode " +
                 ShellQuote("text=line1\nline2+%") + " " + url + "/form"),
            "stored");
  // -T sends the file as the plain body of a PUT, so it is found in body and not among the
  // uploads.
  EXPECT_EQ(CurlOutput("-T " + ShellQuote(dir / "big.bin") + " " + url + "/put"), "stored");

  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 4u);
  check(seen[0], "multipart");
  check(seen[1], "chunked multipart");
  // The special characters come back exactly: curl sends the plus as %2B, so it isn't taken for a
  // space, and the ampersand as %26, so it doesn't split the field.
  EXPECT_EQ(seen[2].params, (std::vector<std::string>{"name=A & B = C", "text=line1\nline2+%"}));
  EXPECT_EQ(seen[3].method, "PUT");
  // Hashes are compared so that a failure prints two short strings and not megabytes of binary
  // data.
  EXPECT_EQ(SHA256Hex(seen[3].body), SHA256Hex(big));
}
