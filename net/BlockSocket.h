#pragma once
// A connected TCP stream, plain or TLS, with every wait bounded by a time-out.
// This is the one transport that the protocol layers (DICOM upper layer, HTTP,
// MLLP, SMTP, replication peers) read and write through; only net/ knows OpenSSL.
//
// Errors are reported the way block sockets do: operations return a failure value
// and leave a code in LastError() and a readable text in LastErrorText(); they never
// throw. A socket is used by one thread at a time.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

struct ssl_st;

namespace vexo {

// Codes of LastError() besides the system's errno values.
constexpr int kSockErrTimeout = ETIMEDOUT;  // the peer did not answer in time
constexpr int kSockErrClosed = ECONNRESET;  // the peer closed the connection
constexpr int kSockErrTls = -2;             // a TLS failure, or the peer ended the TLS session

class TTCPBlockSocket {
 public:
  TTCPBlockSocket();
  virtual ~TTCPBlockSocket();  // closes the connection
  TTCPBlockSocket(const TTCPBlockSocket&) = delete;
  TTCPBlockSocket& operator=(const TTCPBlockSocket&) = delete;

  // Adopts a connected handle (switched to non-blocking, TCP_NODELAY set) and reads
  // its local and remote addresses. The socket owns the handle afterwards.
  void Attach(int handle);
  // Ends a TLS session (without waiting for the peer) and closes the handle.
  virtual void Close();

  int Handle() const { return fd_; }
  bool Connected() const { return fd_ >= 0; }
  bool IsTLS() const { return ssl_ != nullptr; }

  // Bytes that can be read without waiting: read-ahead of ReadLine, data OpenSSL
  // holds decrypted, then bytes waiting on the socket.
  virtual int WaitingData();
  // Waits up to timeoutMs for data to read (or for the peer to close); true when
  // a read will not block. False on time-out (LastError kSockErrTimeout) or error.
  bool WaitReadable(long timeoutMs);

  // Reads at most len bytes, waiting up to timeoutMs for the first. Returns the
  // count read; 0 when the peer closed (LastError kSockErrClosed, or kSockErrTls
  // when it ended the TLS session); -1 on time-out or error.
  virtual int RecvBuffer(void* buf, size_t len, long timeoutMs);
  // Reads exactly len bytes within timeoutMs in all; false on time-out, close or error.
  bool RecvExact(void* buf, size_t len, long timeoutMs);
  // Reads up to and including the next LF within timeoutMs in all; the line is
  // returned without its CR LF (or LF). A line longer than maxLength fails with
  // EMSGSIZE; a close before the line ended fails as RecvBuffer does.
  bool ReadLine(std::string& line, long timeoutMs, size_t maxLength = 65536);

  // Writes all of len bytes within timeoutMs in all; false on time-out or error.
  virtual bool SendBuffer(const void* buf, size_t len, long timeoutMs);
  bool SendString(const std::string& s, long timeoutMs) { return SendBuffer(s.data(), s.size(), timeoutMs); }

  int LastError() const { return lastError_; }
  const std::string& LastErrorText() const { return lastErrorText_; }

  // Addresses of the connection as text (dotted IPv4 or IPv6) and port numbers.
  const std::string& GetRemoteIP() const { return remoteIP_; }
  const std::string& GetLocalIP() const { return localIP_; }
  int GetRemotePort() const { return remotePort_; }
  int GetLocalPort() const { return localPort_; }

 protected:
  // Runs the TLS handshake on ssl within timeoutMs; the socket takes ssl over (and
  // frees it when the handshake fails). False with LastError kSockErrTls or
  // kSockErrTimeout; the OpenSSL reason is in LastErrorText.
  bool Handshake(ssl_st* ssl, bool serverSide, long timeoutMs);
  // Frees the TLS session; with notify, a close-notify alert is attempted first.
  void EndTls(bool notify);
  // True when ReadLine has read bytes past its line that nobody has taken yet.
  bool HasReadAhead() const { return !readAhead_.empty(); }
  void SetError(int code, const std::string& text);
  void SetSysError(int err);
  void ClearError() { SetError(0, std::string()); }
  // Waits for readability (events POLLIN) or writability (POLLOUT) until deadline
  // (milliseconds of the steady clock); false with LastError set.
  bool WaitFd(short events, int64_t deadline);

  int fd_ = -1;
  ssl_st* ssl_ = nullptr;

 private:
  int RawRecv(void* buf, size_t len, int64_t deadline);

  std::string readAhead_;  // bytes read past a line end by ReadLine
  int lastError_ = 0;
  std::string lastErrorText_;
  std::string remoteIP_, localIP_;
  int remotePort_ = 0, localPort_ = 0;
};

// Milliseconds of the steady clock, and a deadline timeoutMs from now (negative: none).
int64_t SteadyMs();
int64_t DeadlineAfter(long timeoutMs);

// Sets TCP_NODELAY on a handle; every socket of the system carries it, because the
// protocols exchange small messages that would otherwise wait for delayed ACKs.
void SetNoDelay(int handle);
// Makes a listening TCP socket on bind:port (bind empty: every address) with
// SO_REUSEADDR and a linger time of 10 s, non-blocking. Returns the handle, or -1
// with the system's reason in error (e.g. "Address already in use").
int OpenListener(const std::string& bind, const std::string& port, std::string& error);
// The local port a socket is bound to; 0 when unknown.
int LocalPortOf(int handle);
// The text of an address (dotted IPv4 or IPv6) and its port.
void SockAddrToText(const void* addr, std::string& ip, int& port);

}  // namespace vexo
