#pragma once
// The seam between the parts that send e-mail (the error e-mail of the event log,
// later invitations and the e-mail service) and the SMTP client of the network
// library, which implements TMailTransport. The program wires them.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vexo {

enum TEMailConnectionSecurity { csNone = 0, csStartTLS = 1, csSSLTLS = 2 };

// "None", "StartTLS", "SSL/TLS": the names the settings hold.
extern const char* const EMailConnectionSecurityNames[3];
// Exact, case-sensitive comparison; any other text is csNone (a plain connection).
TEMailConnectionSecurity StrToEMailConnectionSecurity(const std::string& s);

// Where and how to deliver: host name or address, port as text, credentials
// (both empty: no authentication) and the connection security. With
// requireAuthentication nothing is sent unless the server authenticated us;
// without it a server that offers no authentication may take the mail, but
// credentials that were given and refused still stop it.
struct TMailServer {
  std::string host;
  std::string port = "25";
  std::string username;
  std::string password;
  TEMailConnectionSecurity security = csNone;
  bool requireAuthentication = true;
};

// A file sent along with the text: its name, MIME type and subtype ("image",
// "png") and its bytes.
struct TMailAttachment {
  std::string fileName;
  std::string type;
  std::string subtype;
  std::string data;
};

// A text message with optional attachments.
struct TMailMessage {
  std::string from;     // sender; its address part is the envelope sender
  std::string to;       // the To header as given: one address or several separated by ","
                        // (a comma inside double quotes does not split); each is a recipient
  std::string subject;
  std::string text;     // the text part; lines end in a line feed
  std::vector<TMailAttachment> attachments;
};

// How far a delivery has got: the bytes of the message's data handed to the server so
// far and their total; called on the sending thread while they pass, done rising to
// total.
using TMailProgress = std::function<void(uint64_t done, uint64_t total)>;

class TMailTransport {
 public:
  virtual ~TMailTransport() = default;
  // Delivers one message. True when the server accepted it; otherwise errorText
  // holds the reason (the server's reply text, or why no conversation took place).
  // Never throws. Safe to call from several threads at once.
  virtual bool Send(const TMailServer& server, const TMailMessage& message, std::string& errorText) = 0;
  // Send that reports the progress of the message's data as it passes; a transport
  // that cannot tell it delivers as Send does and reports nothing.
  virtual bool SendWithProgress(const TMailServer& server, const TMailMessage& message, std::string& errorText,
                                const TMailProgress& progress) {
    (void)progress;
    return Send(server, message, errorText);
  }
};

}  // namespace vexo
