#pragma once
// Our SMTP client (RFC 5321) over the client socket: plain, STARTTLS or TLS from the
// start, AUTH PLAIN or LOGIN, and the replies of the server kept whole, because the
// callers report them as they are. TSmtpMailTransport puts it behind the
// TMailTransport seam of the base library; the error e-mail, invitations and the
// e-mail service send through that.
#include <cstddef>
#include <string>
#include <vector>

#include "net/ClientSocket.h"
#include "base/MailTransport.h"

namespace vexo {

// Why the last step of a TSMTPClient failed.
enum TSmtpFailure {
  sfNone,     // no failure
  sfConnect,  // no connection (unreachable, refused, time-out)
  sfTls,      // the TLS handshake or the server's certificate failed
  sfLocal,    // refused here: STARTTLS selected but not offered, an address with control characters
  sfReply,    // the server answered with a failure code (or closed the connection)
};

// One SMTP session; one thread at a time.
class TSMTPClient {
 public:
  TSMTPClient();
  ~TSMTPClient();
  TSMTPClient(const TSMTPClient&) = delete;
  TSMTPClient& operator=(const TSMTPClient&) = delete;

  std::string TargetHost;
  std::string TargetPort = "25";
  std::string Username, Password;
  // csSSLTLS: TLS from the start; csStartTLS: STARTTLS before anything else is sent,
  // refused when the server does not offer it; csNone: plain.
  TEMailConnectionSecurity Security = csNone;
  // Trusted CAs (PEM) for the server's certificate; empty: the system's store.
  std::string CAFile;
  long TimeoutMs = 60000;  // the connect, the TLS handshake and each reply

  // Connects, reads the greeting, sends EHLO (HELO when EHLO is refused), switches
  // to TLS when selected, then authenticates when a user name or password is given
  // and the server offers AUTH. True when the session is open, also when the
  // authentication failed or did not take place (see AuthDone).
  bool Login();
  bool AuthDone() const { return authDone_; }
  // MAIL FROM, announcing size when the server supports SIZE; RCPT TO; DATA with a
  // message whose lines end in CR LF (dot-stuffing is done here), handed over in
  // pieces of kDataPiece bytes, each reported to progress once it is sent.
  static constexpr size_t kDataPiece = 64 * 1024;
  bool MailFrom(const std::string& address, size_t size);
  bool MailTo(const std::string& address);
  bool MailData(const std::string& message, const TMailProgress& progress = {});
  // QUIT and close.
  void Logout();

  // The last reply: its code and all its lines joined by line feeds; empty when the
  // last step got no reply.
  int ResultCode() const { return resultCode_; }
  const std::string& FullResult() const { return fullResult_; }
  // How the last step failed, and the reason when it failed here rather than by a reply.
  TSmtpFailure Failure() const { return failure_; }
  const std::string& ErrorText() const { return errorText_; }
  // The extensions of the last EHLO reply ("SIZE 1000", "AUTH PLAIN LOGIN", ...).
  const std::vector<std::string>& Capabilities() const { return caps_; }

 private:
  int ReadResult();
  int Command(const std::string& line);
  bool Ehlo();
  bool StartTls();
  bool AuthPlain();
  bool AuthLogin();
  // Whether the last EHLO offered an extension; its parameters go to value.
  bool FindCap(const std::string& name, std::string* value = nullptr) const;
  bool Fail(TSmtpFailure failure, const std::string& text);
  bool CheckAddress(const std::string& address);

  TClientSocket sock_;
  bool authDone_ = false;
  bool esmtp_ = false;
  int resultCode_ = 0;
  std::string fullResult_;
  TSmtpFailure failure_ = sfNone;
  std::string errorText_;
  std::vector<std::string> caps_;
};

// The MIME form of a message: a multipart/mixed message with one text/plain part in
// UTF-8, quoted-printable, lines ending in CR LF. Header values lose CR and LF; a
// subject with non-ASCII characters becomes an encoded word.
std::string EncodeMailMessage(const TMailMessage& message);

// Delivers over SMTP. The error texts are those the error e-mail reports: the
// server's reply; "Failed to connect to server '<host>:<port>'." when there was none
// (followed by the reason for TLS failures and a missing STARTTLS); "Authorisation
// failed. " and the reply when the session is open but no authentication took place
// (no mail is sent without one).
class TSmtpMailTransport : public TMailTransport {
 public:
  explicit TSmtpMailTransport(std::string caFile = "", long timeoutMs = 60000)
      : caFile_(std::move(caFile)), timeoutMs_(timeoutMs) {}
  bool Send(const TMailServer& server, const TMailMessage& message, std::string& errorText) override;
  bool SendWithProgress(const TMailServer& server, const TMailMessage& message, std::string& errorText,
                        const TMailProgress& progress) override;

 private:
  std::string caFile_;
  long timeoutMs_;
};

}  // namespace vexo
