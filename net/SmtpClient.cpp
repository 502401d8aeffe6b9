/*
 * Speaks the client side of SMTP, builds the MIME text of a message and joins both into a mail
 * transport. A send runs Login, MailFrom, MailTo for each recipient, MailData and Logout on one
 * connection, and the first refusal skips the remaining steps up to Logout. Commands pass through
 * Command and ReadResult, which leave the reply code, reply text and failure kind in shared
 * members. Each step overwrites them, so a caller must copy what it wants to report before the
 * next command.
 */
#include "net/SmtpClient.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "base/Crypto.h"
#include "base/Log.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// Together these bound what an endless reply can make the client store, at about 400 KB.
constexpr int kMaxReplyLines = 100;
constexpr size_t kMaxReplyLineLength = 4096;

// The name this host gives in EHLO: its host name when that is a plain domain name.
std::string LocalName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is kept out of the call, because gethostname may leave a
  // truncated name unterminated.
  if (::gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == 0) return "localhost";
  for (const char* p = buf; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '.') return "localhost";
  return buf;
}

bool HasControlCharacters(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

TSMTPClient::TSMTPClient() = default;
TSMTPClient::~TSMTPClient() = default;

// Clears the last reply so that FullResult() is empty and callers fall back to ErrorText(). It
// returns false so that a step can end with "return Fail(...)".
bool TSMTPClient::Fail(TSmtpFailure failure, const std::string& text) {
  failure_ = failure;
  errorText_ = text;
  resultCode_ = 0;
  fullResult_.clear();
  return false;
}

// Reads lines until one lacks the "-" after its code: "250-localhost" continues, "250 SIZE 1000"
// ends the reply with 250. If no line ends it within the limit, or the code is not a number, the
// result is 0 and counts as sfReply.
int TSMTPClient::ReadResult() {
  resultCode_ = 0;
  fullResult_.clear();
  std::string line;
  for (int i = 0; i < kMaxReplyLines; ++i) {
    if (!sock_.ReadLine(line, TimeoutMs, kMaxReplyLineLength)) {
      failure_ = sfReply;
      errorText_ = sock_.LastErrorText();
      return 0;
    }
    if (!fullResult_.empty()) fullResult_ += '\n';
    fullResult_ += line;
    if (line.size() < 4 || line[3] != '-') {
      resultCode_ = StrToIntDef(line.substr(0, 3), 0);
      break;
    }
  }
  // Codes from 200 to 399 are no failure here, since 334 and 354 ask for more input. Callers still
  // compare with the exact code they need.
  failure_ = resultCode_ >= 200 && resultCode_ < 400 ? sfNone : sfReply;
  return resultCode_;
}

int TSMTPClient::Command(const std::string& line) {
  if (!sock_.SendString(line + "\r\n", TimeoutMs)) {
    Fail(sfReply, sock_.LastErrorText());
    return 0;
  }
  return ReadResult();
}

bool TSMTPClient::Ehlo() {
  caps_.clear();
  if (Command("EHLO " + LocalName()) != 250) return false;
  auto lines = Split(fullResult_, '\n');
  // The first line names the server rather than an extension. From the others the code and
  // separator are cut, so "250-SIZE 1000" is stored as "SIZE 1000".
  for (size_t i = 1; i < lines.size(); ++i)
    if (lines[i].size() > 4) caps_.push_back(Trim(lines[i].substr(4)));
  esmtp_ = true;
  return true;
}

bool TSMTPClient::FindCap(const std::string& name, std::string* value) const {
  for (const std::string& cap : caps_) {
    std::string upper = UpperCase(cap);
    // The name must be given in upper case and match a whole keyword: "SIZE" finds "SIZE 1000" but
    // not "SIZEX". The "=" form accepts servers that write "AUTH=LOGIN".
    if (upper == name || StartsWith(upper, name + " ") || StartsWith(upper, name + "=")) {
      if (value) *value = Trim(cap.substr(name.size() + (upper == name ? 0 : 1)));
      return true;
    }
  }
  return false;
}

bool TSMTPClient::StartTls() {
  TTlsClientOptions options;
  options.CAFile = CAFile;
  if (sock_.StartTLS(options, TimeoutMs)) return true;
  // Copied before Close(), so the text does not depend on what closing does to the socket's error
  // state.
  std::string reason = sock_.LastErrorText();
  sock_.Close();
  return Fail(sfTls, reason);
}

bool TSMTPClient::AuthPlain() {
  // The separators are built as one-character strings because a "\0" literal would add nothing.
  // The part before the first one, the authorization identity, stays empty.
  std::string token = std::string(1, '\0') + Username + std::string(1, '\0') + Password;
  return Command("AUTH PLAIN " + Base64Encode(token)) == 235;
}

bool TSMTPClient::AuthLogin() {
  // Each part is sent only after a 334, so the password does not leave if the user name is
  // refused.
  return Command("AUTH LOGIN") == 334 && Command(Base64Encode(Username)) == 334 &&
         Command(Base64Encode(Password)) == 235;
}

bool TSMTPClient::Login() {
  authDone_ = false;
  esmtp_ = false;
  caps_.clear();
  failure_ = sfNone;
  errorText_.clear();
  resultCode_ = 0;
  fullResult_.clear();
  // Ends any earlier session, so the same client can log in again.
  sock_.Close();

  auto port = ParseInt32(TargetPort);
  if (!port || *port <= 0 || *port > 65535) return Fail(sfConnect, "Invalid port " + TargetPort);
  if (!sock_.Connect(TargetHost, *port, TimeoutMs)) return Fail(sfConnect, sock_.LastErrorText());
  // With TLS from the start the server sends its greeting inside the encrypted channel, so the
  // handshake must precede ReadResult.
  if (Security == csSSLTLS && !StartTls()) return false;
  if (ReadResult() != 220) {
    // ReadResult reports no failure for a code such as 250, which is still not a greeting.
    failure_ = sfReply;
    return false;
  }
  if (!Ehlo()) {
    esmtp_ = false;
    if (Command("HELO " + LocalName()) != 250) return false;
  }
  if (Security == csStartTLS) {
    // Never fall back to plain text when TLS was chosen: credentials and mail would
    // travel readable.
    if (!esmtp_ || !FindCap("STARTTLS")) return Fail(sfLocal, "The server does not offer STARTTLS.");
    if (Command("STARTTLS") != 220) return false;
    if (!StartTls()) return false;
    // What was offered before encryption no longer counts, and servers often offer AUTH only now.
    // Ehlo replaces the list, and there is no HELO fallback at this point.
    if (!Ehlo()) return false;
  }
  std::string mechanisms;
  // A refusal only leaves authDone_ false. Its reply stays in fullResult_, where SendWithProgress
  // picks it up; when no attempt is made, the last EHLO or HELO reply is there instead.
  if ((!Username.empty() || !Password.empty()) && esmtp_ && FindCap("AUTH", &mechanisms)) {
    auto words = Split(UpperCase(mechanisms), ' ');
    auto offers = [&](const char* m) { return std::find(words.begin(), words.end(), m) != words.end(); };
    if (offers("PLAIN"))
      authDone_ = AuthPlain();
    else if (offers("LOGIN"))
      authDone_ = AuthLogin();
  }
  return true;
}

bool TSMTPClient::CheckAddress(const std::string& address) {
  // A line break in an address would smuggle further commands into the session.
  if (HasControlCharacters(address) || address.find_first_of("<>") != std::string::npos)
    return Fail(sfLocal, "Invalid e-mail address.");
  return true;
}

bool TSMTPClient::MailFrom(const std::string& address, size_t size) {
  if (!CheckAddress(address)) return false;
  std::string line = "MAIL FROM:<" + address + ">";
  if (FindCap("SIZE")) line += " SIZE=" + std::to_string(size);
  return Command(line) == 250;
}

bool TSMTPClient::MailTo(const std::string& address) {
  if (!CheckAddress(address)) return false;
  int code = Command("RCPT TO:<" + address + ">");
  // 251 also accepts the recipient: the server will forward the mail.
  return code == 250 || code == 251;
}

bool TSMTPClient::MailData(const std::string& message, const TMailProgress& progress) {
  if (Command("DATA") != 354) return false;
  // Lines end in CR LF; a line that begins with "." gets a second one.
  std::string data;
  data.reserve(message.size() + message.size() / 64 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    // The server takes a lone dot as the end of the mail and strips one leading dot from other
    // lines. "a\n.b" goes out as "a\r\n..b\r\n.\r\n".
    if (lineStart && c == '.') data += '.';
    lineStart = false;
    // The CR of a CR LF pair is skipped and its LF writes both characters; a lone CR or LF becomes
    // CR LF too.
    if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      data += "\r\n";
      lineStart = true;
      continue;
    }
    data += c;
  }
  // The final dot must stand on its own line, so an unfinished last line is closed first. An empty
  // message needs only the dot.
  if (!lineStart) data += "\r\n";
  data += ".\r\n";
  // Progress counts the bytes after dot-stuffing, with the end marker, so the total can exceed
  // message.size(). 70000 bytes go out as pieces of 65536 and 4464.
  for (size_t done = 0; done < data.size();) {
    const size_t piece = std::min(kDataPiece, data.size() - done);
    if (!sock_.SendBuffer(data.data() + done, piece, TimeoutMs)) return Fail(sfReply, sock_.LastErrorText());
    done += piece;
    if (progress) progress(done, data.size());
  }
  return ReadResult() == 250;
}

// The reply to QUIT replaces the last result, so error texts have to be taken before this call.
void TSMTPClient::Logout() {
  if (sock_.Connected()) Command("QUIT");
  sock_.Close();
}

// --- MIME ---

namespace {

std::string HeaderValue(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// An encoded word (RFC 2047) for text with non-ASCII characters, in pieces that keep
// UTF-8 sequences whole and the header lines short.
std::string EncodeHeaderText(const std::string& s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (ascii) return s;
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    // 45 bytes become 60 Base64 characters, and 72 with the markers, below the 75 allowed for an
    // encoded word. The loop below steps back off UTF-8 continuation bytes but keeps at least one
    // byte, so malformed text cannot stall it.
    size_t end = std::min(s.size(), pos + 45);
    while (end < s.size() && end > pos + 1 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    // A line break plus a space continues the header; readers drop that white space between two
    // encoded words.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64Encode(s.substr(pos, end - pos)) + "?=";
    pos = end;
  }
  return out;
}

// Quoted-printable (RFC 2045) with lines of at most 76 characters; line feeds become CR LF.
std::string QuotedPrintable(const std::string& text) {
  std::string out;
  size_t lineLength = 0;
  auto put = [&](const std::string& token) {
    // One column stays free for the "=" of a soft break. At length 73 the token "=C3" would make
    // 76, so the line is broken first and the escape stays whole.
    if (lineLength + token.size() > 75) {
      out += "=\r\n";
      lineLength = 0;
    }
    out += token;
    lineLength += token.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Only the CR of a pair is dropped; a lone CR is written as "=0D".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "\r\n";
      lineLength = 0;
      continue;
    }
    size_t next = i + 1;
    // Looks past the CR of a CR LF, so a blank before either kind of line end is found. "a \r\n"
    // becomes "a=20\r\n", because mail systems may strip trailing blanks.
    if (next < text.size() && text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n') ++next;
    bool lineEnd = next >= text.size() || text[next] == '\n';
    bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnd);
    put(literal ? std::string(1, static_cast<char>(c)) : Format("=%02X", c));
  }
  return out;
}

std::string MailDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&t, &tm);
  long offset = tm.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before the split, or both fields would be negative. An offset of -12600
  // seconds is 210 minutes west and prints as "-0330".
  if (offset < 0) offset = -offset;
  return Format("%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, offset / 60, offset % 60);
}

// Base64 in lines of 76 characters, for the attachments.
std::string Base64Lines(const std::string& data) {
  std::string encoded = Base64Encode(data);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 38 + 2);
  for (size_t pos = 0; pos < encoded.size(); pos += 76) out += encoded.substr(pos, 76) + "\r\n";
  return out;
}

// A MIME token (type, subtype): letters, digits and the few marks RFC 2045 allows;
// anything else would let a value leave its header.
std::string MimeToken(const std::string& s, const char* fallback) {
  std::string out;
  for (char c : s)
    if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$&-^_.+", c) != nullptr) out += c;
  // A value with nothing usable left gets the fallback, since an empty type or subtype would make
  // the header invalid.
  return out.empty() ? fallback : out;
}

// A file name parameter: quoted, without quotes, backslashes or control characters.
std::string MimeFileName(const std::string& s) {
  std::string out;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\' && c != 0x7F) out += c;
  return "\"" + out + "\"";
}

}  // namespace

std::string EncodeMailMessage(const TMailMessage& message) {
  // "=_" cannot occur in the encoded parts: quoted-printable writes "=" only before hex digits or
  // a line break, and Base64 has no "_". The boundary therefore cannot appear inside the content.
  std::string boundary = "=_vexo_" + RandomHex(12, false);
  std::string out;
  out += "From: " + HeaderValue(message.from) + "\r\n";
  out += "To: " + HeaderValue(message.to) + "\r\n";
  out += "Subject: " + EncodeHeaderText(HeaderValue(message.subject)) + "\r\n";
  out += "Date: " + MailDate() + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n";
  out += "\r\n";
  out += "This is a multi-part message in MIME format.\r\n";
  out += "--" + boundary + "\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += "\r\n";
  out += QuotedPrintable(message.text);
  for (const TMailAttachment& a : message.attachments) {
    const std::string name = MimeFileName(a.fileName);
    // The line break before the dashes belongs to the delimiter, so a text without a final line
    // feed arrives without one.
    out += "\r\n--" + boundary + "\r\n";
    out += "Content-Type: " + MimeToken(a.type, "application") + "/" + MimeToken(a.subtype, "octet-stream") +
           "; name=" + name + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment; filename=" + name + "\r\n";
    out += "\r\n";
    out += Base64Lines(a.data);
  }
  // The two trailing dashes mark the end of the last part.
  out += "\r\n--" + boundary + "--\r\n";
  return out;
}

// --- transport ---

bool TSmtpMailTransport::Send(const TMailServer& server, const TMailMessage& message, std::string& errorText) {
  return SendWithProgress(server, message, errorText, {});
}

bool TSmtpMailTransport::SendWithProgress(const TMailServer& server, const TMailMessage& message,
                                          std::string& errorText, const TMailProgress& progress) {
  // A line break in the sender or the recipients would end their header and could
  // name other recipients than those the text shows; such a message is not sent.
  if (HasControlCharacters(message.from) || HasControlCharacters(message.to)) {
    errorText = "Invalid e-mail address.";
    return false;
  }
  try {
    TSMTPClient client;
    client.TargetHost = server.host;
    client.TargetPort = server.port;
    client.Username = server.username;
    client.Password = server.password;
    client.Security = server.security;
    client.CAFile = caFile_;
    client.TimeoutMs = timeoutMs_;
    if (!client.Login()) {
      std::string noConnection =
          Format("Failed to connect to server '%s:%s'.", server.host.c_str(), server.port.c_str());
      // A server's reply is passed on as it is. A connection that closed without a reply is also
      // sfReply, but with an empty text, and gets the general message.
      if (client.Failure() == sfReply && !client.FullResult().empty())
        errorText = client.FullResult();
      else if (client.Failure() == sfTls || client.Failure() == sfLocal)
        errorText = noConnection + " " + client.ErrorText();
      else
        errorText = noConnection;
      return false;
    }
    const bool credentials = !server.username.empty() || !server.password.empty();
    // Credentials that were given must succeed even when authentication is optional; only a server
    // entry without them may send unauthenticated.
    if (!client.AuthDone() && (server.requireAuthentication || credentials)) {
      errorText = "Authorisation failed. " + client.FullResult();
      client.Logout();
      return false;
    }
    // Encoded before MAIL FROM because its length is announced there.
    std::string data = EncodeMailMessage(message);
    const std::vector<std::string> recipients = SplitMailAddresses(message.to);
    bool sent = !recipients.empty() && client.MailFrom(MailAddressPart(message.from), data.size());
    // Stops at the first refused recipient, and DATA is then not sent, so one bad address keeps
    // the mail from all of them.
    for (size_t i = 0; sent && i < recipients.size(); ++i) sent = client.MailTo(recipients[i]);
    sent = sent && client.MailData(data, progress);
    if (recipients.empty())
      errorText = "No recipient.";
    else if (!sent)
      errorText = client.FullResult().empty() ? client.ErrorText() : client.FullResult();
    // Comes after errorText is filled, as QUIT overwrites the reply.
    client.Logout();
    return sent;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

}  // namespace vexo
