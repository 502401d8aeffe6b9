#pragma once
// The client end of a TCP connection, plain or TLS: the transport of the DICOM,
// SMTP, MLLP and peer clients. TLS verifies the server's chain against the given
// CA file (or the system's store) and its name against the host connected to.
#include <string>

#include "net/BlockSocket.h"
#include "net/TlsContext.h"

namespace vexo {

class TClientSocket : public TTCPBlockSocket {
 public:
  // Connects to host (name or address, IPv4 or IPv6) and port within timeoutMs,
  // trying each address the name resolves to. False with LastError/LastErrorText.
  bool Connect(const std::string& host, int port, long timeoutMs);
  // The address outgoing connections leave from (empty: the system's choice), for
  // servers that are told apart by the address they connect from.
  void SetLocalAddress(const std::string& address) { localAddress_ = address; }

  // Starts TLS on the open connection: right after Connect, or after a plain
  // exchange (SMTP STARTTLS). The server's certificate must verify against the
  // trusted CAs and match options.ServerName (empty: the host given to Connect).
  // Refused when the peer sent bytes that were read ahead before the upgrade.
  // On failure the connection should be closed; LastErrorText says why.
  bool StartTLS(const TTlsClientOptions& options, long timeoutMs);
  bool StartTLS(const std::string& serverName, const std::string& caFile, long timeoutMs);

  // The host and port given to the last Connect.
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }

 private:
  std::string host_;
  std::string localAddress_;
  int port_ = 0;
};

}  // namespace vexo
